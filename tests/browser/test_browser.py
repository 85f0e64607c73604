#!/usr/bin/env python3
"""The page that follows the rotating picture, in a real browser against a real nginx.

    test_browser.py [--traffic-only | --no-traffic] ROTATE_TARGET PAGE_DIR NGINX_SITE
                    [SCREENSHOT_DIR]

nginx runs on 127.0.0.1 on a free port with a configuration of this test's own, made of the
shipped site (NGINX_SITE) with its port and folders moved into a temporary folder; the page
comes from PAGE_DIR. Headless Chromium shows the page, driven over the DevTools protocol on a
pipe, which also reports every byte the page receives.

- The served picture's validators: a conditional request gets 304, and one with
  If-Unmodified-Since before the picture's modification gets 412.
- ROTATE_TARGET (the layer's copy) rotates the served picture through pictures of distinct flat
  colours: screenshots of the picture's area over about 10 s must each be exactly one of those
  pictures (never a mix, never a blank), at least three different ones; with nginx stopped the
  last picture must stay and the page must say the server does not answer; started again, the
  page must follow again.
- A served TIFF, PPM or XPM (no picture a browser shows): the page says so, keeps the last
  picture and downloads the file once, not on every look. No file: the page says "404".
- The page shows when the picture changed, from Last-Modified, not when it was fetched.
- Two pictures of the same size written within one second (nginx gives them the same ETag and
  Last-Modified), the second right after the page asked in that second: the page must end on
  the second.
- Traffic: one minute at the 3-minute interval (one rotation in it) with pictures of about
  4 MB: the bytes the page receives must be at most one picture plus 30 KB. --traffic-only runs
  only this and prints the figure (for another page, such as an older one, without judging).

Prints "ok - ..." / "not ok - ..." per check and exits non-zero when one failed. Full
screenshots go to SCREENSHOT_DIR when it is given.
"""

import argparse
import base64
import email.utils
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
# The traffic minute: a rotation every 3 minutes leaves at most one in any minute.
TRAFFIC_SECONDS = 60
TRAFFIC_ALLOWANCE = 30 * 1024
# What the site tells browsers and shared caches, kept in one file of the source tree.
CACHE_CONTROL = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                  "data", "cache-control.txt")).read().strip()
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


def stop_process(process, grace):
    """Ends a process that is still running: terminated, then killed after `grace` s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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
        if self.process:
            stop_process(self.process, 5)
        self.process = None


def wait_for_port(process, port, seconds):
    """Whether `process` answers on `port` within `seconds`."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


class Varnish:
    """Varnish in the foreground in front of the origin on `origin_port`, with Debian's
    built-in rules and everything it keeps in `folder`."""

    name = "Varnish"
    # With the origin down, once its copy is past its grace, the page's state and what it says.
    origin_down = ("error", "answers 503")

    def __init__(self, folder, origin_port):
        self.folder = folder
        self.origin_port = origin_port
        self.process = None
        self.port = 0
        os.makedirs(folder, exist_ok=True)
        with open(folder + "/site.vcl", "w") as vcl:
            vcl.write('vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%d"; }\n'
                      % origin_port)

    def start(self):
        for attempt in range(5):
            self.port = free_port()
            # No jail: as root Varnish would hand its files to a user of its own.
            self.process = subprocess.Popen(
                ["varnishd", "-F", "-j", "none", "-a", "127.0.0.1:%d" % self.port,
                 "-f", self.folder + "/site.vcl", "-n", self.folder + "/state",
                 "-s", "malloc,32m"],
                stdout=open(self.folder + "/varnishd.log", "a"), stderr=subprocess.STDOUT)
            if wait_for_port(self.process, self.port, 10):
                return
            self.stop()
        raise SystemExit("varnishd did not start: " + open(self.folder + "/varnishd.log").read())

    def stop(self):
        if self.process:
            stop_process(self.process, 10)
        self.process = None


