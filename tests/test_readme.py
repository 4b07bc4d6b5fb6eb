"""What the README's section on failed runs tells a user, checked against
quendrix with stand-ins: its table of echo lines and failure lines, and the
command that turns an echo line back into text."""

import os
import re
import shutil
import subprocess
import unittest

from harness import (QUENDRIX, REPOSITORY, STAMP, VIRTUALENV, Fixture, TestCase, code_blocks, document, readme,
                     section, shell_blocks)

FAILS = section(readme(), "## When a run fails")

PYINSTALLER = "`../venv/bin/pyinstaller --onefile main.py`"
TOOL_MESSAGES = [b"python3 required in path", b"pip3 required in path"]


def venv_pip3_failing_on(word):
    return lambda fx: fx.template("pip3", f'[ "$2" != "{word}" ] || exit 1\necho "venv-pip3 $*"\n')


def remove(*parts):
    return lambda fx: (shutil.rmtree if os.path.isdir(fx.path(*parts)) else os.remove)(fx.path(*parts))


# Debian's which (debianutils): the first executable file of each name on
# PATH; for a name that has none, nothing, and exit status 1. It searches the
# PATH that it was started with, which the logging stand-ins replace, so it
# is a script of its own.
DEBIAN_WHICH = """#!/bin/sh
status=0
for name in "$@"; do
    found=
    IFS=:
    for directory in $PATH; do
        if [ -f "$directory/$name" ] && [ -x "$directory/$name" ]; then
            found="$directory/$name"
            break
        fi
    done
    unset IFS
    if [ -n "$found" ]; then printf '%s\\n' "$found"; else status=1; fi
done
exit $status
"""


def debian_which_without_pip3(fx):
    fx.write("bin/which", DEBIAN_WHICH, 0o755)
    fx.tool("python3", "")
    os.remove(fx.path("bin", "pip3"))


def silent_which_without_pip3(fx):
    """A which that prints nothing for pip3 and exits 0 all the same."""
    fx.tool("which", '[ "$1" = pip3 ] || echo "/usr/bin/$1"\n')
    os.remove(fx.path("bin", "pip3"))


# How to make each step fail, in the project directory "example", under what
# the README's table says failed.
BREAKS = {
    "the check for `python3` and `pip3`: no `which`": remove("bin", "which"),
    "entering the project directory": remove("example"),
    "the check for `python3` and `pip3`, with Debian's `which`: no `python3` or no `pip3` on `PATH`":
        debian_which_without_pip3,
    "`pip3 install virtualenv`: no `pip3`, where `which` printed nothing for it and exited 0":
        silent_which_without_pip3,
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
                echoes = [e for e in lines[:-1] if re.fullmatch(rb"\[[\d ]*\]", e)]
                # besides the echo lines, only what quendrix says of a tool
                # that which printed nothing for
                self.assertTrue(set(lines[:-1]) - set(echoes) <= set(TOOL_MESSAGES), lines)
                seen.append((len(echoes), line[len("YYYY/MM/DD HH:MM:SS "):-1], name))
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


class Use(TestCase):
    def test_the_closing_message_and_the_usage_text_as_quendrix_prints_them(self):
        closing, usage = code_blocks(section(readme(), "## Use"), "")[:2]
        fx = self.fx
        os.rename(fx.proj, fx.path("myproj"))
        built = fx.run(args=["myproj"])
        self.assertEqual(built.status, 0)
        # three empty lines, and no newline after the path off a terminal
        shown = "\n\n\n" + closing.rstrip("\n").replace("/path/to/myproj", fx.path("myproj"))
        self.assertTrue(built.stdout.endswith(b"]\n" + shown.encode()), built.stdout[-200:])
        self.assertEqual(fx.run(args=[]).stdout, usage.encode())


class FirstScreen(unittest.TestCase):
    def test_ci_reads_the_commands_that_the_readme_shows(self):
        # ci/readme-commands, in sh and awk, against the blocks as Markdown has them
        blocks = shell_blocks(section(readme(), "### From a checkout"))
        names = ["clone", "pypi", "offline", "executable", "tests"]
        self.assertEqual(len(blocks), len(names))
        for name, block in zip(names, blocks):
            with self.subTest(name):
                done = subprocess.run([os.path.join(REPOSITORY, "ci", "readme-commands"), name],
                                      capture_output=True, text=True)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (block, "", 0))
        self.assertRegex(blocks[0], r"\Agit clone https://github\.com/OWNER/quendrix\.git && cd quendrix\n\Z")
        self.assertEqual(blocks[4], "tests/setup && tests/run\n")


def slug(heading):
    """The anchor that GitHub gives a Markdown heading."""
    text = heading.lstrip("#").strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(text):
    fenced, found = False, set()
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            found.add(slug(line))
    return found


class Install(unittest.TestCase):
    def test_every_link_of_the_readme_reaches_its_file_and_heading(self):
        text = readme()
        links = re.findall(r"\]\(([^)\s]+)\)", text)
        self.assertGreater(len(links), 10)
        for link in links:
            with self.subTest(link):
                name, _, anchor = link.partition("#")
                self.assertTrue(os.path.exists(os.path.join(REPOSITORY, name or "README.md")), name)
                if anchor:
                    self.assertIn(anchor, anchors(document(name) if name else text))

    def test_the_archive_s_removal_takes_what_its_commands_installed(self):
        # The table's line for the archives, against what the Linux and
        # macOS archives' commands install.
        table = section(readme(), "## Install")
        remove, = re.findall(r"\| `(sudo rm [^`]*)` \|", table)
        installed = set()
        for system in ("linux-x86_64", "linux-aarch64", "macos-universal"):
            block, = [b for b in shell_blocks(document("docs/install.md"))
                      if b.startswith("grep %s SHA256SUMS " % system)]
            for line in block.splitlines():
                words = line.split()
                if words[:2] == ["sudo", "install"] and "-d" not in words:
                    source, target = words[-2:]
                    installed.add(target + os.path.basename(source) if target.endswith("/") else target)
        self.assertEqual(set(remove.split()[2:]), installed)


if __name__ == "__main__":
    unittest.main()
