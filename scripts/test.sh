#!/usr/bin/env bash
# Installs what is missing, then runs every check CI runs, in order:
#   1. a build with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors) and every test;
#   2. the concurrency-labelled tests again, built with ThreadSanitizer;
#   3. a Release build without sanitizers and every test, so that a fault the sanitizers' memory
#      layout hides still shows;
#   4. the fuzz targets, built with clang and run briefly over their corpora (scripts/fuzz.sh).
# VOCADE_TSAN=0, VOCADE_RELEASE=0 or VOCADE_FUZZ=0 skips a pass.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
ctest_jobs=$jobs
if [ "$ctest_jobs" -gt 4 ]; then
    ctest_jobs=4
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
    # Paths below the checkout are hashed relative to it, so another clone of the same tree hits too.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step() {
    echo "== $* ($(date -u +%H:%M:%S))"
}

build_and_test() {
    local dir=$1 type=$2 sanitize=$3 target=$4
    shift 4
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVOCADE_WERROR=ON \
        -DVOCADE_SANITIZE="$sanitize" -DVOCADE_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
    cmake --build "$dir" --parallel "$jobs" --target "$target"
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$ctest_jobs" "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
build_and_test build/asan RelWithDebInfo address all

if [ "${VOCADE_TSAN:-1}" != "0" ]; then
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    step "ThreadSanitizer: the concurrency tests"
    build_and_test build/tsan RelWithDebInfo thread concurrency_tests -L concurrency
fi

if [ "${VOCADE_RELEASE:-1}" != "0" ]; then
    step "Release, no sanitizers: every test"
    build_and_test build/release Release "" all
fi

if [ "${VOCADE_FUZZ:-1}" != "0" ] && [ -f scripts/fuzz.sh ]; then
    step "Fuzz targets over their corpora"
    bash scripts/fuzz.sh
fi
step "all checks passed"
