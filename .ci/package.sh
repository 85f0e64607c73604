#!/usr/bin/env bash
# The Debian package from end to end: builds it with tools/build-deb.sh, lists it, runs lintian
# on it, installs it with apt-get, validates the installed desktop entry and AppStream
# metadata, starts the installed program under Xvfb and openbox in a scratch folder with a
# supply and sees it rotate /var/www/html/images/JpgForTweak.jpg, shows the installed page in
# Chromium against the installed nginx site, and removes the package again. As root (CI).
#
#   .ci/package.sh [BUILD-FOLDER]      (default: build-ci-deb)
#
# What it changes outside the tree is put back at exit: the package is removed (unless it was
# installed before), the target folder's missing parts are removed again and the served
# picture is restored.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/xsession.sh
source .ci/xsession.sh
build=${1:-build-ci-deb}
start=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
    echo "$0: run as root (it installs and removes the package)" >&2
    exit 1
fi

readonly TARGET_DIR=/var/www/html/images
readonly TARGET=$TARGET_DIR/JpgForTweak.jpg
WORK=$(mktemp -d /tmp/orvanta-package.XXXXXX)
INSTALLED_BEFORE=0 INSTALLED=0
XVFB_PID="" WM_PID="" PROG="" WATCH_PID=""
CREATED_DIRS=() # parts of the target's folder made here, outermost first
BACKUP=""       # the served picture kept aside, "none" when there was none
POLL_RATE=20    # how often a second poll() looks

cleanup() {
    local rc=$? i
    kill_pid "$PROG"
    kill_pid "$WATCH_PID"
    kill_pid "$WM_PID"
    kill_pid "$XVFB_PID"
    restore_target
    for ((i = ${#CREATED_DIRS[@]} - 1; i >= 0; i--)); do
        rmdir "${CREATED_DIRS[i]}" 2>/dev/null || true
    done
    if ((INSTALLED && !INSTALLED_BEFORE)); then
        DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq orvanta >/dev/null || rc=1
        if dpkg -s orvanta >/dev/null 2>&1; then
            echo "not ok - the package could not be removed" >&2
            rc=1
        else
            echo "ok - package removed"
        fi
    fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT

# The tools of this script that the build and tests do not need already.
missing=()
for p in dpkg-dev file desktop-file-utils appstream lintian; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

echo "== package: build"
t=$(date +%s)
deb=$(bash tools/build-deb.sh "$build" | tail -n 1)
echo "ok - built $deb in $(($(date +%s) - t)) s"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Version\|Installed-Size\):/# \1:/p'
dpkg-deb --contents "$deb" | sed 's/^/# /'

echo "== package: lintian"
# lintian warns when run as root, which CI is; its findings go to standard output.
lintian --info --fail-on error,warning "$deb" 2>/dev/null | sed 's/^/# /'
echo "ok - lintian: no errors, no warnings"

echo "== package: install with apt-get"
dpkg -s orvanta >/dev/null 2>&1 && INSTALLED_BEFORE=1
INSTALLED=1
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --reinstall "./$(basename "$deb")" >/dev/null)
program=$(command -v orvanta)
[[ $program == /usr/bin/orvanta ]] || {
    echo "not ok - the installed program is at ${program:-nowhere}, not /usr/bin/orvanta"
    exit 1
}
desktop-file-validate /usr/share/applications/orvanta.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.orvanta.orvanta.metainfo.xml >/dev/null
for f in /usr/share/man/man1/orvanta.1.gz /usr/share/icons/hicolor/scalable/apps/orvanta.svg \
    /usr/share/icons/hicolor/48x48/apps/orvanta.png /usr/share/orvanta/www/index.html \
    /usr/share/orvanta/orvanta-nginx.conf; do
    [[ -s $f ]] || {
        echo "not ok - $f is missing"
        exit 1
    }
done
echo "ok - installed: $program, desktop entry and AppStream metadata valid"

echo "== package: the installed program rotates $TARGET"
need_tools Xvfb openbox xdpyinfo xprop xdotool wmctrl inotifywait
t=$(date +%s)
note_target
for d in "${CREATED_DIRS[@]}"; do mkdir "$d"; done

start_xvfb
export DISPLAY=$XVFB_DISPLAY
openbox >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
poll 20 wm_ready || {
    echo "not ok - openbox did not start on $DISPLAY"
    exit 1
}

# A scratch current folder with a supply of three tiny pictures of one colour each.
picture() {
    local i
    {
        printf 'P3\n3 2\n255\n'
        for ((i = 0; i < 6; i++)); do printf '%s %s %s\n' "$2" "$3" "$4"; done
    } >"$1"
}
mkdir -p "$WORK/run/QuotesSupply" "$WORK/runtime"
chmod 700 "$WORK/runtime"
picture "$WORK/run/QuotesSupply/red.ppm" 255 0 0
picture "$WORK/run/QuotesSupply/green.ppm" 0 255 0
picture "$WORK/run/QuotesSupply/blue.ppm" 0 0 255

inotifywait -m -e moved_to -e close_write --format '%e %f' "$TARGET_DIR" \
    >"$WORK/events" 2>"$WORK/watch.log" &
WATCH_PID=$!
poll 5 grep -q 'Watches established' "$WORK/watch.log"
(cd "$WORK/run" && QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK/runtime" exec "$program") \
    >"$WORK/program.log" 2>&1 &
PROG=$!

rotations() { grep -cE '^(MOVED_TO|CLOSE_WRITE,CLOSE) JpgForTweak.jpg$' "$WORK/events" || true; }
rotated() { (($(rotations) >= 3)); }
has_window() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
from_supply() { same_as_any "$TARGET" "$WORK"/run/QuotesSupply/*; }
ok=1
poll 15 has_window OrvantaF1 || {
    echo "not ok - the installed program shows no control window"
    ok=0
}
if poll 20 rotated && from_supply; then
    echo "ok - $(rotations) rotations of $TARGET in $(($(date +%s) - t)) s," \
        "each a picture of the supply"
else
    echo "not ok - rotations of $TARGET: $(rotations) (3 wanted), the target from the supply:" \
        "$(from_supply && echo yes || echo no)"
    ok=0
fi
# Closing the control window through the window manager, as its close box does, ends the
# program.
wmctrl -c OrvantaF1 || true
ended() { ! kill -0 "$PROG" 2>/dev/null; }
if poll 10 ended; then
    rc=0
    wait "$PROG" || rc=$?
    PROG=""
    if ((rc == 0)); then echo "ok - the program ended when its window was closed"; else
        echo "not ok - the program exited with $rc"
        ok=0
    fi
else
    echo "not ok - the program did not end when its window was closed"
    ok=0
fi
if ((!ok)); then
    sed 's/^/# /' "$WORK/program.log"
    exit 1
fi

echo "== package: the installed page in Chromium, served by the installed nginx site"
cmake --build "$build" -j"$(nproc)" --target rotate_target >/dev/null
# The traffic minute is left to the test suite: the page is the same file there.
python3 tests/browser/test_browser.py --no-traffic "$build/tests/rotate_target" \
    /usr/share/orvanta/www /usr/share/orvanta/orvanta-nginx.conf

echo "== package: passed in $(($(date +%s) - start)) s"
