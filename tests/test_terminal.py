"""Standard error on a terminal: the status line of each step while it runs,
gone from the screen at the end, and the end of a failed program's standard
error before the failure line. Steps wait on a FIFO until the test has seen
what it waits for, so nothing here depends on how fast anything runs."""

import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import unittest

from harness import (EMULATOR, INSTRUMENTED, NOT_UNDER_EMULATION, PIP3, PROBE, PYINSTALLER, QUENDRIX, ROAD_OUTPUTS, STAMP,
                     STATIC, VENV_PIP3, VIRTUALENV, Fixture, TestCase, closing, decode_echo, echo, echoes, road)
from screen import PATIENCE, PtyRun, Shell, controlling_terminal, render

COMMANDS = [b"pip3 install virtualenv", b"virtualenv venv", b"pip3 install -r requirements.txt",
            b"pip3 install pyinstaller", b"../venv/bin/pyinstaller --onefile main.py"]
ERASE = b"\r\x1b[K"

# A step that takes the next of the gates in QT_GATES and waits until the
# test opens it: each gate is a FIFO of its own, used once, so that no
# release can be taken by a step before the one it was meant for.
GATE = """read n < "$QT_GATES/next"
echo $((n + 1)) > "$QT_GATES/next"
cat "$QT_GATES/$n" > /dev/null
"""


def onlcr(data):
    """The bytes as the terminal passes them on: each line feed after a carriage return."""
    return data.replace(b"\n", b"\r\n")


def status(number, seconds=rb"(\d+)"):
    """A pattern for the status line of step `number`, drawn in place, after
    `seconds` (a pattern, or a number)."""
    if isinstance(seconds, int):
        seconds = b"%d" % seconds
    return re.escape(ERASE + b"[%d/5] %s " % (number, COMMANDS[number - 1])) + seconds + b"s"


def road_path(fx):
    return fx.proj.encode() + b"/velmora/dist/main"


# With standard output on the terminal, the closing message ends its line,
# so that the shell's prompt starts one of its own; elsewhere it has none.
def closing_shown(path):
    return closing(path) + b"\n"


def road_shown(outputs, path):
    return road(outputs, path) + b"\n"


