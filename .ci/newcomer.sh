#!/usr/bin/env bash
# The README's first command, as a newcomer runs it. A user of its own, made here with sudo
# rights, gets a copy of this tree's files in its home folder and, in a terminal of its X
# session (Xvfb, openbox), types `sudo bash tools/run-samples.sh`. Checked:
#   - the samples that command rotates are pictures Chromium shows, the other folder's are not;
#   - the command prints the picture's and the page's addresses, and both answer 200 there:
#     the picture with the bytes of a sample, the page with this tree's page;
#   - closing the control window ends the command with status 0; a second run is ended by
#     Ctrl-C typed in the terminal;
#   - after each run the web server is gone, the port is closed, the user runs nothing but its
#     window manager and owns nothing in /tmp, and the copy holds nothing new but its build
#     folder, all of it the user's. dbus-x11 must be installed, as on many desktops: the
#     session has no D-Bus session bus, and libdbus would start one with dbus-launch for
#     anything that asks for it, a bus that outlives the command.
# As root (CI). What it changes outside the tree is put back at exit: the user, its home and
# its sudo rule go, the target folder and its picture are as they were.
#
#   .ci/newcomer.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/xsession.sh
source .ci/xsession.sh
start=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
    echo "$0: run as root (it makes a user and gives it sudo)" >&2
    exit 1
fi
need_tools sudo script curl git Xvfb openbox xdpyinfo xprop xdotool wmctrl chromium dbus-launch

readonly NEWCOMER=orvanta-newcomer
readonly MARK="Orvanta CI newcomer, removed after each run"
readonly TARGET_DIR=/var/www/html/images
readonly TARGET=$TARGET_DIR/JpgForTweak.jpg
readonly SUDOERS=/etc/sudoers.d/$NEWCOMER
WORK=$(mktemp -d /tmp/orvanta-newcomer-ci.XXXXXX)
XVFB_PID="" WM_PID="" RUN_PID="" RUNTIME="" MADE_USER=0
CREATED_DIRS=() # parts of the target's folder made here, outermost first
TARGET_DIR_OWNER="" # owner:group:mode of the target folder when it was there before
BACKUP=""           # the served picture kept aside, "none" when there was none
POLL_RATE=10        # how often a second poll() looks

# remove_user: the user, its home, its sudo rule and its runtime folder.
remove_user() {
    local pids
    rm -f "$SUDOERS"
    # What a failed run left running of this user's (an nginx, say) would keep it.
    pids=$(ps -u "$NEWCOMER" -o pid= 2>/dev/null || true)
    if [[ -n $pids ]]; then
        # shellcheck disable=SC2086 # one pid a word
        kill -KILL $pids 2>/dev/null || true
        sleep 0.5
    fi
    find /tmp /var/tmp -mindepth 1 -maxdepth 1 -user "$NEWCOMER" -exec rm -rf {} + 2>/dev/null ||
        true
    [[ -n $RUNTIME ]] && rm -rf "$RUNTIME"
    userdel -r "$NEWCOMER" 2>&1 | grep -v 'mail spool' >&2 || true
    ! id "$NEWCOMER" >/dev/null 2>&1
}

