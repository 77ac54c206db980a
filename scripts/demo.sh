#!/usr/bin/env bash
# Runs the sample host against the library, one short line per step: installs the Debian packages that
# are missing (saying so first), configures and builds what is out of date (a release build in
# build/demo, its progress on one line), then starts two vocade-host processes on the loopback interface
# on the shipped unicast group with their ports swapped. The sender transmits assets/demo/talk.wav and
# exits when the clip has been sent; the recorder records what it plays and, a second later, writes it
# to build/demo/heard.wav (or $VOCADE_DEMO_RECORDING) and compares it with the clip. The last line says
# how much of the clip was heard; the status is 1 when the recording is empty or does not match.
# Each host's events (JSON lines) and log lines go to build/demo/run/.
#
# With arguments, one host runs instead in the foreground, on the shipped group unless the arguments
# name one (--group FILE), with the throwaway certificate unless they name a policy (--policy FILE);
# relative paths are taken from the directory the script is started in. Its status is the host's.
#
# VOCADE_DEMO_HOST=PATH runs that vocade-host instead and skips the first three steps (the tests run the
# script so).
#
# A host ends when the script ends, however it ends: Ctrl-C, TERM and HUP are passed on to it, and each
# host stops on its own when this script dies (VOCADE_HOST_PARENT_PID). Started in the background by
# another script, this one ignores Ctrl-C (the shell's rule for background jobs): TERM stops it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/demo
host=${VOCADE_DEMO_HOST:-$build/tools/vocade-host/vocade-host}
clip=$root/assets/demo/talk.wav
group=$root/tools/vocade-host/loopback-group.json

say() {
    printf '%s\n' "$*"
}

prepare() {
    mkdir -p "$build"
    # 1. Dependencies: checked again only when the list of packages changed since the last check.
    deps_stamp=$build/.deps-checked
    deps_sum=$(cksum <"$root/scripts/install-deps.sh")
    if [ -f "$deps_stamp" ] && [ "$(cat "$deps_stamp")" = "$deps_sum" ]; then
        say "dependencies: checked before"
    else
        say "dependencies: checking the Debian packages (installs what is missing with apt-get, through sudo when not root)"
        bash "$root/scripts/install-deps.sh"
        printf '%s' "$deps_sum" >"$deps_stamp"
    fi

    # 2. Configure: once; the build itself re-runs it when a CMakeLists.txt changes.
    if [ -f "$build/build.ninja" ]; then
        say "configure: done before"
    else
        say "configure: release build in build/demo"
        if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCADE_BUILD_TESTS=OFF \
            >"$build/configure.log" 2>&1; then
            cat "$build/configure.log" >&2
            say "configure failed (above; also in build/demo/configure.log)" >&2
            exit 1
        fi
    fi

    # 3. Build: the library and the sample host; ninja's [done/total] on one line, errors shown in full.
    build_log=$build/build.log
    set +e
    cmake --build "$build" --target vocade-host 2>&1 | tee "$build_log" | {
        shown=0
        while IFS= read -r line; do
            if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] && [ "${BASH_REMATCH[1]}" != 0 ]; then
                if [ -t 1 ]; then
                    printf '\rbuild: %s of %s steps' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
                    shown=1
                elif ((BASH_REMATCH[1] % 25 == 0 || BASH_REMATCH[1] == BASH_REMATCH[2])); then
                    say "build: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps"
                fi
            fi
        done
        if [ "$shown" = 1 ]; then
            printf '\n'
        fi
    }
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ]; then
        grep -v '^\[[0-9]*/[0-9]*\]' "$build_log" >&2 || true
        say "build failed (above; the whole output is in build/demo/build.log)" >&2
        exit 1
    fi
    if grep -q 'no work to do' "$build_log"; then
        say "build: up to date"
    else
        say "build: done"
    fi
}
if [ -z "${VOCADE_DEMO_HOST:-}" ]; then
    prepare
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throwaway self-signed certificate and key for the engines.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=vocade-demo" -keyout "$work/engine-key.pem" -out "$work/engine-cert.pem" 2>/dev/null
identity=(--cert "$work/engine-cert.pem" --key "$work/engine-key.pem")

