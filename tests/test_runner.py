"""The step runner and the fatal report: what a step's program gets, how its
output is echoed, how each way of failing is told, and the failure line."""

import array
import datetime
import fcntl
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import termios
import time
import unittest

from harness import (EMULATOR, INSTRUMENTED, NOT_UNDER_EMULATION, QUENDRIX, ROAD_OUTPUTS, ROAD_PROGRAMS, STAMP,
                     TOOL_CHECK, USAGE, Fixture, Result, TestCase, echo, echoes, road, signal_state,
                     without_execute)


def probe_report(argv, fds="0 1 2", blocked="none", ignored="none"):
    return (f"argv: {argv}\nfds: {fds}\nstdin: 0 bytes\nblocked: {blocked}\n"
            f"ignored: {ignored}\n").encode()


# A sanitizer reads /proc for itself, and fails without it.
SANITIZER_NEEDS_PROC = "a sanitizer's run time reads /proc for itself"
# What a Mac lacks: namespaces and /proc, which only Linux has; /dev/full.
LINUX = sys.platform.startswith("linux")
NO_PROC_TO_HIDE = "only Linux has /proc and unshare, to hide it from quendrix"
NO_DEV_FULL = ("only Linux has /dev/full; test_stdout_closed_by_its_reader proves a failed write "
               "to standard output a failure here")


def without_proc(command):
    """`command` in a mount namespace of its own, where it may mount over
    /proc: unshare makes one for root, and for anyone else in a user
    namespace where they are root."""
    unshare = ["/usr/bin/unshare", "--mount"] + (["--map-root-user"] if os.getuid() != 0 else [])
    return unshare + command


