#!/usr/bin/env bash
# The README's example as a reader uses it: the C program and the openssl line are taken from the README
# itself (between its "readme-example" marker comments), the certificate and key made with that line,
# the program built against the library of the build tree ("build", as the README's first link line) or
# against a copy that cmake --install put under a temporary prefix, found with pkg-config ("installed"),
# and run on the given loopback port. The example's own status is the script's.
#
#   ReadmeExample.sh build|installed SETTINGS DIRECTORY PORT
#
# SETTINGS (written by the build) names the README, the compilers, the link options of the build's own
# programs (the sanitizers' runtimes), the header and library folders and the build tree.
set -euo pipefail
mode=$1
settings=$2
dir=$3
port=$4
readme='' compiler='' linker='' link_options='' include_dir='' library_dir='' build_dir=''
# shellcheck source=/dev/null
. "$settings"

# The indented code block between "<!-- readme-example: NAME -->" and the next "<!-- readme-example: end -->".
extract() {
    awk -v name="$1" '
        $0 == "<!-- readme-example: " name " -->" { inside = 1; next }
        inside && $0 == "<!-- readme-example: end -->" { exit }
        inside { sub(/^    /, ""); print }' "$readme" >"$2"
    if ! grep -q '[^[:space:]]' "$2"; then
        echo "ReadmeExample.sh: no '$1' example between marker comments in $readme" >&2
        exit 1
    fi
}

cd "$dir"
extract my-host.c my-host.c
extract openssl make-pair.sh
bash make-pair.sh

case $mode in
build)
    cflags=(-I "$include_dir")
    libs=(-L "$library_dir" -lVocadeEngine "-Wl,-rpath,$library_dir")
    ;;
installed)
    cmake --install "$build_dir" --prefix "$dir/prefix" >/dev/null
    pc=$(find "$dir/prefix" -name vocade.pc)
    export PKG_CONFIG_PATH=${pc%/*}
    read -r -a cflags <<<"$(pkg-config --cflags vocade)"
    read -r -a libs <<<"$(pkg-config --libs vocade)"
    LD_LIBRARY_PATH=$(pkg-config --variable=libdir vocade)
    export LD_LIBRARY_PATH
    ;;
*)
    echo "ReadmeExample.sh: no mode '$mode' (build or installed)" >&2
    exit 2
    ;;
esac
read -r -a extra <<<"$link_options"
"$compiler" -Wall -Wextra -Werror "${cflags[@]}" -c my-host.c -o my-host.o
"$linker" -o my-host my-host.o "${libs[@]}" -pthread "${extra[@]}"
exec ./my-host engine-cert.pem engine-key.pem "$port"
