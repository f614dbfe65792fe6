#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when they are all present.
set -euo pipefail
packages=(g++ clang libclang-rt-14-dev cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev libpng-dev libtiff-dev libjpeg-dev libcairo2-dev poppler-utils libsane-dev
          sane-utils sane python3-sane scanbd libusb-1.0-0-dev umockdev libumockdev-dev help2man man-db
          bsdextrautils dpkg-dev file lintian
          libcpp-httplib-dev libpugixml-dev libavahi-client-dev sane-airscan curl chromium python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
