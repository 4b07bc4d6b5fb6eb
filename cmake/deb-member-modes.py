"""Gives each member of a .deb, an ar archive, the mode 0644 in its header,
in place: the 8 bytes at 40 of each 60-byte header, in octal. Run by
cmake/archive-gather.cmake.

usage: python3 deb-member-modes.py PACKAGE.deb
"""
import sys

MAGIC = b"!<arch>\n"
HEADER = 60


def main(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if not data.startswith(MAGIC):
            sys.exit("%s is not an ar archive" % path)
        at = len(MAGIC)
        while at < len(data):
            header = data[at:at + HEADER]
            if len(header) != HEADER or header[58:60] != b"`\n":
                sys.exit("%s: no member header at %d" % (path, at))
            data[at + 40:at + 48] = b"100644  "
            size = int(header[48:58])
            at += HEADER + size + size % 2
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
