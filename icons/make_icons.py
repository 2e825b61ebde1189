#!/usr/bin/env python3
"""Draws the launcher's icon (the logo's mark on a panel tile) as PNGs of every window-icon size.
Run it again only to change the picture; the PNGs are committed."""
import math
import struct
import zlib

PANEL = (0x14, 0x17, 0x1C)
LINE = (0x26, 0x2B, 0x34)
EMBER = (0xD9, 0x8B, 0x3A)
CENTRE = (10.88, 13.72)
RADIUS = 7.88
A0, A1 = math.atan2(6 - 13.72, 9.3 - 10.88), math.atan2(15.3 - 13.72, 18.6 - 10.88)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def arc_dist(px, py):
    a = math.atan2(py - CENTRE[1], px - CENTRE[0])
    if A0 <= a <= A1:
        return abs(math.hypot(px - CENTRE[0], py - CENTRE[1]) - RADIUS)
    return min(math.hypot(px - 9.3, py - 6), math.hypot(px - 18.6, py - 15.3))


def rounded_rect_inside(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r


def sample(px, py):
    if seg_dist(px, py, 6.2, 18.4, 16.4, 8.2) <= 1.15 or arc_dist(px, py) <= 1.3:
        return EMBER + (255,)
    if rounded_rect_inside(px, py, 0.5, 0.5, 23.5, 23.5, 4.5):
        inner = rounded_rect_inside(px, py, 1.1, 1.1, 22.9, 22.9, 3.9)
        return (PANEL if inner else LINE) + (255,)
    return (0, 0, 0, 0)


def render(size, ss=4):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = sample((x + (sx + 0.5) / ss) * 24 / size, (y + (sy + 0.5) / ss) * 24 / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            a = acc[3]
            rgb = [round(acc[i] / a) if a else 0 for i in range(3)]
            row += bytes(rgb + [round(a / (ss * ss))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


for s in (16, 24, 32, 48, 64, 128, 256):
    with open(f"{s}x{s}.png", "wb") as f:
        f.write(png(s, render(s)))
