"""What the README's section on failed runs tells a user, checked against
quendrix with stand-ins: its table of echo lines and failure lines, and the
command that turns an echo line back into text."""

import os
import re
import shutil
import subprocess
import unittest

from harness import QUENDRIX, STAMP, VIRTUALENV, Fixture, TestCase, readme, section, shell_blocks

FAILS = section(readme(), "## When a run fails")

PYINSTALLER = "`../venv/bin/pyinstaller --onefile main.py`"


def venv_pip3_failing_on(word):
    return lambda fx: fx.template("pip3", f'[ "$2" != "{word}" ] || exit 1\necho "venv-pip3 $*"\n')


def remove(*parts):
    return lambda fx: (shutil.rmtree if os.path.isdir(fx.path(*parts)) else os.remove)(fx.path(*parts))


# How to make each step fail, in the project directory "example", under what
# the README's table says failed.
BREAKS = {
    "the check for `python3` and `pip3`: no `which`": remove("bin", "which"),
    "entering the project directory": remove("example"),
    "`pip3 install virtualenv`: no `pip3`": remove("bin", "pip3"),
    "`pip3 install virtualenv`": lambda fx: fx.tool("pip3", "exit 1\n"),
    "`virtualenv venv`: no `virtualenv`": remove("bin", "virtualenv"),
    "`virtualenv venv`": lambda fx: fx.tool("virtualenv", "exit 1\n"),
    "the activation": lambda fx: fx.tool("virtualenv", 'mkdir -p "$1/bin"\n'),
    "`pip3 install -r requirements.txt`, such as for a requirement that pip cannot find":
        venv_pip3_failing_on("-r"),
    "`pip3 install pyinstaller`": venv_pip3_failing_on("pyinstaller"),
    "entering `velmora`": remove("example", "velmora"),
    PYINSTALLER + ": no `pyinstaller` in `venv/bin`":
        lambda fx: fx.tool("virtualenv", VIRTUALENV + 'rm "$1/bin/pyinstaller"\n'),
    PYINSTALLER: lambda fx: fx.template("pyinstaller", "exit 1\n"),
    PYINSTALLER + ", killed": lambda fx: fx.template("pyinstaller", "kill -KILL $$\n"),
    "reading the path of the package directory, removed while PyInstaller ran":
        lambda fx: fx.template("pyinstaller", 'rm -rf "$QT_ROOT/example"\necho gone\n'),
}


def example_fixture(test):
    """A fixture whose project directory is "example", as in the README."""
    fx = Fixture(test)
    os.rename(fx.proj, fx.path("example"))
    fx.proj = fx.path("example")
    return fx


class WhichStepFailed(TestCase):
    def table(self):
        """The rows of the table as (echo lines, failure line, what failed)."""
        rows = re.findall(r"^\| (\d+) \| `([^`]*)` \| (.*) \|$",
                          section(FAILS, "### Which step failed"), re.M)
        self.assertGreater(len(rows), 0)
        return sorted((int(count), text, what) for count, text, what in rows)

    def test_the_table_says_what_each_failure_prints(self):
        seen = []
        for name, breaking in BREAKS.items():
            with self.subTest(name):
                fx = self.fx = example_fixture(self)
                breaking(fx)
                result = fx.run(args=["example"], env=fx.env(QT_ROOT=fx.root))
                self.assertEqual(result.status, 1)
                line = result.stderr.decode()
                self.assertRegex(line, r"\A" + STAMP + r".*\n\Z")
                lines = result.stdout.split(b"\n")
                self.assertEqual(lines[-1], b"")
                self.assertTrue(all(re.fullmatch(rb"\[[\d ]*\]", e) for e in lines[:-1]), lines)
                seen.append((len(lines) - 1, line[len("YYYY/MM/DD HH:MM:SS "):-1], name))
        self.assertEqual(sorted(seen), self.table())


class ReadingAnEchoLine(TestCase):
    def test_the_command_prints_the_third_output_as_it_was(self):
        blocks = shell_blocks(section(FAILS, "### Reading an echo line"))
        self.assertEqual(len(blocks), 1)
        cases = [
            ("text", b"Collecting tabulate\nSuccessfully installed tabulate-0.9.0\n", {}),
            ("nothing", b"", {}),
            ("every byte, no final newline", bytes(range(256)) * 3 + b"\r\n\x00\xff", {}),
            ("after a tool message", b"ok\n", {"which": '[ "$1" != pip3 ] && echo "/usr/bin/$1"\n'
                                                         "exit 0\n"}),
        ]
        for name, output, tools in cases:
            with self.subTest(name):
                fx = self.fx = example_fixture(self)
                for tool, body in tools.items():
                    fx.tool(tool, body)
                fx.write("step3-output", output)
                fx.template("pip3", '[ "$2" != "-r" ] || exec cat "$QT_ROOT/step3-output"\n'
                                    'echo "venv-pip3 $*"\n')
                os.makedirs(fx.path("build", "release"))
                os.symlink(QUENDRIX, fx.path("build", "release", "quendrix"))
                env = fx.env(QT_ROOT=fx.root, PATH=fx.bin + ":/usr/bin:/bin")
                done = subprocess.run(["sh", "-c", blocks[0]], cwd=fx.root, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (output, b"", 0))
                with open(fx.path("run.log"), "rb") as f:
                    log = f.read()
                self.assertEqual(log.startswith(b"pip3 required in path\n"), bool(tools))


if __name__ == "__main__":
    unittest.main()