class ProxyCache:
    """nginx with proxy_cache in front of the origin on `origin_port`, set up as
    docs/serving.md says, one process with everything it writes in `folder`."""

    name = "nginx proxy_cache"
    # With the origin down it goes on answering from its copy (each look starts another
    # update in the background, which fails), so the page can only say when that changed.
    origin_down = ("fresh", "Picture changed at")

    def __init__(self, folder, origin_port):
        self.folder = folder
        self.origin_port = origin_port
        self.process = None
        self.port = 0
        os.makedirs(folder + "/temp", exist_ok=True)

    def start(self):
        for attempt in range(5):
            self.port = free_port()
            with open(self.folder + "/nginx.conf", "w") as conf:
                conf.write(PROXY_CACHE_CONF.format(folder=self.folder, port=self.port,
                                                   origin=self.origin_port))
            self.process = subprocess.Popen(
                ["nginx", "-p", self.folder + "/", "-c", self.folder + "/nginx.conf",
                 "-e", self.folder + "/error.log"])
            if wait_for_port(self.process, self.port, 5):
                return
            self.stop()
        raise SystemExit("nginx did not start: " + open(self.folder + "/error.log").read())

    def stop(self):
        if self.process:
            stop_process(self.process, 5)
        self.process = None


PROXY_CACHE_CONF = """daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {folder}/temp/body;
    proxy_temp_path {folder}/temp/proxy;
    fastcgi_temp_path {folder}/temp/fastcgi;
    uwsgi_temp_path {folder}/temp/uwsgi;
    scgi_temp_path {folder}/temp/scgi;
    proxy_cache_path {folder}/cache keys_zone=site:1m;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache site;
            proxy_cache_revalidate on;
            proxy_cache_lock on;
            proxy_cache_use_stale updating;
            proxy_cache_background_update on;
        }}
    }}
}}
"""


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
        self.target = None
        self.events = []  # DevTools events, in order

    def _read(self, timeout):
        ready, _, _ = select.select([self.replies], [], [], max(0, timeout))
        if ready:
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk

    def _take(self, wanted_id=None):
        """Files the complete messages read so far as events; returns the reply to
        `wanted_id` when it is among them."""
        reply = None
        while b"\0" in self.buffer:
            text, self.buffer = self.buffer.split(b"\0", 1)
            message = json.loads(text)
            if "method" in message:
                self.events.append(message)
            elif message.get("id") == wanted_id:
                reply = message
        return reply

    def call(self, method, params=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._take(self.next_id)
            if reply:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply["result"]
            if time.monotonic() > deadline:
                raise RuntimeError(method + ": no answer")
            self._read(1)

    def pump(self, seconds):
        """Collects the events that come within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            self._take()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self._read(min(left, 0.05))

    def open(self, url, width, height):
        """Shows `url` in a new tab, in place of the one shown before (which would go on
        asking, and its traffic would be counted with the new one's)."""
        if self.target:
            self.call("Target.closeTarget", {"targetId": self.target})
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.target = target
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.enable")
        # Network events count what the page receives; the bodies are not kept for DevTools.
        self.call("Network.enable", {"maxTotalBufferSize": 1, "maxResourceBufferSize": 1})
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
        stop_process(self.process, 10)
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
    """The picture carries validators that a conditional request can use, and the site's
    Cache-Control; If-Unmodified-Since before its modification gets no picture."""
    picture = open(web_root + PICTURE, "rb").read()

    def get(path, headers=None):
        # A connection each: nginx closes one after a 412.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer, body

    first, body = get(PICTURE)
    etag, modified = first.getheader("ETag"), first.getheader("Last-Modified")
    ok(first.status == 200 and body == picture and
       first.getheader("Cache-Control") == CACHE_CONTROL,
       "the picture is served whole with Cache-Control: %s (status %d, %r)"
       % (CACHE_CONTROL, first.status, first.getheader("Cache-Control")))
    ok(bool(etag and modified), "with an ETag (%s) and Last-Modified (%s)" % (etag, modified))
    if not (etag and modified):
        return
    answer, body = get(PICTURE, {"If-None-Match": etag, "If-Modified-Since": modified})
    ok(answer.status == 304 and body == b"",
       "asked with those, the server answers 304 without the picture (status %d, %d bytes)"
       % (answer.status, len(body)))
    before = time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                           time.gmtime(email.utils.parsedate_to_datetime(modified).timestamp() - 1))
    answer, body = get(PICTURE, {"If-Unmodified-Since": before})
    ok(answer.status == 412 and picture not in body,
       "If-Unmodified-Since a second before its modification gets 412, without the picture "
       "(status %d)" % answer.status)
    answer, body = get(PICTURE, {"If-Unmodified-Since": modified})
    ok(answer.status == 200 and body == picture,
       "If-Unmodified-Since its modification gets the picture (status %d)" % answer.status)
    page, body = get("/")
    ok(page.status == 200 and b"JpgForTweak.jpg" in body and
       page.getheader("Cache-Control") == CACHE_CONTROL,
       "the page is served at /, with the same Cache-Control (%r)"
       % page.getheader("Cache-Control"))


def serve(web_root, data, mtime=None):
    """Replaces the served picture as the program does: the new one is written beside it and
    renamed over it. Returns the new file's modification time in whole seconds."""
    target = web_root + PICTURE
    temporary = os.path.join(os.path.dirname(target), ".new-picture")
    with open(temporary, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(temporary, (mtime, mtime))
    os.replace(temporary, target)
    return int(os.stat(target).st_mtime)


def tiff(width, height, rgb):
    """An uncompressed RGB TIFF, little-endian, in one strip."""
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, 122), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, 128), (277, 3, 1, 3), (278, 3, 1, height),
               (279, 4, 1, width * height * 3)]
    ifd = struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHI", tag, kind, count) +
        (struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value))
        for tag, kind, count, value in entries) + struct.pack("<I", 0)
    return (b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<HHH", 8, 8, 8) +
            bytes(rgb) * (width * height))


