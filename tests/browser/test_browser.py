#!/usr/bin/env python3
"""The page that follows the rotating picture, in a real browser against a real nginx.

    test_browser.py ROTATE_TARGET PAGE_DIR NGINX_SITE [SCREENSHOT_DIR]

nginx runs on 127.0.0.1 on a free port with a configuration of this test's own, made of the
shipped site (NGINX_SITE) with its port and folders moved into a temporary folder; the page
comes from PAGE_DIR. ROTATE_TARGET (the layer's copy) rotates the served picture through
pictures of distinct flat colours while headless Chromium shows the page, driven over the
DevTools protocol on a pipe. Screenshots of the picture's area over about 10 s must each be
exactly one of those pictures (never a mix, never a blank), at least three different ones;
with nginx stopped the last picture must stay; started again, the page must follow again.
The served picture's headers must never let a conditional request answer 304.

Prints "ok - ..." / "not ok - ..." per check and exits non-zero when one failed. Full
screenshots go to SCREENSHOT_DIR when it is given.
"""

import base64
import http.client
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

COLOURS = {
    "red": (220, 30, 30),
    "green": (30, 180, 60),
    "blue": (40, 70, 220),
    "yellow": (240, 210, 20),
    "magenta": (200, 40, 200),
    "cyan": (30, 200, 210),
    "orange": (240, 120, 20),
}
PICTURE = "/images/JpgForTweak.jpg"
W, H = 160, 120
failed = 0


def ok(passed, what):
    global failed
    print(("ok - " if passed else "not ok - ") + what, flush=True)
    if not passed:
        failed += 1
    return passed


def saw(what):
    print("# " + what, flush=True)


def png(width, height, rgb):
    """A flat picture of one colour, as PNG bytes."""
    row = b"\0" + bytes(rgb) * width
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def unpng(data):
    """Decodes an 8-bit RGB or RGBA PNG without interlacing (what Chromium writes) into
    (width, height, channels, pixel bytes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0, (depth, ctype, interlace)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + size
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out += line
        prev = line
    return width, height, bpp, bytes(out)


def classify(shot):
    """The name of the supply colour that fills the whole screenshot, or a description of
    what it holds instead."""
    width, height, bpp, pixels = unpng(shot)
    seen = {}
    for i in range(0, len(pixels), bpp):
        rgb = pixels[i:i + 3]
        seen[rgb] = seen.get(rgb, 0) + 1
    if len(seen) == 1:
        rgb = tuple(next(iter(seen)))
        for name, colour in COLOURS.items():
            if all(abs(a - b) <= 2 for a, b in zip(rgb, colour)):
                return name
    common = sorted(seen.items(), key=lambda kv: -kv[1])[:4]
    return "mixed %dx%d: %s" % (width, height,
                                ", ".join("%s x%d" % (tuple(k), n) for k, n in common))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in the foreground, one process, with everything it writes in `folder`."""

    def __init__(self, folder, site, page_dir, web_root):
        self.folder = folder
        self.process = None
        self.port = 0
        text = open(site).read()
        for old, new in (("/usr/share/orvanta/www", page_dir), ("/var/www/html", web_root)):
            if old not in text:
                raise SystemExit("the nginx site no longer names " + old)
            text = text.replace(old, new)
        if "127.0.0.1:8080" not in text:
            raise SystemExit("the nginx site no longer listens on 127.0.0.1:8080")
        self.site = text
        os.makedirs(folder + "/temp", exist_ok=True)

    def start(self, port=0):
        for attempt in range(5):
            self.port = port or free_port()
            with open(self.folder + "/nginx.conf", "w") as conf:
                conf.write(f"""daemon off;
master_process off;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    types {{ text/html html; image/jpeg jpg; }}
    client_body_temp_path {self.folder}/temp/body;
    proxy_temp_path {self.folder}/temp/proxy;
    fastcgi_temp_path {self.folder}/temp/fastcgi;
    uwsgi_temp_path {self.folder}/temp/uwsgi;
    scgi_temp_path {self.folder}/temp/scgi;
{self.site.replace("127.0.0.1:8080", "127.0.0.1:%d" % self.port)}
}}
""")
            self.process = subprocess.Popen(
                ["nginx", "-p", self.folder + "/", "-c", self.folder + "/nginx.conf",
                 "-e", self.folder + "/error.log"])
            deadline = time.monotonic() + 5
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                    return
                except OSError:
                    time.sleep(0.02)
            self.stop()
            if port:
                break
        raise SystemExit("nginx did not start: " + open(self.folder + "/error.log").read())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe (fd 3 in, fd 4 out,
    messages ended by NUL)."""

    def __init__(self, folder):
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()
        def pipes_at_3_and_4():
            # Copies first: either end may already sit at 3 or 4.
            inbound, outbound = os.dup(to_browser), os.dup(from_browser)
            os.dup2(inbound, 3)
            os.dup2(outbound, 4)
        args = ["chromium", "--headless=new", "--remote-debugging-pipe", "--disable-gpu",
                "--user-data-dir=" + folder, "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-extensions",
                "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
                "--disable-dev-shm-usage", "--mute-audio", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        env = dict(os.environ, HOME=folder)
        self.process = subprocess.Popen(args, preexec_fn=pipes_at_3_and_4, close_fds=False,
                                        env=env, stdout=subprocess.DEVNULL,
                                        stderr=open(folder + "/../chromium.log", "w"))
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(text)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                    return reply["result"]
            if time.monotonic() > deadline:
                raise RuntimeError(method + ": no answer")
            ready, _, _ = select.select([self.replies], [], [], 1)
            if ready:
                chunk = os.read(self.replies, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk

    def open(self, url, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True})
        return result["result"].get("value")

    def screenshot(self, clip=None):
        params = {"format": "png"}
        if clip:
            params["clip"] = dict(clip, scale=1)
        return base64.b64decode(self.call("Page.captureScreenshot", params)["data"])

    def close(self):
        try:
            os.close(self.commands)
        except OSError:
            pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.close(self.replies)


PICTURE_RECT = """(() => {
  const img = document.querySelector('#stage img');
  if (!img) return null;
  const r = img.getBoundingClientRect();
  return {x: r.x, y: r.y, width: r.width, height: r.height,
          state: document.getElementById('status').dataset.state || ''};
})()"""


def look(browser, shots, label):
    """One look at the page: the picture area's colour (or what else it holds) and the
    status line's state."""
    rect = browser.evaluate(PICTURE_RECT)
    if not rect or rect["width"] < 4 or rect["height"] < 4:
        return "no picture", rect and rect["state"]
    # One pixel in from each edge: the border pixels of a scaled picture may be blended with
    # the background.
    clip = {"x": rect["x"] + 1, "y": rect["y"] + 1,
            "width": rect["width"] - 2, "height": rect["height"] - 2}
    shot = browser.screenshot(clip)
    if shots:
        with open(os.path.join(shots, label + ".png"), "wb") as f:
            f.write(browser.screenshot())
    return classify(shot), rect["state"]


