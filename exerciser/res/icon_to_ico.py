#!/usr/bin/env python3
"""Turns the program's text icon file (IMAGE / COLOR / ROW / END, the form the dialog
framework reads) into a Windows .ico file, for the resource compiler of a Win32 build.

    icon_to_ico.py <input.icon> <output.ico>

Each image becomes a palette bitmap (1, 4 or 8 bits a pixel, as its colour count needs)
with an all-opaque mask. A malformed file stops with "file:line: problem".
"""
import struct
import sys


def fail(path, line, why):
    sys.exit(f"{path}:{line}: {why}")


def read_images(path):
    images, image, index = [], None, {}
    with open(path, encoding="ascii") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            words = line.split()
            if words[0] == "IMAGE" and image is None and len(words) == 4:
                width, height, colours = (int(w) for w in words[1:])
                if not (0 < width <= 256 and 0 < height <= 256 and 0 < colours <= 256):
                    fail(path, number, "bad IMAGE line")
                image = {"width": width, "height": height, "colours": colours,
                         "palette": [], "rows": []}
                index = {}
            elif words[0] == "COLOR" and image is not None and len(words) == 3 and len(words[1]) == 1:
                if words[1] in index or len(image["palette"]) >= image["colours"]:
                    fail(path, number, "duplicate colour or too many colours")
                index[words[1]] = len(image["palette"])
                image["palette"].append(int(words[2], 16) & 0xFFFFFF)
            elif line.startswith("ROW ") and image is not None:
                row = line[4:]
                if len(row) != image["width"]:
                    fail(path, number, "row width differs from the image's")
                if any(c not in index for c in row):
                    fail(path, number, "colour not in the palette")
                image["rows"].append([index[c] for c in row])
            elif line == "END" and image is not None:
                if len(image["rows"]) != image["height"]:
                    fail(path, number, "image has the wrong number of rows")
                images.append(image)
                image = None
            else:
                fail(path, number, f'unexpected line "{line}"')
    if image is not None or not images:
        fail(path, number if images else 0, "no complete image")
    return images


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def pack_bits(values, bits):
    out, acc, used = bytearray(), 0, 0
    for v in values:
        acc = (acc << bits) | v
        used += bits
        if used == 8:
            out.append(acc)
            acc, used = 0, 0
    if used:
        out.append(acc << (8 - used))
    return bytes(out)


def bitmap(image):
    bits = 1 if image["colours"] <= 2 else 4 if image["colours"] <= 16 else 8
    width, height = image["width"], image["height"]
    palette = image["palette"] + [0] * ((1 << bits) - len(image["palette"]))
    # Rows bottom-up, as a device-independent bitmap stores them; the mask follows the colours.
    colour_rows = b"".join(padded(pack_bits(r, bits)) for r in reversed(image["rows"]))
    mask_rows = padded(bytes((width + 7) // 8)) * height
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0,
                         len(colour_rows) + len(mask_rows), 0, 0, 0, 0)
    colours = b"".join(struct.pack("<BBBB", c & 0xFF, (c >> 8) & 0xFF, c >> 16, 0) for c in palette)
    return bits, header + colours + colour_rows + mask_rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    images = read_images(sys.argv[1])
    blobs = [bitmap(image) for image in images]
    offset = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for image, (bits, blob) in zip(images, blobs):
        out += struct.pack("<BBBBHHII", image["width"] % 256, image["height"] % 256,
                           image["colours"] if image["colours"] < 256 else 0, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    out += b"".join(blob for _, blob in blobs)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
