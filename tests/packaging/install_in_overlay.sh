#!/usr/bin/env bash
# Installs the packages with dpkg into a copy-on-write view of this system and uses them
# there as a user would: the scanner tool finds the installed plug-in, scanimage finds the
# backend through its dll.d entry, man finds the page. Run it with unshare -m, so that the
# mounts, and with them everything installed, vanish with it.
set -euo pipefail
top=$1
shift
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
root=$top/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/tmp"
mkdir "$root/tmp/debs"
cp "$@" "$root/tmp/debs"
in_root() { chroot "$root" "$@"; }
debs=()
for file in "$@"; do debs+=("/tmp/debs/$(basename "$file")"); done

in_root dpkg -i "${debs[@]}" >/dev/null
in_root quorvel-scan -x 20 -y 20 --resolution 150 --no-progress -o /tmp/scan.png
[[ $(file -b "$root/tmp/scan.png") == "PNG image data, 118 x 118,"* ]] ||
    { echo "the installed quorvel-scan wrote no 20 mm square at 150 dpi" >&2; exit 1; }
# Only the backends of dll.d, so that no other backend probes for scanners.
: >"$root/etc/sane.d/dll.conf"
echo emulator >>"$root/etc/sane.d/quorvel.conf"
listing=$(in_root timeout 60 scanimage -L)
[[ $listing == *"device \`quorvel:emulator'"* ]] ||
    { echo "scanimage does not list the installed backend's device: $listing" >&2; exit 1; }
in_root man -w quorvel-scan >/dev/null
in_root man -w quorvel-escl >/dev/null
in_root quorvel-escl --version >/dev/null
# The scan server's service is installed and valid, but not enabled.
[[ -z $(find "$root/etc/systemd/system" -name quorvel-escl.service 2>/dev/null) ]] ||
    { echo "installing enabled the quorvel-escl service" >&2; exit 1; }
if in_root systemd-analyze verify /lib/systemd/system/quorvel-escl.service 2>&1 | grep quorvel-escl >&2; then
    echo "systemd finds fault with the quorvel-escl service" >&2
    exit 1
fi