def ppm(width, height, rgb):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(rgb) * (width * height)


def xpm(width, height, rgb):
    row = '"' + "a" * width + '"'
    return ('/* XPM */\nstatic char *picture[] = {\n"%d %d 1 1",\n"a c #%02X%02X%02X",\n%s};\n'
            % (width, height, *rgb, ",\n".join([row] * height))).encode()


def noise_png(width, height):
    """A PNG of noise, as large as its pixels (stored without compression)."""
    raw = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


def status_text(browser):
    return browser.evaluate("document.getElementById('status').textContent")


def picture_answers(browser, status=None, sent_after=0):
    """The answers to the page's requests for the picture among the events so far, of those
    sent after the time `sent_after`."""
    sent = {e["params"]["requestId"]: e["params"]["wallTime"] for e in browser.events
            if e["method"] == "Network.requestWillBeSent"}
    return [e["params"]["response"]["status"] for e in browser.events
            if e["method"] == "Network.responseReceived" and
            e["params"]["response"]["url"].split("?")[0].endswith(PICTURE) and
            sent.get(e["params"]["requestId"], 0) > sent_after and
            (status is None or e["params"]["response"]["status"] == status)]


def showing(colour, state="fresh"):
    return lambda looks: looks[-1][1] == colour and looks[-1][2] == state


def check_undecodable(browser, web_root, shots):
    """A served file that no browser shows as a picture: the page says what it is, keeps the
    last picture and downloads the file once. Then no file at all."""
    serve(web_root, png(W, H, COLOURS["blue"]))
    watch(browser, 8, shots, "before-undecodable", until=showing("blue"))
    for kind, data in (("a TIFF picture", tiff(W, H, COLOURS["red"])),
                       ("a PPM picture", ppm(W, H, COLOURS["red"])),
                       ("an XPM picture", xpm(W, H, COLOURS["red"]))):
        browser.events.clear()
        serve(web_root, data)
        looks = watch(browser, 8, shots, "undecodable",
                      until=lambda ls: showing("blue", "undecodable")(ls) and
                      kind in status_text(browser))
        # Two more looks of the page's: the file is not downloaded again.
        looks += watch(browser, 4.5, shots, "undecodable")
        text = status_text(browser)
        saw("%s: %s; answers %s; %r" % (kind, ", ".join("%s %s %s" % l for l in looks),
                                        picture_answers(browser), text))
        ok(all(l[1] == "blue" for l in looks) and looks[-1][2] == "undecodable" and
           "not a picture this browser can show" in text and kind in text,
           "served %s, the page says it cannot show it and keeps the last picture" % kind)
        ok(len(picture_answers(browser, 200)) == 1,
           "and downloads it once (%d times)" % len(picture_answers(browser, 200)))
    # No file at all: the server answers, with an error.
    os.remove(web_root + PICTURE)
    looks = watch(browser, 8, shots, "missing", until=showing("blue", "error"))
    text = status_text(browser)
    ok(all(l[1] == "blue" for l in looks) and looks[-1][2] == "error" and "404" in text,
       "with no picture served, the page says what the server answers and keeps the last "
       "picture: %r" % text)


def check_changed_at(browser, web_root, shots):
    """The status line says when the picture changed on the server, not when it was
    fetched: a picture last modified on 1 May 2024 says so."""
    changed = 1714558830  # 2024-05-01 10:20:30 UTC
    serve(web_root, png(W, H, COLOURS["green"]), mtime=changed)
    looks = watch(browser, 8, shots, "changed-at", until=showing("green"))
    text = status_text(browser)
    expected = browser.evaluate("new Date(%d).toLocaleString()" % (changed * 1000))
    ok(looks[-1][1:] == ("green", "fresh") and expected in text,
       "the page says when the picture changed: %r (expected %r in it)" % (text, expected))


