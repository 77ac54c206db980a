#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: packages already present are skipped, so a second run takes seconds.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config ccache clang lld clang-format libclang-rt-14-dev
    # test and benchmark frameworks
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    # libraries the engine links
    libssl-dev libsqlite3-dev nlohmann-json3-dev uuid-dev
    libopus-dev libspeex-dev libspeexdsp-dev libopencore-amrnb-dev libgsm1-dev
    libbcg729-dev libcodec2-dev libsamplerate0-dev libwebrtc-audio-processing-dev
    libasound2-dev
    # outside programs the tests use to check files we write
    tshark sox libgsm-tools codec2 iproute2 util-linux openssl
    # the demo's group files and its clip generator
    python3
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer it up front.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
