#!/usr/bin/env python3
"""A stand-in renderer for scripts/screenshots.sh: into OUTPUT_DIR a picture with content,
one of a single colour, one transparent but for a band and one of the wrong size, each with
its manifest line. The script's check must pass the first and fail the other three."""
import struct
import sys
import zlib


def write_png(path, width, height, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


out = sys.argv[1]
shots = [
    ("content.png", lambda x, y: (x, y, (x * y) % 256, 255)),
    ("one-colour.png", lambda x, y: (30, 60, 90, 255)),
    ("band.png", lambda x, y: (x, y, 0, 255 if y < 60 else 0)),
]
for name, pixel in shots:
    write_png(out + "/" + name, 200, 200, pixel)
    print(name, 200, 200, "exact")
write_png(out + "/size.png", 200, 190, shots[0][1])
print("size.png", 200, 200, "exact")