cleanup() {
    local rc=$? i
    exec 7>&- 2>/dev/null || true
    if [[ -n $RUN_PID ]] && kill -0 "$RUN_PID" 2>/dev/null; then
        kill -TERM -- "-$RUN_PID" 2>/dev/null || true
        wait "$RUN_PID" 2>/dev/null || true
    fi
    kill_pid "$WM_PID"
    kill_pid "$XVFB_PID"
    if ((MADE_USER)); then
        remove_user || {
            echo "not ok - the user $NEWCOMER could not be removed"
            rc=1
        }
    fi
    restore_target
    if [[ -n $TARGET_DIR_OWNER && -d $TARGET_DIR ]]; then
        chown "${TARGET_DIR_OWNER%:*}" "$TARGET_DIR"
        chmod "${TARGET_DIR_OWNER##*:}" "$TARGET_DIR"
    fi
    for ((i = ${#CREATED_DIRS[@]} - 1; i >= 0; i--)); do
        rm -f "${CREATED_DIRS[i]}/JpgForTweak.jpg"
        rmdir "${CREATED_DIRS[i]}" 2>/dev/null || true
    done
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT

failed=0
ok() { echo "ok - $*"; }
not_ok() {
    echo "not ok - $*"
    failed=1
}

echo "== newcomer: the samples in Chromium, each under the served picture's name"
# Browsers take a picture by its bytes, not by its name or type, as they take the served one.
mkdir "$WORK/chromium"
{
    echo '<!DOCTYPE html><html><body><script>'
    echo 'const files = ['
    n=0
    for f in samples/QuotesSupply/* samples/other-formats/QuotesSupply/*; do
        n=$((n + 1))
        cp "$f" "$WORK/chromium/$n.jpg"
        echo "  [\"$f\", \"$n.jpg\"],"
    done
    cat <<'EOF'
];
Promise.all(files.map(([name, file]) => new Promise(done => {
  const image = new Image();
  image.onload = () => done(name + " shown " + image.naturalWidth + "x" + image.naturalHeight);
  image.onerror = () => done(name + " not-shown");
  image.src = file;
}))).then(lines => {
  const result = document.createElement("pre");
  result.textContent = "\n" + lines.join("\n") + "\n";
  document.body.appendChild(result);
});
</script></body></html>
EOF
} >"$WORK/chromium/samples.html"
timeout 60 chromium --headless=new --no-sandbox --disable-gpu \
    --user-data-dir="$WORK/chromium/profile" --virtual-time-budget=10000 \
    --dump-dom "file://$WORK/chromium/samples.html" 2>"$WORK/chromium.log" |
    grep -E '^samples/' >"$WORK/decoded" || true
sed 's/^/# /' "$WORK/decoded"
for f in samples/QuotesSupply/* samples/other-formats/QuotesSupply/*; do
    want=shown
    [[ $f == samples/other-formats/* ]] && want=not-shown
    if ! grep -qE "^$f $want( |\$)" "$WORK/decoded"; then
        not_ok "Chromium: $f is not $want"
    fi
done
((failed)) && exit 1
ok "Chromium shows every picture of samples/QuotesSupply and none of" \
    "samples/other-formats/QuotesSupply"

echo "== newcomer: a user with sudo, a copy of the tree, an X session"
if id "$NEWCOMER" >/dev/null 2>&1; then
    # Left by a run that was killed; a user of the same name made otherwise is not touched.
    if [[ $(getent passwd "$NEWCOMER" | cut -d: -f5) != "$MARK" ]]; then
        echo "not ok - a user $NEWCOMER exists that this script did not make"
        exit 1
    fi
    remove_user
fi
useradd --create-home --shell /bin/bash --comment "$MARK" "$NEWCOMER"
MADE_USER=1
home=$(getent passwd "$NEWCOMER" | cut -d: -f6)
uid=$(id -u "$NEWCOMER")
echo "$NEWCOMER ALL=(ALL:ALL) NOPASSWD: ALL" >"$SUDOERS"
chmod 440 "$SUDOERS"
visudo -cqf "$SUDOERS"
# The runtime folder a desktop session has (logind makes it at login).
RUNTIME=/run/user/$uid
install -d -m 700 -o "$NEWCOMER" -g "$NEWCOMER" "$RUNTIME"

copy=$home/orvanta
runuser -u "$NEWCOMER" -- mkdir "$copy"
git -c safe.directory='*' ls-files -z | tar --null -T - -cf - |
    runuser -u "$NEWCOMER" -- tar -xf - -C "$copy"
ok "$NEWCOMER made; $(git -c safe.directory='*' ls-files | wc -l) files copied to $copy"

# The target folder as it is now, to be put back.
note_target
if [[ -d $TARGET_DIR ]]; then
    TARGET_DIR_OWNER=$(stat -c '%u:%g:%a' "$TARGET_DIR")
fi
# The picture served must be one the run wrote.
rm -f "$TARGET"

# The X server runs as root, as a display manager's does; the session is the user's.
start_xvfb
display=$XVFB_DISPLAY
# A command in the user's session: its home, its display, its runtime folder, and the signals
# as a terminal gives them (this script's background commands ignore Ctrl-C's).
as_newcomer=(runuser -u "$NEWCOMER" -- env -i --default-signal HOME="$home" USER="$NEWCOMER"
    LOGNAME="$NEWCOMER" SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
    DISPLAY="$display" XDG_RUNTIME_DIR="$RUNTIME")
"${as_newcomer[@]}" openbox >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
wm_ready() {
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}
poll 20 wm_ready || {
    echo "not ok - openbox did not start on $display"
    sed 's/^/# /' "$WORK/openbox.log"
    exit 1
}
ok "X session on $display"

# The typed keys go through a FIFO into a terminal (script's), where sudo runs the command in a
# terminal of its own, as in a terminal window.
mkfifo "$WORK/keys"
exec 7<>"$WORK/keys"
stamp=$WORK/stamp

# start_command LOG: `sudo bash tools/run-samples.sh` typed in a new terminal, in a session of
# its own (RUN_PID leads its process group).
start_command() {
    touch "$stamp"
    : >"$1"
    setsid "${as_newcomer[@]}" script -qfec "cd ~/orvanta && sudo bash tools/run-samples.sh" \
        /dev/null <&7 >"$1" 2>&1 &
    RUN_PID=$!
}
running() { kill -0 "$RUN_PID" 2>/dev/null; }
not_running() { ! running; }
# address LOG LABEL: the address the command printed after "LABEL:".
address() { tr -d '\r' <"$1" | sed -n "s/^ *$2: *\\(http:[^ ]*\\)\$/\\1/p" | tail -n 1; }
has_window() {
    DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1
}
from_samples() { same_as_any "$1" "$copy"/samples/QuotesSupply/*; }
served_sample() {
    curl -fsS -o "$WORK/served" "$picture" 2>/dev/null && from_samples "$WORK/served"
}
# wait_for_addresses LOG SECONDS
wait_for_addresses() {
    local deadline=$(($(date +%s) + $2))
    while (($(date +%s) < deadline)) && running; do
        [[ -n $(address "$1" "the page") ]] && return 0
        sleep 0.5
    done
    [[ -n $(address "$1" "the page") ]]
}
# serving LOG: the addresses printed, the window open, the picture and the page served.
serving() {
    local log=$1 status
    picture=$(address "$log" "the picture")
    page=$(address "$log" "the page")
    if [[ -z $picture || -z $page ]]; then
        not_ok "the command printed no addresses (picture: '${picture}', page: '${page}')"
        return 1
    fi
    ok "addresses printed: the picture $picture, the page $page"
    poll 20 has_window OrvantaF1 || {
        not_ok "no control window"
        return 1
    }
    if poll 20 served_sample; then
        ok "the picture answers 200 with the bytes of $(for f in "$copy"/samples/QuotesSupply/*; do
            cmp -s "$f" "$WORK/served" && echo "samples/QuotesSupply/${f##*/}"
        done)"
    else
        not_ok "the picture at $picture is not a sample" \
            "($(curl -sS -o /dev/null -w '%{http_code}' "$picture" 2>&1))"
        return 1
    fi
    status=$(curl -sS -o "$WORK/page" -w '%{http_code}' "$page" 2>&1 || true)
    if [[ $status == 200 ]] && cmp -s "$WORK/page" "$copy/data/www/index.html"; then
        ok "the page answers 200 with data/www/index.html"
    else
        not_ok "the page at $page answers $status, not data/www/index.html"
        return 1
    fi
}
# ended SECONDS: the command ended within that time; its status in $run_status.
ended() {
    if poll "$1" not_running; then
        run_status=0
        wait "$RUN_PID" || run_status=$?
        RUN_PID=""
        return 0
    fi
    return 1
}
# nothing_left: after a run, no web server, nothing of the user's running or in /tmp, and
# nothing new in the copy but its build folder.
nothing_left() {
    local what
    if curl -s -o /dev/null "$picture"; then
        not_ok "$picture still answers"
    fi
    what=$(ps -u "$NEWCOMER" -o pid=,comm= | awk '$2 != "openbox"')
    if [[ -n $what ]]; then
        not_ok "left running: $what"
    fi
    what=$(find /tmp /var/tmp -mindepth 1 -maxdepth 1 -user "$NEWCOMER" 2>/dev/null)
    if [[ -n $what ]]; then
        not_ok "left in /tmp: $what"
    fi
    what=$(find "$copy" -mindepth 1 -path "$copy/build-run" -prune -o -newer "$stamp" -print)
    if [[ -n $what ]]; then
        not_ok "written in the copy besides build-run/: $what"
    fi
    what=$(find "$copy" ! -user "$NEWCOMER" -print | head -n 5)
    if [[ -n $what ]]; then
        not_ok "in the copy, not the user's: $what"
    fi
}

echo "== newcomer: sudo bash tools/run-samples.sh, ended by closing the control window"
t=$(date +%s)
start_command "$WORK/run1.log"
# The first run builds the program.
if ! wait_for_addresses "$WORK/run1.log" 1200; then
    not_ok "no addresses printed"
elif serving "$WORK/run1.log"; then
    echo "# first run: build and start in $(($(date +%s) - t)) s"
    DISPLAY=$display wmctrl -c OrvantaF1 || true
    if ! ended 15; then
        not_ok "the command did not end when the control window was closed"
    elif ((run_status != 0)); then
        not_ok "the command ended with status $run_status"
    else
        ok "the command ended with 0 when the control window was closed"
        failed_before=$failed
        nothing_left
        ((failed == failed_before)) && ok "nothing left behind"
    fi
fi
if ((failed)); then
    tr -d '\r' <"$WORK/run1.log" | tail -n 40 | sed 's/^/# /'
    exit 1
fi

echo "== newcomer: again, ended by Ctrl-C"
start_command "$WORK/run2.log"
if ! wait_for_addresses "$WORK/run2.log" 300; then
    not_ok "no addresses printed"
elif serving "$WORK/run2.log"; then
    printf '\003' >&7
    if ! ended 15; then
        not_ok "the command did not end on Ctrl-C"
    else
        ok "the command ended on Ctrl-C (status $run_status)"
        failed_before=$failed
        nothing_left
        ((failed == failed_before)) && ok "nothing left behind"
    fi
fi
if ((failed)); then
    tr -d '\r' <"$WORK/run2.log" | tail -n 40 | sed 's/^/# /'
    exit 1
fi
echo "== newcomer: passed in $(($(date +%s) - start)) s"
