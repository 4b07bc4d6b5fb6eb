"""A pseudo-terminal for quendrix to draw on, and what a person would see on it.

PtyRun starts a program with its standard error, and optionally its standard
output, on a new pseudo-terminal, and reads what reaches the terminal as it
comes, so that a test can wait for a line to be drawn before it lets a step
go on. render() plays the bytes the terminal got on a screen of unbounded
width and gives its final contents; a control sequence that it does not know
fails the test rather than be passed over.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import threading

# Far longer than any run takes; only a run that hangs meets it.
PATIENCE = 120


class UnknownSequence(Exception):
    pass


# ESC [ K erases to the end of the line; ESC [ n C moves right (Wine's
# console uses it); ESC [ ? 25 l and h hide and show the cursor; ESC [ ?
# 2004 h and l turn bracketed paste on and off (bash's readline, at each
# prompt).
SEQUENCE = re.compile(rb"\x1b\[(\d*)([KC])|\x1b\[\?(?:25|2004)[lh]")


def render(data):
    """The screen that `data` leaves: its lines, trailing empty ones dropped,
    and the cursor's row and column."""
    lines = [bytearray()]
    row = col = 0
    i = 0
    while i < len(data):
        byte = data[i]
        if byte == 0x1B:
            match = SEQUENCE.match(data, i)
            if not match:
                raise UnknownSequence(data[i:i + 12])
            if match.group(2) == b"K":
                del lines[row][col:]
            elif match.group(2) == b"C":
                col += int(match.group(1) or b"1")
            i = match.end()
            continue
        if byte == 0x0D:
            col = 0
        elif byte == 0x09:
            col = col // 8 * 8 + 8
        elif byte == 0x0A:
            row += 1
            while len(lines) <= row:
                lines.append(bytearray())
        elif byte < 0x20 or byte == 0x7F:
            raise UnknownSequence(data[i:i + 1])
        else:
            line = lines[row]
            if len(line) < col:
                line.extend(b" " * (col - len(line)))
            line[col:col + 1] = bytes([byte])
            col += 1
        i += 1
    while len(lines) > row + 1 and not lines[-1]:
        lines.pop()
    return [bytes(line) for line in lines], (row, col)


def controlling_terminal():
    """A preexec_fn that makes the terminal the program's controlling
    terminal, as a shell's job has it, in the foreground."""
    os.setsid()
    fcntl.ioctl(2 if os.isatty(2) else 1, termios.TIOCSCTTY, 0)