class Gates:
    """Gates for the five steps of a fixture whose stand-ins wait on them."""

    def __init__(self, fx):
        for name, body in (("pip3", PIP3), ("virtualenv", VIRTUALENV)):
            fx.tool(name, GATE + body)
        for name, body in (("pip3", VENV_PIP3), ("pyinstaller", PYINSTALLER)):
            fx.template(name, GATE + body)
        self.dir = fx.path("gates")
        self.shut()

    def make(self, gate):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.mkdir(self.dir)
        with open(os.path.join(self.dir, "next"), "w") as f:
            f.write("1\n")
        for number in range(1, 6):
            gate(os.path.join(self.dir, str(number)))

    def shut(self):
        """Every step waits for its release."""
        self.make(os.mkfifo)

    def open(self):
        """No step waits."""
        self.make(lambda path: open(path, "w").close())

    def release(self, number):
        with open(os.path.join(self.dir, str(number)), "wb"):
            pass

    def waited_on(self, number):
        """Opens the gate if a step waits on it, and tells whether one did."""
        try:
            os.close(os.open(os.path.join(self.dir, str(number)), os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # ENXIO: nobody reads it
            return False
        return True


# Runs its arguments as a job in a process group of its own, in the
# background of the terminal whose foreground this helper leads.
BACKGROUND = """
import os, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execv(sys.argv[1], sys.argv[1:])
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


class StatusLine(TestCase):
    def run_on_pty(self, fx, **kwargs):
        return PtyRun([QUENDRIX, "proj"], env=fx.env(QT_GATES=fx.path("gates")), cwd=fx.root,
                      **kwargs)

    def test_each_step_shows_while_it_runs_and_leaves_the_screen_as_without_it(self):
        fx = self.fx
        gates = Gates(fx)
        run = self.run_on_pty(fx)
        seen = 0
        for number in range(1, 6):
            drawn = run.wait_for(status(number, 0), seen)
            seen = drawn.end()
            gates.release(number)
        shown, _, _, code = run.finish()

        # Each step: drawn at 0 s, redrawn in place while it runs, erased
        # before its echo.
        expected = b""
        for number, output in enumerate(ROAD_OUTPUTS, 1):
            expected += (status(number, 0) + b"(?:" + status(number) + b")*" +
                         re.escape(ERASE + onlcr(echo(output))))
        expected += re.escape(onlcr(closing_shown(road_path(fx))))
        self.assertIsNotNone(re.fullmatch(expected, shown), shown)
        self.assertEqual(code, 0)

        # The same run with standard error in a pipe: the bytes of today, and
        # the same final screen.
        gates.open()
        plain = self.run_on_pty(fx, stderr_on_pty=False)
        plain_shown, _, plain_stderr, plain_code = plain.finish()
        self.assertEqual((plain_shown, plain_stderr, plain_code),
                         (onlcr(road_shown(ROAD_OUTPUTS, road_path(fx))), b"", 0))
        self.assertEqual(render(shown), render(plain_shown))

    def test_redrawn_in_place_as_the_seconds_pass(self):
        fx = self.fx
        gates = Gates(fx)
        run = self.run_on_pty(fx, stdout_on_pty=False, stdout_into="file")
        run.wait_for(status(1, rb"([2-9]|\d\d+)"))
        for number in range(1, 6):
            gates.release(number)
        shown, stdout, _, code = run.finish()
        seconds = [int(s) for s in re.findall(status(1), shown)]
        self.assertEqual(seconds[0], 0)
        self.assertEqual(seconds, sorted(seconds))
        self.assertGreaterEqual(seconds[-1], 2)
        self.assertEqual(render(shown), ([b""], (0, 0)))
        self.assertEqual((stdout, code), (road(ROAD_OUTPUTS, road_path(fx)), 0))

    def test_the_seconds_go_on_until_the_program_ends(self):
        # A program that closes its standard output and error at once, says
        # so on a FIFO of the test's and works on until its gate opens.
        fx = self.fx
        gates = Gates(fx)
        fx.tool("pip3", 'exec > /dev/null 2>&1\necho > "$QT_CLOSED"\n' + GATE + PIP3)
        closed = fx.path("closed")
        os.mkfifo(closed)
        run = PtyRun([QUENDRIX, "proj"], env=fx.env(QT_GATES=gates.dir, QT_CLOSED=closed),
                     cwd=fx.root, stdout_on_pty=False, stdout_into="file")
        with open(closed, "rb") as f:
            f.read()
        run.wait_for(status(1, rb"([2-9]|\d\d+)"))
        for number in range(1, 6):
            gates.release(number)
        shown, stdout, _, code = run.finish()
        self.assertEqual(render(shown), ([b""], (0, 0)))
        self.assertEqual((stdout, code), (road([b""] + ROAD_OUTPUTS[1:], road_path(fx)), 0))

    def test_cut_to_the_width_of_the_terminal(self):
        # (columns, the first status line of step 5): one column stays free,
        # and the command gives way first; a terminal that tells no width
        # counts as 80 columns.
        cases = [
            (200, b"[5/5] ../venv/bin/pyinstaller --onefile main.py 0s"),
            (30, b"[5/5] ../venv/bin/pyinstal 0s"),
            (9, b"[5/5] 0s"),
            (3, b"[5"),
            (0, b"[5/5] ../venv/bin/pyinstaller --onefile main.py 0s"),
        ]
        for columns, line in cases:
            with self.subTest(columns=columns):
                fx = self.fx = Fixture(self)
                gates = Gates(fx)
                run = self.run_on_pty(fx, stdout_on_pty=False, stdout_into="file",
                                   columns=columns)
                for number in range(1, 5):
                    gates.release(number)
                fifth = run.wait_for(re.escape(ERASE + line[:2])).start()
                gates.release(5)
                shown, _, _, code = run.finish()
                self.assertEqual(code, 0)
                self.assertEqual(shown[fifth:].split(ERASE)[1], line)
                draws = shown.split(ERASE)
                width = columns - 1 if columns else 79
                self.assertLessEqual(max(len(d) for d in draws), width, draws)
                self.assertEqual(render(shown), ([b""], (0, 0)))

    def test_drawn_where_it_can_be_redrawn_and_nothing_shares_the_line(self):
        # (standard output, TERM, whether status lines are drawn): the reader
        # of a pipe or a socket may write the echo lines to this terminal,
        # after the next status line; a dumb terminal cannot redraw. The
        # failed step's last lines are shown either way.
        cases = [("file", None, True), ("null", None, True), ("file", "xterm-256color", True),
                 ("pipe", None, False), ("socket", None, False), ("file", "dumb", False),
                 ("pipe", "dumb", False)]
        drawn_and_erased = b"".join(status(n, 0) + b"(?:" + status(n) + b")*" + re.escape(ERASE)
                                    for n in range(1, 6))
        for into, term, drawn in cases:
            with self.subTest(stdout=into, TERM=term):
                fx = self.fx = Fixture(self)
                run = PtyRun([QUENDRIX, "proj"], env=fx.env(TERM=term), cwd=fx.root,
                             stdout_on_pty=False, stdout_into=into)
                shown, stdout, _, code = run.finish()
                if drawn:
                    self.assertIsNotNone(re.fullmatch(drawn_and_erased, shown), shown)
                else:
                    self.assertEqual(shown, b"")
                road_stdout = None if into == "null" else road(ROAD_OUTPUTS, road_path(fx))
                self.assertEqual((stdout, code), (road_stdout, 0))

                fx.tool("pip3", "echo 'no virtualenv here' >&2\nexit 3\n")
                run = PtyRun([QUENDRIX, "proj"], env=fx.env(TERM=term), cwd=fx.root,
                             stdout_on_pty=False, stdout_into=into)
                shown, stdout, _, code = run.finish()
                screen, cursor = render(shown)
                self.assertEqual(screen[:2], [b"[1/5] pip3 install virtualenv failed:",
                                              b"no virtualenv here"])
                self.assertRegex(screen[2].decode(), r"\A" + STAMP + r"exit status 3\Z")
                self.assertEqual((screen[3:], cursor, stdout, code),
                                 ([b""], (3, 0), None if into == "null" else b"", 1))

    def test_drawn_by_a_job_in_the_foreground_alone(self):
        # (how quendrix is started, whether status lines are drawn)
        cases = [
            ("the foreground job of its terminal", controlling_terminal, [], True),
            ("on a terminal that is not its own", os.setsid, [], False),
            ("a job in the background", controlling_terminal, [sys.executable, "-c", BACKGROUND],
             False),
        ]
        for name, preexec, helper, drawn in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                run = PtyRun(helper + [QUENDRIX, "proj"], env=fx.env(), cwd=fx.root,
                             preexec_fn=preexec)
                shown, _, _, code = run.finish()
                self.assertEqual(code, 0)
                self.assertEqual(ERASE in shown, drawn, shown)
                self.assertEqual(render(shown), render(onlcr(road_shown(ROAD_OUTPUTS, road_path(fx)))))


class ClosingLine(TestCase):
    """The closing message ends its line only where a person reads it."""

    def test_the_shell_s_prompt_starts_a_line_of_its_own(self):
        sh = Shell(self.fx.env(), self.fx.root)
        sh.prompt(sh.command(QUENDRIX.encode() + b" proj"))
        screen, cursor = render(sh.finish())
        self.assertEqual(screen[-2:], [b"You'll find the executable in " + road_path(self.fx), b"$ "])
        self.assertEqual(cursor, (len(screen) - 1, 2))

    def test_ends_its_line_on_the_terminal_and_keeps_its_bytes_elsewhere(self):
        # (standard output, standard error on the terminal, what the closing
        #  message ends with)
        path = road_path(self.fx)
        cases = [("terminal", True, b"main\r\n"), ("terminal", False, b"main\r\n"),
                 ("file", True, b"main"), ("pipe", True, b"main"), ("socket", True, b"main")]
        for into, stderr_on_pty, end in cases:
            with self.subTest(stdout=into, stderr_on_pty=stderr_on_pty):
                run = PtyRun([QUENDRIX, "proj"], env=self.fx.env(), cwd=self.fx.root,
                             stdout_on_pty=into == "terminal", stdout_into=into,
                             stderr_on_pty=stderr_on_pty)
                shown, stdout, _, code = run.finish()
                self.assertEqual(code, 0)
                if into == "terminal":
                    self.assertTrue(shown.endswith(onlcr(closing_shown(path))), shown)
                else:
                    self.assertEqual(stdout, road(ROAD_OUTPUTS, path))
                    self.assertTrue(stdout.endswith(end))


class FailedStep(TestCase):
    """With standard output in a file, the terminal shows only what goes to
    standard error."""

    def test_the_end_of_its_standard_error_before_the_failure_line(self):
        fifty = 'i=1; while [ $i -le 50 ]; do echo "problem $i" >&2; i=$((i+1)); done\n'
        # (name, stand-in changed, its new body, lines shown before the failure line,
        #  the failure line's text, the steps echoed before)
        cases = [
            ("the last forty of fifty lines", "bin/pip3", fifty + "exit 3\n",
             [b"[1/5] pip3 install virtualenv failed:"] +
             [b"problem %d" % i for i in range(11, 51)], "exit status 3", 0),
            ("a last line without a line feed, then a signal", "templates/pip3",
             "printf 'first\\nNo matching distribution found' >&2\nkill -TERM $$\n",
             [b"[3/5] pip3 install -r requirements.txt failed:", b"first",
              b"No matching distribution found"], "signal: terminated", 2),
            ("nothing on standard error", "bin/virtualenv", "echo partial\nexit 1\n",
             [b"[2/5] virtualenv venv failed:"], "exit status 1", 1),
            ("a line longer than the end that is kept, cut away whole", "templates/pyinstaller",
             "head -c 70000 /dev/zero | tr '\\0' y >&2\nprintf '\\nlast words\\n' >&2\nexit 2\n",
             [b"[5/5] ../venv/bin/pyinstaller --onefile main.py failed:", b"last words"],
             "exit status 2", 4),
            ("the tool check, which has no number", "bin/which",
             '[ "$1" = pip3 ] && { echo "no pip3 here" >&2; exit 1; }\necho "/usr/bin/$1"\n',
             [b"which pip3 failed:", b"no pip3 here"], "exit status 1", 0),
            ("control bytes shown, line feeds and tabs kept", "bin/virtualenv",
             "printf '" + r"osc \033]0;title\r\ndcs \033P1$r\ninvisible \033[8m\nhalf \033[\n"
             r"bell \a cr \r del \177\ttab\nc1 \302\233 utf-8 \303\251 not \377\303\n"
             r"unended \033]8;;" + "' >&2\nexit 1\n",
             [b"[2/5] virtualenv venv failed:", b"osc ^[]0;title", b"dcs ^[P1$r",
              b"invisible ^[[8m", b"half ^[[", b"bell ^G cr ^M del ^?    tab",
              "c1 M-^[ utf-8 \u00e9 not \\xff\\xc3".encode(), b"unended ^[]8;;"],
             "exit status 1", 1),
            ("a program that is not found shows the failure line alone", "bin/virtualenv", None,
             [], 'exec: "virtualenv": executable file not found in $PATH', 1),
            ("a program that cannot be started shows the failure line alone", "bin/virtualenv",
             "#!/nowhere/sh\n", [], "fork/exec ROOT/bin/virtualenv: no such file or directory", 1),
        ]
        for name, where, body, lines, text, echoed in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                path = fx.path(where)
                if body is None:
                    os.remove(path)
                elif body.startswith("#!"):
                    fx.write(where, body, 0o755)
                else:
                    fx.tool(os.path.basename(where), body, where=os.path.dirname(where))
                run = PtyRun([QUENDRIX, "proj"], env=fx.env(), cwd=fx.root, stdout_on_pty=False, stdout_into="file")
                shown, stdout, _, code = run.finish()
                self.assertEqual((stdout, code), (echoes(ROAD_OUTPUTS[:echoed]), 1))
                screen, cursor = render(shown)
                self.assertEqual(screen[:-2], lines)
                self.assertRegex(screen[-2].decode(),
                                 r"\A" + STAMP + re.escape(text.replace("ROOT", fx.root)) + r"\Z")
                self.assertEqual((screen[-1], cursor), (b"", (len(screen) - 1, 0)))

    def test_megabytes_on_standard_error_of_a_step_that_succeeds_show_nothing(self):
        self.fx.tool("pip3", "head -c 3000000 /dev/zero | tr '\\0' e >&2\n" + PIP3)
        run = PtyRun([QUENDRIX, "proj"], env=self.fx.env(), cwd=self.fx.root, stdout_on_pty=False, stdout_into="file")
        shown, stdout, _, code = run.finish()
        self.assertEqual(render(shown), ([b""], (0, 0)))
        self.assertEqual((stdout, code), (road(ROAD_OUTPUTS, road_path(self.fx)), 0))


# A first step that says on the FIFO "alive" when it waits, and whether it
# lived to go on: it waits for a line on its gate, which it holds open
# itself, so that the test can tell it to go on without waiting for it.
WAITING = """exec 3> "$QT_GATES/alive" 4<> "$QT_GATES/1"
echo waiting >&3
read go <&4
echo survived >&3
"""


def foreground_without_cores():
    """The terminal's foreground job, with no core files, and the ending
    signals at their defaults, whatever the suite was started with (nohup
    leaves SIGHUP ignored, and quendrix rightly keeps it so)."""
    controlling_terminal()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


class Signals(TestCase):
    def start(self, **kwargs):
        """quendrix, once its first step waits."""
        gates = Gates(self.fx)
        self.fx.tool("pip3", WAITING + PIP3)
        self.alive = os.path.join(gates.dir, "alive")
        os.mkfifo(self.alive)
        run = PtyRun([QUENDRIX, "proj"], env=self.fx.env(QT_GATES=gates.dir), cwd=self.fx.root,
                     **kwargs)
        self.told = os.open(self.alive, os.O_RDONLY)
        self.addCleanup(os.close, self.told)
        self.assertEqual(os.read(self.told, 8), b"waiting\n")
        self.gate = os.path.join(gates.dir, "1")
        return run

    def what_the_step_told(self):
        """Once quendrix has ended: tells the step to go on, if it lives,
        and returns all that it said."""
        try:
            os.write(fd := os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK), b"go\n")
            os.close(fd)
        except OSError:  # ENXIO: nobody holds the gate any more
            pass
        told = b"waiting\n"
        while chunk := os.read(self.told, 4096):
            told += chunk
        return told

    def test_an_ending_signal_erases_the_line_reaches_the_program_and_ends_quendrix(self):
        # (how quendrix is ended, keys typed at the terminal or None for a
        #  signal sent, the signal)
        cases = [("Ctrl-C typed", b"\x03", signal.SIGINT), ("Ctrl-\\ typed", b"\x1c", signal.SIGQUIT),
                 ("SIGTERM sent", None, signal.SIGTERM), ("SIGHUP sent", None, signal.SIGHUP)]
        for name, keys, sig in cases:
            with self.subTest(name):
                if EMULATOR and sig == signal.SIGQUIT:
                    self.skipTest(f"{EMULATOR} writes a line of its own for a program that dumps core")
                self.fx = Fixture(self)
                run = self.start(stdout_on_pty=False, stdout_into="file",
                                 preexec_fn=foreground_without_cores)
                run.wait_for(status(1, 0))
                if keys:
                    run.type(keys)
                else:
                    run.process.send_signal(sig)
                shown, stdout, _, code = run.finish()
                self.assertEqual(render(shown), ([b""], (0, 0)), shown)
                self.assertEqual((stdout, code), (b"", -sig))
                self.assertEqual(self.what_the_step_told(), b"waiting\n")

    def test_a_run_with_no_status_line_keeps_its_signals(self):
        # With standard error in a pipe, SIGTERM ends quendrix alone, as it
        # always did, and the step lives on.
        run = self.start(stderr_on_pty=False, stdout_on_pty=False, preexec_fn=os.setsid)
        run.process.send_signal(signal.SIGTERM)
        shown, stdout, stderr, code = run.finish()
        self.assertEqual((shown, stdout, stderr, code), (b"", b"", b"", -signal.SIGTERM))
        self.assertEqual(self.what_the_step_told(), b"waiting\nsurvived\n")

    @unittest.skipIf(EMULATOR, NOT_UNDER_EMULATION)
    def test_signals_ignored_at_the_start_stay_ignored(self):
        # As a script's background job and under nohup: Ctrl-C and Ctrl-\\
        # typed while the status line is drawn change nothing, and the
        # program inherits them ignored.
        def ignoring():
            controlling_terminal()
            for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
                signal.signal(sig, signal.SIG_IGN)
        fx = self.fx
        gates = Gates(fx)
        fx.tool("pip3", GATE + 'exec "$QT_PROBE"\n')
        run = PtyRun([QUENDRIX, "proj"], env=fx.env(QT_GATES=gates.dir, QT_PROBE=PROBE),
                     cwd=fx.root, stdout_on_pty=False, stdout_into="file", preexec_fn=ignoring)
        run.wait_for(status(1, 0))
        # Each is echoed once the terminal has sent its signal.
        run.type(b"\x03")
        seen = run.wait_for(re.escape(b"^C")).end()
        run.type(b"\x1c")
        run.wait_for(re.escape(b"^\\"), seen)
        for number in range(1, 6):
            gates.release(number)
        shown, stdout, _, code = run.finish()
        self.assertEqual(code, 0)
        report = decode_echo(stdout.split(b"\n")[0])
        self.assertIn(b"\nignored: 1 2 3\n", report)


# A question that a program of the step asks on the terminal itself, as git
# does under pip for a git+https requirement: on /dev/tty, in a child of the
# stand-in. Asked in step 3; the answer comes out on standard output.
QUESTION = """if [ "$2" = -r ]; then
    sh -c 'printf "Username for https://example.org: " > /dev/tty
        read answer < /dev/tty
        echo "answer $answer"'
fi
"""
# The same question, from a program that tells its process number first,
# so that the test can see it stopped.
QUESTION_TELLING_ITS_PID = """if [ "$2" = -r ]; then
    sh -c 'echo $$ > "$QT_READER"
        printf "Username for https://example.org: " > /dev/tty
        read answer < /dev/tty
        echo "answer $answer"'
fi
"""
PASSWORD = """if [ "$2" = -r ]; then
    sh -c 'stty -echo < /dev/tty
        printf "Password: " > /dev/tty
        read answer < /dev/tty
        stty echo < /dev/tty
        echo > /dev/tty
        echo "answer $answer"'
fi
"""

# A shell's job control, as far as Ctrl-Z needs it: runs its arguments as a
# job in a process group of its own, in the foreground of the terminal on
# standard error; when the job stops, takes the terminal back, says so,
# reads a line there, and gives the terminal back and continues the job.
JOB_SHELL = """
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(2, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except PermissionError:  # the job has set its group and started already
    pass
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status))
    os.tcsetpgrp(2, os.getpgrp())
    os.write(2, b"[stopped]\\n")
    tty = os.open("/dev/tty", os.O_RDONLY)
    os.read(tty, 100)
    os.close(tty)
    os.tcsetpgrp(2, pid)
    os.killpg(pid, signal.SIGCONT)
"""


def wait_until_stopped(pid):
    """Returns once the process `pid`, not a child of the test's, is stopped."""
    while not subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True,
                             check=True).stdout.strip().startswith(b"T"):
        time.sleep(0.01)


