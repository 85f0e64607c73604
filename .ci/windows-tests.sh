#!/usr/bin/env bash
# Builds the file layer and its tests for 32-bit Windows (the program that is shipped) with
# mingw-w64 and runs them under 32-bit Wine, in a Wine prefix of their own that is removed at
# the end.
# Usage: .ci/windows-tests.sh [build folder, relative to the project; default build-win]
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
build=${1:-build-win}

say() { echo "== $*"; }
# shellcheck source=tools/missing-packages.sh
source tools/missing-packages.sh
install_missing g++-mingw-w64-i686-posix wine wine32:i386

# A prefix of our own: nothing of a user's Wine setup is read or changed, and its server is
# the only one stopped.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-wine.XXXXXX")
finish() {
    local status=$?
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    # A test that fails half-way can leave a folder without permissions behind.
    chmod -R u+rwx "$prefix" 2>/dev/null || true
    rm -rf "$prefix"
    echo "== Windows tests under Wine: $( ((status == 0)) && echo passed || echo FAILED)" \
         "in $(($(date +%s) - start)) s"
    exit "$status"
}
trap finish EXIT

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake" \
      -DORVANTA_LAYER_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

# A UTF-8 locale, or Wine cannot create non-ASCII names; no menu entries or file associations
# written under the home folder, no Mono or Gecko installers.
export WINEARCH=win32 WINEPREFIX=$prefix
export LANG=C.UTF-8
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
ctest --test-dir "$build" --output-on-failure
