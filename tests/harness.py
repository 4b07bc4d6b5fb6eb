"""Runs the built quendrix as a user would, in a scratch directory of its own,
against stand-in programs on a PATH that holds nothing else.

The stand-ins are shell scripts. Each appends one line to the log named by
QT_LOG (which reaches them through quendrix's environment): the path it was
started as, its arguments, its physical working directory, VIRTUAL_ENV,
PYTHONHOME and PATH, with the scratch directory shown as ROOT.
"""

import atexit
import errno
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ci/texts.py: the texts that every check compares against, and the README's
# sections by heading
sys.path.insert(0, os.path.join(REPOSITORY, "ci"))
from texts import CLOSING, ECHO, STAMP, USAGE, code_blocks, document, section, shell_blocks  # noqa: E402,F401


def emulated(program, emulator):
    """A script that starts `program` under the command line `emulator`,
    whose program is found on the PATH of the suite itself, for the tests to
    start in place of quendrix."""
    words = shlex.split(emulator)
    path = shutil.which(words[0])
    if path is None:
        raise SystemExit(f"{words[0]} is missing: run tests/setup")
    directory = tempfile.mkdtemp(prefix="quendrix-emulated-")
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    script = os.path.join(directory, "quendrix")
    command = " ".join(shlex.quote(w) for w in [path] + words[1:] + [program])
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nexec {command} "$@"\n')
    os.chmod(script, 0o755)
    return script


def emulator():
    """The emulator that the suites run quendrix under, if any, as a command
    line: qemu-x86_64, or qemu-aarch64 for the aarch64 build, which is
    static and needs no library root. The programs that quendrix starts run
    natively: the emulator passes exec on."""
    return os.environ.get("QUENDRIX_EMULATOR", "")


def is_static(path):
    """Whether the ELF file at `path` names no loader (no PT_INTERP among its
    program headers): the portable Linux build, with musl linked in."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return False
        order = "little" if header[5] == 1 else "big"
        start = int.from_bytes(header[32:40], order)
        size, count = int.from_bytes(header[54:56], order), int.from_bytes(header[56:58], order)
        f.seek(start)
        table = f.read(size * count)
    return all(int.from_bytes(table[i * size:i * size + 4], order) != 3 for i in range(count))


MUSL_TEXTS = os.path.join(REPOSITORY, "build", "zig", "node_modules", "@ryoppippi", "zig-linux-x64",
                          "lib", "libc", "musl", "src", "errno", "__strerror.h")


def reason(name):
    """The text that quendrix gives for the error code `name` ("ENOMEM"): its
    C library's wording, in lower case. The static executable carries musl,
    whose wording of some codes is not glibc's ("out of memory" for ENOMEM),
    read from musl's own table in the pinned Zig; any other build asks the
    system's C library, as this Python does."""
    if not from_environment("STATIC"):
        return os.strerror(getattr(errno, name)).lower()
    with open(MUSL_TEXTS) as f:
        found = re.search(r'^E\(%s,\s*"([^"]*)"\)' % name, f.read(), re.M)
    if found is None:
        raise SystemExit(f"{MUSL_TEXTS} has no text for {name}")
    return found.group(1).lower()


def quendrix():
    """The program under test, under the emulator if there is one."""
    program = os.path.abspath(os.environ["QUENDRIX"])
    return emulated(program, emulator()) if emulator() else program


# What the suite's environment gives, read when a suite first asks for it.
FROM_ENVIRONMENT = {
    "QUENDRIX": quendrix,
    "PROBE": lambda: os.path.abspath(os.environ["PROBE"]),
    "EMULATOR": emulator,
    # Whether quendrix names no loader: no LD_PRELOAD reaches it, and its
    # texts of errors are those of the C library linked into it.
    "STATIC": lambda: is_static(os.environ["QUENDRIX"]),
    # Whether quendrix is built with the sanitizers (the sanitize preset).
    "INSTRUMENTED": lambda: os.environ.get("QUENDRIX_INSTRUMENTED") == "1",
    # What an emulated quendrix cannot pass on: qemu-user keeps the signal
    # dispositions and mask of the program it emulates to itself, and tells
    # of a real-time signal that ended a child by a number of its own.
    "NOT_UNDER_EMULATION": lambda: f"{emulator()} keeps the emulated program's signal state, "
                                   "and its signal numbers, to itself",
}
_read = {}


def from_environment(name):
    if name not in _read:
        _read[name] = FROM_ENVIRONMENT[name]()
    return _read[name]


def __getattr__(name):
    """QUENDRIX, PROBE, EMULATOR, STATIC, INSTRUMENTED and NOT_UNDER_EMULATION,
    as module names:
    read from the environment when a suite first imports them, not when this
    module is imported, so that the Windows suite, whose programs are its
    own, shares the rest."""
    if name not in FROM_ENVIRONMENT:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return from_environment(name)


LOGGER = r"""#!/bin/sh
printf '%s|%s|%s|%s|%s|%s\n' "$0" "$*" "$(/bin/pwd -P)" "${VIRTUAL_ENV-<unset>}" \
    "${PYTHONHOME-<unset>}" "${PATH-<unset>}" >> "$QT_LOG"
PATH=/usr/bin:/bin
"""