class PtyRun:
    """A program with standard error, standard output, or both on a terminal
    of `columns` columns; what is not on the terminal goes to a pipe, or,
    for standard output, to what `stdout_into` names: "pipe", "file",
    "socket" or "null"."""

    def __init__(self, argv, env, cwd, stdout_on_pty=True, stderr_on_pty=True, columns=200,
                 preexec_fn=controlling_terminal, stdout_into="pipe"):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.modes_at_start = self.modes()
        self.stdout_file = self.stdout_socket = None
        stdout, ours = subprocess.PIPE, None
        if stdout_on_pty:
            stdout = slave
        elif stdout_into == "file":
            self.stdout_file = stdout = tempfile.TemporaryFile()
        elif stdout_into == "socket":
            self.stdout_socket, ours = socket.socketpair()
            stdout = ours.fileno()
        elif stdout_into == "null":
            stdout = subprocess.DEVNULL
        self.process = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=slave if stderr_on_pty else subprocess.PIPE, preexec_fn=preexec_fn)
        if ours:
            ours.close()
        self.data = b""
        # macOS throws away what the terminal holds unread once the last
        # handle on its slave side closes, and the program's last handle
        # closes as it ends. So this one stays open until the program is
        # reaped and the terminal has nothing more to read; only then does
        # it close, and reading goes on to the end (EIO), which comes once
        # whatever else the program left holding the terminal has closed
        # it too. A thread reaps the program and says so on `reaped`.
        self.slave = slave
        self.reaped, reaped = os.pipe()
        threading.Thread(target=self._reap, args=(reaped,), daemon=True).start()

    def _reap(self, reaped):
        self.process.wait()
        os.close(reaped)

    def type(self, keys):
        """Types `keys` at the terminal, as a person would."""
        os.write(self.master, keys)

    def modes(self):
        """The local modes of the terminal (echo, TOSTOP and the like)."""
        return termios.tcgetattr(self.master)[3]

    def _read(self):
        while True:
            watched = [self.master] if self.slave is None else [self.master, self.reaped]
            ready, _, _ = select.select(watched, [], [], PATIENCE)
            if not ready:
                raise TimeoutError(f"the terminal got nothing more; so far: {self.data!r}")
            if self.master in ready:
                break
            # Reaped, and nothing waits unread: the slave may close now.
            os.close(self.slave)
            self.slave = None
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every holder of the terminal has closed it
            chunk = b""
        self.data += chunk
        return chunk

    def wait_for(self, pattern, start=0):
        """Reads until `pattern` (a bytes regex) matches what the terminal
        got from `start` on; returns the match."""
        pattern = re.compile(pattern)
        while True:
            match = pattern.search(self.data, start)
            if match:
                return match
            if not self._read():
                raise AssertionError(f"the run ended without {pattern.pattern!r}: {self.data!r}")

    def finish(self):
        """Reads to the end; returns what the terminal got, what the pipes
        got (None for a stream on the terminal) and the exit status. The
        terminal's modes are then in modes_at_end."""
        while self._read():
            pass
        self.modes_at_end = self.modes()
        os.close(self.master)
        os.close(self.reaped)
        piped = []
        for stream in (self.process.stdout, self.process.stderr):
            piped.append(stream.read() if stream else None)
            if stream:
                stream.close()
        status = self.process.wait(timeout=PATIENCE)
        if self.stdout_file:
            self.stdout_file.seek(0)
            piped[0] = self.stdout_file.read()
            self.stdout_file.close()
        if self.stdout_socket:
            piped[0] = b""
            while chunk := self.stdout_socket.recv(65536):
                piped[0] += chunk
            self.stdout_socket.close()
        return self.data, piped[0], piped[1], status


class Shell(PtyRun):
    """An interactive bash with job control on a new pseudo-terminal, its
    controlling terminal, driven as a person types: commands, Ctrl-Z, fg,
    bg. Its prompt is PROMPT; `env` is the environment of what it runs."""

    PROMPT = b"$ "

    def __init__(self, env, cwd, columns=200):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        bash = shutil.which("bash")
        if bash is None:
            raise SystemExit("bash is missing: run tests/setup")
        env = dict(env, PS1=self.PROMPT.decode(), INPUTRC="/dev/null", HOME=cwd,
                   TERM=env.get("TERM", "xterm"))
        self.process = subprocess.Popen(
            [bash, "--norc", "--noprofile", "-i"], env=env, cwd=cwd, stdin=slave,
            stdout=slave, stderr=slave, preexec_fn=controlling_terminal)
        self.data = b""
        # The slave stays open until the shell is reaped, as PtyRun's does.
        self.slave = slave
        self.reaped, reaped = os.pipe()
        threading.Thread(target=self._reap, args=(reaped,), daemon=True).start()
        self.prompt(0)
        self.modes_at_start = self.modes()

    def prompt(self, start):
        """Waits for the shell's prompt, the last that the terminal got, after
        `start`; returns where it ends."""
        return self.wait_for(re.escape(self.PROMPT) + rb"\Z", start).end()

    def command(self, line):
        """Types `line` and Enter at the prompt, and waits for the line's echo;
        returns where the echo ends."""
        start = len(self.data)
        self.type(line + b"\n")
        return self.wait_for(re.escape(line) + rb"\r\n", start).end()

    def finish(self):
        """Ends the shell; returns what the terminal got before."""
        shown = self.data
        self.type(b"\x15exit\n")  # Ctrl-U first: what was typed at the prompt goes
        while self._read():
            pass
        os.close(self.master)
        os.close(self.reaped)
        self.process.wait(timeout=PATIENCE)
        return shown
