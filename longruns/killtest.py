#!/usr/bin/env python3
"""Kills the program with SIGKILL at random moments while it rotates large pictures.

    killtest.py PROGRAM [KILLS]

The program runs on Qt's offscreen platform, where it copies a picture on start and every 2 s.
Its fixed target folder is a folder of this run's own, bound over the web root in a private
mount namespace, so the real one is never written. Half of the kills come at a random moment
after the start, half at a random moment just after a copy has created its new file, so that
many land in the middle of a copy. After every kill the target must be a whole supply file;
after the next start the new files that the killed copy left must be gone; at the end the
folder must hold nothing but the target and the files that were there before, unchanged.
Prints one line per failure and a summary; exits 1 on any failure, 2 when it cannot run here
(no private mount namespace, no /var/www), 64 on a wrong command line.
"""

import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

TARGET_FOLDER = "/var/www/html/images"
TARGET_NAME = "JpgForTweak.jpg"
# The copy's new files: ".JpgForTweak.jpg.orvanta-" and eight letters or digits.
TEMPORARY = re.compile(r"^\.JpgForTweak\.jpg\.orvanta-[0-9A-Za-z]{8}$")
# Files that stand beside the target before the first start and must stay as they are; two of
# them look like the copy's new files at a glance.
OTHERS = {
    "other.jpg": b"another picture",
    ".JpgForTweak.jpg.original": b"a user's backup",
    ".JpgForTweak.jpg.a1B2c3D4": b"another program's file",
    ".JpgForTweak.jpg.orvanta-short": b"not eight letters",
}


def bmp(path, width, height, rng):
    """A 24-bit BMP of noise: tens of MB that decode quickly."""
    row = (width * 3 + 3) // 4 * 4
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height,
                            2835, 2835, 0, 0))
        f.write(rng.randbytes(row * height))


def digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def namespace_prefix():
    """The command that runs a command in a mount namespace of its own, or None."""
    for prefix in (["unshare", "--mount", "--propagation", "private"],
                   ["unshare", "--user", "--map-root-user", "--mount", "--propagation",
                    "private"]):
        if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return None


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 64
    program = os.path.abspath(sys.argv[1])
    kills = int(sys.argv[2]) if len(sys.argv) == 3 else 200
    prefix = namespace_prefix()
    if prefix is None:
        print("killtest: no private mount namespace here (needs root or user namespaces)",
              file=sys.stderr)
        return 2
    # The deepest existing folder of the target's path is bound over; the rest of the path is
    # made below the run's own folder.
    shadow_root = TARGET_FOLDER
    while not os.path.isdir(shadow_root):
        shadow_root = os.path.dirname(shadow_root)
    if shadow_root in ("/", "/var"):
        print("killtest: needs /var/www (nginx installs it)", file=sys.stderr)
        return 2

    seed = int(os.environ.get("ORVANTA_KILLTEST_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="orvanta-killtest-")
    started = time.monotonic()
    failures = []

    def fail(text):
        failures.append(text)
        print("killtest: FAIL: " + text, flush=True)

    try:
        supply = os.path.join(work, "QuotesSupply")
        os.mkdir(supply)
        sizes = {}
        for name, w, h in (("a.bmp", 2400, 2200), ("b.bmp", 3000, 3000), ("c.bmp", 4000, 3000)):
            bmp(os.path.join(supply, name), w, h, rng)
            path = os.path.join(supply, name)
            sizes.setdefault(os.path.getsize(path), []).append(digest(path))
        supply_before = {n: digest(os.path.join(supply, n)) for n in os.listdir(supply)}

        shadow = os.path.join(work, "shadow")
        images = shadow + TARGET_FOLDER[len(shadow_root):]
        os.makedirs(images)
        for name, data in OTHERS.items():
            with open(os.path.join(images, name), "wb") as f:
                f.write(data)
        target = os.path.join(images, TARGET_NAME)
        log = open(os.path.join(work, "program.log"), "wb")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

        def start():
            return subprocess.Popen(
                prefix + ["sh", "-c", 'mount --bind "$1" "$2" && exec "$3"', "sh", shadow,
                          shadow_root, program],
                cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)

        def temporaries():
            return {n for n in os.listdir(images) if TEMPORARY.match(n)}

        def wait_for(condition, seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if condition():
                    return True
                time.sleep(0.001)
            return condition()

        def check_folder(when, live=frozenset()):
            names = set(os.listdir(images))
            extra = names - set(OTHERS) - {TARGET_NAME} - live
            if extra:
                fail(f"{when}: the folder holds {sorted(extra)}")
            for name, data in OTHERS.items():
                with open(os.path.join(images, name), "rb") as f:
                    if f.read() != data:
                        fail(f"{when}: {name} was changed")

        def check_target(when):
            if not os.path.lexists(target):
                return False
            size = os.path.getsize(target)
            if size not in sizes or digest(target) not in sizes[size]:
                fail(f"{when}: the target ({size} bytes) is no whole supply file")
            return True

        left_behind = 0  # kills that left a new file behind
        cleaned = 0      # of those, removed by the next start
        had_target = False
        leftovers = set()
        for kill in range(1, kills + 1):
            process = start()
            if leftovers:
                if wait_for(lambda: not (temporaries() & leftovers), 10):
                    cleaned += 1
                else:
                    fail(f"start {kill}: {sorted(temporaries() & leftovers)} still there")
                check_folder(f"start {kill}", live=temporaries() - leftovers)
            if kill % 2:
                time.sleep(rng.uniform(0, 2.4))
            else:
                # Just after a copy created its new file: mostly in the middle of the copy.
                wait_for(lambda: temporaries() - leftovers, 5)
                time.sleep(rng.uniform(0, 0.03))
            if process.poll() is not None:
                fail(f"kill {kill}: the program had ended by itself ({process.returncode})")
            process.kill()
            process.wait()
            when = f"after kill {kill}"
            has_target = check_target(when)
            if had_target and not has_target:
                fail(f"{when}: the target is gone")
            had_target = had_target or has_target
            leftovers = temporaries()
            left_behind += bool(leftovers)
            check_folder(when, live=leftovers)

        # One more start cleans up after the last kill; it is ended between two copies.
        process = start()
        if not wait_for(lambda: not (temporaries() & leftovers), 10):
            fail("last start: the last kill's new file is still there")
        elif leftovers:
            cleaned += 1
        wait_for(lambda: os.path.exists(target) and not temporaries(), 10)
        process.kill()
        process.wait()
        check_target("at the end")
        check_folder("at the end")
        if {n: digest(os.path.join(supply, n)) for n in os.listdir(supply)} != supply_before:
            fail("the supply folder was changed")
        log.close()

        print(f"killtest: {kills} kills (seed {seed}) in {time.monotonic() - started:.0f} s: "
              f"{left_behind} left a new file behind, {cleaned} of those removed by the next "
              f"start; the target whole after every kill: "
              f"{'no' if any('whole' in f or 'gone' in f for f in failures) else 'yes'}; "
              f"{len(failures)} failures", flush=True)
        if failures:
            with open(os.path.join(work, "program.log"), "rb") as f:
                sys.stdout.write(f.read().decode(errors="replace")[-2000:])
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
