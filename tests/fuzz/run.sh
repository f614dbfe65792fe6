#!/usr/bin/env bash
# The bounded libFuzzer campaign: a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then every target for the given number of seconds
# (default 60) from the committed corpus, JOBS of them at once (default: one per core). Prints
# the executions of each target; a finding fails the run, and its input is kept in
# build-fuzz/tests/fuzz/artifacts/ and printed in base64. Skipped when clang or libFuzzer is
# missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
targets=(host_stream device_replies line_pipeline firmware_file escl_requests)

if ! command -v clang++ >/dev/null 2>&1 ||
    ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1; then
    echo "fuzz run skipped: clang++ with libFuzzer is not installed"
    exit 0
fi

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF \
    -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/quorvel_fuzz_}"

fuzz_dir=$dir/tests/fuzz
mkdir -p "$fuzz_dir/logs"
rm -f "$fuzz_dir"/artifacts/*
status=0
ctest --test-dir "$dir" -L '^fuzz$' -j "$jobs" -V >"$fuzz_dir/logs/campaign.log" 2>&1 || status=$?

# ctest -V numbers every output line with its test; the stats line follows libFuzzer's run.
for t in "${targets[@]}"; do
    n=$(sed -n "s/^ *\([0-9]*\): Test command: .*quorvel_fuzz_$t .*/\1/p" "$fuzz_dir/logs/campaign.log" | head -1)
    runs=$(sed -n "s/^ *$n: stat::number_of_executed_units: *\([0-9]*\)/\1/p" "$fuzz_dir/logs/campaign.log" | tail -1)
    echo "fuzz $t: ${runs:-no} executions in ${seconds} s"
done
# A slow input is reported, not failed.
for f in "$fuzz_dir"/artifacts/*; do
    [ -e "$f" ] || continue
    case $(basename "$f") in *slow-unit-*) continue ;; esac
    status=1
    echo "fuzz finding: $f"
    base64 -w 0 "$f"
    echo
done
if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|fuzz check failed|SUMMARY' "$fuzz_dir/logs/campaign.log" | head -20 || true
    echo "fuzz campaign failed (log: $fuzz_dir/logs/campaign.log)"
fi
exit "$status"
