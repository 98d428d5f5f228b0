#!/usr/bin/python3
# Draws the message list's glyph strip (bitmap resource 101): five 16 x 16 cells side by side,
# an opened envelope (read), a closed one (unread) and three empty cells, on magenta, the colour
# the messaging application leaves transparent. Writes the 8-bit BMP the library carries (a
# palette of 137 colours, magenta first) and the same strip as a PNG for the desktop, where the
# magenta is transparent. Run it again after changing a drawing; both files are committed.
#   formprovider/glyphs/make_glyphs.py [OUTPUT_DIR]
import os
import struct
import sys
import zlib

CELL = 16
CELLS = 5
WIDTH, HEIGHT = CELL * CELLS, CELL
PALETTE_SIZE = 137

# Entry 0 is the transparent magenta; then the drawing's colours; a grey ramp fills the rest.
MAGENTA = (255, 0, 255)
COLOURS = {
    ".": MAGENTA,
    "o": (52, 72, 99),     # outline
    "w": (255, 255, 255),  # paper
    "c": (246, 240, 222),  # envelope
    "s": (214, 204, 178),  # envelope's shade inside the flap
    "r": (204, 34, 41),    # the product's red: the seal of an unread envelope
    "l": (150, 166, 186),  # lines of the letter
}
ORDER = ".owcsrl"

OPENED = [
    "................",
    ".......oo.......",
    "......owwo......",
    ".....owllwo.....",
    "....owwwwwwo....",
    "...owlllllwwo...",
    "..owwwwwwwwwwo..",
    ".oswlllllllwsso.",
    ".occwwwwwwwccco.",
    ".ocsccwwwwccsco.",
    ".occssccccsscco.",
    ".occccsccscccco.",
    ".occcccssccccco.",
    ".occcccccccccco.",
    ".oooooooooooooo.",
    "................",
]
CLOSED = [
    "................",
    "................",
    "................",
    ".oooooooooooooo.",
    ".osccccccccccso.",
    ".ocsccccccccsco.",
    ".occsccccccscco.",
    ".occcsccccsccco.",
    ".occccsrrscccco.",
    ".occccrrrrcccco.",
    ".occcccrrccccco.",
    ".occcccccccccco.",
    ".occcccccccccco.",
    ".oooooooooooooo.",
    "................",
    "................",
]


def palette():
    entries = [COLOURS[k] for k in ORDER]
    grey = 0
    while len(entries) < PALETTE_SIZE:
        value = round(grey * 255 / (PALETTE_SIZE - len(ORDER) - 1))
        entries.append((value, value, value))
        grey += 1
    return entries


def strip():
    """Palette indices, top row first."""
    rows = [[0] * WIDTH for _ in range(HEIGHT)]
    for cell, drawing in enumerate((OPENED, CLOSED)):
        assert len(drawing) == CELL and all(len(line) == CELL for line in drawing), "a cell is 16 x 16"
        for y, line in enumerate(drawing):
            for x, key in enumerate(line):
                rows[y][cell * CELL + x] = ORDER.index(key)
    return rows


def bmp(rows, entries):
    stride = (WIDTH + 3) // 4 * 4
    pixels = b"".join(bytes(row) + b"\0" * (stride - WIDTH) for row in reversed(rows))  # bottom-up
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in entries)
    offset = 14 + 40 + len(colours)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(pixels), 2835, 2835, len(entries), 0)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + info + colours + pixels


def png(rows, entries):
    raw = b""
    for row in rows:
        raw += b"\0"
        for index in row:
            r, g, b = entries[index]
            raw += bytes((r, g, b, 0 if index == 0 else 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    # Stored, not deflated: every zlib writes the same bytes, so the committed file can be checked
    # against a fresh drawing on any machine. It is 5 KiB.
    image = zlib.compress(raw, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", image) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rows, entries = strip(), palette()
    with open(os.path.join(out, "msgglyphs101.bmp"), "wb") as f:
        f.write(bmp(rows, entries))
    with open(os.path.join(out, "msgglyphs.png"), "wb") as f:
        f.write(png(rows, entries))


if __name__ == "__main__":
    main()
