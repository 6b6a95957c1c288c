#!/usr/bin/env python3
"""Draws the application icon and writes it as vantor.ico.

The mark: a blue rounded square with a white arrow pointing down onto an amber bar, the image going
into the device's flash. Nine images: 48, 32 and 16 pixels, each in 16 colours, 256 colours and
24-bit colour. Standard library only, so anyone can rebuild it: python3 res/make_icon.py
"""

import os
import struct
import sys

SIZES = (48, 32, 16)
DEPTHS = (4, 8, 24)

BODY_TOP = (52, 120, 205)
BODY_BOTTOM = (22, 70, 150)
ARROW = (255, 255, 255)
BAR = (255, 186, 40)

# Shapes on a 48-unit square; scaled to each size.
BODY = (1.0, 1.0, 47.0, 47.0, 7.0)  # left, top, right, bottom, corner radius
SHAFT = (18.0, 6.0, 30.0, 22.0)
HEAD = ((7.5, 21.0), (40.5, 21.0), (24.0, 36.0))
BARBOX = (9.0, 39.0, 39.0, 44.0)

VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def palette256():
    colours = list(VGA16)
    steps = (0, 51, 102, 153, 204, 255)
    colours += [(r, g, b) for r in steps for g in steps for b in steps]
    colours += [(v, v, v) for v in range(8, 248, 10)]
    return colours[:256]


def in_body(x, y):
    left, top, right, bottom, radius = BODY
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_box(box, x, y):
    left, top, right, bottom = box
    return left <= x <= right and top <= y <= bottom


def in_triangle(tri, x, y):
    (x1, y1), (x2, y2), (x3, y3) = tri

    def side(ax, ay, bx, by):
        return (x - bx) * (ay - by) - (ax - bx) * (y - by)

    d1 = side(x1, y1, x2, y2)
    d2 = side(x2, y2, x3, y3)
    d3 = side(x3, y3, x1, y1)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def sample(x, y):
    """Colour at a point of the 48-unit square, or None outside the mark."""
    if not in_body(x, y):
        return None
    if in_box(SHAFT, x, y) or in_triangle(HEAD, x, y):
        return ARROW
    if in_box(BARBOX, x, y):
        return BAR
    t = (y - BODY[1]) / (BODY[3] - BODY[1])
    return tuple(round(a + (b - a) * t) for a, b in zip(BODY_TOP, BODY_BOTTOM))


def render(size, smooth):
    """Rows top to bottom of (rgb, opaque). smooth: average 4x4 samples per pixel."""
    scale = 48.0 / size
    n = 4 if smooth else 1
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = []
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) * scale
                    y = (py + (sy + 0.5) / n) * scale
                    hits.append(sample(x, y))
            inside = [c for c in hits if c is not None]
            if len(inside) * 2 < len(hits):
                row.append(((0, 0, 0), False))
                continue
            rgb = tuple(round(sum(c[i] for c in inside) / len(inside)) for i in range(3))
            row.append((rgb, True))
        rows.append(row)
    return rows


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))


def index_of(palette, depth, rgb):
    # In 16 colours the gradient would break into bands: the body is plain navy there.
    if depth == 4 and rgb not in (ARROW, BAR):
        return 4
    return nearest(palette, rgb)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def image_bytes(size, depth):
    rows = render(size, smooth=depth != 4)
    palette = VGA16 if depth == 4 else palette256() if depth == 8 else []
    xor = b""
    for row in reversed(rows):  # bottom-up
        if depth == 24:
            line = b"".join(bytes((b, g, r)) for (r, g, b), _ in row)
        else:
            indices = [index_of(palette, depth, rgb) if opaque else 0 for rgb, opaque in row]
            if depth == 8:
                line = bytes(indices)
            else:
                line = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        xor += padded(line)
    mask = b""
    for row in reversed(rows):
        bits = 0
        line = bytearray()
        for i, (_, opaque) in enumerate(row):
            bits = (bits << 1) | (0 if opaque else 1)
            if i % 8 == 7:
                line.append(bits)
                bits = 0
        mask += padded(bytes(line))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, depth, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + colours + xor + mask


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "vantor.ico")
    images = [(size, depth, image_bytes(size, depth)) for size in SIZES for depth in DEPTHS]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, depth, data in images:
        colour_count = 16 if depth == 4 else 0
        directory += struct.pack("<BBBBHHII", size, size, colour_count, 0, 1, depth, len(data),
                                 offset + len(body))
        body += data
    with open(out, "wb") as f:
        f.write(directory + body)


if __name__ == "__main__":
    main()
