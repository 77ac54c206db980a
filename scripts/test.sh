#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors), runs every test, then runs the concurrency-labelled tests again under ThreadSanitizer.
# Set VOCADE_TSAN=0 to skip the ThreadSanitizer pass.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
ctest_jobs=$jobs
if [ "$ctest_jobs" -gt 4 ]; then
    ctest_jobs=4
fi

build_and_test() {
    local dir=$1 sanitize=$2 target=$3
    shift 3
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCADE_WERROR=ON \
        -DVOCADE_SANITIZE="$sanitize" -DVOCADE_BUILD_TESTS=ON >/dev/null
    cmake --build "$dir" --parallel "$jobs" --target "$target"
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$ctest_jobs" "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
build_and_test build/asan address all

if [ "${VOCADE_TSAN:-1}" != "0" ]; then
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    build_and_test build/tsan thread concurrency_tests -L concurrency
fi
