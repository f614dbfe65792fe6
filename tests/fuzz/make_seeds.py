#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpus (corpus/<target>/seed-*) and the host
command dictionary. The device_replies seeds are recorded from the emulator instead, by
quorvel_fuzz_record_replies (see README.md).

The seeds walk the main paths a fuzzer would take long to find: the start-up, settings,
whole scans through ESC G and FS G, requests, maintenance and factory transfers. Inputs
the fuzzer found are added next to them with `-merge=1` (see README.md)."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ESC, FS, ACK, CAN = 0x1B, 0x1C, 0x06, 0x18


# ---- host_stream: operations of host_stream_fuzzer.cpp ----

def w(*data):
    data = bytes(data[0]) if len(data) == 1 and isinstance(data[0], (bytes, bytearray)) else bytes(data)
    n = len(data)
    head = bytes([n]) if n < 63 else bytes([0x3F]) + struct.pack('<H', n - 63)
    return head + data


def r(n):
    return bytes([0x40 | n]) if n < 63 else bytes([0x7F]) + struct.pack('<H', n - 63)


def announced(delta=0):
    return bytes([0x80 | (delta + 32)])


def again(group, times):
    if times <= 7:
        return bytes([0xC0 | (group - 1) << 3 | (times - 1)])
    return bytes([0xC0 | (group - 1) << 3 | 7, times - 8])


def setting(code, params, prefix=ESC):
    return w(prefix, code) + r(1) + w(bytes(params)) + r(1)


def request(code, prefix=ESC):
    return w(prefix, code) + r(4) + announced()


def fs_w(dpi=300, x=0, y=0, width=64, length=20, colour=0x13, bits=8, option=0, counter=0,
         tone=4, threshold=0x80):
    block = struct.pack('<IIIIII', dpi, dpi, x, y, width, length)
    block += bytes([colour, bits, option, 0, counter, tone, 0, 0, 0, threshold, 0, 0, 0, 0])
    return setting(ord('W'), block, FS)


def esc_g_scan(blocks, block_mode=False):
    header = r(6) if block_mode else r(4)
    return w(ESC, ord('G')) + header + announced() + w(ACK) + again(3, blocks)


def fs_g_scan(blocks):
    return w(FS, ord('G')) + r(14) + announced() + w(ACK) + again(2, blocks)


def host_stream_seeds():
    start = bytes([0x00]) + w(ESC, ord('F')) + r(4)
    yield 'startup-identity', start + request(ord('I')) + request(ord('S')) + request(ord('f'))
    yield 'requests', start + b''.join(request(c) for c in (0x21, 0x22, 0x3F, ord('i'), 0xC9, 0xCA, 0xDD)) + \
        w(FS, ord('I')) + r(80) + w(FS, ord('S')) + r(38) + w(FS, ord('F')) + r(16) + w(0x0C) + r(1)
    yield 'esc-g-colour', start + fs_w() + esc_g_scan(24)
    yield 'esc-g-gray16-blocks', start + fs_w(colour=0x00, bits=16, counter=4) + esc_g_scan(8, True)
    yield 'esc-g-line-sequential', start + fs_w(colour=0x12, counter=3) + esc_g_scan(12, True)
    yield 'esc-g-lineart-cancel', start + fs_w(colour=0x20, bits=1) + w(ESC, ord('G')) + r(4) + \
        announced() + w(ACK) + again(3, 3) + w(CAN) + r(1)
    yield 'fs-g-colour', start + fs_w(width=100, length=30) + fs_g_scan(30)
    yield 'fs-g-600dpi', start + fs_w(dpi=600, width=40, length=12, counter=4) + fs_g_scan(6)
    yield 'esc-settings', start + setting(ord('R'), struct.pack('<HH', 150, 150)) + \
        setting(ord('A'), struct.pack('<HHHH', 8, 8, 64, 16)) + setting(ord('C'), [0x10]) + \
        setting(ord('D'), [8]) + setting(ord('Z'), [3]) + setting(ord('t'), [0x70]) + \
        setting(ord('z'), b'M' + bytes(range(256))) + setting(0xCC, [1]) + esc_g_scan(20)
    yield 'maintenance', start + setting(0xD8, struct.pack('<IH', 0x37F844, 4)) + request(0xD9) + \
        setting(0xD8, struct.pack('<IH', 0x200000, 16)) + request(0xD9) + \
        w(ESC, 0xE2) + r(1) + w(0x0B, 0x00) + r(4) + w(ESC, 0xE6) + r(1) + r(4) + \
        setting(0xE5, b'QRVL') + setting(0xDE, [1]) + w(ESC, ord('@')) + r(1)
    lamp_planes = r(4) + announced() + w(ACK)
    yield 'lamp-test', start + w(ESC, 0xCB) + lamp_planes * 2 + r(4) + announced()
    yield 'gamma-readback', start + w(ESC, 0xD2) + lamp_planes * 2 + r(4) + announced() + \
        w(ESC, 0xD3) + lamp_planes * 2 + r(4) + announced()
    feeder = bytes([0x01]) + w(ESC, ord('F')) + r(4)
    yield 'feeder-pages', feeder + setting(ord('e'), [1]) + fs_w(dpi=300, width=80, length=40, option=1) + \
        fs_g_scan(40) + fs_g_scan(40) + w(0x0C) + r(1)
    yield 'optics-magnified', bytes([0x06]) + w(ESC, ord('F')) + r(4) + fs_w(width=48, length=10) + esc_g_scan(10)
    yield 'cold-warming', bytes([0x18]) + w(ESC, ord('w')) + r(1) + fs_w() + w(ESC, ord('G')) + r(4) + \
        request(ord('f')) + esc_g_scan(20)


