#!/usr/bin/env python3
"""Reads an .ico file with ImageMagick and compares it, pixel by pixel, with the text icon
file it was made from (IMAGE w h colours / COLOR c RRGGBB / ROW pixels / END).

    check_icon.py <input.icon> <output.ico> <imagemagick convert>
"""
import re
import subprocess
import sys


def text_images(path):
    images, palette, rows, size = [], {}, [], None
    for line in open(path, encoding="ascii").read().splitlines():
        words = line.split()
        if not words or line.startswith("#"):
            continue
        if words[0] == "IMAGE":
            size, palette, rows = (int(words[1]), int(words[2])), {}, []
        elif words[0] == "COLOR":
            palette[words[1]] = words[2].upper()
        elif words[0] == "ROW":
            rows.append([palette[c] for c in line[4:]])
        elif words[0] == "END":
            images.append((size, rows))
    return images


def read_back(convert, ico, index):
    out = subprocess.run([convert, f"{ico}[{index}]", "txt:-"], check=True,
                         capture_output=True, text=True).stdout
    header = re.match(r"# ImageMagick pixel enumeration: (\d+),(\d+),", out)
    pixels = {}
    for x, y, rgb in re.findall(r"^(\d+),(\d+): \([^)]*\)\s+#([0-9A-F]{6})", out, re.M):
        pixels[(int(x), int(y))] = rgb
    return (int(header.group(1)), int(header.group(2))), pixels


def main():
    source, ico, convert = sys.argv[1:4]
    expected = text_images(source)
    count = subprocess.run([convert, ico, "-format", "%w\n", "info:"], check=True,
                           capture_output=True, text=True).stdout.count("\n")
    problems = [] if count == len(expected) else [f"{count} images, {len(expected)} expected"]
    for index, (size, rows) in enumerate(expected[:count]):
        got_size, pixels = read_back(convert, ico, index)
        if got_size != size:
            problems.append(f"image {index}: {got_size[0]}x{got_size[1]}, {size[0]}x{size[1]} expected")
            continue
        wrong = [(x, y) for y, row in enumerate(rows) for x, rgb in enumerate(row)
                 if pixels.get((x, y)) != rgb]
        if wrong:
            x, y = wrong[0]
            problems.append(f"image {index}: {len(wrong)} pixels differ, first at {x},{y}: "
                            f"{pixels.get((x, y))} for {rows[y][x]}")
    if problems:
        sys.exit(f"{ico}:\n  " + "\n  ".join(problems))
    print(f"{ico}: {len(expected)} images match {source}")


if __name__ == "__main__":
    main()
