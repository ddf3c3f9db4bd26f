#!/usr/bin/env python3
"""Writes the icon Vorp: one 32 x 32 image in the 16 standard colours.

The picture is a sheet of the agreement with a green tick across it. The sheet
is drawn below as text, one character a pixel; the tick is laid over it from
its two strokes. Run as: make_icon.py OUTPUT.ico
"""
import struct
import sys

# The 16 colours of the standard Windows palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, DARK_GREEN, NAVY, SILVER, GREY, LIME, WHITE = 0, 2, 4, 7, 8, 10, 15

# '.' is transparent.
KEY = {'k': BLACK, 'n': NAVY, 's': SILVER, 'g': GREY, 'w': WHITE}
SHEET = [
    "................................",
    "....kkkkkkkkkkkkkkkkk...........",
    "....kwwwwwwwwwwwwwwwkk..........",
    "....kwwwwwwwwwwwwwwwksk.........",
    "....kwwwwwwwwwwwwwwwkssk........",
    "....kwwwwwwwwwwwwwwwksssk.......",
    "....kwwwwwwwwwwwwwwwkkkkkk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwwwnnnnnnnnnnnnwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwggggggggggggggggwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwggggggggggggggwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwgggggggggggggggggwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwggggggggggggwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwgggggggggggggggwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwggggggggggwwwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwgggggggggggggwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwwwnnnnnnnwwwwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kwwwwwwwwwwwwwwwwwwwwk......",
    "....kkkkkkkkkkkkkkkkkkkkkks.....",
    ".....sssssssssssssssssssss......",
    "................................",
]

# The tick: two strokes meeting at the bottom, in pixel centres (x, y).
TICK = [((12.5, 19.5), (17.5, 25.5)), ((17.5, 25.5), (28.5, 11.5))]
TICK_CORE, TICK_EDGE = 1.6, 2.6


def distance(point, segment):
    (px, py), ((ax, ay), (bx, by)) = point, segment
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5


def picture():
    assert len(SHEET) == 32 and all(len(row) == 32 for row in SHEET)
    pixels = [[KEY.get(c) for c in row] for row in SHEET]
    for y in range(32):
        for x in range(32):
            d = min(distance((x + 0.5, y + 0.5), s) for s in TICK)
            if d <= TICK_CORE:
                pixels[y][x] = LIME
            elif d <= TICK_EDGE:
                pixels[y][x] = DARK_GREEN
    return pixels


def icon(pixels):
    """An icon file with one 4-bit image: colour bits, then the AND mask."""
    xor = b''
    mask = b''
    for row in reversed(pixels):  # bitmaps run bottom-up
        xor += bytes(((row[x] or 0) << 4) | (row[x + 1] or 0) for x in range(0, 32, 2))
        bits = 0
        for x in range(32):
            bits = bits << 1 | (row[x] is None)
        mask += struct.pack('>I', bits)
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    header = struct.pack('<IiiHHIIiiII', 40, 32, 64, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', 32, 32, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as out:
        out.write(icon(picture()))
