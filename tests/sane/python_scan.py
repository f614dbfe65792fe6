"""Scans one page with python3-sane, as a Python program does: python_scan.py DEVICE OUT
OPTION=VALUE... The page is saved as PNM; the parameters sane_get_parameters gave before
the scan go to standard output."""
import sys

import sane

sane.init()
device = sane.open(sys.argv[1])
for setting in sys.argv[3:]:
    name, value = setting.split("=", 1)
    setattr(device, name, int(value) if value.isdigit() else value)
print(device.get_parameters())
device.scan().save(sys.argv[2], format="PPM")
device.close()
sane.exit()
