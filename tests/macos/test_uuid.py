"""cmake/macho-uuid.py on the slices of the universal executable that the
build made: whatever UUID the linker gave a slice, the script gives it the
very one that it ships with, so the UUID follows the slice's other bytes
alone; and the arm64 slice's signature holds after it. A slice without
an LC_UUID, or with a signature that hashes otherwise, is refused.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "cmake", "macho-uuid.py")
UNIVERSAL = os.environ["UNIVERSAL"]
LC_UUID = 0x1B
CPUS = {0x01000007: "x86_64", 0x0100000C: "arm64"}


def slices(data):
    """{cpu name: (offset, size)} of the universal file."""
    count, = struct.unpack_from(">I", data, 4)
    found = {}
    for i in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        found[CPUS[cpu]] = offset, size
    return found


def uuid_offset(image):
    count, = struct.unpack_from("<I", image, 16)
    at = 32
    for _ in range(count):
        command, size = struct.unpack_from("<II", image, at)
        if command == LC_UUID:
            return at + 8
        at += size
    raise AssertionError("no LC_UUID")


class ContentUuid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(UNIVERSAL, "rb") as f:
            cls.data = f.read()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quendrix-uuid-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def run_script(self, image):
        path = os.path.join(self.scratch, "slice")
        with open(path, "wb") as f:
            f.write(image)
        done = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)
        with open(path, "rb") as f:
            return done, f.read()

    def test_whatever_uuid_the_linker_wrote_the_slice_gets_the_shipped_one(self):
        for cpu, (offset, size) in sorted(slices(self.data).items()):
            shipped = self.data[offset:offset + size]
            at = uuid_offset(shipped)
            for linkers in (bytes(16), bytes(range(16)), b"\xff" * 16):
                with self.subTest(cpu=cpu, uuid=linkers.hex()):
                    done, image = self.run_script(shipped[:at] + linkers + shipped[at + 16:])
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(image, shipped)
                    self.assertEqual(image[at + 6] >> 4, 3, "a name-based UUID, of version 3")

    def test_the_arm64_signature_holds_after_the_uuid_is_set(self):
        offset, size = slices(self.data)["arm64"]
        shipped = self.data[offset:offset + size]
        at = uuid_offset(shipped)
        _, image = self.run_script(shipped[:at] + bytes(16) + shipped[at + 16:])
        universal = os.path.join(self.scratch, "universal")
        with open(universal, "wb") as f:
            f.write(self.data[:offset] + image + self.data[offset + size:])
        done = subprocess.run([sys.executable, os.path.join(HERE, "check-signature.py"), universal],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_what_it_cannot_mend_is_refused_and_left_as_it_was(self):
        offset, size = slices(self.data)["arm64"]
        shipped = bytearray(self.data[offset:offset + size])
        no_uuid = bytearray(shipped)
        struct.pack_into("<I", no_uuid, uuid_offset(shipped) - 8, 0x7FFF)
        sha1 = bytearray(shipped)
        dataoff, = struct.unpack_from("<I", self.code_signature(shipped), 0)
        cd = dataoff + struct.unpack_from(">I", shipped, dataoff + 16)[0]
        sha1[cd + 37] = 1
        for what, image, message in (("no LC_UUID", no_uuid, "the image has no LC_UUID"),
                                     ("SHA-1", sha1, "the code signature does not hash with SHA-256")):
            with self.subTest(what):
                done, after = self.run_script(bytes(image))
                self.assertEqual((done.returncode, done.stderr),
                                 (1, "macho-uuid.py: %s: %s\n" % (os.path.join(self.scratch, "slice"), message)))
                self.assertEqual(after, image)

    @staticmethod
    def code_signature(image):
        count, = struct.unpack_from("<I", image, 16)
        at = 32
        for _ in range(count):
            command, size = struct.unpack_from("<II", image, at)
            if command == 0x1D:
                return image[at + 8:at + 16]
            at += size
        raise AssertionError("no LC_CODE_SIGNATURE")


if __name__ == "__main__":
    unittest.main()