class Prompt(TestCase):
    def run_asking(self, question):
        self.fx.template("pip3", question + VENV_PIP3)
        return PtyRun([QUENDRIX, "proj"], env=self.fx.env(), cwd=self.fx.root)

    def test_the_question_and_what_is_typed_stay_and_the_run_goes_on(self):
        # (what step 3 asks, what the person types, the question's line as left)
        cases = [
            (QUESTION, b"alice\n", b"Username for https://example.org: alice"),
            (PASSWORD, b"secret\n", b"Password: "),
        ]
        for question, keys, line in cases:
            with self.subTest(line):
                self.fx = Fixture(self)
                run = self.run_asking(question)
                run.wait_for(re.escape(line.split(b": ")[0] + b": "))
                run.type(keys)
                shown, _, _, code = run.finish()
                outputs = list(ROAD_OUTPUTS)
                outputs[2] = b"answer " + keys + outputs[2]
                expected = (echoes(outputs[:2]) + line + b"\n" + echoes(outputs[2:]) +
                            closing_shown(road_path(self.fx)))
                self.assertEqual(render(shown), render(onlcr(expected)), shown)
                self.assertEqual(code, 0)
                self.assertEqual(run.modes_at_end, run.modes_at_start)

    def test_ctrl_z_at_the_question_stops_the_run_and_fg_takes_it_up_again(self):
        # (the shell's job, what runs quendrix in it): the stop reaches the
        # shell only when the whole job stops, a script around quendrix too.
        cases = [("quendrix itself", []),
                 ("a script that runs quendrix", ["/bin/sh", "-c", '"$@"; exit $?', "sh"])]
        for name, job in cases:
            with self.subTest(name):
                self.fx = Fixture(self)
                self.fx.template("pip3", QUESTION_TELLING_ITS_PID + VENV_PIP3)
                reader = os.path.join(self.fx.root, "reader")
                run = PtyRun([sys.executable, "-c", JOB_SHELL] + job + [QUENDRIX, "proj"],
                             env=self.fx.env(QT_READER=reader), cwd=self.fx.root)
                seen = run.wait_for(re.escape(b"Username for https://example.org: ")).end()
                run.type(b"\x1a")
                seen = run.wait_for(re.escape(b"[stopped]\r\n"), seen).end()
                # The reader, woken in its read by the stop, could take the
                # first key of the shell's line if it came before the stop
                # took hold, as it would from any shell.
                with open(reader) as f:
                    wait_until_stopped(int(f.read()))
                run.type(b"fg\n")
                run.wait_for(re.escape(b"fg\r\n"), seen)
                run.type(b"alice\n")
                shown, _, _, code = run.finish()
                outputs = list(ROAD_OUTPUTS)
                outputs[2] = b"answer alice\n" + outputs[2]
                expected = (echoes(outputs[:2]) +
                            b"Username for https://example.org: ^Z[stopped]\nfg\nalice\n" +
                            echoes(outputs[2:]) + closing_shown(road_path(self.fx)))
                self.assertEqual(render(shown), render(onlcr(expected)), shown)
                self.assertEqual(code, 0)
                self.assertEqual(run.modes_at_end, run.modes_at_start)

    def test_ctrl_c_at_the_question_ends_the_program_and_the_run(self):
        run = self.run_asking(PASSWORD)
        run.wait_for(re.escape(b"Password: "))
        run.type(b"\x03")
        shown, _, _, code = run.finish()
        lines, cursor = render(shown)
        self.assertEqual(lines[:-2], [echo(ROAD_OUTPUTS[0])[:-1], echo(ROAD_OUTPUTS[1])[:-1],
                                      b"Password: ", b"[3/5] pip3 install -r requirements.txt failed:"])
        self.assertRegex(lines[-2].decode(), r"\A" + STAMP + r"signal: interrupt\Z")
        self.assertEqual((lines[-1], cursor, code), (b"", (len(lines) - 1, 0), 1))
        self.assertEqual(run.modes_at_end, run.modes_at_start)
        self.assertFalse(run.modes_at_end & termios.TOSTOP)



