#!/usr/bin/env bash
# Builds the benchmarks as the plug-in ships (RelWithDebInfo) and runs every one of them.
# The pipeline program ends with the table of every path beside memcpy and the device's
# line time. Extra arguments go to each program (for example --benchmark_filter=gray).
# --pages instead scans pages in real time through quorvel-scan and scanimage against the
# scanner's own time (bench/page_times.py; its arguments follow, e.g. --jobs 2): about ten
# minutes, most of it spent waiting for the emulated scanner.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF >/dev/null
if [ "${1:-}" = --pages ]; then
    shift
    cmake --build build-bench -j "${JOBS:-$(nproc)}" --target quorvel-scan quorvel sane-quorvel bench_device_time
    exec bench/page_times.py build-bench "$@"
fi
cmake --build build-bench -j "${JOBS:-$(nproc)}" \
    --target bench_pipeline_bench bench_image_clean_bench bench_feeder_bench bench_emulator_bench
for program in pipeline_bench image_clean_bench feeder_bench emulator_bench; do
    echo "== $program"
    "build-bench/bench/bench_$program" "$@"
done
