#!/usr/bin/env python3
"""Draws the bundle icons config/icons/icon.png (256 x 256) and config/icons/icon.ico (16, 32, 48 and 256 pixels,
each a PNG image) from the window icon's artwork in config/icons.cpp: the same rows, the same three colours, each
pixel scaled up to a square. Run it again after a change of the artwork; the config tests compare the files with
the window icon pixel by pixel.

Usage: scripts/make-icons.py
"""
import pathlib
import re
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The colours config/icons.cpp gives each mark of a row, all opaque.
COLOURS = {".": (22, 22, 26, 255), "-": (10, 10, 10, 255), "#": (236, 236, 240, 255)}


def artwork():
    source = (ROOT / "config" / "icons.cpp").read_text()
    block = re.search(r"kIconRows\[kWindowIconSize\] = \{(.*?)\};", source, re.S)
    rows = re.findall(r'"([^"]*)"', block.group(1))
    if len(rows) != 16 or any(len(r) != 16 for r in rows):
        raise SystemExit("config/icons.cpp: the artwork is not 16 rows of 16 marks")
    return rows


def png(rows, size):
    scale = size // len(rows)
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for x in range(size):
            raw.extend(COLOURS[rows[y // scale][x // scale]])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def ico(rows, sizes):
    images = [png(rows, s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        side = 0 if size == 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    rows = artwork()
    folder = ROOT / "config" / "icons"
    folder.mkdir(exist_ok=True)
    (folder / "icon.png").write_bytes(png(rows, 256))
    (folder / "icon.ico").write_bytes(ico(rows, [16, 32, 48, 256]))


if __name__ == "__main__":
    main()
