#!/usr/bin/env python3
"""The README's install commands for a system, run as written: in a
directory that holds only the system's archive and SHA256SUMS, as a download
leaves them, every command of the system's block before the one that runs
quendrix. Then quendrix, started by its bare name from PATH, is the
installed one and prints its usage, and the man page is where the README put
it. This installs into /usr/local, as the README does.

usage: readme-install.py ARCHIVES SYSTEM
  SYSTEM: linux-x86_64 or macos-universal
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCKS = {"linux-x86_64": 0, "macos-universal": 1}
USAGE = b"usage : \n./quendrix path/to/velmora\n"
INSTALLED = "/usr/local/bin/quendrix"
MAN_PAGE = "/usr/local/share/man/man1/quendrix.1"

failures = []
passed = 0


def check(ok, what, detail=""):
    global passed
    if ok:
        passed += 1
        print("ok:", what, flush=True)
    else:
        failures.append(what)
        print("FAILED:", what, flush=True)
        if detail:
            print(detail, flush=True)


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)


def install_commands(system):
    """The system's block of the README's "Download and install", up to the
    command that runs quendrix."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("## Download and install\n")
    section = text[start:text.index("\n## ", start + 1)]
    lines = re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)[BLOCKS[system]].splitlines()
    runs = [i for i, line in enumerate(lines) if line.startswith("quendrix ")]
    check(len(runs) == 1, "the README's %s block ends by running quendrix" % system, "\n".join(lines))
    return lines[:runs[0]] if runs else lines


def tool_messages():
    messages = b""
    for tool in ("python3", "pip3"):
        found = subprocess.run(["sh", "-c", 'which "$0"', tool], capture_output=True)
        if found.stdout.strip() == b"":
            messages += tool.encode() + b" required in path\n"
    return messages


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in BLOCKS:
        sys.exit(__doc__.split("usage: ", 1)[1])
    archives, system = os.path.abspath(sys.argv[1]), sys.argv[2]
    name = "quendrix-%s-%s.tar.gz" % (version(), system)
    scratch = tempfile.mkdtemp(prefix="quendrix-install-")
    try:
        for f in (name, "SHA256SUMS"):
            shutil.copy(os.path.join(archives, f), scratch)
        commands = install_commands(system)
        script = "set -e\n" + "".join(line + "\n" for line in commands)
        print(script, end="", flush=True)
        run = subprocess.run(["sh", "-c", script], cwd=scratch, stdin=subprocess.DEVNULL)
        check(run.returncode == 0, "the README's %s install commands, as written" % system)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    found = subprocess.run(["sh", "-c", "command -v quendrix"], capture_output=True)
    check(found.stdout == (INSTALLED + "\n").encode(), "quendrix on PATH is %s" % INSTALLED,
          found.stdout.decode() + found.stderr.decode())
    check(os.path.isfile(MAN_PAGE), "the man page is %s" % MAN_PAGE)
    usage = subprocess.run(["quendrix"], stdin=subprocess.DEVNULL, capture_output=True)
    check((usage.stdout, usage.stderr, usage.returncode) == (tool_messages() + USAGE, b"", 0),
          "quendrix from PATH prints its usage", repr((usage.stdout, usage.stderr, usage.returncode)))
    print("readme-install: %d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
