#!/usr/bin/env python3
"""Drives the scanning page in headless Chromium through its DevTools protocol, spoken over
the pipe Chromium opens with --remote-debugging-pipe (no other package needed):
  page_driver.py CHROMIUM URL DOWNLOAD_DIR SCREENSHOT
It previews the glass, drags a selection across it, scans it in gray at 150 dpi as PNG,
downloads the page, then scans the feeder into one PDF and downloads that, and takes a
screenshot. Prints one JSON object with what it saw; exits non-zero on any failure."""

import base64
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

LIMIT = 60  # seconds for any one wait


class Browser:
    def __init__(self, chromium, profile):
        # Above 10, so that placing them at 3 and 4 in the child overwrites neither.
        high = lambda fd: fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        r, self.to_chrome = os.pipe()
        self.from_chrome, w = os.pipe()
        to_chrome_r, from_chrome_w = high(r), high(w)
        os.close(r)
        os.close(w)

        def fds():  # Chromium reads fd 3 and writes fd 4
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.process = subprocess.Popen(
            [chromium, '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
             '--no-first-run', '--no-default-browser-check', '--remote-debugging-pipe',
             '--user-data-dir=' + profile, '--window-size=1200,1000', 'about:blank'],
            preexec_fn=fds, close_fds=False, start_new_session=True, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b''
        self.events = []
        self.next_id = 0
        self.session = None

    def close(self):
        # Chromium's helper processes write into the profile until they end: end them all.
        try:
            self.call('Browser.close', session=False)
            self.process.wait(timeout=10)
        except Exception:
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def _read(self, deadline):
        while b'\0' not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError('Chromium did not answer')
            chunk = os.read(self.from_chrome, 1 << 20)
            if not chunk:
                raise RuntimeError('Chromium closed its pipe')
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b'\0', 1)
        return json.loads(message)

    def call(self, method, session=True, **params):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params}
        if session and self.session:
            message['sessionId'] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + LIMIT
        while True:
            reply = self._read(deadline)
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise RuntimeError(f'{method}: {reply["error"]}')
                return reply.get('result', {})
            self.events.append(reply)

    def wait_event(self, method, test=lambda p: True):
        deadline = time.monotonic() + LIMIT
        while True:
            for i, e in enumerate(self.events):
                if e.get('method') == method and test(e.get('params', {})):
                    return self.events.pop(i)['params']
            self.events.append(self._read(deadline))

    def js(self, expression):
        r = self.call('Runtime.evaluate', expression=expression, returnByValue=True, awaitPromise=True)
        if 'exceptionDetails' in r:
            raise RuntimeError(f'{expression}: {r["exceptionDetails"]}')
        return r['result'].get('value')

    def until(self, expression, what):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            if self.js(expression):
                return
            time.sleep(0.1)
        raise TimeoutError('the page never showed ' + what + '; it says: ' +
                           str(self.js("document.getElementById('condition').textContent")))

    def mouse(self, kind, x, y):
        self.call('Input.dispatchMouseEvent', type=kind, x=x, y=y, button='left', buttons=1 if kind != 'mouseReleased' else 0,
                  clickCount=1)

    def download(self, selector, folder):
        before = set(os.listdir(folder))
        self.js(f"document.querySelector('{selector}').click()")
        done = self.wait_event('Browser.downloadProgress', lambda p: p.get('state') in ('completed', 'canceled'))
        if done['state'] != 'completed':
            raise RuntimeError('the download was cancelled')
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            new = [f for f in set(os.listdir(folder)) - before if not f.endswith('.crdownload')]
            if new:
                return new[0]
            time.sleep(0.05)
        raise TimeoutError('no downloaded file')


def choose(b, element, value):
    b.js(f"(() => {{ const e = document.getElementById('{element}'); e.value = '{value}';"
         " e.dispatchEvent(new Event('change')); return e.value; })()")


def main():
    chromium, url, downloads, screenshot = sys.argv[1:5]
    seen = {}
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        b = Browser(chromium, profile)
        try:
            target = b.call('Target.createTarget', url='about:blank')['targetId']
            b.session = b.call('Target.attachToTarget', targetId=target, flatten=True)['sessionId']
            b.call('Browser.setDownloadBehavior', session=False, behavior='allow', downloadPath=downloads,
                   eventsEnabled=True)
            b.call('Page.enable')
            b.call('Runtime.enable')
            b.call('Page.navigate', url=url)
            b.wait_event('Page.loadEventFired')
            b.until("document.getElementById('resolution').options.length > 0", 'the resolutions')
            seen['scanner'] = b.js("document.getElementById('scanner').selectedOptions[0].textContent")

            # Preview, then drag from (10 %, 5 %) to (60 %, 25 %) of the glass.
            b.js("document.getElementById('preview').click()")
            b.until("document.getElementById('preview-image').complete && "
                    "document.getElementById('preview-image').naturalWidth > 0 && "
                    "!document.getElementById('scan').disabled", 'the preview')
            rect = b.js("(() => { const r = document.getElementById('bed').getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height]; })()")
            x0, y0 = rect[0] + 0.10 * rect[2], rect[1] + 0.05 * rect[3]
            x1, y1 = rect[0] + 0.60 * rect[2], rect[1] + 0.25 * rect[3]
            b.mouse('mousePressed', x0, y0)
            b.mouse('mouseMoved', (x0 + x1) / 2, (y0 + y1) / 2)
            b.mouse('mouseMoved', x1, y1)
            b.mouse('mouseReleased', x1, y1)
            b.until("document.getElementById('area').textContent.includes(' at ')", 'the selected area')
            seen['area'] = b.js("document.getElementById('area').textContent")
            seen['region'] = b.js("region()")

            choose(b, 'mode', 'Grayscale8')
            choose(b, 'resolution', '150')
            choose(b, 'format', 'image/png')
            b.js("document.getElementById('scan').click()")
            b.until("document.querySelectorAll('a.download').length === 1 && "
                    "!document.getElementById('scan').disabled", 'the scanned page')
            seen['png'] = b.download('a.download', downloads)

            # The feeder, every page into one PDF.
            choose(b, 'source', 'Feeder')
            b.js("(() => { const e = document.getElementById('batch'); e.checked = true;"
                 " e.dispatchEvent(new Event('change')); })()")
            choose(b, 'resolution', '150')
            b.js("document.getElementById('scan').click()")
            b.until("document.querySelectorAll('a.download').length === 2 && "
                    "!document.getElementById('scan').disabled", 'the feeder document')
            seen['pdf'] = b.download('li:nth-child(2) a.download', downloads)
            seen['condition'] = b.js("document.getElementById('condition').textContent")
            seen['result'] = b.js("document.getElementById('result').textContent")

            size = b.call('Page.getLayoutMetrics')['cssContentSize']
            shot = b.call('Page.captureScreenshot', format='png', captureBeyondViewport=True,
                          clip={'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1})
            with open(screenshot, 'wb') as f:
                f.write(base64.b64decode(shot['data']))
        finally:
            b.close()
    print(json.dumps(seen, ensure_ascii=False))


if __name__ == '__main__':
    main()
