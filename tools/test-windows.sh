#!/usr/bin/env bash
# Builds orvanta.exe and its tests for 32-bit Windows (tools/build-windows.sh, which builds Qt
# for Windows first when its cache is missing) and tests them under 32-bit Wine, in real windows
# on a private X server with openbox: the test programs through ctest, then the program itself
# with the real-window tests (tests/xwindow, pytest --wine). The run has a fresh Wine prefix of
# its own.
#   tools/test-windows.sh [BUILD_FOLDER]   (relative to the project; default build-windows)
#   ORVANTA_WINDOWS_ARCH  i686 (default, what is shipped) or x86_64
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${1:-build-windows}
start=$(date +%s)
say() { echo "== windows [$(($(date +%s) - start)) s] $*"; }

arch=${ORVANTA_WINDOWS_ARCH:-i686}
case "$arch" in
    # A prefix of 32-bit Windows alone: half the size of a 64-bit one and made faster, and the
    # program sees what it sees on 64-bit Windows (a large-address-aware 32-bit process).
    i686) wine_packages=(g++-mingw-w64-i686-posix wine wine32:i386) winearch=win32 ;;
    x86_64) wine_packages=(g++-mingw-w64-x86-64-posix wine wine64) winearch=win64 ;;
    *) echo "ORVANTA_WINDOWS_ARCH is i686 or x86_64, not $arch" >&2; exit 2 ;;
esac
packages=("${wine_packages[@]}" g++ xvfb openbox x11-utils
          python3-pytest python3-pytest-xvfb python3-pytest-timeout python3-xlib python3-ewmh)
# shellcheck source=tools/missing-packages.sh
source "$here/tools/missing-packages.sh"
install_missing "${packages[@]}"

exe=$(bash tools/build-windows.sh --tests "$build" | tail -n 1)
say "orvanta.exe: $(stat -c %s "$exe") bytes"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-windows.XXXXXX")
xvfb="" wm=""
finish() {
    local status=$?
    WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true
    for pid in $wm $xvfb; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    chmod -R u+rwx "$work" 2>/dev/null || true
    rm -rf "$work"
    say "Windows program and tests under Wine: $( ((status == 0)) && echo passed || echo FAILED)"
    exit "$status"
}
trap finish EXIT

export WINEARCH=$winearch WINEPREFIX=$work/wine LANG=C.UTF-8 WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
say "making a Wine prefix ($winearch)"
wine wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }

# A single file that needs no DLL beside it: whatever it imports is part of Windows (a DLL of
# the system folder, or one of Windows' API sets, api-ms-win-*, which the loader resolves).
headers=$("$arch-w64-mingw32-objdump" -p "$exe")
format=$("$arch-w64-mingw32-objdump" -f "$exe" | sed -n 's/.*file format //p')
expected=$([[ $arch == i686 ]] && echo pei-i386 || echo pei-x86-64)
[[ $format == "$expected" ]] || { echo "orvanta.exe is $format, not $expected" >&2; exit 1; }
# 32 bits: the pictures' room on 64-bit Windows is the 4 GB of a large-address-aware program.
if [[ $arch == i686 ]] && ! grep -q 'large address aware' <<<"$headers"; then
    echo "orvanta.exe is not large-address-aware" >&2
    exit 1
fi
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | sort -f)
status=0
while read -r dll; do
    [[ ${dll,,} == api-ms-win-* ]] && continue
    if [[ -z $(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll") ]]; then
        echo "orvanta.exe imports $dll, which is no part of Windows" >&2
        status=1
    fi
done <<<"$imports"
grep -q 'Subsystem.*Windows GUI' <<<"$headers" || { echo "orvanta.exe is no GUI program" >&2; status=1; }
((status == 0)) || exit 1
say "a $format GUI program that imports only Windows' own DLLs:" $imports

# The test programs show real windows: an X server and a window manager of their own.
for ((n = 50; n < 200; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do
        xdpyinfo -display ":$n" >/dev/null 2>&1 && break
        sleep 0.1
    done
    if [[ $(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null) == "$xvfb" ]]; then
        export DISPLAY=:$n
        break
    fi
    kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    xvfb=""
done
[[ -n $xvfb ]] || { echo "no X server could be started" >&2; exit 1; }
openbox >"$work/openbox.log" 2>&1 &
wm=$!

say "test programs under Wine on $DISPLAY"
ctest --test-dir "$build" --output-on-failure -j1 --timeout 300

say "orvanta.exe in real windows under Wine"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -c tests/xwindow/pytest.ini tests/xwindow \
    --wine "$exe"
