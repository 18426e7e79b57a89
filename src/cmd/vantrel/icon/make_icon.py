#!/usr/bin/env python3
"""Draws the program's icon and writes it as Vantrel.ico (16, 32 and 48
pixels, 32-bit colour with alpha) and vantrel.png (48 pixels).

The picture: a rounded teal square with a white "V" whose right arm ends in
a small plug, drawn with supersampling so the edges are smooth.

    make_icon.py OUT_FOLDER
"""
import math
import struct
import sys
import zlib

TEAL = (0x0E, 0x76, 0x8C)
WHITE = (0xFF, 0xFF, 0xFF)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour and coverage at (x, y) in a unit square."""
    # Rounded square.
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if math.hypot(x - cx, y - cy) > r or not (0 <= x <= 1 and 0 <= y <= 1):
        return None
    # The "V": two strokes meeting at the bottom, and a plug dot.
    w = 0.085
    if (seg_dist(x, y, 0.26, 0.26, 0.5, 0.76) < w or seg_dist(x, y, 0.74, 0.26, 0.5, 0.76) < w
            or math.hypot(x - 0.74, y - 0.2) < 0.07):
        return WHITE
    return TEAL


def render(size, ss=4):
    """Rows top to bottom of (r, g, b, a)."""
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0, 0, 0]
            cover = 0
            for sj in range(ss):
                for si in range(ss):
                    c = sample((i + (si + 0.5) / ss) / size, (j + (sj + 0.5) / ss) / size)
                    if c is not None:
                        cover += 1
                        for k in range(3):
                            acc[k] += c[k]
            if cover:
                row.append(tuple(round(a / cover) for a in acc) + (round(255 * cover / (ss * ss)),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bmp_entry(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"".join(
        bytes(
            sum(0x80 >> (i % 8) for i in range(k * 8, min(k * 8 + 8, size)) if row[i][3] == 0)
            for k in range(mask_row))
        for row in reversed(rows))
    return header + pixels + mask


def ico(sizes):
    images = [bmp_entry(render(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(f"{folder}/Vantrel.ico", "wb") as f:
        f.write(ico([16, 32, 48]))
    with open(f"{folder}/vantrel.png", "wb") as f:
        f.write(png(render(48)))


if __name__ == "__main__":
    main()