def watch(browser, seconds, shots, prefix, until=None):
    """Looks at the page every 0.4 s for `seconds` (or until `until` holds); returns the
    looks as (seconds since start, colour, state)."""
    looks = []
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        t = time.monotonic() - start
        colour, state = look(browser, shots, "%s-%04.1f" % (prefix, t))
        looks.append((round(t, 1), colour, state))
        if until and until(looks):
            break
        time.sleep(0.4)
    return looks


def distinct(looks):
    names = []
    for _, colour, _ in looks:
        if colour in COLOURS and (not names or names[-1] != colour):
            names.append(colour)
    return names


def check_headers(port, web_root):
    """The picture's location offers no validators and honours none: a conditional request
    made with what the last answer said still gets the picture."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", PICTURE)
    first = connection.getresponse()
    first.read()
    ok(first.status == 200 and "no-cache" in (first.getheader("Cache-Control") or ""),
       "the picture is served with Cache-Control: no-cache (status %d, %r)"
       % (first.status, first.getheader("Cache-Control")))
    ok(first.getheader("ETag") is None, "the picture carries no ETag")
    conditions = {"If-None-Match": first.getheader("ETag") or '"x"'}
    if first.getheader("Last-Modified"):
        conditions["If-Modified-Since"] = first.getheader("Last-Modified")
    connection.request("GET", PICTURE, headers=conditions)
    second = connection.getresponse()
    body = second.read()
    ok(second.status == 200 and body == open(web_root + PICTURE, "rb").read(),
       "a conditional request for the picture gets it whole, never 304 (status %d)"
       % second.status)
    connection.request("GET", "/")
    page = connection.getresponse()
    ok(page.status == 200 and b"JpgForTweak.jpg" in page.read(), "the page is served at /")
    connection.close()


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    rotator, page_dir, site = (os.path.abspath(a) for a in sys.argv[1:4])
    shots = os.path.abspath(sys.argv[4]) if len(sys.argv) == 5 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    for tool in ("nginx", "chromium"):
        if not shutil.which(tool):
            ok(False, tool + " is installed (tools/install-deps.sh installs it)")
            return 1
    work = tempfile.mkdtemp(prefix="orvanta-browser.")
    nginx = browser = rotation = None
    try:
        supply = []
        for name, rgb in COLOURS.items():
            path = os.path.join(work, name + ".png")
            with open(path, "wb") as f:
                f.write(png(W, H, rgb))
            supply.append(path)
        saw("supply: %s, %dx%d each, %s bytes" % (", ".join(COLOURS), W, H,
            "/".join(str(os.path.getsize(p)) for p in supply)))
        web_root = os.path.join(work, "html")
        os.makedirs(web_root + "/images")
        shutil.copy(supply[0], web_root + PICTURE)

        nginx = Nginx(os.path.join(work, "nginx"), site, page_dir, web_root)
        nginx.start()
        saw("nginx on 127.0.0.1:%d" % nginx.port)
        check_headers(nginx.port, web_root)

        # The pictures in turn, a new one every 1.5 s: each fetch of the page, every 2 s plus
        # the time the fetch takes, finds a picture one or two further on, never the same
        # one and never one that makes it step back and forth between two.
        rotation = subprocess.Popen([rotator, "150", "1500", web_root + PICTURE] + supply)
        os.makedirs(work + "/chromium")
        browser = Browser(work + "/chromium")
        browser.open("http://127.0.0.1:%d/" % nginx.port, 480, 320)

        looks = watch(browser, 10, shots, "live")
        shown = [l for l in looks if l[1] != "no picture"]
        saw("live: " + ", ".join("%s %s" % (t, c) for t, c, _ in looks))
        ok(bool(shown) and shown[0][0] <= 3,
           "the picture is shown within 3 s (first at %s s)" % (shown[0][0] if shown else "-"))
        # Once a picture is shown, there is always one: no blank between two pictures.
        first = next((i for i, l in enumerate(looks) if l[1] != "no picture"), len(looks))
        ok(all(l[1] != "no picture" for l in looks[first:]),
           "once shown, the picture area is never empty")
        bad = [l for l in shown if l[1] not in COLOURS]
        ok(not bad, "every look at the picture area shows one whole supply picture"
           + ("" if not bad else ": " + "; ".join("%s %s" % l[:2] for l in bad[:3])))
        ok(len(set(distinct(looks))) >= 3,
           "at least three different pictures over 10 s: %s" % " -> ".join(distinct(looks)))

        port = nginx.port
        nginx.stop()
        saw("nginx stopped")
        # A fetch that was answered just before the stop may still be decoded and shown; what
        # shows a moment later is the picture that must stay.
        time.sleep(0.5)
        down = watch(browser, 6, shots, "down")
        last = down[0][1]
        saw("down: " + ", ".join("%s %s %s" % l for l in down))
        ok(last in COLOURS and all(l[1] == last for l in down),
           "with the server stopped the last picture (%s) stays, whole" % last)
        ok(down[-1][2] == "unreachable", "the page says the server does not answer")

        nginx.start(port)
        saw("nginx started again on 127.0.0.1:%d" % port)
        back = watch(browser, 10, shots, "back",
                     until=lambda ls: len(set(distinct(ls)) - {last}) >= 2)
        saw("back: " + ", ".join("%s %s %s" % l for l in back))
        ok(len(set(distinct(back)) - {last}) >= 2 and back[-1][2] == "fresh",
           "after the restart the page follows the rotation again: %s"
           % " -> ".join(distinct(back)))
        ok(all(l[1] in COLOURS for l in back), "and every picture is whole")
    finally:
        if browser:
            browser.close()
        if rotation and rotation.poll() is None:
            rotation.send_signal(signal.SIGTERM)
            rotation.wait()
        if nginx:
            nginx.stop()
        if failed:
            for log in ("nginx/error.log", "chromium.log"):
                try:
                    with open(os.path.join(work, log)) as f:
                        sys.stderr.write("--- %s\n%s" % (log, f.read()[-3000:]))
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)
    print("%s" % ("all passed" if not failed else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
