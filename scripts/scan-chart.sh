#!/usr/bin/env bash
# Installs what is missing, builds, and scans the built-in chart on the emulated scanner.
# Extra arguments go to quorvel-scan (default output: chart.png, 300 dpi colour).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target quorvel-scan quorvel
if [ $# -eq 0 ]; then set -- -o chart.png; fi
exec build/tools/quorvel-scan/quorvel-scan "$@"