# A step that waits on its gate in a process that tells its number on the
# FIFO "alive" among the gates first, and only waits (a shell that starts
# a program may be seen in state D while that is stopped before its exec).
TELLING = """read n < "$QT_GATES/next"
echo $((n + 1)) > "$QT_GATES/next"
sh -c 'echo $$ > "$QT_GATES/alive"; exec cat "$QT_GATES/$1" > /dev/null' sh "$n"
"""
# Step 3 asks on the terminal, and once answered tells its process number
# and waits on its gate, holding the terminal.
ANSWERED_THEN_WAITING = """if [ "$2" = -r ]; then
    sh -c 'printf "Username for https://example.org: " > /dev/tty
        read answer < /dev/tty
        echo "answer $answer"'
""" + TELLING + "fi\n"
# Step 1 waits on its gate, then asks on the terminal and reads the answer.
# A status line drawn for the step at all stands on the question's row, so
# the whole screen shows it.
ASKING = TELLING + """printf "Username for https://example.org: " > /dev/tty
echo $$ > "$QT_GATES/alive"
read answer < /dev/tty
echo "answer $answer"
"""
# Starts its arguments in a session of its own, as setsid does, and
# returns at once.
SETSID = """import os, sys
if os.fork() == 0:
    os.setsid()
    os.execv(sys.argv[1], sys.argv[1:])
"""


