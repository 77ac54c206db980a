#!/usr/bin/env bash
# Configures one of the checked build trees; the test script, the fuzz script and the corpus writer all
# come here, so each configuration is defined once and a tree is built once for all of them.
#
#   scripts/configure.sh asan      build/asan: clang with AddressSanitizer, UndefinedBehaviorSanitizer and
#                                  the fuzzers' coverage instrumentation; the tests and the fuzz targets
#   scripts/configure.sh tsan      build/tsan: gcc with ThreadSanitizer; the tests
#   scripts/configure.sh release   build/release: gcc, Release, no sanitizer; the tests
#
# Prints the tree's directory. Warnings are errors in every tree. Each test folder compiles as one unit,
# and the library's files in units of a few files of one folder, in a fraction of the time the files
# take one by one; a name one file repeats from another file of its unit fails the build at once. ccache
# is the compiler launcher when installed, keyed on paths relative to the checkout so that another clone
# of the same tree hits too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: configure.sh asan|tsan|release}

# The settings travel in the launcher itself: the build runs in another process than this one.
launcher=()
if command -v ccache >/dev/null 2>&1; then
    ccache="env;CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root};CCACHE_NOHASHDIR=1;ccache"
    launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$ccache" "-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache")
fi

case "$kind" in
asan)
    dir=build/asan
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCADE_SANITIZE=address -DVOCADE_BUILD_FUZZ=ON)
    ;;
tsan)
    dir=build/tsan
    compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCADE_SANITIZE=thread)
    ;;
release)
    dir=build/release
    compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
    options=(-DCMAKE_BUILD_TYPE=Release -DVOCADE_SANITIZE=)
    ;;
*)
    echo "configure.sh: no configuration '$kind' (asan, tsan or release)" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$root/$dir" -G Ninja "${compilers[@]}" "${options[@]}" -DVOCADE_WERROR=ON \
    -DVOCADE_BUILD_TESTS=ON -DVOCADE_UNITY_LIBRARY=ON -DVOCADE_UNITY_TESTS=ON "${launcher[@]}" >/dev/null
echo "$root/$dir"