def unread(fd):
    """How many bytes wait in the pipe `fd` reads from."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def wait_until_full(read_end, write_end, process, capacity_known=hasattr(fcntl, "F_GETPIPE_SZ")):
    """Waits, reading nothing, until the pipe is full or the process has
    ended, and closes this process's write end. Linux tells a pipe's
    capacity; where the system does not (macOS), the pipe is full once its
    write end polls as not writable, the very condition that the writer
    waits out."""
    if capacity_known:
        capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)
        os.close(write_end)
        while unread(read_end) < capacity and process.poll() is None:
            time.sleep(0.01)
        return
    try:
        while process.poll() is None and select.select([], [write_end], [], 0)[1]:
            time.sleep(0.01)
    finally:
        os.close(write_end)


class Echo(TestCase):
    def test_output_of_the_first_step(self):
        every_byte = bytes(range(256))
        big = bytes(i * 7 % 256 for i in range(3 * 1024 * 1024 + 1))
        cases = [
            ("nothing", "", b""),
            ("only standard error", "echo noise >&2\n", b""),
            ("ok and a line feed", "echo ok\n", b"ok\n"),
            ("every byte value", 'cat "$QT_ROOT/data"\n', every_byte),
            ("more than a block and many slices", 'cat "$QT_ROOT/data"\n', big),
            ("exactly one block", 'cat "$QT_ROOT/data"\n', big[:2 * 1024 * 1024]),
            ("exactly one slice", 'cat "$QT_ROOT/data"\n', big[:64 * 1024]),
            ("one byte", 'cat "$QT_ROOT/data"\n', b"\xff"),
            ("megabytes on standard error first",
             'head -c 8388608 /dev/zero >&2\nprintf ok\n', b"ok"),
        ]
        for name, body, output in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                fx.write("data", output)
                fx.tool("pip3", body)
                result = fx.run(env=fx.env(QT_ROOT=fx.root))
                self.assertRoad(result, [output] + ROAD_OUTPUTS[1:])


class Failures(TestCase):
    def test_each_way_a_step_fails(self):
        # name, how virtualenv is made to fail, the failure line
        cases = [
            ("exit code 3", lambda fx: fx.tool("virtualenv", "exit 3\n"), "exit status 3"),
            ("exit code 255", lambda fx: fx.tool("virtualenv", "exit 255\n"), "exit status 255"),
            ("a line, then exit code 1", lambda fx: fx.tool("virtualenv", "echo partial\nexit 1\n"),
             "exit status 1"),
            ("unknown format", lambda fx: fx.write("bin/virtualenv", b"\x7fELF\x02junk", 0o755),
             'fork/exec ROOT/bin/virtualenv: exec format error'),
            ("interpreter missing", lambda fx: fx.write("bin/virtualenv", "#!/nowhere/python\n", 0o755),
             'fork/exec ROOT/bin/virtualenv: no such file or directory'),
            ("not found", lambda fx: os.remove(fx.path("bin", "virtualenv")),
             'exec: "virtualenv": executable file not found in $PATH'),
        ]
        for name, breaking, text in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                breaking(fx)
                result = fx.run()
                self.assertFailure(result, text.replace("ROOT", fx.root), echo(ROAD_OUTPUTS[0]))

    def test_pyinstaller_that_cannot_be_started(self):
        pyinstaller = os.path.join("proj", "venv", "bin", "pyinstaller")
        cases = [
            ("missing", "rm \"$1/bin/pyinstaller\"\n", "no such file or directory"),
            ("without execute bits", "chmod a-x \"$1/bin/pyinstaller\"\n", "permission denied"),
            ("a directory", "rm \"$1/bin/pyinstaller\"\nmkdir \"$1/bin/pyinstaller\"\n",
             "permission denied"),
        ]
        for name, change, reason in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                fx.tool("virtualenv", VIRTUALENV_THEN + change)
                result = fx.run()
                self.assertFailure(result, "fork/exec ../venv/bin/pyinstaller: " + reason,
                                   echoes(ROAD_OUTPUTS[:4]))
                self.assertFalse(os.path.exists(fx.path(pyinstaller, "dist")))

    def test_ended_by_a_signal(self):
        cases = [
            ("KILL", "killed"), ("TERM", "terminated"), ("INT", "interrupt"),
            ("HUP", "hangup"), ("SEGV", "segmentation fault"), ("ABRT", "aborted"),
            ("PIPE", "broken pipe"),
        ]
        if sys.platform.startswith("linux"):
            # a real-time signal, which has no name; macOS has no signal above 31
            cases.append(("40", "signal 40"))
        for name, text in cases:
            with self.subTest(name):
                if EMULATOR and name == "40":
                    self.skipTest(NOT_UNDER_EMULATION)
                fx = self.fx = Fixture(self)
                fx.tool("pip3", f"ulimit -c 0\nkill -{name} $$\necho survived\n")
                result = fx.run()
                self.assertFailure(result, "signal: " + text)

    def test_core_dump(self):
        self.fx.tool("pip3", "ulimit -c unlimited\nkill -SEGV $$\n")
        result = self.fx.run()
        dumped = "signal: segmentation fault (core dumped)"
        if LINUX:
            self.assertFailure(result, dumped)
            return
        # macOS writes no core for /bin/sh, which lacks the get-task-allow
        # entitlement; the status then says that none was written.
        self.assertEqual((result.stdout, result.status), (b"", 1))
        self.assertRegex(result.stderr.decode(), r"\A" + STAMP + "(%s|%s)\n\Z"
                         % (re.escape(dumped), re.escape("signal: segmentation fault")))


VIRTUALENV_THEN = """mkdir -p "$1/bin"
: > "$1/bin/activate"
cp "$QT_TEMPLATES/pip3" "$QT_TEMPLATES/pyinstaller" "$1/bin/"
echo "created $1"
"""


class Lookup(TestCase):
    """Finding which on PATH: the first entry with an existing non-directory
    that has an execute bit; matches through relative entries are refused."""

    def layout(self, fx, kind, where):
        target = os.path.join(fx.root, where, "which")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if kind == "tool":
            fx.tool(os.path.join(where, "which"), 'echo "/usr/bin/$1"\n', where=".")
        elif kind == "plain file":
            fx.write(os.path.join(where, "which"), "#!/bin/sh\necho wrong\n", 0o644)
        elif kind == "directory":
            os.mkdir(target)
        elif kind == "link to tool":
            os.symlink(fx.path("bin", "which"), target)
        elif kind == "dangling link":
            os.symlink(fx.path("nowhere"), target)
        elif kind == "link loop":
            os.symlink(target, target)

    def test_search(self):
        refused = 'exec: "which": cannot run executable found relative to current directory'
        not_found = 'exec: "which": executable file not found in $PATH'
        # (name, PATH, entries made, expected text or the path that ran)
        cases = [
            ("plain file passed over", "ROOT/a:ROOT/bin", [("plain file", "a")], "ROOT/bin/which"),
            ("directory passed over", "ROOT/a:ROOT/bin", [("directory", "a")], "ROOT/bin/which"),
            ("dangling link passed over", "ROOT/a:ROOT/bin", [("dangling link", "a")],
             "ROOT/bin/which"),
            ("link loop passed over", "ROOT/a:ROOT/bin", [("link loop", "a")], "ROOT/bin/which"),
            ("link followed", "ROOT/a:ROOT/bin", [("link to tool", "a")], "ROOT/a/which"),
            ("first match wins", "ROOT/a:ROOT/bin", [("tool", "a")], "ROOT/a/which"),
            ("unset", None, [], not_found),
            ("empty", "", [], not_found),
            ("only colons, nothing here", ":::", [], not_found),
            ("only colons, planted here", ":::", [("tool", ".")], refused),
            ("empty entry first", ":ROOT/bin", [("tool", ".")], refused),
            ("dot entry", ".:ROOT/bin", [("tool", ".")], refused),
            ("relative entry", "a:ROOT/bin", [("tool", "a")], refused),
            ("relative entry without a match", "a:ROOT/bin", [], "ROOT/bin/which"),
            ("after the absolute match", "ROOT/bin:a", [("tool", "a")], "ROOT/bin/which"),
        ]
        for name, path, entries, expected in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                for kind, where in entries:
                    self.layout(fx, kind, where)
                env = fx.env(PATH=None if path is None else path.replace("ROOT", fx.root))
                result = fx.run(args=[], env=env)
                if expected.startswith("ROOT/"):
                    self.assertEqual(result.status, 0)
                    self.assertEqual(fx.programs()[0], expected + " python3")
                else:
                    self.assertFailure(result, expected)
                    self.assertEqual(fx.calls(), [])

    def test_planted_pip3_in_the_checkout_is_refused(self):
        self.fx.tool("proj/pip3", "echo planted\n", where=".")
        env = self.fx.env(PATH=":" + self.fx.bin)
        result = self.fx.run(env=env)
        self.assertFailure(result, 'exec: "pip3": cannot run executable found relative '
                                   'to current directory')
        self.assertEqual(self.fx.programs(), TOOL_CHECK)


class WhatAProgramGets(TestCase):
    def test_words_descriptors_input_and_signals(self):
        # Standard input of quendrix holds bytes that no program may read;
        # SIGINT and SIGPIPE are ignored and SIGTERM blocked when it starts,
        # and every program starts so too, as a shell's would (under an
        # emulator, which keeps the signal state, the rest is checked).
        fx = self.fx
        fx.probe("which")
        fx.probe("pyinstaller", where="templates")
        fx.write("input", b"secret\n")
        start = signal_state(ignore=[signal.SIGINT, signal.SIGPIPE], block=[signal.SIGTERM])
        with open(fx.path("input"), "rb") as stdin:
            result = fx.run(stdin=stdin, preexec_fn=None if EMULATOR else start)
        report = probe_report("../venv/bin/pyinstaller --onefile main.py",
                              **({} if EMULATOR else dict(blocked="15", ignored="2 13")))
        self.assertRoad(result, ROAD_OUTPUTS[:4] + [report])

    @unittest.skipIf(EMULATOR, NOT_UNDER_EMULATION)
    def test_signals_that_the_caller_ignores_stay_ignored(self):
        # nohup ignores SIGHUP; a script's background job has SIGINT and
        # SIGQUIT ignored by its shell.
        # SIGHUP is set ignored here as nohup sets it: Apple's nohup may
        # refuse to run anything ("can't detach from console") in a job with
        # no console session, as on a hosted runner.
        cases = [
            ("as nohup starts it", [QUENDRIX, "proj"], signal_state(ignore=[signal.SIGHUP]), "1"),
            ("background job of a script", ["/bin/sh", "-c", '"$0" proj & wait $!', QUENDRIX], None,
             "2 3"),
        ]
        for name, command, start, ignored in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                fx.probe("pip3")
                completed = subprocess.run(command, cwd=fx.root, env=fx.env(), stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=120, preexec_fn=start)
                report = probe_report("pip3 install virtualenv", ignored=ignored)
                self.assertRoad(Result(completed), [report] + ROAD_OUTPUTS[1:])

    def test_descriptors_the_caller_left_open_reach_no_program(self):
        # The shell opens 5 and 7 without close-on-exec, as quendrix inherits
        # them: in the system as it is, and in a mount namespace whose /proc
        # is an empty directory, so that no list of descriptors can be read
        # (/dev/fd, a link into /proc, leads nowhere either).
        # The last case opens 200 as well and lowers the limit on descriptors
        # below it before quendrix starts (with the signals that Python
        # ignores for itself put back).
        above_limit = ("import os, resource, signal, sys\n"
                       "os.dup2(os.open('secret', os.O_RDONLY), 200)\n"
                       "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
                       "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                       "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                       "os.execv(sys.argv[1], sys.argv[1:])\n")
        cases = [("as it is", 'exec "$0" proj 5<secret 7>&1'),
                 ("without /proc", '/bin/mount -t tmpfs none /proc && exec "$0" proj 5<secret 7>&1'),
                 ("without /proc, one above a limit lowered since",
                  "/bin/mount -t tmpfs none /proc && exec " + shlex.quote(sys.executable) + " -c " +
                  shlex.quote(above_limit) + ' "$0" proj 5<secret 7>&1')]
        for name, script in cases:
            with self.subTest(name):
                if INSTRUMENTED and name.startswith("without /proc"):
                    self.skipTest(SANITIZER_NEEDS_PROC)
                if not LINUX and name.startswith("without /proc"):
                    self.skipTest(NO_PROC_TO_HIDE)
                fx = self.fx = Fixture(self)
                fx.probe("which")
                fx.probe("pip3")
                fx.probe("pip3", where="templates")
                fx.probe("pyinstaller", where="templates")
                fx.write("secret", b"token\n")
                command = ["/bin/sh", "-c", script, QUENDRIX]
                if name.startswith("without /proc"):
                    command = without_proc(command)
                completed = subprocess.run(command, cwd=fx.root, env=fx.env(),
                                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                outputs = [probe_report("pip3 install virtualenv"), ROAD_OUTPUTS[1],
                           probe_report("pip3 install -r requirements.txt"),
                           probe_report("pip3 install pyinstaller"),
                           probe_report("../venv/bin/pyinstaller --onefile main.py")]
                self.assertRoad(Result(completed), outputs)

    @unittest.skipIf(INSTRUMENTED, SANITIZER_NEEDS_PROC)
    @unittest.skipUnless(LINUX, NO_PROC_TO_HIDE)
    def test_usage_without_proc(self):
        command = without_proc(["/bin/sh", "-c", '/bin/mount -t tmpfs none /proc && exec "$0"', QUENDRIX])
        completed = subprocess.run(command, cwd=self.fx.root, env=self.fx.env(),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((completed.stdout, completed.stderr, completed.returncode),
                         (USAGE, b"", 0))

    def test_started_with_standard_descriptors_closed(self):
        fx = self.fx
        fx.probe("pip3")
        first = probe_report("pip3 install virtualenv")
        road_stdout = road([first] + ROAD_OUTPUTS[1:], fx.proj.encode() + b"/velmora/dist/main")
        for closed in ([0], [2], [0, 2]):
            with self.subTest(closed=closed):
                result = fx.run(stdin=None, preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual((result.stdout, result.stderr, result.status),
                                 (road_stdout, b"", 0))
        with self.subTest(closed=[1]):
            # Standard output closed: the first echo cannot be written.
            fx = self.fx = Fixture(self)
            result = fx.run(stdout=None, preexec_fn=lambda: os.close(1))
            self.assertFailure(result, "write stdout: bad file descriptor", stdout=None)
            self.assertEqual(fx.programs(), ROAD_PROGRAMS[:3])
        with self.subTest(closed=[0, 1, 2]):
            result = fx.run(args=["nope"], stdin=None, stdout=None, stderr=None,
                            preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)])
            self.assertEqual(result.status, 1)

    def test_sigchld_ignored_by_whoever_started_quendrix(self):
        result = self.fx.run(preexec_fn=signal_state(ignore=[signal.SIGCHLD]))
        self.assertRoad(result)


class Reporting(TestCase):
    def test_failure_line_has_the_local_date_and_time(self):
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        before = datetime.datetime.now(zone).replace(microsecond=0, tzinfo=None)
        result = self.fx.run(args=["nope"], env=self.fx.env(TZ="<+0530>-5:30"))
        after = datetime.datetime.now(zone).replace(tzinfo=None)
        self.assertFailure(result, "chdir nope: no such file or directory")
        stamp = datetime.datetime.strptime(result.stderr[:19].decode(), "%Y/%m/%d %H:%M:%S")
        self.assertTrue(before <= stamp <= after, (before, stamp, after))

    def test_stdout_and_stderr_in_one_file_keep_their_order(self):
        self.fx.tool("virtualenv", "exit 4\n")
        with open(self.fx.path("both"), "wb") as both:
            result = self.fx.run(stdout=both, stderr=subprocess.STDOUT)
        self.assertEqual(result.status, 1)
        with open(self.fx.path("both"), "rb") as f:
            content = f.read()
        self.assertRegex(content.decode(), r"\A" + re.escape(echo(ROAD_OUTPUTS[0]).decode()) +
                         STAMP + r"exit status 4\n\Z")

    @unittest.skipUnless(LINUX, NO_DEV_FULL)
    def test_a_failed_write_to_stdout_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            result = self.fx.run(stdout=full)
        self.assertFailure(result, "write stdout: no space left on device", stdout=None)

    def test_stdout_that_its_owner_made_non_blocking(self):
        # The pipe is left unread until it is full, so that quendrix's next
        # write finds it so; then it is drained, and every byte arrives.
        self.fx.tool("pip3", "head -c 1000000 /dev/zero\n")
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        process = subprocess.Popen([QUENDRIX, "proj"], cwd=self.fx.root, env=self.fx.env(),
                                   stdin=subprocess.DEVNULL, stdout=write_end,
                                   stderr=subprocess.PIPE)
        wait_until_full(read_end, write_end, process)
        with os.fdopen(read_end, "rb") as pipe:
            stdout = pipe.read()
        stderr = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(), 0, stderr)
        self.assertEqual((stdout, stderr),
                         (road([bytes(1000000)] + ROAD_OUTPUTS[1:],
                               self.fx.proj.encode() + b"/velmora/dist/main"), b""))

    def test_stdout_closed_by_its_reader(self):
        for ignore, status, stderr in ((False, -signal.SIGPIPE, ""),
                                       (True, 1, "write stdout: broken pipe")):
            with self.subTest(sigpipe_ignored=ignore):
                read_end, write_end = os.pipe()
                os.close(read_end)
                start = signal_state(ignore=[signal.SIGPIPE] if ignore else [])
                result = self.fx.run(stdout=write_end, preexec_fn=start)
                os.close(write_end)
                self.assertEqual(result.status, status)
                self.assertRegex(result.stderr.decode(),
                                 r"\A" + (STAMP + re.escape(stderr) + r"\n" if stderr else "") + r"\Z")


if __name__ == "__main__":
    unittest.main()
