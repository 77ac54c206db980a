#!/usr/bin/env bash
# Installs what is missing, then runs every check CI runs, in order:
#   1. a clang build with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors), which
#      holds the fuzz targets too, and every test;
#   2. the concurrency-labelled tests again, built by gcc with ThreadSanitizer;
#   3. a gcc Release build without sanitizers and every test, so that a fault the sanitizers' memory
#      layout hides still shows;
#   4. the fuzz targets of the first build, run briefly over their corpora (scripts/fuzz.sh).
# Each build tree is configured by scripts/configure.sh. VOCADE_TSAN=0, VOCADE_RELEASE=0 or
# VOCADE_FUZZ=0 skips a pass.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# The tests and fuzz targets make their files under TMPDIR; a process that ends without running its
# destructors (a death test's child, a killed engine) leaves its directory behind, so every run gets a
# temporary directory of its own, removed when the run ends.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vocade-checks-XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

jobs=$(nproc)
# Tests at once: as many as cores under ThreadSanitizer, whose tests keep every core busy; twice as many
# in the other passes, whose tests spend much of their time waiting on sockets and timers. Four at most.
ctest_jobs=$jobs
waiting_jobs=$((jobs * 2))
if [ "$ctest_jobs" -gt 4 ]; then
    ctest_jobs=4
fi
if [ "$waiting_jobs" -gt 4 ]; then
    waiting_jobs=4
fi

step() {
    echo "== $* ($(date -u +%H:%M:%S))"
}

build_and_test() {
    local kind=$1 target=$2 at_once=$3
    shift 3
    local dir
    dir=$(bash scripts/configure.sh "$kind")
    cmake --build "$dir" --parallel "$jobs" --target "$target"
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$at_once" "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "AddressSanitizer and UndefinedBehaviorSanitizer: every test (and the fuzz targets built)"
build_and_test asan all "$waiting_jobs"

if [ "${VOCADE_TSAN:-1}" != "0" ]; then
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    step "ThreadSanitizer: the concurrency tests"
    build_and_test tsan concurrency_tests "$ctest_jobs" -L concurrency
fi

if [ "${VOCADE_RELEASE:-1}" != "0" ]; then
    step "Release, no sanitizers: every test"
    build_and_test release all "$waiting_jobs"
fi

if [ "${VOCADE_FUZZ:-1}" != "0" ] && [ -f scripts/fuzz.sh ]; then
    step "Fuzz targets over their corpora"
    bash scripts/fuzz.sh
fi
step "all checks passed"
