#!/usr/bin/env bash
# Runs the sample host against the library: builds what is missing, makes a throwaway self-signed
# certificate and key for the engine, and starts vocade-host on the loopback interface with the shipped
# unicast loopback group (created and joined once the engine runs). Events are printed as JSON lines on
# stdout, log lines on stderr. Ctrl-C stops the engine, which deletes the group, and exits.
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

build/demo/tools/vocade-host/vocade-host --cert "$work/engine-cert.pem" --key "$work/engine-key.pem" \
    --group tools/vocade-host/loopback-group.json "$@"
