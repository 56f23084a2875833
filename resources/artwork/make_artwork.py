#!/usr/bin/python3
"""Draws the edition's artwork and writes it beside this script.

  logo.png            60 x 60, the settings page's header
  speech_bubble.png   9 x 66, the tail on the left of the page's note
  favicon.ico         one 64 x 64 image of 32 bits per pixel
  tray/frame_NN.png   24 frames of 32 x 32 for the tray icon: frame 00 is the
                      idle icon, 01 to 23 turn a ring of dots around it

Only the standard library is used (zlib for PNG), so the output is the same on
every machine; the build embeds the files, and running this again replaces them.
"""

import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent

TEAL = (11, 110, 118)
DEEP = (6, 70, 78)
WHITE = (255, 255, 255)
NOTE = (236, 244, 244)
NOTE_EDGE = (160, 196, 198)
SUPERSAMPLE = 4


def shield_contains(x, y):
    """A shield in the unit square: flat top, straight sides, pointed base."""
    if y < 0.12 or x < 0.2 or x > 0.8:
        return False
    if y <= 0.52:
        return True
    # The lower part narrows along two arcs to a point at (0.5, 0.92).
    half_width = 0.3 * math.sqrt(max(0.0, 1 - ((y - 0.52) / 0.40) ** 2))
    return abs(x - 0.5) <= half_width


def keyhole_contains(x, y):
    return (x - 0.5) ** 2 + (y - 0.42) ** 2 <= 0.075 ** 2 or (
        0.46 <= x <= 0.54 and 0.42 <= y <= 0.66)


def emblem(x, y):
    """The colour of the product's emblem at (x, y) of the unit square, or None."""
    corner = 0.16
    dx = max(corner - x, 0, x - (1 - corner))
    dy = max(corner - y, 0, y - (1 - corner))
    if dx * dx + dy * dy > corner * corner:
        return None
    if shield_contains(x, y):
        return DEEP if keyhole_contains(x, y) else WHITE
    # A soft light from the top left.
    shade = 1.0 - 0.25 * (x + y) / 2
    return tuple(int(c * shade) for c in TEAL)


def render(width, height, paint):
    """RGBA rows, each pixel averaged over SUPERSAMPLE^2 samples of paint(u, v)."""
    rows = []
    n = SUPERSAMPLE
    for py in range(height):
        row = bytearray()
        for px in range(width):
            r = g = b = a = 0
            for sy in range(n):
                for sx in range(n):
                    colour = paint((px + (sx + 0.5) / n) / width, (py + (sy + 0.5) / n) / height)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 255 if len(colour) == 3 else colour[3]
            count = n * n
            covered = a / 255
            if covered:
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(a / count)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(size, rows):
    """An icon file with one uncompressed 32-bit image and its (empty) AND mask."""
    pixels = b"".join(
        bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
        for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                       0, 0, 0, 0)
    image = info + pixels + mask
    directory = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 22)
    return struct.pack("<HHH", 0, 1, 1) + directory + image


def speech_bubble(x, y):
    """The tail on the note's left edge: a triangle pointing left, outlined on its
    two slanted sides; its right column covers the note's border, opening it."""
    # In pixels of the 9 x 66 image.
    px, py = x * 9, y * 66
    tip_y, half_height = 22, 8
    reach = 9 * (1 - abs(py - tip_y) / half_height)
    if reach <= 0 or px < 9 - reach:
        return None
    return NOTE if px >= 9 - reach + 1.3 else NOTE_EDGE


def busy_frame(index):
    """Frame 0 is the emblem alone; the others add a ring of fading dots."""
    def paint(x, y):
        base = emblem(x, y)
        if index == 0:
            return base
        for dot in range(8):
            angle = 2 * math.pi * (dot / 8 + index / 24)
            cx, cy = 0.5 + 0.40 * math.cos(angle), 0.5 + 0.40 * math.sin(angle)
            if (x - cx) ** 2 + (y - cy) ** 2 <= 0.075 ** 2:
                fade = 1 - dot / 10
                return (255, int(196 * fade + 40), 64, 255)
        return base
    return paint


def main():
    (HERE / "logo.png").write_bytes(png(60, 60, render(60, 60, emblem)))
    (HERE / "speech_bubble.png").write_bytes(png(9, 66, render(9, 66, speech_bubble)))
    (HERE / "favicon.ico").write_bytes(ico(64, render(64, 64, emblem)))
    tray = HERE / "tray"
    tray.mkdir(exist_ok=True)
    for index in range(24):
        (tray / f"frame_{index:02d}.png").write_bytes(png(32, 32, render(32, 32, busy_frame(index))))


if __name__ == "__main__":
    main()