def told(path):
    """What a stand-in wrote on the FIFO at `path`, once it has closed it."""
    with open(path, "rb") as f:
        return f.read()


class Ended:
    """A FIFO that the command typed opens on descriptor 3 of quendrix alone
    (quendrix keeps what it inherits from its programs), its reading end
    opened at once, so that the shell's open does not wait for it."""

    REDIRECTION = b" 3> ended"

    def __init__(self, fx):
        self.path = fx.path("ended")
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def wait(self):
        """Returns once quendrix has ended; called once it runs."""
        try:
            while True:
                ready, _, _ = select.select([self.fd], [], [], PATIENCE)
                if not ready:
                    raise TimeoutError("quendrix has not ended")
                if not os.read(self.fd, 4096):
                    return
        finally:
            os.close(self.fd)


def process_state(pid):
    """The state letter that ps shows for process `pid`: S, R, T for stopped,
    Z for a zombie; empty once there is no such process."""
    return subprocess.run(["ps", "-o", "stat=", "-p", str(pid)],
                          capture_output=True).stdout.strip()[:1].decode()


def process_report(pid):
    """What the system tells of process `pid`, for a failure's message: its
    command line, state, parent and signal sets, where /proc has them."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
        with open("/proc/%d/status" % pid) as f:
            fields = [line.strip() for line in f
                      if line.split(":")[0] in ("State", "PPid", "SigBlk", "SigIgn", "SigCgt", "SigPnd", "ShdPnd")]
    except OSError as e:
        return "process %d: %s" % (pid, e)
    return "process %d: %s; %s" % (pid, b" ".join(words).decode(errors="replace"), "; ".join(fields))


def state_once(pid, reached):
    """The state of process `pid` once `reached(state)` holds: a signal that
    has been sent takes hold a moment later. Returns the state it was last
    seen in, after PATIENCE at the most."""
    deadline = time.monotonic() + PATIENCE
    while True:
        state = process_state(pid)
        if reached(state) or time.monotonic() > deadline:
            return state
        time.sleep(0.01)


def settled_state(pid, stopped):
    """The state of process `pid` once it is `stopped` (True) or not (False)."""
    return state_once(pid, lambda state: (state == "T") == stopped)


def job_line(number, state, command):
    """A line of bash's about a job: "[1]+  Stopped" and the command."""
    return b"[%d]+  %s%s" % (number, state.ljust(24), command)


