#!/usr/bin/python3
"""check_window_picture.py SCREEN.xwd X Y OUT.png [--text WORDS]... [--typed]

Checks the window whose client area starts at X,Y in an X screen dump (xwd) the way the Linux
build draws it: every control in its place with something drawn in it, nothing drawn between
them, text in the command box, the response box and the list; and, read back by OCR, each
WORDS. With --typed, the list's first row is selected and the response box holds text. Saves
the window as OUT.png. Exits 1 naming what is wrong."""

import re
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageOps

WIDTH, HEIGHT = 537, 424
# The controls' places in the window (x, y, width, height), as the window sets them.
CONTROLS = {
    "List1": (40, 8, 393, 95),
    "Label1": (40, 152, 145, 17),
    "Text1": (40, 176, 393, 113),
    "Label2": (40, 296, 113, 17),
    "Text2": (40, 320, 393, 25),
    "Command1": (64, 368, 97, 33),
    "Command2": (288, 368, 97, 33),
}


def read_xwd(path):
    """The screen as an RGB image; xwd writes a big-endian header for a TrueColor screen,
    then the window name, the colour map and the pixels."""
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    colormap_entries = fields[19]
    modes = {(24, 0): "BGR", (24, 1): "RGB", (32, 0): "BGRX", (32, 1): "XRGB"}
    if version != 7 or pixmap_format != 2 or (bits_per_pixel, byte_order) not in modes:
        sys.exit(f"unexpected screen dump: version {version}, format {pixmap_format}, "
                 f"{bits_per_pixel} bits per pixel")
    start = header_size + 12 * colormap_entries
    raw = data[start:start + bytes_per_line * height]
    mode = modes[(bits_per_pixel, byte_order)]
    return Image.frombuffer("RGB", (width, height), raw, "raw", mode, bytes_per_line, 1)


def inside(point, rect, margin=0):
    x, y = point
    left, top, width, height = rect
    return (left - margin <= x < left + width + margin) and (top - margin <= y < top + height + margin)


def dark_pixels(image, rect, inset):
    left, top, width, height = rect
    count = 0
    for y in range(top + inset, top + height - inset):
        for x in range(left + inset, left + width - inset):
            if sum(image.getpixel((x, y))) < 3 * 110:
                count += 1
    return count


def ocr(image):
    """The window's words as tesseract reads them, from a four-times larger grey copy."""
    big = ImageOps.grayscale(image).resize((image.width * 4, image.height * 4), Image.LANCZOS)
    with tempfile.NamedTemporaryFile(suffix=".png") as file:
        big.save(file.name)
        result = subprocess.run(["tesseract", file.name, "stdout", "--psm", "11"],
                                capture_output=True, text=True, check=True)
    return " ".join(result.stdout.split())


def main():
    args = sys.argv[1:]
    texts = []
    typed = False
    while "--text" in args:
        i = args.index("--text")
        texts.append(args[i + 1])
        del args[i:i + 2]
    if "--typed" in args:
        typed = True
        args.remove("--typed")
    screen_path, x, y, out_path = args[0], int(args[1]), int(args[2]), args[3]

    window = read_xwd(screen_path).crop((x, y, x + WIDTH, y + HEIGHT))
    window.save(out_path)
    faults = []

    # The window's own background: what the corner and the gaps between controls show.
    background = window.getpixel((2, 2))
    stray = [(px, py) for py in range(HEIGHT) for px in range(WIDTH)
             if not any(inside((px, py), rect, margin=2) for rect in CONTROLS.values())
             and window.getpixel((px, py)) != background]
    if stray:
        faults.append(f"{len(stray)} pixels drawn outside the controls, the first at {stray[0]}")
    for name, rect in CONTROLS.items():
        left, top, width, height = rect
        colours = {window.getpixel((px, py)) for py in range(top, top + height)
                   for px in range(left, left + width)}
        if len(colours) < 2:
            faults.append(f"nothing drawn where {name} belongs")

    # Text, not just a frame: the command box, the list and the buttons always have some.
    for name, least in (("Text2", 20), ("List1", 20), ("Command1", 20), ("Command2", 20),
                        ("Label1", 10), ("Label2", 10)):
        if dark_pixels(window, CONTROLS[name], 3) < least:
            faults.append(f"no text drawn in {name}")
    if typed:
        if dark_pixels(window, CONTROLS["Text1"], 3) < 20:
            faults.append("no text drawn in the response box")
        # The first row is selected: its highlight is neither white nor the background.
        left, top, width, _ = CONTROLS["List1"]
        row = window.getpixel((left + width - 8, top + 6))
        if row in ((255, 255, 255), background):
            faults.append(f"the list's first row is not selected (colour {row})")

    if texts:
        read = ocr(window)
        for words in texts:
            if not re.search(r"\s*".join(re.escape(word) for word in words.split()), read):
                faults.append(f"'{words}' not read in the window; OCR read: {read}")

    for fault in faults:
        print(f"check_window_picture: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
