"""Large outputs and many runs at once."""

import os
import subprocess
import sys
import unittest

from harness import INSTRUMENTED, QUENDRIX, ROAD_OUTPUTS, Fixture, TestCase, road

SIZE = 256 * 1024 * 1024
PERIOD = bytes(range(256))
MEMORY_BOUND = 1.15 * SIZE + 8 * 1024 * 1024
# A sanitizer's shadow memory and redzones are no part of quendrix's: with
# INSTRUMENTED, the bound is not checked.

# Writes SIZE bytes, PERIOD over and over, to the descriptor given in QT_FD.
WRITER = f""""$QT_PYTHON" -c '
import os
fd = int(os.environ["QT_FD"])
block = bytes(range(256)) * 4096
for _ in range({SIZE} // len(block)):
    view = memoryview(block)
    while view:
        view = view[os.write(fd, view):]
' && echo ok
"""


def run_measured(fx, **env):
    """Runs quendrix on the project; returns its stdout as a stream reader,
    and a function that waits and gives (status, stderr, peak resident bytes)."""
    stderr_path = fx.path("stderr")
    stderr = open(stderr_path, "wb")
    process = subprocess.Popen([QUENDRIX, "proj"], cwd=fx.root, env=fx.env(**env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)

    def finish():
        process.stdout.close()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stderr.close()
        with open(stderr_path, "rb") as f:
            # Linux counts ru_maxrss in KiB, macOS in bytes.
            unit = 1 if sys.platform == "darwin" else 1024
            return process.returncode, f.read(), usage.ru_maxrss * unit
    return process.stdout, finish


class LargeOutputs(TestCase):
    def test_256_mib_on_stdout_is_echoed_whole_in_bounded_memory(self):
        fx = self.fx
        fx.tool("pip3", WRITER.replace(" && echo ok", ""))
        stdout, finish = run_measured(fx, QT_PYTHON=sys.executable, QT_FD="1")

        # The echo is "[", then PERIOD's values over and over, then "]\n".
        unit = b"".join(b" %d" % b for b in PERIOD)
        repeats = 1024
        pattern = unit * repeats
        self.assertEqual(stdout.read(1), b"[")
        self.assertEqual(stdout.read(len(unit) - 1), unit[1:])
        remaining = (SIZE // len(PERIOD) - 1) * len(unit)
        while remaining:
            want = min(remaining, len(pattern))
            got = stdout.read(want)
            self.assertEqual(got, pattern[:want])
            remaining -= want
        rest = stdout.read()
        status, stderr, peak = finish()
        self.assertEqual(rest, b"]\n" + road(ROAD_OUTPUTS[1:], fx.proj.encode() + b"/velmora/dist/main"))
        self.assertEqual((status, stderr), (0, b""))
        if not INSTRUMENTED:
            self.assertLess(peak, MEMORY_BOUND)

    def test_256_mib_on_stderr_is_read_and_dropped(self):
        fx = self.fx
        fx.tool("pip3", WRITER)
        stdout, finish = run_measured(fx, QT_PYTHON=sys.executable, QT_FD="2")
        output = stdout.read()
        status, stderr, peak = finish()
        self.assertEqual(output, road([b"ok\n"] + ROAD_OUTPUTS[1:],
                                      fx.proj.encode() + b"/velmora/dist/main"))
        self.assertEqual((status, stderr), (0, b""))
        if not INSTRUMENTED:
            self.assertLess(peak, 64 * 1024 * 1024)


class ManyAtOnce(TestCase):
    def test_ten_runs_on_ten_projects(self):
        fixtures = [Fixture(self) for _ in range(10)]
        for i, fx in enumerate(fixtures):
            fx.tool("pip3", f'echo "pip3 {i} $*"\n')
        processes = [subprocess.Popen([QUENDRIX, "proj"], cwd=fx.root, env=fx.env(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for fx in fixtures]
        for i, (fx, process) in enumerate(zip(fixtures, processes)):
            stdout, stderr = process.communicate(timeout=120)
            with self.subTest(run=i):
                first = f"pip3 {i} install virtualenv\n".encode()
                self.assertEqual(stdout, road([first] + ROAD_OUTPUTS[1:],
                                              fx.proj.encode() + b"/velmora/dist/main"))
                self.assertEqual((stderr, process.returncode), (b"", 0))
                self.assertTrue(os.path.isfile(os.path.join(fx.proj, "velmora", "dist", "main")))


if __name__ == "__main__":
    unittest.main()
