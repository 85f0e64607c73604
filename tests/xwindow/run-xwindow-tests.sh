#!/usr/bin/env bash
# Drives the built program in real windows: a private X server (Xvfb) with a window manager
# (openbox), input from xdotool, results read back with xprop/xwininfo and from the target
# file. Focus, activation, always-on-top and close boxes only exist there.
#
#   run-xwindow-tests.sh PATH/TO/orvanta
#   run-xwindow-tests.sh --wine PATH/TO/orvanta.exe
#
# Prints "ok - ..." / "not ok - ..." per check, "# ..." for what it saw, and exits non-zero
# when a check failed.
#
# Rotations are counted exactly with inotify: each one renames a new file onto the target's
# name. The program writes to a fixed folder, /var/www/html/images/; where the system allows
# it, each run of the program gets a private bind mount of a temporary folder there, so the
# real folder is never written. Otherwise the real folder is used and its JpgForTweak.jpg is
# put back afterwards.
#
# With --wine the program is the Windows build, run by Wine in a fresh prefix of the run's own
# whose C:\wamp64\www\images is the target folder; the system DPI is Windows' LogPixels value.
set -euo pipefail

WINE=0
if [[ ${1:-} == --wine ]]; then
    WINE=1
    shift
fi
if [[ $# -ne 1 || ! -x $1 ]]; then
    echo "usage: $0 [--wine] PATH/TO/orvanta (the built program; orvanta.exe with --wine)" >&2
    exit 2
fi
ORVANTA=$(realpath "$1")
RUN=("$ORVANTA")

# tool:package, so a missing tool names what to install.
missing=()
for pair in Xvfb:xvfb openbox:openbox xdotool:xdotool xprop:x11-utils xwininfo:x11-utils \
    xdpyinfo:x11-utils xmessage:x11-utils xrdb:x11-xserver-utils wmctrl:wmctrl \
    inotifywait:inotify-tools pnmtopng:netpbm $( ((WINE)) && echo wine:wine wineserver:wine); do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair%%:*} (package ${pair#*:})")
done
if ((${#missing[@]})); then
    printf 'not ok - missing tool: %s\n' "${missing[@]}"
    echo "0 passed, ${#missing[@]} failed"
    exit 1
fi

TARGET_DIR=/var/www/html/images
readonly TARGET_NAME=JpgForTweak.jpg

WORK=$(mktemp -d /tmp/orvanta-xwindow.XXXXXX)
XVFB_PID="" WM_PID="" PROG="" WATCH_PID="" OTHER_PID=""
CREATED_DIRS=() # folders of the target path that this run made, deepest last
BACKUP=""       # the real target, kept aside when the real folder has to be used

PASSED=0
FAILED=0
ok() {
    PASSED=$((PASSED + 1))
    echo "ok - $*"
}
not_ok() {
    FAILED=$((FAILED + 1))
    echo "not ok - $*"
}
# check DESCRIPTION COMMAND...: one result line from the command's status.
check() {
    local desc=$1
    shift
    if "$@"; then ok "$desc"; else not_ok "$desc"; fi
}
saw() { echo "# $*"; }
# Cases that Wine runs differently from Windows, named rather than silently left out.
not_run() { echo "# not run under Wine: $*"; }

# poll SECONDS COMMAND...: succeeds as soon as the command does, fails when time is up.
poll() {
    local tries=$(($1 * 20))
    shift
    while ((tries-- > 0)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    "$@"
}

kill_pid() {
    if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

cleanup() {
    kill_pid "$PROG"
    if ((WINE)); then WINEPREFIX=$WORK/wine wineserver -k 2>/dev/null || true; fi
    kill_pid "$WATCH_PID"
    kill_pid "$OTHER_PID"
    kill_pid "$WM_PID"
    kill_pid "$XVFB_PID"
    if [[ -n $BACKUP ]]; then
        if [[ $BACKUP == none ]]; then
            rm -f "$TARGET_DIR/$TARGET_NAME"
        else
            mv -f "$BACKUP" "$TARGET_DIR/$TARGET_NAME"
        fi
    fi
    local i
    for ((i = ${#CREATED_DIRS[@]} - 1; i >= 0; i--)); do
        rmdir "${CREATED_DIRS[i]}" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- The X server and the window manager ----------------------------------------------------

# start_x [FIRST]: an X server on the first free display number from FIRST (default 50) on.
start_x() {
    local n
    for ((n = ${1:-50}; n < 200; n++)); do
        [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
        Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
        XVFB_PID=$!
        # The lock file names the server that owns the number: ours, or one that came first.
        if poll 10 xdpyinfo -display ":$n" >/dev/null 2>&1 &&
            [[ $(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null) == "$XVFB_PID" ]]; then
            export DISPLAY=":$n"
            return 0
        fi
        # Another server took the number first: try the next one.
        kill_pid "$XVFB_PID"
        XVFB_PID=""
    done
    return 1
}

wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# Right after a run under Wine, openbox was seen to fail to open a new server's display now
# and then: the pair is started again on the next number, up to three times.
first=50
for attempt in 1 2 3; do
    if ! start_x "$first"; then
        echo "not ok - Xvfb did not start"
        cat "$WORK/xvfb.log" >&2 || true
        echo "0 passed, 1 failed"
        exit 1
    fi
    openbox >"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
    poll 20 wm_ready && break
    saw "openbox did not start on $DISPLAY (attempt $attempt): $(tr '\n' ' ' <"$WORK/openbox.log")"
    kill_pid "$WM_PID"
    kill_pid "$XVFB_PID"
    WM_PID="" XVFB_PID=""
    first=$((${DISPLAY#:} + 1))
done
if [[ -z $WM_PID ]]; then
    echo "not ok - openbox did not start"
    echo "0 passed, 1 failed"
    exit 1
fi
saw "X server $DISPLAY (pid $XVFB_PID), openbox (pid $WM_PID)"

# The program runs on X, whatever the caller's environment says.
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# A build with LeakSanitizer reports the block that libdbus (loaded by Qt's X platform) keeps
# until exit, which would turn every exit code into 1; the program's own leaks still count.
# The caller's suppressions are kept: the last "suppressions=" wins, so both go in one file.
echo "leak:libdbus-1.so" >"$WORK/lsan.supp"
if [[ ${LSAN_OPTIONS:-} =~ (^|:)suppressions=([^:]+) && -r ${BASH_REMATCH[2]} ]]; then
    cat "${BASH_REMATCH[2]}" >>"$WORK/lsan.supp"
fi
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$WORK/lsan.supp"

# --- Wine -----------------------------------------------------------------------------------

# A fresh prefix: drive C: with the web server's images folder and nothing else of a user's
# Wine setup; a UTF-8 locale, no Mono or Gecko installers, no menu entries under the home
# folder. The Windows program picks its platform itself (xcb is no Windows platform).
if ((WINE)); then
    export WINEPREFIX=$WORK/wine LANG=C.UTF-8 WINEDEBUG=-all
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
    unset QT_QPA_PLATFORM
    if ! wine wineboot -i >"$WORK/wineboot.log" 2>&1; then
        echo "not ok - a Wine prefix could not be made"
        cat "$WORK/wineboot.log" >&2
        echo "0 passed, 1 failed"
        exit 1
    fi
    # One server for the whole run, once the one of wineboot has gone: the program starts faster.
    wineserver -w
    wineserver -p
    TARGET_DIR=$WINEPREFIX/drive_c/wamp64/www/images
    mkdir -p "$TARGET_DIR"
    RUN=(wine "$ORVANTA")
    saw "Wine $(wine --version 2>/dev/null), prefix $WINEPREFIX, target C:\\wamp64\\www\\images"
fi

# set_dpi N: the system DPI of the programs started from now on.
set_dpi() {
    if ((WINE)); then
        wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f \
            >/dev/null 2>&1 || saw "LogPixels could not be set to $1"
    elif (($1 == 96)); then
        xrdb -load /dev/null
    else
        echo "Xft.dpi: $1" | xrdb -load -
    fi
}

# --- The target folder ----------------------------------------------------------------------

# The real folder, when it has to be used, must exist: make what is missing and remove it
# again at exit.
make_target_dir() {
    local missing_dirs=() d=$TARGET_DIR
    while [[ ! -d $d ]]; do
        missing_dirs=("$d" "${missing_dirs[@]}")
        d=$(dirname "$d")
    done
    for d in "${missing_dirs[@]}"; do
        mkdir "$d"
        CREATED_DIRS+=("$d")
    done
}

# Each run of the program gets a folder of the case bound over the deepest existing folder of
# the target's path (the web root, when nginx is installed), holding the rest of the path. So
# nothing is made or changed outside the test's own folder, and runs of this script side by
# side do not meet. Only when even /var/www is missing are the folders made for real.
SHADOW_ROOT=$TARGET_DIR
while [[ ! -d $SHADOW_ROOT ]]; do SHADOW_ROOT=$(dirname "$SHADOW_ROOT"); done
if [[ $SHADOW_ROOT == / || $SHADOW_ROOT == /var ]]; then
    make_target_dir
    SHADOW_ROOT=$TARGET_DIR
fi
SHADOW_REST=${TARGET_DIR#"$SHADOW_ROOT"} # the part of the path below it, "" or "/images"

PRIVATE_TARGET=0
mkdir "$WORK/probe"
# Not under Wine: its server, which renames files for the program, lives outside the namespace.
if ((!WINE)) && unshare --mount --propagation private \
    mount --bind "$WORK/probe" "$SHADOW_ROOT" 2>/dev/null; then
    PRIVATE_TARGET=1
    saw "each run of the program sees a folder of its own at $TARGET_DIR" \
        "(bound over $SHADOW_ROOT in a mount namespace)"
else
    make_target_dir
    if [[ -e $TARGET_DIR/$TARGET_NAME ]]; then
        BACKUP="$WORK/target.backup"
        cp -p "$TARGET_DIR/$TARGET_NAME" "$BACKUP"
    else
        BACKUP=none
    fi
    ((WINE)) || saw "no private mounts here: using $TARGET_DIR itself," \
        "its $TARGET_NAME is put back at exit"
fi

# --- One run of the program -----------------------------------------------------------------

CASE_DIR="" IMG_DIR="" EVENTS="" MARK=0 CTRL="" DISP=""

# A tiny ASCII PPM picture of one colour; the program loads .ppm by its extension.
picture() {
    local i
    {
        printf 'P3\n3 2\n255\n'
        for ((i = 0; i < 6; i++)); do printf '%s %s %s\n' "$2" "$3" "$4"; done
    } >"$1"
}

# new_case NAME [empty]: a fresh current folder with a supply of three pictures (none with
# "empty"), a picture outside the supply for typed file lists, and a file that is no picture.
new_case() {
    CASE_DIR="$WORK/$1"
    mkdir -p "$CASE_DIR"
    if [[ ${2:-} != empty ]]; then
        mkdir "$CASE_DIR/QuotesSupply"
        picture "$CASE_DIR/QuotesSupply/red.ppm" 255 0 0
        picture "$CASE_DIR/QuotesSupply/green.ppm" 0 255 0
        picture "$CASE_DIR/QuotesSupply/blue.ppm" 0 0 255
    fi
    picture "$CASE_DIR/typed.ppm" 255 255 0
    echo "not a picture" >"$CASE_DIR/bad.txt"
    if ((PRIVATE_TARGET)); then
        IMG_DIR="$CASE_DIR/shadow$SHADOW_REST"
        mkdir -p "$IMG_DIR"
    else
        IMG_DIR=$TARGET_DIR
    fi
    EVENTS="$CASE_DIR/events"
    MARK=0
}

start_program() {
    : >"$EVENTS"
    inotifywait -m -e moved_to -e close_write --format '%e %f' "$IMG_DIR" \
        >>"$EVENTS" 2>"$CASE_DIR/watch.log" &
    WATCH_PID=$!
    poll 5 grep -q 'Watches established' "$CASE_DIR/watch.log" || saw "inotifywait not ready"
    if ((PRIVATE_TARGET)); then
        # shellcheck disable=SC2016 # the inner shell expands its own arguments
        (cd "$CASE_DIR" && exec unshare --mount --propagation private \
            sh -c 'mount --bind "$1" "$2" && exec "$3"' sh "$CASE_DIR/shadow" "$SHADOW_ROOT" \
            "$ORVANTA") \
            >"$CASE_DIR/out.log" 2>&1 &
    else
        (cd "$CASE_DIR" && exec "${RUN[@]}") >"$CASE_DIR/out.log" 2>&1 &
    fi
    PROG=$!
}

alive() { kill -0 "$PROG" 2>/dev/null; }
ended() { ! alive; }

# Ends the program if a check left it running; returns its exit code otherwise.
stop_program() {
    local rc=0
    [[ -n $PROG ]] || return 0
    if alive; then kill "$PROG" 2>/dev/null || true; fi
    wait "$PROG" 2>/dev/null || rc=$?
    PROG=""
    kill_pid "$WATCH_PID"
    WATCH_PID=""
    kill_pid "$OTHER_PID"
    OTHER_PID=""
    return $rc
}

# exit_code: waits for the ended program and prints its exit code.
exit_code() {
    local rc=0
    wait "$PROG" 2>/dev/null || rc=$?
    PROG=""
    echo "$rc"
}

# The first viewable window whose title is exactly $1 (empty when there is none).
window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true; }
has_window() { [[ -n $(window "$1") ]]; }
no_window() { [[ -z $(window "$1") ]]; }
hex() { printf '0x%x' "$1"; }
exists() { xwininfo -id "$1" >/dev/null 2>&1; }
gone() { ! exists "$1"; }
active() { xdotool getactivewindow 2>/dev/null || true; }
is_active() { [[ $(active) == "$1" ]]; }
# Client area as "left,top widthxheight".
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
        /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x "," y " " w "x" h}'
}
wm_state() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | sed 's/.*= *//'; }
above() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_ABOVE; }
not_above() { exists "$1" && ! above "$1"; }
stacking() { xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# *//; s/,//g'; }
# stacked_above A B: A comes after B in the window manager's stacking list (bottom first).
stacked_above() {
    local list pos_a=-1 pos_b=-1 i=0 w
    list=$(stacking)
    for w in $list; do
        [[ $((w)) == "$1" ]] && pos_a=$i
        [[ $((w)) == "$2" ]] && pos_b=$i
        i=$((i + 1))
    done
    ((pos_a >= 0 && pos_b >= 0 && pos_a > pos_b))
}

activate() { timeout 5 xdotool windowactivate --sync "$1" >/dev/null 2>&1; }
# click WINDOW X Y: a left click at client coordinates of the window.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

# Places in the control window, client coordinates at 96 DPI.
click_copy() { click "$CTRL" 380 12; }     # buDoCopyFile, 336,8 88x25
click_quit() { click "$CTRL" 460 12; }     # buQuit, 432,8 59x25
click_on_top() { click "$CTRL" 280 59; }   # cbDispOnTop, 271,50 144x19
click_3min() { click "$CTRL" 40 117; }     # RadioButton2, 32,108 224x18
click_control() { click "$CTRL" 8 210; }   # bare client area left of the display window
click_display() { click "$DISP" 500 420; } # a part of the display window the control never covers
# set_list TEXT: the file list becomes TEXT, typed by the user (meFilesAvail, 16,232 401x104,
# clicked left of where the display window may cover it).
set_list() {
    click "$CTRL" 40 250
    xdotool key ctrl+a
    xdotool type -- "$1"
}

rotations() { grep -cE "^(MOVED_TO|CLOSE_WRITE,CLOSE) $TARGET_NAME\$" "$EVENTS" || true; }
mark() { MARK=$(rotations); }
since_mark() { echo $(($(rotations) - MARK)); }
rotated_at_least() { (($(since_mark) >= $1)); }
target_is() { cmp -s "$CASE_DIR/$1" "$IMG_DIR/$TARGET_NAME"; }
# Which of the case's files the target holds, or "something else".
target_name() {
    local f
    for f in "$CASE_DIR"/QuotesSupply/* "$CASE_DIR/typed.ppm" "$CASE_DIR/bad.txt"; do
        if [[ -f $f ]] && cmp -s "$f" "$IMG_DIR/$TARGET_NAME"; then
            echo "${f#"$CASE_DIR"/}"
            return
        fi
    done
    echo "something else"
}
target_from_supply() { [[ $(target_name) == QuotesSupply/* ]]; }

# Waits for both windows of a started program: the control window, then the display window
# that its first activation shows.
await_windows() {
    CTRL="" DISP=""
    poll 10 has_window OrvantaF1 || return 1
    CTRL=$(window OrvantaF1)
    poll 10 has_window DisplayF1 || return 1
    DISP=$(window DisplayF1)
}

# settle: the control window active, the 3-minute interval selected (so the timer makes no
# rotation while a case counts them) and the file list reduced to the typed line "typed.ppm".
# A rotation then copies that picture unless a scan has replaced the list in the meantime.
settle() {
    local _
    activate "$CTRL" || return 1
    click_3min
    # Activating the control window may run its activation, which replaces the list: the
    # typed line only counts once a copy of it has been seen.
    for _ in 1 2 3; do
        set_list typed.ppm
        click_copy
        if poll 3 target_is typed.ppm; then
            mark
            return 0
        fi
    done
    return 1
}

# The display window shown by an activation takes the focus; the next focus on the control
# window is an activation again, whose scan would race with a list typed right after it.
return_to_control() {
    mark
    activate "$CTRL" || true
    poll 5 rotated_at_least 1 || saw "no activation on the return to the control window"
}

# Opens another program's window, "otherclient", to take the focus away from ours. Under Wine
# it is a Windows program too: Wine hands the focus only to its own windows, so when a window
# of ours closes, Windows' next window in the stacking order must be one Wine knows.
OTHER=otherclient
start_other_client() {
    if ((WINE)); then
        OTHER="Untitled - Notepad"
        wine notepad >/dev/null 2>&1 &
    else
        xmessage -geometry +900+700 -title otherclient "another program" >/dev/null 2>&1 &
    fi
    OTHER_PID=$!
    poll 10 has_window "$OTHER"
}

# --- Cases ----------------------------------------------------------------------------------

case_placement() {
    local dpi=$1 ctrl_want=$2 disp_want=$3 name g
    set_dpi "$dpi"
    new_case "placement-$dpi"
    start_program
    if ! await_windows; then
        not_ok "$dpi DPI: both windows appear"
        set_dpi 96
        stop_program || true
        return
    fi
    g=$(geometry "$CTRL")
    name=$(xprop -id "$CTRL" _NET_WM_NAME | sed 's/.*= //')
    saw "$dpi DPI: control window $(hex "$CTRL") title $name client $g"
    check "$dpi DPI: control window client area at $ctrl_want" [ "$g" == "$ctrl_want" ]
    check "$dpi DPI: control window title is OrvantaF1" [ "$name" == '"OrvantaF1"' ]
    g=$(geometry "$DISP")
    name=$(xprop -id "$DISP" _NET_WM_NAME | sed 's/.*= //')
    saw "$dpi DPI: display window $(hex "$DISP") title $name client $g"
    check "$dpi DPI: display window client area at $disp_want" [ "$g" == "$disp_want" ]
    check "$dpi DPI: display window title is DisplayF1" [ "$name" == '"DisplayF1"' ]
    set_dpi 96
    stop_program || true
}

case_startup() {
    local box
    new_case startup
    start_program
    check "start-up: the control window appears" poll 10 has_window OrvantaF1
    check "start-up: the first activation shows the display window" poll 10 has_window DisplayF1
    check "start-up: the first activation rotates a supply picture into the target" \
        poll 5 target_from_supply
    saw "start-up: target holds $(target_name) after $(rotations) rotation(s)," \
        "active window $(hex "$(active)")"
    check "start-up: no message box with a supply of pictures" no_window orvanta
    stop_program || true

    if ((WINE)); then
        # Wine with openbox: once the box is answered, the focus goes to the control window,
        # the display window shown and activated after the box takes it, and then the control
        # window gets it back for good (openbox's late focus for the closed box's owner, seen
        # in the program's focus changes). That return from the display window is an
        # activation, with a second box. Windows gives the focus to the box's owner before the
        # box call returns, so nothing comes late there.
        not_run "the empty folder's box (the focus comes back late to the control window)"
        return
    fi

    new_case startup-empty empty
    start_program
    check "empty folder: the box \"orvanta\" appears" poll 10 has_window orvanta
    box=$(window orvanta)
    saw "empty folder: box $(hex "${box:-0}"), display window shown before it is answered:" \
        "$(has_window DisplayF1 && echo yes || echo no)"
    check "empty folder: the display window waits until the box is answered" no_window DisplayF1
    xdotool key Return
    check "empty folder: Return closes the box" poll 5 no_window orvanta
    check "empty folder: then the display window appears" poll 10 has_window DisplayF1
    # The timer goes on trying the list's only line, "meFilesAvail", which is no file: the
    # program must go on running through at least one tick and copy nothing.
    sleep 2.5
    check "empty folder: the program keeps running through a timer tick" alive
    check "empty folder: nothing was copied" [ "$(rotations)" -eq 0 ]
    check "empty folder: no further box" no_window orvanta
    stop_program || true
}

# The check box toggled while the display window is closed (the focus with another program):
# the display window comes back on top at its own place and size G.
on_top_while_closed() {
    local g=$1 g2
    start_other_client || true
    activate "$(window "$OTHER")" || true
    activate "$DISP" || true
    xdotool key alt+F4
    check "display closed (alt+F4) with the focus going to another program" \
        poll 5 no_window DisplayF1
    saw "display closed: old window $(hex "$DISP") $(exists "$DISP" && echo kept ||
        echo destroyed), active $(hex "$(active)")"
    # The control window must not take the focus here, or its activation would show the
    # display window again at once: the key goes to it directly, where the check box has the
    # keyboard focus.
    xdotool key --window "$CTRL" space
    check "display still hidden after toggling the check box" no_window DisplayF1
    activate "$CTRL" || true
    check "display shown again by the activation" poll 5 has_window DisplayF1
    DISP=$(window DisplayF1)
    [[ -n $DISP ]] || return 1
    check "display back with _NET_WM_STATE_ABOVE chosen while it was closed" \
        poll 5 above "$DISP"
    g2=$(geometry "$DISP")
    saw "display back: $(hex "$DISP") state [$(wm_state "$DISP")] at $g2"
    check "display back at its own place and size" [ "$g2" == "$g" ]
}

case_on_top() {
    local g g2 box
    new_case on-top
    start_program
    if ! await_windows || ! settle; then
        not_ok "always-on-top: program ready"
        stop_program || true
        return
    fi
    g=$(geometry "$DISP")
    saw "always-on-top: display $(hex "$DISP") at $g, state [$(wm_state "$DISP")]," \
        "active $(hex "$(active)")"

    click_on_top
    check "check box on: display window gets _NET_WM_STATE_ABOVE" poll 5 above "$DISP"
    g2=$(geometry "$DISP")
    saw "check box on: display $(hex "$DISP") state [$(wm_state "$DISP")] at $g2," \
        "active $(hex "$(active)"), stacking $(stacking)"
    check "check box on: same X window" [ "$(window DisplayF1)" == "$DISP" ]
    check "check box on: same place and size" [ "$g2" == "$g" ]
    check "check box on: the control window stays active" is_active "$CTRL"
    check "check box on: display window stacked above the control window" \
        stacked_above "$DISP" "$CTRL"

    # The display window now covers the check box; Space toggles it as well as a click does.
    xdotool key space
    check "check box off: _NET_WM_STATE_ABOVE is gone" poll 5 not_above "$DISP"
    g2=$(geometry "$DISP")
    saw "check box off: display $(hex "$DISP") state [$(wm_state "$DISP")] at $g2," \
        "active $(hex "$(active)")"
    check "check box off: same X window" [ "$(window DisplayF1)" == "$DISP" ]
    check "check box off: same place and size" [ "$g2" == "$g" ]
    check "check box off: the control window stays active" is_active "$CTRL"
    check "toggling the check box made no rotation" [ "$(since_mark)" -eq 0 ]

    # Stacking chosen while the display window is closed applies when it comes back. Wine
    # takes no key sent to a window that does not have the focus (xdotool's --window), and
    # giving the control window the focus would show the display window again at once.
    if ((WINE)); then
        not_run "the check box toggled while the display window is closed"
        xdotool key space
        check "check box on again: display window gets _NET_WM_STATE_ABOVE" poll 5 above "$DISP"
    else
        on_top_while_closed "$g" || { stop_program || true; return; }
    fi

    # A message box over the on-top display window: the error report of a picture that cannot
    # be loaded (the copy itself works).
    return_to_control
    set_list bad.txt
    click_copy
    check "error report: the box \"orvanta\" appears" poll 5 has_window orvanta
    box=$(window orvanta)
    if [[ -n $box ]]; then
        saw "error report: box $(hex "$box") state [$(wm_state "$box")]," \
            "active $(hex "$(active)"), stacking $(stacking)"
        check "error report: the box is stacked above the on-top display window" \
            stacked_above "$box" "$DISP"
        check "error report: the box has the focus" is_active "$box"
    fi
    check "error report: the copy went through before the load failed" target_is bad.txt
    xdotool key Return
    check "error report: Return answers the box" poll 5 no_window orvanta
    check "error report: the program goes on" alive
    check "error report: the display window is still on top afterwards" above "$DISP"
    stop_program || true
}

case_activation() {
    local seen
    new_case activation
    start_program
    if ! await_windows || ! settle; then
        not_ok "activation: program ready"
        stop_program || true
        return
    fi

    click_display
    check "click into the display window makes it active" poll 5 is_active "$DISP"
    check "clicking into the display window does not rotate" [ "$(since_mark)" -eq 0 ]
    click_control
    check "back into the control window: it is active" poll 5 is_active "$CTRL"
    check "back into the control window: a rotation" poll 5 rotated_at_least 1
    seen=$(target_name)
    saw "display -> control: target holds $seen, $(since_mark) rotation(s)"
    check "back into the control window: the scan replaced the typed line before the rotation" \
        target_from_supply
    # Everything the return queued is handled before the click on the copy button.
    sleep 0.3
    click_copy
    poll 5 rotated_at_least 2 || true
    sleep 0.3
    saw "display -> control, then the copy button: $(since_mark) rotation(s)," \
        "target holds $(target_name)"
    check "back into the control window: exactly one rotation (plus the button's)" \
        [ "$(since_mark)" -eq 2 ]
    check "the copy button picks from the scanned list" target_from_supply

    # Another program and back: no activation.
    set_list typed.ppm
    click_copy
    check "typed line in the list again" poll 5 target_is typed.ppm
    start_other_client || true
    mark
    activate "$(window "$OTHER")" || true
    check "another program is active" is_active "$(window "$OTHER")"
    activate "$CTRL" || true
    check "back to the control window from another program" is_active "$CTRL"
    sleep 0.3
    check "no rotation on the return from another program" [ "$(since_mark)" -eq 0 ]
    click_copy
    poll 5 rotated_at_least 1 || true
    sleep 0.3
    saw "other program -> control, then the copy button: $(since_mark) rotation(s)," \
        "target holds $(target_name)"
    check "no rescan on the return from another program (the typed line is still the list)" \
        target_is typed.ppm
    check "only the button's rotation" [ "$(since_mark)" -eq 1 ]
    stop_program || true
}

case_close_display() {
    local old
    new_case close-display
    start_program
    if ! await_windows || ! settle; then
        not_ok "close display: program ready"
        stop_program || true
        return
    fi

    # Closed while the focus falls back to the control window: it comes back at once.
    activate "$DISP" || true
    old=$DISP
    mark
    xdotool key alt+F4
    check "alt+F4 on the display window closes its X window" poll 5 gone "$old"
    check "that activation shows the display window again" poll 5 has_window DisplayF1
    DISP=$(window DisplayF1)
    check "and rotates once" poll 5 rotated_at_least 1
    sleep 0.3
    saw "display $(hex "$old") closed, back as $(hex "${DISP:-0}") at" \
        "$(geometry "${DISP:-$CTRL}"), $(since_mark) rotation(s), target holds $(target_name)"
    check "exactly one rotation" [ "$(since_mark)" -eq 1 ]
    check "after a rescan" target_from_supply
    check "the display window is back at 200,88 600x477" [ "$(geometry "$DISP")" == "200,88 600x477" ]

    # Closed while the focus goes to another program: it stays hidden until the control
    # window is focused again.
    return_to_control
    set_list typed.ppm
    click_copy
    poll 5 target_is typed.ppm || true
    start_other_client || true
    activate "$(window "$OTHER")" || true
    activate "$DISP" || true
    mark
    xdotool key alt+F4
    check "closed with another program taking the focus: hidden" poll 5 no_window DisplayF1
    sleep 0.5
    saw "display closed, active $(hex "$(active)"), $(since_mark) rotation(s)"
    check "it stays hidden meanwhile" no_window DisplayF1
    check "the program goes on running" alive
    check "no rotation meanwhile" [ "$(since_mark)" -eq 0 ]
    activate "$CTRL" || true
    check "focusing the control window shows the display window again" \
        poll 5 has_window DisplayF1
    check "with one rotation" poll 5 rotated_at_least 1
    check "after a rescan" target_from_supply
    stop_program || true
}

case_quit() {
    local rc
    new_case quit-button
    start_program
    if await_windows && activate "$CTRL"; then
        click_quit
        check "Quit: the process ends" poll 10 ended
        rc=$(exit_code)
        saw "Quit: exit code $rc"
        check "Quit: exit code 0" [ "$rc" -eq 0 ]
    else
        not_ok "Quit: program ready"
    fi
    stop_program || true

    new_case quit-close
    start_program
    if await_windows && activate "$CTRL"; then
        xdotool key alt+F4
        check "alt+F4 on the control window: the process ends" poll 10 ended
        rc=$(exit_code)
        saw "alt+F4: exit code $rc"
        check "alt+F4 on the control window: exit code 0" [ "$rc" -eq 0 ]
    else
        not_ok "alt+F4: program ready"
    fi
    stop_program || true

    if ((WINE)); then
        # Wine makes a window active before it closes it at the window manager's request, as a
        # click on its close box would. The focus then comes back to the control window from
        # the display window, an activation, which shows the display window again: the display
        # window cannot be closed while the control window keeps the focus, this case's start.
        not_run "alt+F4 with the display window hidden (Wine activates a window to close it)"
        return
    fi
    new_case quit-hidden
    start_program
    if await_windows && activate "$CTRL"; then
        # The display window closed by the window manager while the control window keeps the
        # focus (as a taskbar's close does), so no activation brings it back.
        wmctrl -i -c "$(hex "$DISP")"
        check "display closed while the control window keeps the focus" \
            poll 5 no_window DisplayF1
        check "the control window is still active" is_active "$CTRL"
        xdotool key alt+F4
        check "alt+F4 with the display window hidden: the process ends" poll 10 ended
        rc=$(exit_code)
        saw "alt+F4 with the display hidden: exit code $rc"
        check "alt+F4 with the display window hidden: exit code 0" [ "$rc" -eq 0 ]
    else
        not_ok "hidden display: program ready"
    fi
    stop_program || true
}

# Quit while the first picture is still being decoded: the program ends without waiting for
# the decoder, with exit code 0. The picture is a 64-megapixel PNG, nearly all of one colour: a
# file of about a megabyte that takes long to decode; the time from the click to the end is shown.
case_quit_during_decode() {
    local rc start ms
    new_case quit-decoding empty
    mkdir "$CASE_DIR/QuotesSupply"
    # A megabyte of noise makes the file large enough for a picture of that size to be
    # believed; the rest is one colour and compresses to nothing.
    { printf 'P6\n8000 8000\n255\n'; head -c 1048576 /dev/urandom
      head -c $((192000000 - 1048576)) /dev/zero; } |
        pnmtopng -compression 9 >"$CASE_DIR/QuotesSupply/huge.png" 2>/dev/null
    start_program
    if await_windows; then
        # The display window is shown before the rotation starts the decode: it runs now.
        start=$(date +%s%N)
        click_quit
        check "Quit during a decode: the process ends" poll 10 ended
        ms=$((($(date +%s%N) - start) / 1000000))
        rc=$(exit_code)
        saw "Quit during a decode: ended after $ms ms, exit code $rc"
        check "Quit during a decode: exit code 0" [ "$rc" -eq 0 ]
    else
        not_ok "quit during a decode: program ready"
    fi
    stop_program || true
}

# The rotations follow the program's fixed sequence: MT19937 seeded with 0, one draw per pick,
# the n-th draw d choosing entry floor(d * count / 2^32) of the scanned list. The list's order is
# the file system's, which the test does not know, so it checks that one assignment of entries
# to pictures explains every rotation it saw: the same entry always the same picture, different
# entries different pictures. The reference draws come from the C++ library's std::mt19937.
case_sequence() {
    local count=5 want=6 samples=() n seen last=0 i j
    new_case sequence
    picture "$CASE_DIR/QuotesSupply/cyan.ppm" 0 255 255
    picture "$CASE_DIR/QuotesSupply/white.ppm" 255 255 255
    if ! printf '%s\n' '#include <cstdint>' '#include <cstdio>' '#include <random>' \
        'int main() { std::mt19937 g(0); for (int i = 0; i < 64; ++i)' \
        "std::printf(\"%u\\n\", unsigned((std::uint64_t(g()) * $count) >> 32)); }" |
        g++ -x c++ -o "$WORK/draws" - || ! "$WORK/draws" >"$WORK/draws.txt"; then
        not_ok "sequence: the reference draws (g++ with std::mt19937)"
        return
    fi
    local draws
    mapfile -t draws <"$WORK/draws.txt"
    start_program
    if ! await_windows; then
        not_ok "sequence: program ready"
        stop_program || true
        return
    fi
    # Every pick copies a picture of the supply: the n-th rotation seen is the n-th draw. The
    # timer rotates every 2 s; a picture is read only when no further rotation came meanwhile.
    local deadline=$((SECONDS + 40))
    while ((${#samples[@]} < want && SECONDS < deadline)); do
        n=$(rotations)
        if ((n > last)); then
            seen=$(target_name)
            (($(rotations) == n)) && samples+=("$n:$seen")
            last=$n
        fi
        sleep 0.05
    done
    saw "sequence: rotation:picture ${samples[*]}; entries of the first draws" \
        "${draws[*]:0:$((last + 1))}"
    check "sequence: $want rotations seen by the timer" [ "${#samples[@]}" -ge "$want" ]
    local consistent=1 a b same_entry same_picture
    for ((i = 0; i < ${#samples[@]}; i++)); do
        a=${samples[i]}
        [[ ${a#*:} == QuotesSupply/* ]] || consistent=0
        for ((j = 0; j < i; j++)); do
            b=${samples[j]}
            # Same entry <=> same picture.
            same_entry=0 same_picture=0
            [[ ${draws[${a%%:*} - 1]} == "${draws[${b%%:*} - 1]}" ]] && same_entry=1
            [[ ${a#*:} == "${b#*:}" ]] && same_picture=1
            ((same_entry == same_picture)) || consistent=0
        done
    done
    check "sequence: the pictures follow the MT19937 draws over $count entries" \
        [ "$consistent" -eq 1 ]
    stop_program || true
}

case_placement 96 "96,48 509x363" "200,88 600x477"
case_placement 120 "96,48 636x454" "200,88 750x596"
case_startup
case_on_top
case_activation
case_close_display
case_quit
case_quit_during_decode
case_sequence

echo "$PASSED passed, $FAILED failed"
((FAILED == 0))
