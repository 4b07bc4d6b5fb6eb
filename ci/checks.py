"""What the check scripts of ci/ and tests/ share: the tally of their checks,
each printed as it is made, and what they read of the source tree.

The scripts of ci/ import this from their own directory; those of tests/
put ci/ on sys.path first.
"""
import os
import re
import subprocess
import sys

from texts import document, shell_blocks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

failures = []
passed = 0


def check(ok, what, detail=""):
    """One check: "ok: WHAT", or "FAILED: WHAT" and the detail that shows why."""
    global passed
    if ok:
        passed += 1
        print("ok:", what, flush=True)
    else:
        failures.append(what)
        print("FAILED:", what, flush=True)
        if detail:
            print(detail, flush=True)


def summary(name):
    """Prints the tally under the script's name; the script's exit status."""
    print("%s: %d passed, %d failed" % (name, passed, len(failures)))
    return 1 if failures else 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def version():
    """The version of project() in CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)


def commit_time():
    """The time the archives and packages carry: SOURCE_DATE_EPOCH, or the commit's."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    out = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def system_block(system):
    """The block of commands that begins by checking the system's archive,
    in docs/install.md or the README (one of them holds it)."""
    blocks = [b for name in ("README.md", "docs/install.md") for b in shell_blocks(document(name))
              if b.startswith("grep %s SHA256SUMS " % system)]
    if len(blocks) != 1:
        sys.exit("%d blocks of the README and docs/install.md check the %s archive, not one"
                 % (len(blocks), system))
    return blocks[0]