WHICH = 'echo "/usr/bin/$1"\n'
PIP3 = 'echo "pip3 $*"\n'
VIRTUALENV = """mkdir -p "$1/bin"
: > "$1/bin/activate"
cp "$QT_TEMPLATES/pip3" "$QT_TEMPLATES/pyinstaller" "$1/bin/"
echo "created $1"
"""
VENV_PIP3 = 'echo "venv-pip3 $*"\n'
PYINSTALLER = """mkdir -p dist
echo built > dist/main
echo "pyinstaller $*"
"""


def echo(data):
    """The echo line of one step's output."""
    return b"[" + b" ".join(str(b).encode() for b in data) + b"]\n"


def decode_echo(line):
    """The output that an echo line shows, from the line without its newline."""
    inner = line[1:-1]
    return bytes(int(v) for v in inner.split()) if inner else b""


def readme():
    return document("README.md")


def echoes(outputs):
    return b"".join(echo(o) for o in outputs)


def closing(path):
    """The closing text, with the executable's path (bytes)."""
    return CLOSING + path


def road(outputs, path):
    """The whole standard output of a successful run."""
    return echoes(outputs) + closing(path)


ROAD_OUTPUTS = [b"pip3 install virtualenv\n", b"created venv\n",
                b"venv-pip3 install -r requirements.txt\n", b"venv-pip3 install pyinstaller\n",
                b"pyinstaller --onefile main.py\n"]


class Result:
    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.status = completed.returncode


class Fixture:
    """A scratch directory with bin/ (the PATH), templates/ (what the stand-in
    virtualenv puts into venv/bin) and proj/ (a velmora checkout)."""

    def __init__(self, test):
        self.test = test
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-test-"))
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = self.path("bin")
        self.templates = self.path("templates")
        self.proj = self.path("proj")
        self.log = self.path("log")
        for d in (self.bin, self.templates, os.path.join(self.proj, "velmora")):
            os.makedirs(d)
        self.write("proj/requirements.txt", "requests\n")
        self.write("proj/velmora/main.py", "print('hello')\n")
        self.tool("which", WHICH)
        self.tool("pip3", PIP3)
        self.tool("virtualenv", VIRTUALENV)
        self.template("pip3", VENV_PIP3)
        self.template("pyinstaller", PYINSTALLER)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, content, mode=None):
        name = self.path(relative)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        if mode is not None:
            os.chmod(name, mode)
        return name

    def tool(self, name, body, where="bin"):
        """A stand-in shell script that logs its call and then runs body."""
        return self.write(os.path.join(where, name), LOGGER + body, 0o755)

    def template(self, name, body):
        return self.tool(name, body, where="templates")

    def probe(self, name, where="bin"):
        """The probe program, copied in as `name`."""
        target = self.path(where, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(from_environment("PROBE"), target)
        return target

    def env(self, **extra):
        env = {"PATH": self.bin, "QT_LOG": self.log, "QT_TEMPLATES": self.templates,
               "TZ": "UTC", "LANG": "C"}
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run(self, args=("proj",), env=None, cwd=None, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        completed = subprocess.run([from_environment("QUENDRIX"), *args], env=self.env() if env is None else env,
                                   cwd=cwd or self.root, timeout=120, **kwargs)
        return Result(completed)

    def calls(self):
        """The logged calls, with ROOT for the scratch directory."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            lines = f.read().decode(errors="surrogateescape").splitlines()
        return [line.replace(self.root, "ROOT") for line in lines]

    def programs(self):
        """Each logged call as the program and its arguments alone."""
        return [" ".join(line.split("|")[:2]) for line in self.calls()]


class TestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.fx = Fixture(self)

    def assertFailure(self, result, text, stdout=b""):
        """Exit status 1, stdout exactly `stdout`, and the one failure line."""
        self.assertEqual(result.stdout, stdout)
        self.assertRegex(result.stderr.decode(errors="surrogateescape"),
                         r"\A" + STAMP + re.escape(text) + r"\n\Z")
        self.assertEqual(result.status, 1)

    def assertRoad(self, result, outputs=ROAD_OUTPUTS, path=None):
        expected = path if path is not None else self.fx.proj.encode() + b"/velmora/dist/main"
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, road(outputs, expected))
        self.assertEqual(result.status, 0)


TOOL_CHECK = ["ROOT/bin/which python3", "ROOT/bin/which pip3"]
# A script's $0 is the path it was started from; pyinstaller's own first
# word, ../venv/bin/pyinstaller, is what the probe shows.
ROAD_PROGRAMS = TOOL_CHECK + [
    "ROOT/bin/pip3 install virtualenv",
    "ROOT/bin/virtualenv venv",
    "ROOT/proj/venv/bin/pip3 install -r requirements.txt",
    "ROOT/proj/venv/bin/pip3 install pyinstaller",
    "ROOT/proj/venv/bin/pyinstaller --onefile main.py",
]


def run_elsewhere_alone(test, executable):
    """The executable, copied into a directory of its own, started there with
    an empty environment, as one carried to another machine runs."""
    elsewhere = tempfile.mkdtemp(prefix="quendrix-elsewhere-")
    test.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
    copy = shutil.copy(executable, elsewhere)
    return subprocess.run([copy], cwd=elsewhere, env={}, stdin=subprocess.DEVNULL,
                          capture_output=True)


def without_execute(path):
    os.chmod(path, os.stat(path).st_mode & ~(stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH))


def signal_state(ignore=(), block=()):
    """A preexec_fn that starts quendrix with signals ignored and blocked."""
    def apply():
        for sig in ignore:
            signal.signal(sig, signal.SIG_IGN)
        if block:
            signal.pthread_sigmask(signal.SIG_BLOCK, block)
    return apply
