#!/usr/bin/env python3
"""Draws the panel's images and icon: the logo (a quill over sound waves on a round badge), the
word mark, the two-size icon and the play and stop buttons of the streams table. Run it in this
folder to write logo.png, quillmoor.png, favicon.ico, play.png and stop.png again; the build
embeds the written files."""

import struct
import zlib

NAVY = (0x20, 0x20, 0x66)
LILAC = (0x80, 0x80, 0xCA)
TEAL = (0x00, 0x90, 0x90)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # supersampling per axis, for smooth edges


def blend(dst, src, alpha):
    """Source-over of an opaque colour with coverage alpha onto an RGBA pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0, 0, 0, 0)
    mix = [(src[i] * alpha + (r, g, b)[i] * a * (1 - alpha)) / out_a for i in range(3)]
    return (mix[0], mix[1], mix[2], out_a)


def paint(width, height, shapes):
    """shapes: (colour, inside(x, y)) pairs, painted in order with supersampled coverage."""
    pixels = [[(0, 0, 0, 0)] * width for _ in range(height)]
    for colour, inside in shapes:
        for y in range(height):
            for x in range(width):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                            hits += 1
                if hits:
                    pixels[y][x] = blend(pixels[y][x], colour, hits / SAMPLES**2)
    return [[tuple(int(round(c)) for c in p[:3]) + (int(round(p[3] * 255)),) for p in row]
            for row in pixels]


def badge(size):
    """The logo drawing scaled to a square of `size` pixels, centred at (cx, cy)."""
    s = size / 87.0

    def circle(x, y):
        return (x - 43.5 * s) ** 2 + (y - 43.5 * s) ** 2 <= (42 * s) ** 2

    def ring(radius):
        def inside(x, y):
            dx, dy = x - 30 * s, y - 60 * s
            d = (dx * dx + dy * dy) ** 0.5
            return abs(d - radius * s) <= 2.2 * s and dx > 0 and dy < 0 and dy < -0.35 * dx
        return inside

    def vane(x, y):
        # A leaf along the diagonal from (24, 68) to (70, 14).
        ux, uy = x - 24 * s, y - 68 * s
        ax, ay = 46.0, -54.0
        length = (ax * ax + ay * ay) ** 0.5
        t = (ux * ax + uy * ay) / (length * length * s)
        off = (ux * ay - uy * ax) / (length * s)
        if t < 0.18 or t > 1:
            return False
        half = 11 * ((t - 0.18) / 0.82) ** 0.6 * (1 - t) ** 0.5 * 1.9
        return -half * 0.55 <= off <= half

    def shaft(x, y):
        ux, uy = x - 18 * s, y - 75 * s
        ax, ay = 52.0, -61.0
        length = (ax * ax + ay * ay) ** 0.5
        t = (ux * ax + uy * ay) / (length * length * s)
        off = (ux * ay - uy * ax) / (length * s)
        return 0 <= t <= 0.95 and abs(off) <= 1.3

    return [(NAVY, circle), (TEAL, ring(34)), (LILAC, ring(26)), (WHITE, vane), (LILAC, shaft)]


GLYPHS = {  # 5 by 7, rows top down
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "u": ["00000", "00000", "10001", "10001", "10001", "10011", "01101"],
    "i": ["00100", "00000", "01100", "00100", "00100", "00100", "01110"],
    "l": ["01100", "00100", "00100", "00100", "00100", "00100", "01110"],
    "m": ["00000", "00000", "11010", "10101", "10101", "10101", "10101"],
    "o": ["00000", "00000", "01110", "10001", "10001", "10001", "01110"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
}


def word_mark(width, height, text, scale):
    advance = 6 * scale
    left = (width - (len(text) * advance - scale)) / 2
    top = (height - 7 * scale) / 2

    def inside(x, y):
        col = int((x - left) // advance)
        if col < 0 or col >= len(text):
            return False
        gx = (x - left - col * advance) / scale
        gy = (y - top) / scale
        if gx >= 5 or gy < 0 or gy >= 7:
            return False
        return GLYPHS[text[col]][int(gy)][int(gx)] == "1"

    return [(WHITE, inside)]


def button(size, symbol):
    """A round button of `size` pixels with a white play triangle or stop square."""
    c = size / 2.0
    r = c - 0.5

    def disc(x, y):
        return (x - c) ** 2 + (y - c) ** 2 <= r * r

    def triangle(x, y):
        # Pointing right, its centre of mass on the disc's centre.
        left, right, half = c - 0.26 * size, c + 0.30 * size, 0.30 * size
        if x < left or x > right:
            return False
        return abs(y - c) <= half * (right - x) / (right - left)

    def square(x, y):
        return abs(x - c) <= 0.22 * size and abs(y - c) <= 0.22 * size

    if symbol == "play":
        return [(TEAL, disc), (WHITE, triangle)]
    return [(NAVY, disc), (WHITE, square)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(pixels, size):
    """An RGBA PNG padded with a comment chunk to exactly `size` bytes."""
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    tail = chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    keyword = b"Comment\0"
    pad = size - len(head) - len(tail) - 12 - len(keyword)
    assert pad >= 0, "image too large for its size"
    note = (b"Quillmoor panel image. " * (pad // 23 + 1))[:pad]
    return head + chunk(b"tEXt", keyword + note) + tail


def ico_image(pixels):
    """One 32-bit icon image: header, bottom-up BGRA rows, and an all-zero AND mask."""
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(pixels) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + rows + b"\0" * (mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for pixels in images:
        blob = ico_image(pixels)
        size = len(pixels)
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs.append(blob)
    return out + b"".join(blobs)


def main():
    with open("logo.png", "wb") as f:
        f.write(png(paint(96, 87, badge(87)), 11936))
    with open("quillmoor.png", "wb") as f:
        f.write(png(paint(126, 30, word_mark(126, 30, "Quillmoor", 2)), 2039))
    with open("favicon.ico", "wb") as f:
        f.write(ico([paint(16, 16, badge(16)), paint(32, 32, badge(32))]))
    with open("play.png", "wb") as f:
        f.write(png(paint(20, 20, button(20, "play")), 2224))
    with open("stop.png", "wb") as f:
        f.write(png(paint(20, 20, button(20, "stop")), 2058))


if __name__ == "__main__":
    main()
