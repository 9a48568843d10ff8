#!/usr/bin/python3
"""Writes benchtalk-marks.ttf: the control pictures BenchTalk shows for control characters in
answers (U+2400..U+241F and U+2421, "LF" for a line feed), drawn as small pixel letters stacked
corner to corner. Few fonts have these glyphs; carrying our own keeps the marks readable on any
machine at the cost of one tiny font. Needs python3-fonttools; run it after changing a glyph:
    ui/marks/make-marks-font.py ui/marks/benchtalk-marks.ttf
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "BenchTalk Marks"
UNITS_PER_EM = 1000
PIXEL = 100  # one pixel of a letter, in font units
ASCENT, DESCENT = 900, 200

# 3 x 5 letters, top row first.
LETTERS = {
    "A": ["###", "#.#", "###", "#.#", "#.#"],
    "B": ["##.", "#.#", "##.", "#.#", "##."],
    "C": ["###", "#..", "#..", "#..", "###"],
    "D": ["##.", "#.#", "#.#", "#.#", "##."],
    "E": ["###", "#..", "##.", "#..", "###"],
    "F": ["###", "#..", "##.", "#..", "#.."],
    "G": ["###", "#..", "#.#", "#.#", "###"],
    "H": ["#.#", "#.#", "###", "#.#", "#.#"],
    "I": ["###", ".#.", ".#.", ".#.", "###"],
    "K": ["#.#", "#.#", "##.", "#.#", "#.#"],
    "L": ["#..", "#..", "#..", "#..", "###"],
    "M": ["#.#", "###", "###", "#.#", "#.#"],
    "N": ["##.", "#.#", "#.#", "#.#", "#.#"],
    "O": ["###", "#.#", "#.#", "#.#", "###"],
    "Q": ["###", "#.#", "#.#", "###", "..#"],
    "R": ["##.", "#.#", "##.", "#.#", "#.#"],
    "S": ["###", "#..", "###", "..#", "###"],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "U": ["#.#", "#.#", "#.#", "#.#", "###"],
    "V": ["#.#", "#.#", "#.#", "#.#", ".#."],
    "X": ["#.#", "#.#", ".#.", "#.#", "#.#"],
    "Y": ["#.#", "#.#", ".#.", ".#.", ".#."],
    "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["##.", "..#", ".#.", "#..", "###"],
    "3": ["##.", "..#", ".#.", "..#", "##."],
    "4": ["#.#", "#.#", "###", "..#", "..#"],
}

# The standard abbreviations of the C0 controls, 0x00 to 0x1F, then DEL.
NAMES = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF",
         "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",
         "SUB", "ESC", "FS", "GS", "RS", "US"]
CODES = {0x2400 + code: name for code, name in enumerate(NAMES)}
CODES[0x2421] = "DEL"


def pixels(abbreviation):
    """The set (column, row-from-top) of lit pixels: letters stepping right and down."""
    step_down = 3 if len(abbreviation) == 2 else 2
    lit = set()
    for index, letter in enumerate(abbreviation):
        for row, line in enumerate(LETTERS[letter]):
            for column, cell in enumerate(line):
                if cell == "#":
                    lit.add((index * 4 + column, index * step_down + row))
    return lit


def draw(abbreviation):
    lit = pixels(abbreviation)
    height = max(row for _, row in lit) + 1
    width = max(column for column, _ in lit) + 1
    pen = TTGlyphPen(None)
    for row in range(height):
        columns = sorted(column for column, lit_row in lit if lit_row == row)
        # Each run of lit pixels in a row is one rectangle, clockwise as TrueType wants filled
        # contours.
        while columns:
            first = last = columns.pop(0)
            while columns and columns[0] == last + 1:
                last = columns.pop(0)
            x0, x1 = (first + 1) * PIXEL, (last + 2) * PIXEL
            y0 = (height - 1 - row) * PIXEL
            pen.moveTo((x0, y0))
            pen.lineTo((x0, y0 + PIXEL))
            pen.lineTo((x1, y0 + PIXEL))
            pen.lineTo((x1, y0))
            pen.closePath()
    return pen.glyph(), (width + 2) * PIXEL


def build(path):
    order = [".notdef"] + [f"uni{code:04X}" for code in sorted(CODES)]
    glyphs = {".notdef": TTGlyphPen(None).glyph()}
    metrics = {".notdef": (500, 0)}
    for code, name in CODES.items():
        glyph, advance = draw(name)
        glyphs[f"uni{code:04X}"] = glyph
        metrics[f"uni{code:04X}"] = (advance, PIXEL)

    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap({code: f"uni{code:04X}" for code in CODES})
    builder.setupGlyf(glyphs)
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT)
    builder.setupNameTable({
        "familyName": FAMILY,
        "styleName": "Regular",
        "uniqueFontIdentifier": FAMILY + " Regular 1.0",
        "fullName": FAMILY,
        "psName": "BenchTalkMarks-Regular",
        "version": "Version 1.0",
        "licenseDescription": "MIT License, as BenchTalk",
    })
    builder.setupOS2(sTypoAscender=ASCENT, sTypoDescender=-DESCENT, usWinAscent=ASCENT,
                     usWinDescent=DESCENT, sCapHeight=9 * PIXEL, fsType=0)
    builder.setupPost()
    # A fixed time stamp, so the same glyphs always give the same bytes.
    builder.font["head"].created = builder.font["head"].modified = 0
    builder.save(path)


if __name__ == "__main__":
    build(sys.argv[1] if len(sys.argv) > 1 else "benchtalk-marks.ttf")
