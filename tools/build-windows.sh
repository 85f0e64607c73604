#!/usr/bin/env bash
# Builds orvanta.exe for 32-bit Windows on this Debian machine: one static program that needs
# no DLL beside it, and runs on 32-bit and 64-bit Windows alike. Qt for Windows is built first
# (tools/build-qt-mingw.sh, 10 to 30 minutes on two cores) when its cache folder is missing.
# The last line printed is the path of orvanta.exe.
#   tools/build-windows.sh [--tests] [BUILD_FOLDER]
#     --tests       build the test programs too (tools/test-windows.sh runs them)
#     BUILD_FOLDER  relative to the project; default build-windows
#   ORVANTA_WINDOWS_ARCH  i686 (default, what is shipped) or x86_64
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

targets=(--target orvanta)
build=build-windows
for arg in "$@"; do
    case "$arg" in
        --tests) targets=() ;;
        -*) echo "usage: $0 [--tests] [BUILD_FOLDER]" >&2; exit 2 ;;
        *) build=$arg ;;
    esac
done
start=$(date +%s)
say() { echo "== windows [$(($(date +%s) - start)) s] $*" >&2; }

arch=${ORVANTA_WINDOWS_ARCH:-i686}
qt=$(bash tools/build-qt-mingw.sh "$arch" | tail -n 1)
say "Qt for Windows: $qt"

# The program's own build needs nothing beyond what the Qt build installed; Wine is needed
# only to run the tests.
say "configuring $build for $arch"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -G Ninja -S . -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$here/cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DORVANTA_WERROR=ON >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
say "building ${targets[*]:-everything}"
if ! cmake --build "$build" -j2 "${targets[@]}" >"$build/build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$build/build.log" | head -n 80 >&2
    echo "the build failed; its log: $build/build.log" >&2
    exit 1
fi
exe=$here/$build/src/orvanta.exe
say "built $(du -h "$exe" | cut -f1) $exe"
echo "$exe"