# ---- line_pipeline: settings of line_pipeline_fuzzer.cpp, then device replies ----

COLOURS = [0x00, 0x10, 0x12, 0x13, 0x20, 0x30]
DEPTHS = [1, 8, 16]
FLATBED_MAIN = [150, 225, 300, 600, 900, 1200]
FEEDER_MAIN = [150, 225, 300, 600]
SUB_DPI = [75, 100, 150, 200, 225, 300, 450, 600, 900, 1200, 1800, 2400]


def line_settings(colour, depth, main, sub, width=0x0600, length=0x0100, x=0, y=0, feeder=False,
                  single=False, origin=None, leftwards=False, counter=None, magnification=(10000,) * 3,
                  blocks=40):
    flags = (1 if feeder else 0) | (2 if single else 0) | (4 if origin is not None else 0) | \
        (8 if leftwards else 0) | (16 if counter is not None else 0)
    data = bytes([COLOURS.index(colour), DEPTHS.index(depth), flags])
    if origin is not None:
        data += struct.pack('<h', origin)
    if counter is not None:
        data += bytes([counter])
    data += bytes([(FEEDER_MAIN if feeder else FLATBED_MAIN).index(main)])
    data += struct.pack('<HHHHH', SUB_DPI.index(sub), x, y, width, length)
    data += struct.pack('<III', *magnification)
    # Every block a ramp, with its trailer from the input: no cancel, no page end.
    for i in range(blocks):
        data += bytes([0x05, i * 7 & 0xFF]) + bytes(8)
    return data


def line_pipeline_seeds():
    yield 'colour-300', line_settings(0x13, 8, 300, 300)
    yield 'colour16-600-magnified', line_settings(0x13, 16, 600, 600, magnification=(10100, 10100, 10100))
    yield 'gray-1200', line_settings(0x00, 8, 1200, 1200, width=0x0100)
    yield 'lineart-600', line_settings(0x00, 1, 600, 600, width=0x0800)
    yield 'line-sequential16-150', line_settings(0x12, 16, 150, 150, counter=6)
    yield 'feeder-colour-300', line_settings(0x13, 8, 300, 300, feeder=True)
    yield 'feeder-gray-600-magnified', line_settings(0x10, 8, 600, 600, feeder=True, magnification=(9900, 9900, 9900))
    yield 'single-green-600', line_settings(0x20, 8, 600, 600, single=True, magnification=(10150, 10150, 10150))
    yield 'single-lineart-300', line_settings(0x00, 1, 300, 300, single=True)
    yield 'blue-origin-leftwards', line_settings(0x30, 16, 900, 900, origin=-40, leftwards=True, x=0x2000)
    yield 'red-225-sub-2400', line_settings(0x10, 8, 225, 2400, width=0x1000, length=0x0010)


# ---- firmware_file: configuration byte of firmware_file_fuzzer.cpp, then the file ----

def firmware(content, length=None, directory=False, fail_at=None):
    flags = (1 if length is not None else 0) | (2 if directory else 0) | (4 if fail_at is not None else 0)
    head = bytes([flags])
    if length is not None:
        head += struct.pack('<I', length // 256)[:3]
    if fail_at is not None:
        head += bytes([fail_at])
    return head + content


def firmware_file_seeds():
    header = bytes(range(256))
    body = bytes((i * 7 + 3) & 0xFF for i in range(1000))
    yield 'empty', firmware(b'')
    yield 'header-only', firmware(header)
    yield 'one-byte-image', firmware(header + b'\x42')
    yield 'image-1000', firmware(header + body)
    yield 'past-the-largest-image', firmware(header + body, length=256 + 65537 + 4096)
    yield 'four-gigabytes', firmware(header + body, length=0xFFFFFF00)
    yield 'directory', firmware(b'', directory=True)
    yield 'fails-in-the-upload', firmware(header + body, fail_at=5)


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
            f.write(data)


def write_dictionary():
    """host_stream.dict: the host commands as write operations, and the common reads."""
    esc = [0x21, 0x22, 0x3F, 0x40, *b'ACDFGINRSZdefgitwz', 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
           0xD1, 0xD2, 0xD3, 0xD8, 0xD9, 0xDA, 0xDD, 0xDE, 0xE1, 0xE2, 0xE5, 0xE6]
    tokens = [('esc_%02x' % c, w(ESC, c)) for c in esc] + [('fs_%02x' % c, w(FS, c)) for c in b'FGISW']
    tokens += [('ack', w(ACK)), ('can', w(CAN)), ('ff', w(0x0C)), ('read_1', r(1)), ('read_4', r(4)),
               ('read_6', r(6)), ('read_14', r(14)), ('read_announced', announced()),
               ('read_announced_plus_1', announced(1)), ('block_loop', again(3, 40))]
    lines = ['# Host commands as write operations of host_stream_fuzzer.cpp, and its common reads.']
    lines += ['%s="%s"' % (name, ''.join('\\x%02X' % b for b in data)) for name, data in tokens]
    with open(os.path.join(HERE, 'host_stream.dict'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    write('host_stream', host_stream_seeds())
    write('line_pipeline', line_pipeline_seeds())
    write('firmware_file', firmware_file_seeds())
    write_dictionary()
    return 0


if __name__ == '__main__':
    sys.exit(main())
