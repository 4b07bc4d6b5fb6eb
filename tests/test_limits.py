"""Memory and stack limits (ulimit -v, ulimit -s): a run under them ends with
the whole output or with one failure line and status 1, never with an abort
or a crash, and no program outlives the failure that it caused."""

import os
import re
import resource
import select
import subprocess
import unittest

from harness import INSTRUMENTED, QUENDRIX, ROAD_OUTPUTS, STAMP, Fixture, TestCase, reason, road

# A sanitizer reserves terabytes of address space for its shadow memory up
# front, so no run of an instrumented build fits under any ulimit -v.
NOT_INSTRUMENTED = "a sanitizer's shadow memory fits under no ulimit -v"

KIB = 1024
MIB = 1024 * KIB
OUTPUT = 8 * MIB  # the first step's: four blocks of the capture, 128 slices of the echo


def limits(address_space=None, stack=None):
    """A preexec_fn that starts quendrix under these limits, in bytes."""
    def apply():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return apply


class MemoryLimit(TestCase):
    def run_under(self, fx, address_space):
        return fx.run(preexec_fn=limits(address_space=address_space))

    def road_expected(self, fx):
        return road([bytes(OUTPUT)] + ROAD_OUTPUTS[1:], fx.proj.encode() + b"/velmora/dist/main")

    def smallest_limit_that_serves(self, fx):
        """A limit, to 64 KiB, at which the run succeeds and below which it
        does not; about where the output stops fitting."""
        low, high = 4 * MIB // (64 * KIB), 1024 * MIB // (64 * KIB)
        self.assertEqual(self.run_under(fx, high * 64 * KIB).status, 0, "fails with 1 GiB")
        while high - low > 1:
            middle = (low + high) // 2
            if self.run_under(fx, middle * 64 * KIB).status == 0:
                high = middle
            else:
                low = middle
        return high * 64 * KIB

    @unittest.skipIf(INSTRUMENTED, NOT_INSTRUMENTED)
    def test_limits_around_where_the_output_stops_fitting(self):
        fx = self.fx
        fx.tool("pip3", f"head -c {OUTPUT} /dev/zero\n")
        expected = self.road_expected(fx)
        edge = self.smallest_limit_that_serves(fx)
        failures = set()
        for limit in range(edge - 8 * MIB, edge + MIB, 64 * KIB):
            with self.subTest(limit_kib=limit // KIB):
                result = self.run_under(fx, limit)
                if result.status == 0:
                    self.assertEqual((result.stdout, result.stderr), (expected, b""))
                    continue
                self.assertEqual(result.status, 1, result.stderr)
                self.assertRegex(result.stderr.decode(errors="replace"), r"\A" + STAMP + r"[^\n]*\n\Z")
                self.assertTrue(expected.startswith(result.stdout), "stdout is no part of the road's")
                failures.add(result.stderr[20:].decode())
        # Both ways in which memory runs out are among those told.
        self.assertTrue({"read: %s\n" % reason("ENOMEM"), "out of memory\n"} <= failures, failures)

    @unittest.skipIf(INSTRUMENTED, NOT_INSTRUMENTED)
    def test_program_ended_before_the_failure_to_read_its_output(self):
        # pip3 writes until its standard output is closed, then says so and
        # waits at a gate that the test opens only when it has seen whether
        # the failure line was written before pip3 learned of the close.
        fx = self.fx
        report, gate = fx.path("report"), fx.path("gate")
        os.mkfifo(report)
        os.mkfifo(gate)
        fx.tool("pip3", 'cat /dev/zero\necho closed > "$QT_REPORT"\nread go < "$QT_GATE"\n')
        process = subprocess.Popen(
            [QUENDRIX, "proj"], cwd=fx.root, env=fx.env(QT_REPORT=report, QT_GATE=gate),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=limits(address_space=64 * MIB))
        gate_fd = None
        try:
            report_fd = os.open(report, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, report_fd)
            ready, _, _ = select.select([report_fd], [], [], 120)
            self.assertTrue(ready, "pip3 never saw its output closed")
            self.assertEqual(os.read(report_fd, 100), b"closed\n")
            written, _, _ = select.select([process.stderr], [], [], 0)
            self.assertEqual(written, [], "the failure line came before pip3 had ended")
        finally:
            gate_fd = os.open(gate, os.O_RDWR)  # a writer, so that pip3's read returns
            os.write(gate_fd, b"go\n")
            stdout, stderr = process.communicate(timeout=120)
            os.close(gate_fd)
        self.assertEqual((stdout, process.returncode), (b"", 1))
        self.assertRegex(stderr.decode(), r"\A" + STAMP + re.escape("read: " + reason("ENOMEM")) + r"\n\Z")


class StackLimit(TestCase):
    def test_64_kib_of_stack(self):
        # sh and head run under the same limit; quendrix reads megabytes of
        # standard error and echoes megabytes on threads of its own.
        fx = self.fx
        fx.tool("pip3", f"head -c {OUTPUT} /dev/zero >&2\nhead -c {OUTPUT} /dev/zero\n")
        result = fx.run(preexec_fn=limits(stack=64 * KIB))
        self.assertRoad(result, [bytes(OUTPUT)] + ROAD_OUTPUTS[1:])


if __name__ == "__main__":
    unittest.main()
