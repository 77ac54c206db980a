#!/usr/bin/env bash
# Builds the libFuzzer targets in the clang sanitizer tree (build/asan, the tree the test script's first
# pass builds and tests, configured by scripts/configure.sh) and runs each one over its committed corpus
# (fuzz/corpus/<Target>) and then for a short time, several targets at once. Prints one line per
# target (executions, coverage) and fails when any target crashes, leaks, hangs or does not run.
#
#   scripts/fuzz.sh [Target ...]     only these targets (default: every fuzz/*.cpp)
#   FUZZ_ONLY="A B"                  the same as naming targets
#   FUZZ_SKIP="A B"                  leave these targets out
#   FUZZ_SECONDS=5                   time each target fuzzes after its corpus
#   FUZZ_JOBS=<nproc>                targets run at once
#   FUZZ_BUILD_JOBS=<nproc>          build parallelism
#   FUZZ_OUT=build/asan/fuzz-runs    where logs, new inputs and crash inputs go
# Crash inputs are kept in $FUZZ_OUT/<Target>/ and named in the failure line; rerun one with
#   build/asan/fuzz/<Target> <crash file>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-5}
jobs=${FUZZ_JOBS:-$(nproc)}
build_jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

# Every target, or the ones asked for, less the skipped ones.
wanted=("$@")
if [ ${#wanted[@]} -eq 0 ] && [ -n "${FUZZ_ONLY:-}" ]; then
    read -r -a wanted <<<"${FUZZ_ONLY//,/ }"
fi
if [ ${#wanted[@]} -eq 0 ]; then
    for source in fuzz/*.cpp; do
        wanted+=("$(basename "$source" .cpp)")
    done
fi
skip=" ${FUZZ_SKIP:-} "
skip=${skip//,/ }
targets=()
for target in "${wanted[@]}"; do
    if [ ! -f "fuzz/$target.cpp" ]; then
        echo "fuzz: no target $target (fuzz/$target.cpp)" >&2
        exit 2
    fi
    if [[ "$skip" != *" $target "* ]]; then
        targets+=("$target")
    fi
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets to run" >&2
    exit 2
fi

build_dir=$(bash scripts/configure.sh asan)
out=${FUZZ_OUT:-$build_dir/fuzz-runs}
cmake --build "$build_dir" --parallel "$build_jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its verdict line goes to $out/<Target>.result.
run_target() {
    local target=$1
    local dir="$out/$target"
    rm -rf "$dir"
    mkdir -p "$dir/new"
    local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=1024
        -print_final_stats=1 -artifact_prefix="$dir/")
    if [ -f "fuzz/dict/$target.dict" ]; then
        args+=(-dict="fuzz/dict/$target.dict")
    fi
    # New inputs go to a scratch directory: the committed corpus is only read.
    local corpora=("$dir/new")
    if [ -d "fuzz/corpus/$target" ]; then
        corpora+=("fuzz/corpus/$target")
    fi
    local status=0
    timeout -k 10 $((seconds * 4 + 120)) "$build_dir/fuzz/$target" "${args[@]}" "${corpora[@]}" \
        >"$dir/log" 2>&1 || status=$?
    local execs cov ft
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
    local crash
    crash=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | head -1)
    local verdict=ok
    if [ "$status" -ne 0 ] || [ -n "$crash" ]; then
        verdict="FAILED (exit $status${crash:+, input $crash}; log $dir/log)"
    fi
    printf '%-28s %s execs=%s cov=%s ft=%s\n' "$target" "$verdict" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        >"$dir.result"
}

mkdir -p "$out"
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
    line=$(cat "$out/$target.result" 2>/dev/null || printf '%-28s FAILED (no result)\n' "$target")
    echo "$line"
    if [[ "$line" != *" ok "* ]]; then
        failed=$((failed + 1))
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz: $failed of ${#targets[@]} targets failed"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean"
