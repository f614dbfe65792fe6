#!/usr/bin/env bash
# A bounded libFuzzer run of every fuzz target: a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then each target for the given number of seconds
# (default 35), starting from the committed corpus. Skipped when clang or libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-35}
jobs=$(nproc)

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
cmake --build "$dir" -j "$jobs" --target quorvel_fuzz_host_stream quorvel_fuzz_device_replies \
    quorvel_fuzz_line_pipeline
ctest --test-dir "$dir" -L '^fuzz$' --output-on-failure -j "$jobs"