if [ $# -gt 0 ]; then
    # The host runs as a child, not in this shell's place, so that the trap above removes the key when it
    # ends; Ctrl-C, TERM and HUP sent to this script reach it, and its status is this script's.
    extra=()
    named_group=0
    for arg in "$@"; do
        case $arg in
        --policy) identity=() ;;
        --group | --help | -h) named_group=1 ;;
        esac
    done
    if [ "$named_group" = 0 ]; then
        extra=(--group "$group")
    fi
    child=
    trap 'if [ -n "$child" ]; then kill -INT "$child" 2>/dev/null || true; fi' INT
    trap 'if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi' TERM HUP
    VOCADE_HOST_PARENT_PID=$$ "$host" "${identity[@]}" "${extra[@]}" "$@" &
    child=$!
    # wait returns early when a trapped signal arrives: wait again until the host itself has ended.
    while true; do
        status=0
        wait "$child" || status=$?
        if ! kill -0 "$child" 2>/dev/null; then
            break
        fi
    done
    exit "$status"
fi

# 4. Run. The recorder receives on the shipped port + 2 and sends to the shipped port; the sender the
# other way round. Each engine keeps its files in a directory of its own under build/demo/run.
run=$build/run
rm -rf "$run"
mkdir -p "$run"
ports=$(python3 - "$group" "$run" <<'PY'
import json, sys
group = json.load(open(sys.argv[1]))
port = int(group["rx"]["port"])
for name, rx, tx in (("sender", port, port + 2), ("recorder", port + 2, port)):
    group["rx"]["port"], group["tx"]["port"] = rx, tx
    json.dump(group, open("%s/%s-group.json" % (sys.argv[2], name), "w"), indent=4)
print(port, port + 2)
PY
)
read -r sender_port recorder_port <<<"$ports"
recording=${VOCADE_DEMO_RECORDING:-$build/heard.wav}
case $recording in
/*) ;;
*) recording=$PWD/$recording ;;
esac

say "run: the recorder listens on 127.0.0.1:$recorder_port, the sender sends assets/demo/talk.wav from 127.0.0.1:$sender_port"
say "     (events and log lines of each host: build/demo/run/{sender,recorder}.{events,log})"
VOCADE_HOST_PARENT_PID=$$ "$host" "${identity[@]}" --name recorder --data-dir "$run/recorder-data" \
    --group "$run/recorder-group.json" --record-wav "$recording" --compare "$clip" \
    >"$run/recorder.events" 2>"$run/recorder.log" &
recorder=$!
sender=

stop_both() {
    kill -INT $sender "$recorder" 2>/dev/null || true
}
trap stop_both INT TERM HUP

# Waits for a host to end (wait returns early when a trapped signal arrives); sets status when it failed.
wait_for() {
    local code
    while true; do
        code=0
        wait "$1" || code=$?
        if ! kill -0 "$1" 2>/dev/null; then
            break
        fi
    done
    if [ "$code" -ne 0 ]; then
        status=$code
    fi
}

# The sender starts once the recorder's group is connected (or the recorder gave up).
for _ in $(seq 1 200); do
    if grep -q onGroupConnected "$run/recorder.events" 2>/dev/null || ! kill -0 "$recorder" 2>/dev/null; then
        break
    fi
    sleep 0.1
done

status=0
if kill -0 "$recorder" 2>/dev/null; then
    VOCADE_HOST_PARENT_PID=$$ "$host" "${identity[@]}" --name sender --data-dir "$run/sender-data" \
        --group "$run/sender-group.json" --tx-wav "$clip" >"$run/sender.events" 2>"$run/sender.log" &
    sender=$!
    wait_for "$sender"
    # What is still in the recorder's jitter buffer comes out before the recording is written.
    sleep 1
    kill -INT "$recorder" 2>/dev/null || true
fi
wait_for "$recorder"

# Each host's own failure line, if any, then the summary.
for log in "$run/sender.log" "$run/recorder.log"; do
    if [ -f "$log" ]; then
        grep -h '^vocade-host:' "$log" >&2 || true
    fi
done
summary=$(python3 - "$run/recorder.events" "$root" <<'PY'
import json, os, sys
compared = None
for line in open(sys.argv[1]):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if "compared" in event:
        compared = event
if compared is None:
    print("heard nothing: the recorder ended before it compared anything")
    sys.exit(0)
path = compared["recording"]
if path is None:
    path = "none written (nothing heard; an earlier one is kept)"
elif path.startswith(os.getcwd() + "/"):
    path = os.path.relpath(path, os.getcwd())
print("heard %.2f s of the %.2f s clip (%d of %d voiced 10 ms windows; correlation %.2f over what was heard); "
      "recording: %s" % (compared["heardSeconds"], compared["clipSeconds"], compared["heardWindows"],
                         compared["voicedWindows"], compared["correlation"], path))
PY
)
say "$summary"
if [ "$status" -ne 0 ]; then
    say "the demo failed (status $status): see the lines above and build/demo/run/" >&2
fi
exit "$status"
