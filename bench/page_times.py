#!/usr/bin/env python3
"""Pages in real time against the scanner's own time.

Every setting is scanned by quorvel-scan (--emu-realtime) and by scanimage (the SANE backend
with "option realtime"), each run a process of its own, and set beside the device's own time
for the same command line, which bench_device_time works out on a virtual clock (an
infinitely fast host). For each run: the wall time from the command to its end against the
device's time, the host's CPU time (user and system of the whole process, less what the
emulator spent making the lines, measured in the virtual run) against it, and
for a feeder batch its pages per minute against those the mechanics allow. The time from the
command to the first line is taken from PNM on standard output, once per resolution.

usage: bench/page_times.py BUILD_DIR [--jobs N] [--quick]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FORMATS = ["pnm", "png", "tiff", "jpeg", "pdf"]
EXTENSIONS = {"pnm": "pnm", "png": "png", "tiff": "tiff", "jpeg": "jpg", "pdf": "pdf"}
FLATBED_DPI = [150, 300, 600, 1200]
FEEDER_DPI = [150, 300, 600]  # the feeder scans up to 600 dpi
STRIP_MM = 76.2  # flatbed: the full width, three inches down
SHEET_MM = 25.4  # feeder: ten sheets an inch long, scanned to their length
SHEETS = 10


class Setting:
    def __init__(self, source, dpi, fmt, depth=8, y_dpi=None, length_mm=STRIP_MM):
        self.source, self.dpi, self.fmt, self.depth = source, dpi, fmt, depth
        self.y_dpi, self.length_mm = y_dpi or dpi, length_mm

    def name(self):
        dpi = f"{self.dpi}" if self.y_dpi == self.dpi else f"{self.dpi}x{self.y_dpi}"
        return f"{self.source} {dpi} dpi {self.depth}-bit {self.fmt}"

    def tool_args(self, work, sheets):
        args = ["--resolution", str(self.dpi), "--depth", str(self.depth), "-y", f"{self.length_mm}mm",
                "--format", self.fmt]
        if self.y_dpi != self.dpi:
            args += ["--y-resolution", str(self.y_dpi)]
        ext = EXTENSIONS[self.fmt]
        if self.source == "feeder":
            args += ["--source", "adf", "--emu-feeder", ",".join(sheets)]
            args += ["--batch", "-o", f"{work}/pages.{ext}"] if self.fmt in ("tiff", "pdf") else \
                    [f"--batch={work}/page%d.{ext}"]
        else:
            args += ["-o", f"{work}/page.{ext}"]
        return args

    def scanimage_args(self, work):
        args = ["-d", "quorvel:emulator", "--mode", "Color", "--resolution", str(self.dpi), "--depth",
                str(self.depth), "-y", str(self.length_mm), f"--format={self.fmt}"]
        ext = EXTENSIONS[self.fmt]
        if self.source == "feeder":
            args += ["--source", "ADF", f"--batch={work}/page%d.{ext}"]
        else:
            args += ["-o", f"{work}/page.{ext}"]
        return args


def run(argv, env, cwd, first_line=False):
    """Wall and CPU seconds of one process; with first_line, also the seconds to its first
    image line on standard output (PNM)."""
    start = time.monotonic()
    out = subprocess.PIPE if first_line else subprocess.DEVNULL
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=out, stderr=subprocess.PIPE)
    first = None
    if first_line:
        data = b""
        while chunk := p.stdout.read1(1 << 16):
            if first is None:
                data += chunk
                m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
                if m and len(data) >= m.end() + int(m.group(1)) * 3 * (2 if int(m.group(3)) > 255 else 1):
                    first = time.monotonic() - start
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({p.returncode}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, first


def own_claims(work):
    """The environment of a run whose emulated scanner is its own: runs at once (and other
    programs of the user) would otherwise find it in use."""
    return dict(os.environ, XDG_RUNTIME_DIR=work)


def device_time(build, setting, work, sheets):
    out = subprocess.run([f"{build}/bench/bench_device_time"] + setting.tool_args(work, sheets),
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"device ([\d.]+) first_line ([\d.]+) pages (\d+) emulator_cpu ([\d.]+)", out)
    return float(m.group(1)), float(m.group(2)), int(m.group(3)), float(m.group(4))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--quick", action="store_true", help="300 dpi only")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    tool = f"{build}/tools/quorvel-scan/quorvel-scan"
    scanimage = shutil.which("scanimage")
    root = tempfile.mkdtemp(prefix="quorvel-page-times-")
    try:
        # The sheets: a strip of the chart an inch long, at 150 ppi.
        sheet = f"{root}/sheet.png"
        subprocess.run([tool, "--mode", "gray", "--resolution", "150", "-y", "1in", "-o", sheet], check=True,
                       env=own_claims(root))
        sheets = [sheet] * SHEETS

        def sane_env(work, setting):
            conf = f"{work}/conf"
            os.makedirs(conf, exist_ok=True)
            with open(f"{conf}/dll.conf", "w") as f:
                f.write("quorvel\n")
            with open(f"{conf}/quorvel.conf", "w") as f:
                f.write(f"plugin {build}/plugin/libquorvel.so.2\nemulator\noption realtime\n")
                if setting.source == "feeder":
                    f.write(f"option feeder {','.join(sheets)}\n")
            return dict(own_claims(work), SANE_CONFIG_DIR=conf, LD_LIBRARY_PATH=f"{build}/sane")

        flat = FLATBED_DPI if not a.quick else [300]
        feed = FEEDER_DPI if not a.quick else [300]
        settings = [Setting("flatbed", d, f) for d in flat for f in FORMATS]
        settings += [Setting("feeder", d, f, length_mm=SHEET_MM) for d in feed for f in FORMATS]
        # Every encoder at the largest setting: 1200 x 2400 dpi, a quarter inch, 16 bits where
        # the format holds them (JPEG, and so PDF's colour pages, hold 8).
        deepest = [Setting("flatbed", 1200, f, depth=8 if f in ("jpeg", "pdf") else 16, y_dpi=2400,
                           length_mm=6.35) for f in FORMATS]

        def measure(index, setting, front_end):
            work = f"{root}/{index}-{front_end}"
            os.makedirs(work)
            device, _, pages, emulator_cpu = device_time(build, setting, work, sheets)
            if front_end == "quorvel-scan":
                argv = [tool, "--emu-realtime"] + setting.tool_args(work, sheets)
                env = own_claims(work)
            else:
                argv = [scanimage] + setting.scanimage_args(work)
                env = sane_env(work, setting)
            wall, cpu, _ = run(argv, env, work)
            shutil.rmtree(work)
            # The emulator renders the page in the same process: its share is not the host's.
            return setting, front_end, device, pages, wall, max(cpu - emulator_cpu, 0.0), emulator_cpu

        jobs = [(s, "quorvel-scan") for s in settings + deepest] + [(s, "scanimage") for s in settings]
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            results = list(pool.map(lambda j: measure(j[0], *j[1]), enumerate(jobs)))

        firsts = []
        for d in flat:
            s = Setting("flatbed", d, "pnm")
            work = f"{root}/first-{d}"
            os.makedirs(work)
            _, device_first, _, _ = device_time(build, s, work, sheets)
            _, _, tool_first = run([tool, "--emu-realtime", "--resolution", str(d), "-y", f"{STRIP_MM}mm",
                                    "--format", "pnm", "-o", "-"], own_claims(work), work, first_line=True)
            _, _, sane_first = run([scanimage, "-d", "quorvel:emulator", "--mode", "Color", "--resolution", str(d),
                                    "-y", str(STRIP_MM), "--format=pnm"], sane_env(work, s), work, first_line=True)
            firsts.append((d, device_first, tool_first, sane_first))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {a.jobs} runs at once")
    print()
    print("| setting | front end | device s | wall s | wall / device | host CPU s | CPU / device | emulator CPU s | "
          "pages/min | mechanics pages/min |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for setting, front_end, device, pages, wall, cpu, emulator_cpu in results:
        ppm = mech = ""
        if setting.source == "feeder":
            ppm, mech = f"{pages * 60 / wall:.1f}", f"{pages * 60 / device:.1f}"
        print(f"| {setting.name()} | {front_end} | {device:.2f} | {wall:.2f} | {100 * (wall / device - 1):+.1f} % | "
              f"{cpu:.2f} | {100 * cpu / device:.1f} % | {emulator_cpu:.2f} | {ppm} | {mech} |")
    print()
    print("Each format: wall time over the device's, host CPU as a share of the device's time.")
    print()
    print("| source | dpi | front end | device s | " + " | ".join(FORMATS) + " |")
    print("|---|---:|---|---:|" + "---:|" * len(FORMATS))
    rows = {}
    for setting, front_end, device, pages, wall, cpu, _ in results:
        dpi = f"{setting.dpi}" if setting.y_dpi == setting.dpi else f"{setting.dpi} x {setting.y_dpi}"
        dpi += f", {setting.depth}-bit" if setting.depth != 8 else ""
        row = rows.setdefault((setting.source, dpi, front_end), {"device": f"{device:.2f}"})
        row[setting.fmt] = f"{100 * (wall / device - 1):+.1f} % / {100 * cpu / device:.1f} %"
    for (source, dpi, front_end), row in rows.items():
        print(f"| {source} | {dpi} | {front_end} | {row['device']} | " +
              " | ".join(row.get(f, "") for f in FORMATS) + " |")
    print()
    print("| dpi | device s to the first line | quorvel-scan s | scanimage s |")
    print("|---:|---:|---:|---:|")
    for d, device_first, tool_first, sane_first in firsts:
        print(f"| {d} | {device_first:.2f} | {tool_first:.2f} | {sane_first:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
