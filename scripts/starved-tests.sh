#!/usr/bin/env bash
# Runs the tests of checked build trees on a starved machine, to find verdicts that depend on its speed:
# the tests' processes are pinned to two cores that two busy loops pinned to the same cores share with
# them, and several tests run at once, so each test gets about a quarter of a core. A verdict that waits
# for what it expects passes here as it does on a quiet machine; one that counts what came within a time
# window fails. CI does not run it: it is for finding such tests and for showing they are gone.
#
#   scripts/starved-tests.sh [asan] [tsan] [release]    (default: all three)
#
# Each tree is configured and built first, on every core. Environment:
#   STARVED_CORES   the two cores the tests and busy loops share (default "0,1")
#   STARVED_JOBS    tests at once (default 6: with the two loops, eight runnable processes on two cores)
#   STARVED_TIMEOUT seconds one test may take (default 1200)
#   STARVED_TESTS   a ctest -R expression to run only some tests
# Prints the failed tests of each tree and a summary; exits 1 when any test failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cores=${STARVED_CORES:-0,1}
at_once=${STARVED_JOBS:-6}
timeout=${STARVED_TIMEOUT:-1200}
kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then
    kinds=(asan tsan release)
fi

bash scripts/install-deps.sh
command -v taskset >/dev/null || {
    echo "starved-tests: taskset (util-linux) is needed" >&2
    exit 2
}

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vocade-starved-XXXXXX")
loops=()
stop_loops() {
    if [ ${#loops[@]} -gt 0 ]; then
        kill "${loops[@]}" 2>/dev/null || true
        wait "${loops[@]}" 2>/dev/null || true
    fi
    loops=()
}
trap 'stop_loops; rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

summary=()
failed_any=0
for kind in "${kinds[@]}"; do
    target=all
    filter=()
    if [ "$kind" = tsan ]; then
        target=concurrency_tests
        filter=(-L concurrency)
    fi
    if [ -n "${STARVED_TESTS:-}" ]; then
        filter+=(-R "$STARVED_TESTS")
    fi
    dir=$(bash scripts/configure.sh "$kind")
    echo "== $kind: build ($(date -u +%H:%M:%S))"
    cmake --build "$dir" --parallel "$(nproc)" --target "$target"

    echo "== $kind: tests on cores $cores beside two busy loops, $at_once at once ($(date -u +%H:%M:%S))"
    for _ in 1 2; do
        taskset -c "$cores" bash -c 'while :; do :; done' &
        loops+=($!)
    done
    started=$(date +%s)
    log="$run_tmp/$kind.log"
    status=0
    taskset -c "$cores" ctest --test-dir "$dir" --output-on-failure --timeout "$timeout" -j "$at_once" \
        "${filter[@]}" >"$log" 2>&1 || status=$?
    stop_loops
    seconds=$(($(date +%s) - started))

    # ctest lists the failed tests after "The following tests FAILED:".
    failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | grep -v '(Skipped)$' || true)
    grep -E 'tests passed|Total Test time' "$log" || true
    if [ "$status" -ne 0 ]; then
        failed_any=1
        echo "$failures"
        # The output of each failed test, for the mend.
        cp "$log" "$root/build/starved-$kind.log"
        echo "== $kind: whole output kept in build/starved-$kind.log"
        summary+=("$kind: FAILED after ${seconds} s: $(echo "$failures" | grep -c . || true) test(s)")
    else
        summary+=("$kind: green in ${seconds} s")
    fi
done

echo "== starved run on cores $cores, $at_once at once"
printf '%s\n' "${summary[@]}"
exit "$failed_any"
