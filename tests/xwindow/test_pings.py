"""The windows answer the window manager's pings while the program copies a large file and
scans a supply that links to "/": a window that leaves a _NET_WM_PING unanswered for long is
taken for a hung one. The pings are sent as a window manager sends them, to the client window,
and their answers read where it reads them, on the root window."""

import logging
import os
import select
import time

from steps import CONTROL, DISPLAY
from xserver import connect, hear_ping_answers, ping_answered, send_ping

log = logging.getLogger("xwindow")

# Longest wait for an answer that a window may give.
MAX_ANSWER_MS = 50
# How often a window is pinged, and for how long.
PING_EVERY_S = 0.02
WATCH_S = 8
# A file that is copied (below the largest source), which takes the copy far longer than the
# bound, and one far beyond the largest source, which must never be copied.
BIG_BYTES = 200 << 20
HUGE_BYTES = 20 << 30


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def watch_pings(windows, seconds, on_tick):
    """Pings each of `windows` every PING_EVERY_S for `seconds`; the longest wait for an answer
    of each, in ms (a ping still unanswered at the end counts as waited for until then)."""
    d = connect()
    hear_ping_answers(d)
    sent = {}  # stamp -> (window, when)
    longest = {w: 0.0 for w in windows}
    stamp = 0
    end = time.monotonic() + seconds
    next_ping = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_ping:
            for wid in windows:
                stamp += 1
                send_ping(d, wid, stamp)
                sent[stamp] = (wid, now)
            d.flush()
            next_ping = now + PING_EVERY_S
            on_tick()
        select.select([d.fileno()], [], [], max(0.0, next_ping - time.monotonic()))
        while d.pending_events():
            answered = ping_answered(d, d.next_event())
            if answered in sent:
                wid, when = sent.pop(answered)
                longest[wid] = max(longest[wid], (time.monotonic() - when) * 1000)
    for wid, when in sent.values():
        longest[wid] = max(longest[wid], (time.monotonic() - when) * 1000)
    d.close()
    return longest


def test_windows_answer_pings_through_large_copies_and_scans(app, request):
    app.prepare("empty", 96, given_paths=True)
    supply = app.dir / app.supply
    supply.mkdir()
    # Several, so that whatever the order of the folder most picks copy one.
    for name in ("big1.jpg", "big2.jpg", "big3.jpg"):
        sparse(supply / name, BIG_BYTES)
    sparse(supply / "movie.mp4", HUGE_BYTES)
    # The user's own link to "/", which once had the whole file system searched.
    os.symlink("/", supply / "root")
    app.start()
    control = app.await_window(CONTROL, timeout=20)
    display = app.await_window(DISPLAY, timeout=20)
    target = app.target_dir / app.target_file

    seen = set()  # the target's sizes, and the target folder's largest total

    def look():
        try:
            seen.add(target.stat().st_size)
        except FileNotFoundError:
            pass
        total = sum(f.stat().st_size for f in app.target_dir.iterdir() if f.is_file())
        seen.add(("folder", total))

    longest = watch_pings([control, display], WATCH_S, look)
    shown = {("control" if wid == control else "display"): ms for wid, ms in longest.items()}
    for name, ms in shown.items():
        log.info(f"# longest wait for a ping answer, {name} window: {ms:.1f} ms")
    assert app.alive(), app.output()
    assert BIG_BYTES in seen, f"the large file was never copied: {seen}\n{app.output()}"
    folder_most = max(n for k, n in (s for s in seen if isinstance(s, tuple)))
    assert folder_most <= 2 * BIG_BYTES, folder_most
    assert HUGE_BYTES not in seen
    out = app.output()
    assert "movie.mp4 is too large to be a picture" in out, out
    assert "root is not followed: it leads to a folder that holds the supply folder" in out, out
    # Wine's X11 driver reads the X server's events, pings among them, only where the program
    # takes input, which waits while a copy runs (145-190 ms seen here); Windows itself sends
    # no ping and takes a window for hung only after 5 s without a look at its messages, which
    # the program takes every 10 ms.
    if request.node.callspec.params.get("backend") != "wine":
        assert all(ms <= MAX_ANSWER_MS for ms in shown.values()), shown