def check_blind_spot(browser, web_root, shots):
    """Two pictures of the same size written within one second share nginx's ETag and
    Last-Modified. The second is written right after the page's request in that second was
    answered; the page must still end on the second one."""
    sizes = {}
    for name, rgb in COLOURS.items():
        sizes.setdefault(len(png(W, H, rgb)), []).append(name)
    alike = max(sizes.values(), key=len)
    if not ok(len(alike) >= 2, "two of the colours make PNGs of the same size: %s" % alike):
        return
    # The page asks within the rest of the second in about half the attempts.
    trials = []
    for attempt in range(20):
        if len(trials) == 3:
            break
        first, second = alike[attempt % len(alike)], alike[(attempt + 1) % len(alike)]
        while time.time() % 1 > 0.05:  # at the start of a second
            time.sleep(0.005)
        browser.events.clear()
        before = time.time()
        written = serve(web_root, png(W, H, COLOURS[first]))
        while not picture_answers(browser, sent_after=before) and int(time.time()) == written:
            browser.pump(0.01)
        answers = picture_answers(browser, sent_after=before)
        if not answers or serve(web_root, png(W, H, COLOURS[second])) != written:
            continue  # the page did not ask within that second: no blind spot to fall into
        looks = watch(browser, 6, shots, "blind-spot", until=showing(second))
        trials.append((first, second, answers[0], looks[-1][1]))
        saw("blind spot: %s then %s in second %d, the page asked in between and got %d; then: %s"
            % (first, second, written, answers[0], ", ".join("%s %s %s" % l for l in looks)))
    ok(len(trials) >= 2 and all(t[1] == t[3] for t in trials),
       "%d times the page asked between two pictures of the same size written within one "
       "second; it ended on the second one each time: %s"
       % (len(trials), "; ".join("%s->%s shows %s" % (t[0], t[1], t[3]) for t in trials)))


def check_through_cache(browser, cache, origin, web_root, rotator, supply, shots):
    """The page served by a shared cache in front of the origin: it follows the rotation with
    whole pictures only, and when the origin serves an empty file, no file, or stops, the
    page keeps the last picture and says what it got."""
    label = cache.name.replace(" ", "-")
    rotation = subprocess.Popen([rotator, "150", "1500", web_root + PICTURE] + supply)
    try:
        browser.open("http://127.0.0.1:%d/" % cache.port, 480, 320)
        looks = watch(browser, 10, shots, label + "-live")
    finally:
        rotation.send_signal(signal.SIGTERM)
        rotation.wait()
    saw("%s live: %s" % (cache.name, ", ".join("%s %s" % (t, c) for t, c, _ in looks)))
    shown = [l for l in looks if l[1] != "no picture"]
    bad = [l for l in shown if l[1] not in COLOURS]
    ok(bool(shown) and not bad and len(set(distinct(looks))) >= 3,
       "through %s the page follows the rotation with whole pictures only: %s%s"
       % (cache.name, " -> ".join(distinct(looks)),
          "" if not bad else "; " + "; ".join("%s %s" % l[:2] for l in bad[:3])))

    port = origin.port
    for what, fault, (state, words) in (
            ("an empty file", lambda: serve(web_root, b""), ("error", "empty answer")),
            ("no file", lambda: os.remove(web_root + PICTURE), ("error", "404")),
            ("nothing, the origin stopped", origin.stop, cache.origin_down)):
        serve(web_root, png(W, H, COLOURS["blue"]))
        before = watch(browser, 10, shots, label + "-before", until=showing("blue"))
        fault()
        # The cache may hand out its copy for a few seconds more: 6 s at least, so that a
        # page that says nothing of the fault shows it.
        looks = watch(browser, 10, shots, label + "-fault",
                      until=lambda ls: ls[-1][0] >= 6 and showing("blue", state)(ls) and
                      words in status_text(browser))
        text = status_text(browser)
        saw("%s, the origin serving %s: %s; %r"
            % (cache.name, what, ", ".join("%s %s %s" % l for l in looks), text))
        ok(before[-1][1:] == ("blue", "fresh") and all(l[1] == "blue" for l in looks) and
           looks[-1][2] == state and words in text,
           "through %s, with the origin serving %s, the page keeps the last picture and its "
           "status line says %r: %r" % (cache.name, what, words, text))
        if origin.process is None:
            origin.start(port)


