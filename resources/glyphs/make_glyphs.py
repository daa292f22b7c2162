#!/usr/bin/env python3
"""Draws the main window's glyphs as small RGBA PNG files (standard library only).

Run it in this folder after changing a drawing; the PNG files are committed beside it. Each
glyph is drawn at 1x ("name.png") and at 2x ("name@2x.png", which Qt takes on a screen
scaled 150 % or more), and the warehouse hall also as the program's icon (../kestrova.ico:
16 to 256 pixels, PNG images in an icon file).
"""
import math
import struct
import zlib


class Canvas:
    """A square of `size` drawing units, k pixels each; drawings use units."""

    def __init__(self, size, k=1):
        self.k = k
        self.size = int(round(size * k))
        self.px = [[(0, 0, 0, 0)] * self.size for _ in range(self.size)]

    def put(self, x, y, rgba):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.px[y][x] = rgba

    def rect(self, x0, y0, x1, y1, rgba):
        k = self.k
        px0, py0 = int(round(x0 * k)), int(round(y0 * k))
        px1 = max(px0, int(round((x1 + 1) * k)) - 1)
        py1 = max(py0, int(round((y1 + 1) * k)) - 1)
        for y in range(py0, py1 + 1):
            for x in range(px0, px1 + 1):
                self.put(x, y, rgba)

    def frame(self, x0, y0, x1, y1, rgba, w=1):
        self.rect(x0, y0, x1, y0 + w - 1, rgba)
        self.rect(x0, y1 - w + 1, x1, y1, rgba)
        self.rect(x0, y0, x0 + w - 1, y1, rgba)
        self.rect(x1 - w + 1, y0, x1, y1, rgba)

    def line(self, x0, y0, x1, y1, rgba, w=1):
        k = self.k
        x0, y0, x1, y1 = (x0 + 0.5) * k - 0.5, (y0 + 0.5) * k - 0.5, (x1 + 0.5) * k - 0.5, (y1 + 0.5) * k - 0.5
        w = max(1, int(round(w * k)))
        steps = max(abs(x1 - x0), abs(y1 - y0), 1) * 2
        for i in range(steps + 1):
            t = i / steps
            x = x0 + (x1 - x0) * t
            y = y0 + (y1 - y0) * t
            for dy in range(w):
                for dx in range(w):
                    self.put(int(round(x - (w - 1) / 2 + dx)), int(round(y - (w - 1) / 2 + dy)), rgba)

    def polygon(self, points, rgba):
        points = [(x * self.k, y * self.k) for x, y in points]
        ys = [p[1] for p in points]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            xs = []
            n = len(points)
            for i in range(n):
                (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
                if (ay <= y + 0.5 < by) or (by <= y + 0.5 < ay):
                    xs.append(ax + (y + 0.5 - ay) * (bx - ax) / (by - ay))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                for x in range(int(math.ceil(a - 0.5)), int(math.floor(b - 0.5)) + 1):
                    self.put(x, y, rgba)

    def arc(self, cx, cy, r, a0, a1, rgba, w=2):
        k = self.k
        cx, cy, r, w = (cx + 0.5) * k - 0.5, (cy + 0.5) * k - 0.5, r * k, max(1, int(round(w * k)))
        steps = int(abs(a1 - a0) * r) + 8
        for i in range(steps + 1):
            a = math.radians(a0 + (a1 - a0) * i / steps)
            for k in range(w):
                rr = r - k
                self.put(int(round(cx + rr * math.cos(a))), int(round(cy - rr * math.sin(a))), rgba)

    def png(self):
        raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.png())


def save_icon(path, images):
    """An icon file of PNG images (Windows Vista and later read them at every size)."""
    entries = b""
    data = b""
    offset = 6 + 16 * len(images)
    for size, png in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + data)


BLUE = (30, 90, 200, 255)
GREEN = (20, 140, 60, 255)
RED = (200, 30, 30, 255)
DARK = (50, 50, 50, 255)
GREY = (120, 120, 120, 255)
ROOF = (170, 60, 40, 255)
WALL = (235, 225, 200, 255)
DOOR = (120, 85, 50, 255)


def retest(k=1):
    # Two arrows chasing each other round a circle: test the servers again.
    c = Canvas(24, k)
    c.arc(12, 12, 9, 20, 160, BLUE, 3)
    c.arc(12, 12, 9, 200, 340, GREEN, 3)
    c.polygon([(1, 9), (9, 9), (5, 14)], BLUE)
    c.polygon([(15, 15), (23, 15), (19, 10)], GREEN)
    return c


def barcodes(k=1):
    # Bars of a barcode, one of them red (the character that should not be there).
    c = Canvas(24, k)
    x = 2
    for i, w in enumerate([2, 1, 1, 3, 1, 2, 1, 1, 2, 1, 2]):
        c.rect(x, 4, x + w - 1, 19, RED if i == 5 else DARK)
        x += w + 1
    c.rect(2, 21, 21, 21, GREY)
    return c


def warehouse(k=1):
    # A warehouse hall: roof, wall, wide door with its slats.
    c = Canvas(64, k)
    c.polygon([(4, 28), (32, 8), (60, 28)], ROOF)
    c.rect(10, 28, 54, 58, WALL)
    c.frame(10, 28, 54, 58, DARK)
    c.rect(20, 36, 44, 58, DOOR)
    for y in range(39, 58, 4):
        c.rect(21, y, 43, y, WALL)
    c.rect(2, 59, 61, 60, DARK)
    return c


if __name__ == "__main__":
    for name, draw in [("retest", retest), ("barcodes", barcodes), ("warehouse", warehouse)]:
        draw().save(name + ".png")
        draw(2).save(name + "@2x.png")
    save_icon("../kestrova.ico", [(n, warehouse(n / 64).png()) for n in (16, 24, 32, 48, 64, 96, 128, 256)])
