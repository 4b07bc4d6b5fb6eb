"""check-signature.py on the universal executable that the build made, and
on copies of it damaged one way at a time: the shipped file passes; a byte
changed in the arm64 slice's code or in the signature fails, naming what
broke; a byte changed in the unsigned x86-64 slice, which the signature
does not cover, still passes, since the page hashes are taken over the
arm64 slice where it stands in the universal file.
"""

import hashlib
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check-signature.py")
UNIVERSAL = os.environ["UNIVERSAL"]

found = importlib.util.spec_from_file_location("check_signature", CHECKER)
cs = importlib.util.module_from_spec(found)
found.loader.exec_module(cs)

CPU_TYPE_X86_64 = 0x01000007


def slice_of(data, cputype):
    count, = struct.unpack_from(">I", data, 4)
    for i in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if cpu == cputype:
            return offset, size
    raise AssertionError("no slice of CPU type %#x" % cputype)


def commands(image):
    """(command, offset) of each load command of a 64-bit slice of any CPU."""
    ncmds, = struct.unpack_from("<I", image, 16)
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, at)
        yield cmd, at
        at += size


def section(image, segment, name):
    """(file offset, size) of a section of a slice."""
    for cmd, at in commands(image):
        if cmd != cs.LC_SEGMENT_64:
            continue
        nsects, = struct.unpack_from("<I", image, at + 64)
        for i in range(nsects):
            header = at + 72 + 80 * i
            sect, seg = bytes(image[header:header + 16]), bytes(image[header + 16:header + 32])
            if (sect.rstrip(b"\0"), seg.rstrip(b"\0")) == (name, segment):
                _, size, offset = struct.unpack_from("<QQI", image, header + 32)
                return offset, size
    raise AssertionError("no section %s,%s" % (segment, name))


class Layout:
    """Where things stand in the shipped file, in offsets of the whole file."""

    def __init__(self, data):
        self.arm64, size = cs.arm64_slice(data)
        image = memoryview(data)[self.arm64:self.arm64 + size]
        self.sigoff, _ = cs.signature_location(image)
        cd, _ = cs.code_directory(image, self.sigoff, 0xFFFFFFFF)
        self.cd = self.arm64 + cd
        (_, _, _, self.flags, self.hash_offset, _, _, self.code_slots, self.code_limit,
         _, _, _, shift) = struct.unpack_from(">IIIIIIIIIBBBB", data, self.cd)
        self.page = 1 << shift
        text, text_size = section(image, b"__TEXT", b"__text")
        self.text, self.text_end = self.arm64 + text, self.arm64 + text + text_size
        self.x86_64, _ = slice_of(data, CPU_TYPE_X86_64)
        x86_text, x86_size = section(memoryview(data)[self.x86_64:], b"__TEXT", b"__text")
        self.x86_text = self.x86_64 + x86_text + x86_size // 2

    def page_message(self, offset):
        i = (offset - self.arm64) // self.page
        return ("signature: arm64 slice: the hash of page %d (bytes %d to %d) does not match\n"
                % (i, i * self.page, min((i + 1) * self.page, self.code_limit)))


def flip(offset):
    def damage(data, layout):
        data[offset] ^= 0xFF
    return damage


def put(field_offset, fmt, value):
    def damage(data, layout):
        struct.pack_into(fmt, data, layout.cd + field_offset, value(layout))
    return damage


class Signature(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with open(UNIVERSAL, "rb") as f:
            cls.data = f.read()
        cls.layout = Layout(cls.data)

    def check(self, data):
        scratch = tempfile.mkdtemp(prefix="quendrix-signature-")
        self.addCleanup(shutil.rmtree, scratch)
        path = os.path.join(scratch, "quendrix")
        with open(path, "wb") as f:
            f.write(data)
        run = subprocess.run([sys.executable, CHECKER, path], capture_output=True, text=True)
        return run.stdout, run.stderr, run.returncode

    def test_the_shipped_executable_passes(self):
        layout = self.layout
        passes = ("arm64 slice signed ad hoc by the linker, as quendrix-arm64: %d pages of %d "
                  "bytes, SHA-256, all match\n" % (layout.code_slots, layout.page), "", 0)
        self.assertEqual(self.check(self.data), passes)
        # The x86-64 slice carries no signature, and none covers it.
        damaged = bytearray(self.data)
        flip(layout.x86_text)(damaged, layout)
        self.assertEqual(self.check(bytes(damaged)), passes)

    def test_each_damage_fails(self):
        layout = self.layout
        middle = (layout.text + layout.text_end) // 2
        cases = [
            ("the first byte of arm64 __text", flip(layout.text), layout.page_message(layout.text)),
            ("a byte in the middle of arm64 __text", flip(middle), layout.page_message(middle)),
            ("the last byte that the signature covers", flip(layout.arm64 + layout.code_limit - 1),
             layout.page_message(layout.arm64 + layout.code_limit - 1)),
            ("a stored page hash", flip(layout.cd + layout.hash_offset + 5),
             layout.page_message(layout.arm64)),
            ("not ad hoc", put(12, ">I", lambda l: l.flags & ~cs.CS_ADHOC),
             "signature: CodeDirectory: flags %#x lack ad hoc (0x2)\n"
             % (layout.flags & ~cs.CS_ADHOC)),
            ("not linker-signed", put(12, ">I", lambda l: l.flags & ~cs.CS_LINKER_SIGNED),
             "signature: CodeDirectory: flags %#x lack linker-signed (0x20000)\n"
             % (layout.flags & ~cs.CS_LINKER_SIGNED)),
            ("SHA-1 hashes", put(37, ">B", lambda l: 1),
             "signature: CodeDirectory: hash type 1 of 32 bytes, not SHA-256\n"),
            ("pages of 8 KiB", put(39, ">B", lambda l: 13),
             "signature: CodeDirectory: pages of 2^13 bytes, neither 4 KiB nor 16 KiB\n"),
            ("a codeLimit short of the signature", put(32, ">I", lambda l: l.code_limit - 16),
             "signature: CodeDirectory: codeLimit %d is not the signature's offset %d\n"
             % (layout.code_limit - 16, layout.sigoff)),
            ("a SuperBlob of another magic", flip(layout.arm64 + layout.sigoff),
             "signature: signature: SuperBlob magic %#x\n" % (0xFADE0CC0 ^ 0xFF000000)),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                damaged = bytearray(self.data)
                damage(damaged, layout)
                self.assertNotEqual(hashlib.sha256(damaged).digest(),
                                    hashlib.sha256(self.data).digest())
                self.assertEqual(self.check(bytes(damaged)), ("", message, 1))


if __name__ == "__main__":
    unittest.main()