def received_bytes(events):
    """The bytes received for all requests, headers included. A 304 to a fetch ends in
    loadingFailed (its empty body is never read), so a request's bytes are counted from its
    response and data events too, and the largest count is taken."""
    finished, arrived = {}, {}
    for e in events:
        p = e["params"]
        if e["method"] == "Network.loadingFinished":
            finished[p["requestId"]] = p["encodedDataLength"]
        elif e["method"] == "Network.responseReceived":
            arrived[p["requestId"]] = (arrived.get(p["requestId"], 0) +
                                       max(0, p["response"].get("encodedDataLength", 0)))
        elif e["method"] == "Network.dataReceived":
            arrived[p["requestId"]] = arrived.get(p["requestId"], 0) + p["encodedDataLength"]
    return sum(max(finished.get(r, 0), arrived.get(r, 0)) for r in set(finished) | set(arrived))


def measure_traffic(browser, web_root, judge):
    """One minute at the 3-minute interval: the page shows a picture of about 4 MB, another
    replaces it 5 s into the minute. Counts every byte the page receives in the minute."""
    width, height = 1200, 1120
    pictures = [noise_png(width, height), noise_png(height, width)]
    serve(web_root, pictures[0])
    natural = "(document.querySelector('#stage img') || {}).naturalWidth"
    deadline = time.monotonic() + 30
    while browser.evaluate(natural) != width and time.monotonic() < deadline:
        browser.pump(0.2)
    browser.pump(2.5)  # the first picture's answers are over
    browser.events.clear()
    start = time.monotonic()
    rotated = False
    while time.monotonic() - start < TRAFFIC_SECONDS:
        if not rotated and time.monotonic() - start >= 5:
            serve(web_root, pictures[1])
            rotated = True
        browser.pump(0.25)
    received = received_bytes(browser.events)
    answers = picture_answers(browser)
    counts = {status: answers.count(status) for status in sorted(set(answers))}
    print("traffic: %d bytes received in %d s with one rotation to a picture of %d bytes: "
          "%d requests (%s); %d bytes besides the picture"
          % (received, TRAFFIC_SECONDS, len(pictures[1]), len(answers),
             ", ".join("%d x%d" % kv for kv in counts.items()),
             received - len(pictures[1])), flush=True)
    if judge:
        ok(len(pictures[1]) <= received <= len(pictures[1]) + TRAFFIC_ALLOWANCE,
           "a viewer receives one picture plus at most %d bytes in the minute"
           % TRAFFIC_ALLOWANCE)
        ok(browser.evaluate(natural) == height, "and shows the new picture")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--traffic-only", action="store_true")
    which.add_argument("--no-traffic", action="store_true")
    parser.add_argument("rotator")
    parser.add_argument("page_dir")
    parser.add_argument("site")
    parser.add_argument("shots", nargs="?")
    args = parser.parse_args()
    rotator, page_dir, site = (os.path.abspath(a) for a in (args.rotator, args.page_dir,
                                                            args.site))
    shots = os.path.abspath(args.shots) if args.shots else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    for tool in ("nginx", "chromium", "varnishd"):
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
        os.makedirs(work + "/chromium")
        browser = Browser(work + "/chromium")
        if args.traffic_only:
            browser.open("http://127.0.0.1:%d/" % nginx.port, 480, 320)
            measure_traffic(browser, web_root, judge=False)
            return 0
        check_headers(nginx.port, web_root)

        # The pictures in turn, a new one every 1.5 s: each fetch of the page, every 2 s plus
        # the time the fetch takes, finds a picture one or two further on, never the same
        # one and never one that makes it step back and forth between two.
        rotation = subprocess.Popen([rotator, "150", "1500", web_root + PICTURE] + supply)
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
        rotation.send_signal(signal.SIGTERM)
        rotation.wait()

        check_undecodable(browser, web_root, shots)
        check_changed_at(browser, web_root, shots)
        check_blind_spot(browser, web_root, shots)
        for kind in (Varnish, ProxyCache):
            cache = kind(os.path.join(work, kind.__name__.lower()), nginx.port)
            cache.start()
            saw("%s on 127.0.0.1:%d in front of nginx" % (cache.name, cache.port))
            try:
                check_through_cache(browser, cache, nginx, web_root, rotator, supply, shots)
            finally:
                cache.stop()
        browser.open("http://127.0.0.1:%d/" % nginx.port, 480, 320)
        if not args.no_traffic:
            measure_traffic(browser, web_root, judge=True)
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
