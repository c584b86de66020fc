#!/usr/bin/env python3
"""Reads a PNG file with Python's own zlib, independently of zivida-ctl:
checks the signature, every chunk's CRC-32, the IHDR fields and that the
image data inflate to one filter byte and width pixels per row. Prints
"WIDTH HEIGHT COLOURTYPE BYTES DISTINCT" and exits 0, or names the fault
and exits 1."""
import struct
import sys
import zlib


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("bad signature")
    pos, idat, header, ended = 8, b"", None, False
    while pos + 12 <= len(data) and not ended:
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            sys.exit("bad CRC of " + kind.decode("latin-1"))
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
        pos += 12 + length
    if header is None or not ended or pos != len(data):
        sys.exit("chunks incomplete")
    width, height, depth, colour = header[:4]
    raw = zlib.decompress(idat)
    if depth != 8 or len(raw) != height * (width + 1):
        sys.exit("image data of %d bytes for %dx%d" % (len(raw), width, height))
    pixels = set()
    for y in range(height):
        row = raw[y * (width + 1):(y + 1) * (width + 1)]
        if row[0] != 0:
            sys.exit("filter %d in row %d" % (row[0], y))
        pixels.update(row[1:])
    print(width, height, colour, len(data), len(pixels))


if __name__ == "__main__":
    main(sys.argv[1])
