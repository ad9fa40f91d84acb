#!/usr/bin/env python3
"""Draws the window's logo (512 x 512 RGBA PNG): a green rounded square carrying a white
lifebuoy ring. Run once and commit the result: python3 make_logo.py logo.png"""
import math
import struct
import sys
import zlib

SIZE = 512
GREEN = (21, 128, 61)
WHITE = (255, 255, 255)
SAMPLES = 4  # per axis, for anti-aliased edges


def inside_rounded_square(x, y, margin=16, radius=104):
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_ring(x, y):
    dx, dy = x - SIZE / 2, y - SIZE / 2
    r = math.hypot(dx, dy)
    if not 92 <= r <= 172:
        return False
    # Four notches on the diagonals split the ring into the buoy's bands.
    angle = (math.degrees(math.atan2(dy, dx)) + 360) % 90
    return abs(angle - 45) > 9


def pixel(px, py):
    ink = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not inside_rounded_square(x, y):
                continue
            c = WHITE if on_ring(x, y) else GREEN
            ink[0] += c[0]
            ink[1] += c[1]
            ink[2] += c[2]
            ink[3] += 1
    n = SAMPLES * SAMPLES
    if ink[3] == 0:
        return b"\0\0\0\0"
    return bytes([round(ink[0] / ink[3]), round(ink[1] / ink[3]), round(ink[2] / ink[3]), round(255 * ink[3] / n)])


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows += pixel(x, y)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "logo.png")
