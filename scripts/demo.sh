#!/usr/bin/env bash
# Runs the sample host against the library: builds what is missing, makes a throwaway self-signed
# certificate and key for the engine, and starts two vocade-host processes on the loopback interface,
# on the shipped unicast loopback group with their ports swapped: one transmits assets/demo/talk.wav
# and exits when the clip has been sent, the other records what it plays into a WAVE file, which it
# writes and names ({"recording": path}) when it stops, a second after the sender is done or at Ctrl-C.
# Events are printed as JSON lines on stdout, log lines on stderr.
#
# With arguments, one host runs instead, with those arguments after the shipped group (Ctrl-C stops it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCADE_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target vocade-host >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=vocade-demo" -keyout "$work/engine-key.pem" -out "$work/engine-cert.pem" 2>/dev/null

host=build/demo/tools/vocade-host/vocade-host
group=tools/vocade-host/loopback-group.json
identity=(--cert "$work/engine-cert.pem" --key "$work/engine-key.pem")

if [ $# -gt 0 ]; then
    exec "$host" "${identity[@]}" --group "$group" "$@"
fi

# The sender receives on the shipped port and sends to the next but one; the recorder the other way round.
python3 - "$group" "$work" <<'PY'
import json, sys
group = json.load(open(sys.argv[1]))
port = int(group["rx"]["port"])
for name, rx, tx in (("sender", port, port + 2), ("recorder", port + 2, port)):
    group["rx"]["port"], group["tx"]["port"] = rx, tx
    json.dump(group, open("%s/%s-group.json" % (sys.argv[2], name), "w"))
PY

recording=${VOCADE_DEMO_RECORDING:-$root/build/demo/heard.wav}
"$host" "${identity[@]}" --group "$work/recorder-group.json" --record-wav "$recording" &
recorder=$!
sleep 1
"$host" "${identity[@]}" --group "$work/sender-group.json" --tx-wav assets/demo/talk.wav &
sender=$!

stop_both() {
    kill -INT "$sender" "$recorder" 2>/dev/null || true
}
trap stop_both INT TERM

status=0
wait "$sender" || status=$?
# What is still in the receiver's jitter buffer comes out before the recording is written.
sleep 1
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" || status=$?
exit "$status"
