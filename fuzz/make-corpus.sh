#!/usr/bin/env bash
# Rewrites the committed seed corpora (fuzz/corpus/<Target>/) and dictionaries (fuzz/dict/<Target>.dict).
# Seeds come from the library's own writers (MakeFuzzCorpus, built with the fuzz targets); certificates,
# keys and PKCS#12 bundles are made here with openssl. Files this script does not write (committed
# crash inputs kept as regressions) are left alone. Run from anywhere; needs clang and openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=$(bash scripts/configure.sh asan)
cmake --build "$build_dir" --parallel "${FUZZ_BUILD_JOBS:-$(nproc)}" --target MakeFuzzCorpus

certs=$(mktemp -d)
trap 'rm -rf "$certs"' EXIT
(
    cd "$certs"
    quiet() { "$@" >/dev/null 2>&1; }
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
        -days 3650 -subj "/CN=Fuzz Root/O=Vocade"
    quiet openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=fuzz-leaf/O=Vocade"
    quiet openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 3650
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr \
        -subj "/CN=fuzz-ec"
    quiet openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ec.pem -days 3650
    quiet openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -out bundle.p12 -passout pass:p12-secret
    quiet openssl pkcs12 -export -inkey ec.key -in ec.pem -out bundle-nopass.p12 -passout pass:
)
"$build_dir/fuzz/MakeFuzzCorpus" fuzz/corpus "$certs"

# Dictionaries: the keywords each format is made of.
mkdir -p fuzz/dict
words() { for w in "$@"; do printf '"%s"\n' "$w"; done; }
json_keys() {
    # Every key a configuration document, timeline event or relay message reads, quoted as JSON has it.
    { grep -ohE '(v|Key)\("[A-Za-z0-9_]+"' src/config/*.h | grep -oE '"[A-Za-z0-9_]+"'
      grep -ohE '"[a-zA-Z][A-Za-z0-9_]+"' src/timeline/TimelineEvent.cpp src/net/relay/Leaf.cpp; } |
        sed 's/^"\(.*\)"$/"\\"\1\\""/'
    words '{' '}' '[' ']' ':' ',' 'true' 'false' 'null' '-1' '0' '1' '65535' '4294967296' '1e308' '\x5cu0000'
}
pem() {
    words '-----BEGIN ' '-----END ' '-----' 'CERTIFICATE' 'PRIVATE KEY' 'ENCRYPTED PRIVATE KEY' \
        'RSA PRIVATE KEY' 'EC PRIVATE KEY' 'PUBLIC KEY' 'X509 CRL' '@certstore://' '@file://'
}
http() {
    words 'HTTP/1.1 ' 'HTTP/1.0 ' '200 OK' '\x0d\x0a' '\x0d\x0a\x0d\x0a' 'Content-Length: ' 'Transfer-Encoding: chunked' \
        'Connection: close' 'Location: ' 'http://' 'https://' '127.0.0.1' ':8443' '?' '#' '@' '%25'
}
ssdp() {
    words 'NOTIFY * HTTP/1.1' 'HOST: 239.255.255.250:1900' 'NT: ' 'NTS: ssdp:alive' 'X-WAYFARER-ID: ' \
        'X-WAYFARER-CV: ' 'LOCATION: ' 'CACHE-CONTROL: max-age=' '\x0d\x0a' 'http://127.0.0.1:' 'https://127.0.0.1:'
}
sap() {
    words 'application/vnd.corvaxa.zop' 'v=0' 't=0 0' 'a=vocadegroup:' 'a=vocadenode:' 'a=tool:' 'a=vocadedigest:' \
        '\x0d\x0a' '\x20' 'gv1' '_roip' '_tcp' 'local' 'voice_codec' 'voice_channels' 'comsec_key' 'ingress' \
        'egress' 'enable' 'GSM-AMR 5.9' 'thingInfo' 'talkGroups'
}
riff() {
    words 'RIFF' 'WAVE' 'fmt ' 'data' 'json' 'cert' 'sign' 'LIST' 'INFO' '\x01\x00' '\x10\x00\x00\x00' '\x40\x1f\x00\x00'
}
{ json_keys; } | sort -u >fuzz/dict/ConfigFuzz.dict
for target in BridgeCreateFuzz AudioDeviceRegisterFuzz GroupTransmitFuzz GroupRulesFuzz TimelineQueryFuzz \
    TimelineEventFuzz EngineInputFuzz InboundMessageFuzz LeafStreamsFuzz; do
    cp fuzz/dict/ConfigFuzz.dict "fuzz/dict/$target.dict"
done
{ json_keys; pem; } | sort -u >fuzz/dict/CertStoreFuzz.dict
{ pem; words 'MII' '0\x82' '\x30\x82' '\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01'; } | sort -u >fuzz/dict/CertificateFuzz.dict
{ pem; words 'key' 'certificateKey' 'privateKeyPem' 'password' 'cryptoPassword' 'advertKey' '\x5cn' '\x5cu00' \
    '\x5cu0020' '\x5cu0077' '\x5c\x22' '\x22' '\x22:\x22' '{' '}' '[' ']' ','; } | sort -u >fuzz/dict/SecretMaskerFuzz.dict
{ http; } | sort -u >fuzz/dict/HttpResponseFuzz.dict
{ ssdp; json_keys; } | sort -u >fuzz/dict/DiscoveryFuzz.dict
{ sap; } | sort -u >fuzz/dict/DiscoveryAdvertsFuzz.dict
{ ssdp; sap; json_keys; } | sort -u >fuzz/dict/DiscoveryManagerFuzz.dict
{ riff; } | sort -u >fuzz/dict/RiffFuzz.dict
cp fuzz/dict/RiffFuzz.dict fuzz/dict/ClipLoadFuzz.dict
{ riff; json_keys; words '.json' '.wav' '.tmp'; } | sort -u >fuzz/dict/TimelineRebuildFuzz.dict

du -sh fuzz/corpus fuzz/dict
