#!/usr/bin/env python3
"""Colours of a screenshot, without an imaging library.

  png_probe.py FILE.png near R,G,B X,Y [X,Y ...]
      every point is within TOLERANCE of the colour on each channel (exit 1 naming those that are not)
  png_probe.py FILE.png area R,G,B X0,Y0,X1,Y1 MIN
      at least MIN pixels of the rectangle [X0,X1) x [Y0,Y1) are within TOLERANCE of the colour

Reads 8-bit truecolour PNGs (RGB or RGBA, not interlaced), as cairo writes them.
"""
import struct
import sys
import zlib

TOLERANCE = 6


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{path} has no header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGB/RGBA without interlacing is read (depth {depth}, colour {colour})")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: unknown filter type {kind}")
        rows.append(line)
        previous = line
    return width, height, bpp, rows


def numbers(text, count):
    values = [int(v) for v in text.split(",")]
    if len(values) != count:
        raise ValueError(f"`{text}` needs {count} comma-separated numbers")
    return values


def main(argv):
    if len(argv) < 5 or argv[2] not in ("near", "area"):
        print(__doc__, file=sys.stderr)
        return 2
    width, height, bpp, rows = read_png(argv[1])
    want = numbers(argv[3], 3)

    def pixel(x, y):
        if not (0 <= x < width and 0 <= y < height):
            raise ValueError(f"({x},{y}) is outside the {width}x{height} image")
        return tuple(rows[y][x * bpp:x * bpp + 3])

    def close(rgb):
        return all(abs(a - b) <= TOLERANCE for a, b in zip(rgb, want))

    if argv[2] == "near":
        wrong = []
        for point in argv[4:]:
            x, y = numbers(point, 2)
            if not close(pixel(x, y)):
                wrong.append(f"({x},{y}) is rgb{pixel(x, y)}")
        if wrong:
            print(f"not near rgb{tuple(want)}: " + ", ".join(wrong), file=sys.stderr)
            return 1
        return 0
    x0, y0, x1, y1 = numbers(argv[4], 4)
    minimum = int(argv[5])
    found = sum(1 for y in range(y0, y1) for x in range(x0, x1) if close(pixel(x, y)))
    if found < minimum:
        print(f"{found} pixels near rgb{tuple(want)} in {argv[4]}, fewer than {minimum}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError, zlib.error) as e:
        print(f"png_probe: {e}", file=sys.stderr)
        sys.exit(2)