class ShellJob(TestCase):
    """quendrix as a job of an interactive bash on a pseudo-terminal, put by
    the person into each state that a shell can put a job in. Steps are
    gated one by one, in the order in which they take their gates."""

    def setUp(self):
        super().setUp()
        self.gates = Gates(self.fx)
        for name, body in (("pip3", PIP3), ("virtualenv", VIRTUALENV)):
            self.fx.tool(name, body)
        for name, body in (("pip3", VENV_PIP3), ("pyinstaller", PYINSTALLER)):
            self.fx.template(name, body)
        self.alive = os.path.join(self.gates.dir, "alive")
        os.mkfifo(self.alive)
        self.sh = Shell(self.fx.env(QT_GATES=self.gates.dir), self.fx.root)
        self.addCleanup(self.close_shell)

    def close_shell(self):
        """After a test that failed before the shell's end."""
        sh = self.sh
        if sh.process.poll() is not None:
            return
        sh.process.kill()
        sh.process.wait()
        for fd in (sh.master, sh.slave, sh.reaped):
            if fd is not None:
                os.close(fd)

    def quendrix(self, rest=b""):
        return QUENDRIX.encode() + b" proj" + rest

    def stdout(self):
        with open(self.fx.path("out"), "rb") as f:
            return f.read()

    def test_ctrl_z_stops_the_program_with_quendrix_and_fg_sets_the_terminal_up_again(self):
        self.fx.tool("pip3", TELLING + PIP3)
        self.fx.template("pip3", QUESTION + VENV_PIP3)
        sh = self.sh
        sh.command(self.quendrix())
        pid = int(told(self.alive))
        sh.wait_for(status(1, 0))
        self.assertTrue(sh.modes() & termios.TOSTOP)
        sh.type(b"\x1a")
        sh.prompt(sh.wait_for(rb"Stopped").end())
        self.assertEqual(settled_state(pid, True), "T")
        self.assertEqual(sh.modes(), sh.modes_at_start)
        seen = sh.command(b"fg")
        sh.wait_for(status(1), seen)
        self.assertNotEqual(settled_state(pid, False), "T")
        self.assertTrue(sh.modes() & termios.TOSTOP)
        self.gates.release(1)
        sh.wait_for(re.escape(b"Username for https://example.org: "), seen)
        sh.type(b"alice\n")
        sh.prompt(seen)
        self.assertEqual(sh.modes(), sh.modes_at_start)
        outputs = list(ROAD_OUTPUTS)
        outputs[2] = b"answer alice\n" + outputs[2]
        expected = (b"$ " + self.quendrix() + b"\n\n" + job_line(1, b"Stopped", self.quendrix()) +
                    b"\n$ fg\n" + self.quendrix() + b"\n" + echoes(outputs[:2]) +
                    b"Username for https://example.org: alice\n" + echoes(outputs[2:]) +
                    closing_shown(road_path(self.fx)) + b"$ ")
        self.assertEqual(render(sh.finish()), render(onlcr(expected)))


    def test_a_job_killed_while_stopped_leaves_no_program_behind(self):
        # kill -9 reaches quendrix alone; the program's group, stopped and
        # left without it, gets the system's hangup.
        self.fx.tool("pip3", TELLING + PIP3)
        sh = self.sh
        sh.command(self.quendrix())
        pid = int(told(self.alive))
        sh.wait_for(status(1, 0))
        sh.type(b"\x1a")
        sh.prompt(sh.wait_for(rb"Stopped").end())
        sh.prompt(sh.command(b"kill -9 %1"))
        self.assertIn(state_once(pid, lambda state: state in ("Z", "")), ("Z", ""), process_report(pid))
        self.assertEqual(sh.modes(), sh.modes_at_start)

    def test_ctrl_z_at_a_program_that_holds_the_terminal_and_bg_let_it_go_on(self):
        self.fx.template("pip3", ANSWERED_THEN_WAITING + VENV_PIP3)
        ended = Ended(self.fx)
        sh = self.sh
        line = self.quendrix(b" > out" + Ended.REDIRECTION)
        sh.command(line)
        sh.wait_for(re.escape(b"Username for https://example.org: "))
        sh.type(b"alice\n")
        pid = int(told(self.alive))
        sh.type(b"\x1a")
        seen = sh.prompt(sh.wait_for(rb"Stopped").end())
        self.assertEqual(settled_state(pid, True), "T")
        self.assertEqual(sh.modes(), sh.modes_at_start)
        sh.command(b"bg")
        self.assertNotEqual(settled_state(pid, False), "T")
        sh.prompt(seen)
        self.gates.release(1)
        outputs = list(ROAD_OUTPUTS)
        outputs[2] = b"answer alice\n" + outputs[2]
        ended.wait()
        self.assertEqual(self.stdout(), road(outputs, road_path(self.fx)))
        self.assertEqual(sh.modes(), sh.modes_at_start)
        expected = (b"$ " + line + b"\nUsername for https://example.org: alice\n^Z\n" +
                    job_line(1, b"Stopped", line) + b"\n$ bg\n[1]+ " + line + b" &\n$ ")
        self.assertEqual(render(sh.finish()), render(onlcr(expected)))

    def end_the_run_while_the_person_types(self, sh, seen, ended):
        """The person types at the shell's prompt, where readline has the
        terminal's modes as it wants them, while the run ends in the
        background: the run writes its whole output and leaves those modes."""
        sh.type(b"echo typed")
        sh.wait_for(re.escape(b"echo typed"), seen)
        modes_at_prompt = sh.modes()
        self.gates.release(1)
        ended.wait()
        self.assertEqual(self.stdout(), road(ROAD_OUTPUTS, road_path(self.fx)))
        self.assertEqual(sh.modes(), modes_at_prompt)

    def test_a_step_that_ends_in_the_background_leaves_the_shell_s_line_and_modes(self):
        self.fx.tool("pip3", TELLING + PIP3)
        ended = Ended(self.fx)
        sh = self.sh
        line = self.quendrix(b" > out" + Ended.REDIRECTION)
        sh.command(line)
        pid = int(told(self.alive))
        sh.wait_for(status(1, 0))
        sh.type(b"\x1a")
        seen = sh.prompt(sh.wait_for(rb"Stopped").end())
        sh.command(b"bg")
        self.assertNotEqual(settled_state(pid, False), "T")
        self.end_the_run_while_the_person_types(sh, sh.prompt(seen), ended)
        expected = (b"$ " + line + b"\n\n" + job_line(1, b"Stopped", line) + b"\n$ bg\n[1]+ " + line +
                    b" &\n$ echo typed")
        self.assertEqual(render(sh.finish()), render(onlcr(expected)))

    def test_started_in_a_session_of_its_own_it_draws_nothing_over_the_shell(self):
        self.fx.tool("pip3", TELLING + PIP3)
        self.fx.write("setsid.py", SETSID)
        ended = Ended(self.fx)
        sh = self.sh
        line = (sys.executable.encode() + b" setsid.py " +
                self.quendrix(b" > out" + Ended.REDIRECTION))
        seen = sh.command(line)
        told(self.alive)
        self.end_the_run_while_the_person_types(sh, sh.prompt(seen), ended)
        self.assertNotIn(ERASE, sh.data)
        self.assertEqual(render(sh.data)[0][-1], b"$ echo typed")

    def test_a_program_that_shares_the_foreground_gets_no_line_over_its_question(self):
        # (how quendrix comes to share its foreground with the program,
        #  the command typed, what is typed once the program runs)
        cases = [("started in the background, then fg", b" &", [b"fg"]),
                 ("started with SIGTTOU ignored", b"", [])]
        for name, rest, then in cases:
            shown = [b"$ fg", self.quendrix()] if then else []
            with self.subTest(name):
                if name != cases[0][0]:
                    self.setUp()
                self.fx.tool("pip3", ASKING + PIP3)
                sh = self.sh
                line = self.quendrix(rest)
                if not rest:
                    line = b"(trap '' TTOU; exec " + line + b")"
                seen = sh.command(line)
                told(self.alive)
                for command in then:
                    seen = sh.command(command)
                if then:  # bash names the job that it brings to the foreground
                    seen = sh.wait_for(re.escape(self.quendrix() + b"\r\n"), seen).end()
                self.gates.release(1)
                sh.wait_for(re.escape(b"Username for https://example.org: "), seen)
                told(self.alive)
                sh.type(b"alice\n")
                sh.prompt(seen)
                self.assertEqual(sh.modes(), sh.modes_at_start)
                outputs = list(ROAD_OUTPUTS)
                outputs[0] = b"answer alice\n" + outputs[0]
                expected = (b"$ " + line + b"\n" + b"".join(c + b"\n" for c in shown) +
                            b"Username for https://example.org: alice\n" +
                            road_shown(outputs, road_path(self.fx)) + b"$ ")
                screen, cursor = render(sh.finish())
                if rest:  # bash tells the background job's process number
                    self.assertRegex(screen.pop(1).decode(), r"\A\[1\] \d+\Z")
                    cursor = (cursor[0] - 1, cursor[1])
                self.assertEqual((screen, cursor), render(onlcr(expected)))

    def test_tostop_stops_another_background_job_and_is_put_back_as_it_was(self):
        # A background job of the same shell that writes to the terminal
        # while a step runs stops, as the README says, and bg lets it go
        # on; the terminal's tostop is what it was before, set or not.
        fx = self.fx
        fx.tool("pip3", TELLING + PIP3)
        talk, told_pid = fx.path("talk"), fx.path("talker-pid")
        os.mkfifo(talk)
        os.mkfifo(told_pid)
        fx.write("talker", 'echo $$ > talker-pid\nexec 3<> talk\nwhile read line <&3; do echo "said $line"; done\n')
        sh = self.sh
        seen = sh.prompt(sh.command(b"/bin/sh talker &"))
        talker = int(told(told_pid))
        line = self.quendrix(b" > out")
        sh.command(line)
        told(self.alive)
        sh.wait_for(status(1, 0), seen)
        with open(talk, "wb") as f:
            f.write(b"one\n")
        self.assertEqual(settled_state(talker, True), "T")
        self.gates.release(1)
        seen = sh.prompt(sh.wait_for(rb"Stopped").end())
        self.assertEqual(sh.modes(), sh.modes_at_start)
        self.assertFalse(sh.modes() & termios.TOSTOP)
        seen = sh.command(b"bg %1")
        sh.wait_for(re.escape(b"said one"), seen)
        self.assertNotEqual(settled_state(talker, False), "T")

        stty = shutil.which("stty")
        sh.prompt(sh.command(stty.encode() + b" tostop"))
        with_tostop = sh.modes()
        self.assertTrue(with_tostop & termios.TOSTOP)
        self.gates.shut()
        os.mkfifo(self.alive)
        seen = sh.command(line)
        told(self.alive)
        sh.wait_for(status(1, 0), seen)
        self.gates.release(1)
        sh.prompt(sh.wait_for(re.escape(b"\r\x1b[K"), sh.wait_for(status(5), seen).end()).end())
        self.assertEqual(sh.modes(), with_tostop)
        sh.prompt(sh.command(b"kill %1"))



