# Sourced by the CI stages that run the program in an X session of their own, as root
# (.ci/package.sh, .ci/newcomer.sh). They set WORK, TARGET_DIR, TARGET, CREATED_DIRS, BACKUP,
# XVFB_PID and POLL_RATE before calling these.

# need_tools TOOL...: ends the script when one of them is not installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "not ok - missing tool $tool (tools/install-deps.sh installs it)"
            exit 1
        }
    done
}

# kill_pid PID: ends a background process of the script's, if it still runs, and waits for it.
kill_pid() {
    if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

# poll SECONDS COMMAND...: succeeds as soon as the command does, fails when time is up. It
# looks POLL_RATE times a second.
poll() {
    local tries=$(($1 * POLL_RATE)) step
    printf -v step '0.%02d' $((100 / POLL_RATE))
    shift
    while ((tries-- > 0)); do
        if "$@"; then return 0; fi
        sleep "$step"
    done
    "$@"
}

# note_target: the parts of the target's folder that are missing, outermost first, into
# CREATED_DIRS (cleanup removes them), and the served picture kept aside into BACKUP ("none"
# when there is none).
note_target() {
    local d=$TARGET_DIR
    while [[ ! -d $d ]]; do
        CREATED_DIRS=("$d" "${CREATED_DIRS[@]}")
        d=$(dirname "$d")
    done
    if [[ -e $TARGET ]]; then
        BACKUP=$WORK/target.backup
        cp -p "$TARGET" "$BACKUP"
    else
        BACKUP=none
    fi
}

# restore_target: the served picture as note_target found it: none, or the one kept aside.
restore_target() {
    if [[ $BACKUP == none ]]; then
        rm -f "$TARGET"
    elif [[ -n $BACKUP ]]; then
        mv -f "$BACKUP" "$TARGET"
    fi
}

# same_as_any FILE CANDIDATE...: FILE holds the bytes of one of the candidates.
same_as_any() {
    local file=$1 candidate
    shift
    for candidate in "$@"; do
        cmp -s "$candidate" "$file" && return 0
    done
    return 1
}

# start_xvfb: Xvfb on the first free display number from 50 on, its process in XVFB_PID and
# its display in XVFB_DISPLAY; ends the script when none starts.
start_xvfb() {
    local n
    for ((n = 50; n < 200; n++)); do
        [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
        Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
        XVFB_PID=$!
        # The lock file names the server that owns the number: ours, or one that came first.
        if poll 10 xdpyinfo -display ":$n" >/dev/null 2>&1 &&
            [[ $(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null) == "$XVFB_PID" ]]; then
            XVFB_DISPLAY=":$n"
            return 0
        fi
        kill_pid "$XVFB_PID"
        XVFB_PID=""
    done
    echo "not ok - Xvfb did not start"
    exit 1
}
