#!/usr/bin/env python3
"""The install commands for a system (docs/install.md, or the README), run
as written: in a directory that holds only the system's archive and
SHA256SUMS, as a download leaves them, with a home directory of their own,
every command of the system's block before the one that runs quendrix, but
for those that install the system's packages (sudo apt, sudo dnf): they
would change this machine, so here its own packages stand in for them, and
tests/check-install-blocks runs them in fresh Debian roots. Then quendrix, started by its bare name from PATH, is the
installed one and prints its usage, and the man page is where the README put
it. This installs into /usr/local, as the README does. On another system
or processor than the archive's (the macOS commands tried on Linux, the
aarch64 ones on x86-64), quendrix is found on PATH but not started.

usage: readme-install.py ARCHIVES SYSTEM
  SYSTEM: linux-x86_64, linux-aarch64 or macos-universal
"""
import os
import platform
import shutil
import subprocess
import sys
import tempfile

from checks import check, summary, system_block, version
from texts import USAGE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# each system, and the systems and processors (platform's names) it runs on
SYSTEMS = {"linux-x86_64": ("linux", ("x86_64",)), "linux-aarch64": ("linux", ("aarch64",)),
           "macos-universal": ("darwin", ("x86_64", "arm64"))}
INSTALLED = "/usr/local/bin/quendrix"
MAN_PAGE = "/usr/local/share/man/man1/quendrix.1"

SYSTEM_PACKAGES = ("sudo apt ", "sudo dnf ")


def install_commands(system):
    """The system's block of install commands, up to the command that runs
    quendrix, without those that install the system's packages."""
    lines = system_block(system).splitlines()
    runs = [i for i, line in enumerate(lines) if line.startswith("quendrix ")]
    check(len(runs) == 1, "the %s block ends by running quendrix" % system, "\n".join(lines))
    lines = lines[:runs[0]] if runs else lines
    for line in lines:
        if line.startswith(SYSTEM_PACKAGES):
            print("not run here (the system's packages): " + line, flush=True)
    return [line for line in lines if not line.startswith(SYSTEM_PACKAGES)]


def tool_messages():
    messages = b""
    for tool in ("python3", "pip3"):
        found = subprocess.run(["sh", "-c", 'which "$0"', tool], capture_output=True)
        if found.stdout.strip() == b"":
            messages += tool.encode() + b" required in path\n"
    return messages


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SYSTEMS:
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
        home = os.path.join(scratch, "home")
        os.mkdir(home)
        run = subprocess.run(["sh", "-c", script], cwd=scratch, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, HOME=home))
        check(run.returncode == 0, "the %s install commands, as written" % system)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    found = subprocess.run(["sh", "-c", "command -v quendrix"], capture_output=True)
    check(found.stdout == (INSTALLED + "\n").encode(), "quendrix on PATH is %s" % INSTALLED,
          found.stdout.decode() + found.stderr.decode())
    check(os.path.isfile(MAN_PAGE), "the man page is %s" % MAN_PAGE)
    runs_on, processors = SYSTEMS[system]
    if platform.system().lower() != runs_on or platform.machine() not in processors:
        print("not started: a %s executable, on %s %s" % (system, platform.system(), platform.machine()),
              flush=True)
    else:
        usage = subprocess.run(["quendrix"], stdin=subprocess.DEVNULL, capture_output=True)
        check((usage.stdout, usage.stderr, usage.returncode) == (tool_messages() + USAGE, b"", 0),
              "quendrix from PATH prints its usage",
              repr((usage.stdout, usage.stderr, usage.returncode)))
    return summary("readme-install")


if __name__ == "__main__":
    sys.exit(main())