# Makes every allocation of the program that it is preloaded into fail from
# the first SIGUSR1 on; its children do not inherit it.
FAILING_MALLOC = r"""
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
extern void* __libc_malloc(size_t size);
static volatile sig_atomic_t failing;
static void startFailing(int sig) { (void)sig; failing = 1; }
__attribute__((constructor)) static void start(void) {
    signal(SIGUSR1, startFailing);
    unsetenv("LD_PRELOAD");
}
void* malloc(size_t size) { return failing ? NULL : __libc_malloc(size); }
"""


class OutOfMemory(TestCase):
    @unittest.skipIf(EMULATOR, f"{EMULATOR} would take the preloaded library for itself")
    @unittest.skipIf(INSTRUMENTED, "a sanitizer's allocator is no C library's malloc")
    @unittest.skipUnless(sys.platform.startswith("linux"), "LD_PRELOAD and glibc's __libc_malloc")
    @unittest.skipIf(STATIC, "a static executable takes no preloaded library")
    def test_memory_that_runs_out_mid_step_leaves_the_terminal_and_no_program_behind(self):
        fx = self.fx
        compiler = shutil.which("cc")
        if compiler is None:
            raise SystemExit("cc is missing: run tests/setup")
        fx.write("failing.c", FAILING_MALLOC)
        library = fx.path("failing.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", library, fx.path("failing.c")], check=True)
        gates = Gates(fx)
        fx.tool("pip3", TELLING + PIP3)
        alive = os.path.join(gates.dir, "alive")
        os.mkfifo(alive)
        run = PtyRun([QUENDRIX, "proj"], env=fx.env(QT_GATES=gates.dir, LD_PRELOAD=library), cwd=fx.root,
                     stdout_on_pty=False, stdout_into="file")
        pid = int(told(alive))
        run.wait_for(status(1, 0))
        run.process.send_signal(signal.SIGUSR1)
        shown, stdout, _, code = run.finish()
        screen, cursor = render(shown)
        self.assertEqual((len(screen), cursor, stdout, code), (2, (1, 0), b"", 1), shown)
        self.assertRegex(screen[0].decode(), r"\A" + STAMP + r"out of memory\Z")
        self.assertEqual(run.modes_at_end, run.modes_at_start)
        # The program was ended and waited for; what is left of its own
        # child is at most a zombie.
        self.assertIn(settled_state(pid, False), ("Z", ""))


if __name__ == "__main__":
    unittest.main()
