#!/usr/bin/env bash
# Builds and runs the whole suite three times: a normal g++ build, a g++ AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a clang build with both sanitizers; any warning
# fails each of them. Then the bounded fuzz campaign (tests/fuzz/run.sh). Any finding fails.
# --quick builds the normal build only and runs its unit and scan tiers (tests/tiers.cmake).
# JOBS sets how many compilers and tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
jobs=$JOBS
quick=false
case "${1:-}" in
--quick) quick=true ;;
"") ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

tiers=()
run() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${tiers[@]}"
}

# The normal build is for /usr, as the Debian packages are: its tests make and check them.
if $quick; then tiers=(-L '^(unit|scan)$'); fi
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
if $quick; then
    echo "unit and scan tiers passed (g++ build)"
    exit 0
fi
run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
run build-clang-sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
tests/fuzz/run.sh
echo "all tests passed (g++, g++ and clang sanitizer builds, fuzz campaign)"
