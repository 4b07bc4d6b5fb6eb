"""The main road under valgrind's memcheck: no memory errors and no leaks."""

import shutil
import subprocess
import unittest

from harness import QUENDRIX, ROAD_OUTPUTS, TestCase, road


VALGRIND = shutil.which("valgrind")


class Memcheck(TestCase):
    def test_main_road(self):
        self.assertIsNotNone(VALGRIND, "valgrind is missing: run tests/setup")
        fx = self.fx
        fx.tool("pip3", 'head -c 5000000 /dev/zero\n')  # several blocks and echo slices
        report = fx.path("memcheck.log")
        completed = subprocess.run(
            [VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
             "--show-leak-kinds=definite,indirect,possible",
             "--errors-for-leak-kinds=definite,indirect,possible", f"--log-file={report}",
             QUENDRIX, "proj"],
            cwd=fx.root, env=fx.env(PATH=fx.bin), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=600)
        with open(report) as f:
            log = f.read()
        self.assertEqual(completed.stdout, road([bytes(5000000)] + ROAD_OUTPUTS[1:],
                                                fx.proj.encode() + b"/velmora/dist/main"))
        self.assertEqual((completed.stderr, completed.returncode), (b"", 0), log)
        self.assertIn("ERROR SUMMARY: 0 errors", log)


if __name__ == "__main__":
    unittest.main()
