"""What every check compares quendrix's output against, and the parts of the
README, docs/ and the man page that the checks read, found by their headings.

The suites of tests/ and the check scripts of ci/ and tests/ import this; the
suites put ci/ on sys.path first (tests/harness.py does).
"""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The failure line: the local date and time, a space, and the reason.
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
# The closing text of a successful run, before the executable's path (with no
# newline after it).
CLOSING = b"\n\n\nDone !\nYou'll find the executable in "
# What quendrix prints, with status 0, for any number of arguments but one.
USAGE = b"usage : \n./quendrix path/to/velmora\n"
# One echo line without its newline: the decimal values of a program's bytes.
ECHO = rb"\[(\d{1,3}( \d{1,3})*)?\]"


def document(name):
    """A text file of the repository, such as "README.md" or "docs/install.md"."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    """A Markdown section, from its heading line to the next heading of its
    level or above; lines inside fenced code blocks are never headings."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.rstrip("\n") == heading]
    if len(starts) != 1:
        raise ValueError("%d headings %r, not one" % (len(starts), heading))
    end, fenced = len(lines), False
    for i in range(starts[0] + 1, len(lines)):
        if lines[i].startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,%d} " % level, lines[i]):
            end = i
            break
    return "".join(lines[starts[0]:end])


def code_blocks(text, language):
    """The contents of the fenced blocks of that language, in order."""
    return re.findall(r"^```%s\n(.*?)^```$" % re.escape(language), text, re.M | re.S)


def shell_blocks(text):
    """The contents of the ```sh blocks of a Markdown text, in order."""
    return code_blocks(text, "sh")
