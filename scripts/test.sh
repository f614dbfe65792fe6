#!/usr/bin/env bash
# Builds and runs the whole suite three times: a normal g++ build, a g++ AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a clang build with both sanitizers; any warning
# fails each of them. Then the bounded fuzz campaign (tests/fuzz/run.sh). Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# The normal build is for /usr, as the Debian packages are: its tests make and check them.
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
run build-clang-sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
tests/fuzz/run.sh
echo "all tests passed (g++, g++ and clang sanitizer builds, fuzz campaign)"
