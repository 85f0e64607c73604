"""The files of a case: the pictures a run starts with, and the watch on the target folder
that counts rotations (each one renames a new file onto the target's name)."""

import ctypes
import os
import struct
import zlib


class Inotify:
    """The names of files renamed or written into one folder, from the kernel's inotify."""

    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
    libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, folder):
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(folder), self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            err = ctypes.get_errno()
            raise OSError(err, f"inotify on {folder}: {os.strerror(err)}")

    def names(self):
        """The names that arrived since the last call."""
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                length = struct.unpack_from("iIII", data, at)[3]
                names.append(os.fsdecode(data[at + 16:at + 16 + length].rstrip(b"\0")))
                at += 16 + length

    def close(self):
        os.close(self.fd)


def ppm(path, rgb):
    """A tiny ASCII picture of one colour; the program loads .ppm by its extension."""
    path.write_text("P3\n3 2\n255\n" + "{} {} {}\n".format(*rgb) * 6)


def huge_tiff(path, width=8000, height=8000, noise=600_000):
    """A TIFF file of well under 1 MB holding width x height RGB pixels in one deflated strip.
    Its first `noise` bytes of pixels are random, which makes the file large enough for a
    picture of that size to be believed; the rest is black and compresses to nothing. The
    decoder reads the whole strip before it inflates the rows, so it reads nothing afterwards
    that could tell it to stop: the decode runs for about a second."""
    pack = zlib.compressobj(9)
    row = 3 * width
    noisy = os.urandom(noise)
    strip = []
    for y in range(height):
        part = noisy[y * row:(y + 1) * row]
        strip.append(pack.compress(part + bytes(row - len(part))))
    strip.append(pack.flush())
    strip = b"".join(strip)
    short, long_ = 3, 4
    tags = [(256, long_, 1, width), (257, long_, 1, height), (258, short, 3, "bits"),
            (259, short, 1, 8),  # deflate
            (262, short, 1, 2),  # RGB
            (273, long_, 1, "strip"), (277, short, 1, 3), (278, long_, 1, height),
            (279, long_, 1, len(strip)), (284, short, 1, 1)]
    bits_at = 8 + 2 + 12 * len(tags) + 4  # after the header and the directory
    places = {"bits": bits_at, "strip": bits_at + 6}
    directory = struct.pack("<H", len(tags))
    for tag, kind, count, value in tags:
        value = places.get(value, value)
        layout = "<HHIHH" if kind == short and count == 1 else "<HHII"
        directory += struct.pack(layout, tag, kind, count, value, *([0] * (layout == "<HHIHH")))
    path.write_bytes(b"II*\0" + struct.pack("<I", 8) + directory + struct.pack("<I", 0) +
                     struct.pack("<HHH", 8, 8, 8) + strip)


COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255),
           "cyan": (0, 255, 255), "white": (255, 255, 255)}
SUPPLIES = {"pictures": ["red", "green", "blue"], "five": list(COLOURS), "empty": None,
            "huge": []}
