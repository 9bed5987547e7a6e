#!/usr/bin/env python3
"""Draws the launcher's default icon, a bridge arch over a bay, and writes it as an .ico with
four images (16, 32, 48 and 256 pixels, 32-bit with alpha; the largest stored as PNG).

    python3 resources/make_icon.py resources/bruvik.ico

The .ico is committed; run this only to change the design.
"""
import math
import struct
import sys
import zlib

BACKGROUND = (0x1F, 0x4E, 0x79)
ARCH = (0xF4, 0xF1, 0xE8)
WATER = (0x4F, 0xA3, 0xC7)
SUPERSAMPLING = 4


def inside_rounded_square(x, y, radius):
    # Unit square [0, 1) with corners rounded by radius.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The colour of the design at (x, y) in the unit square, or None outside it."""
    if not inside_rounded_square(x, y, 0.18):
        return None
    # Water: two bands below the arch's feet, the upper one wavy.
    wave = 0.74 + 0.025 * math.sin(x * 4 * math.pi)
    if y >= wave and not (0.84 <= y < 0.88):
        return WATER
    # The arch: a half ring on two short piers, standing on the water.
    dx, dy = x - 0.5, y - 0.62
    ring = math.hypot(dx, dy)
    if dy <= 0 and 0.22 <= ring <= 0.33:
        return ARCH
    if 0 < dy and y < wave and 0.22 <= abs(dx) <= 0.33:
        return ARCH
    # The deck across the top of the arch.
    if 0.27 <= y < 0.33 and 0.12 <= x < 0.88:
        return ARCH
    return BACKGROUND


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    n = SUPERSAMPLING
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((r // a, g // a, b // a, a * 255 // (n * n)))
        rows.append(row)
    return rows


def png(size, rows):
    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap(size, rows):
    # BITMAPINFOHEADER with twice the height (image and mask), then BGRA rows bottom-up, then
    # the 1-bit AND mask, rows padded to 32 bits.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    mask_row_bytes = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def main():
    sizes = [16, 32, 48, 256]
    images = []
    for size in sizes:
        rows = render(size)
        images.append(png(size, rows) if size == 256 else bitmap(size, rows))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
