"""The main road under valgrind's memcheck: no memory errors and no leaks."""

import re
import shutil
import subprocess
import unittest

from harness import QUENDRIX, ROAD_OUTPUTS, STAMP, VIRTUALENV, TestCase, echoes, road


VALGRIND = shutil.which("valgrind")


class Memcheck(TestCase):
    def memcheck(self, fx):
        """Runs quendrix on the project under memcheck; gives the run and the report."""
        self.assertIsNotNone(VALGRIND, "valgrind is missing: run tests/setup")
        report = fx.path("memcheck.log")
        completed = subprocess.run(
            [VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
             "--show-leak-kinds=definite,indirect,possible",
             "--errors-for-leak-kinds=definite,indirect,possible", f"--log-file={report}",
             QUENDRIX, "proj"],
            cwd=fx.root, env=fx.env(PATH=fx.bin), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=600)
        with open(report) as f:
            return completed, f.read()

    def test_main_road(self):
        fx = self.fx
        fx.tool("pip3", 'head -c 5000000 /dev/zero\n')  # several blocks and echo slices
        completed, log = self.memcheck(fx)
        self.assertEqual(completed.stdout, road([bytes(5000000)] + ROAD_OUTPUTS[1:],
                                                fx.proj.encode() + b"/velmora/dist/main"))
        self.assertEqual((completed.stderr, completed.returncode), (b"", 0), log)
        self.assertIn("ERROR SUMMARY: 0 errors", log)

    def test_program_that_cannot_be_started(self):
        # valgrind starts a child as a fork does, where an exec error comes
        # too late for the parent's posix_spawn to see it.
        fx = self.fx
        fx.tool("virtualenv", VIRTUALENV + 'rm "$1/bin/pyinstaller"\n')
        completed, log = self.memcheck(fx)
        self.assertEqual(completed.stdout, echoes(ROAD_OUTPUTS[:4]))
        self.assertRegex(completed.stderr.decode(), r"\A" + STAMP +
                         re.escape("fork/exec ../venv/bin/pyinstaller: no such file or directory") +
                         r"\n\Z")
        self.assertEqual(completed.returncode, 1, log)
        self.assertIn("ERROR SUMMARY: 0 errors", log)


if __name__ == "__main__":
    unittest.main()
