#!/usr/bin/env python3
"""The notices that every archive, Linux package and wheel in build/archives
carries: NOTICES names, with its licence, every runtime whose code is in the
executable, and no other. What is in the executable is read two ways:

- the link map: each build's link is run again from its link.txt, as CMake
  ran it, into a scratch file: MinGW-w64's ld writes its map (-Map) there,
  and so does Zig's ld.lld, run once more with the arguments that Zig gave
  it (ZIG_VERBOSE_LINK). The scratch executable must be the built one, byte
  for byte, so that the map is that of the executable that ships (MinGW's
  link first gathers the objects into an archive, made again in place). Zig's
  Mach-O linker writes no map: for macOS, the archives that Zig hands it.
  Every archive and object that the map names is a runtime's or one of the
  system's own import libraries; anything else is a failure, so that no new
  runtime goes in unnoticed.
- the strings that the runtimes leave in the executable (musl's wording of
  error 0, libc++'s std::__1, libunwind's and libc++abi's messages, the
  MinGW-w64 runtime's failure text, libstdc++'s): each one found means its
  runtime must be noticed.

The .deb's copyright names the same runtimes (tests/check-packages.py).

usage: tests/check-notices.py   (from anywhere; after the four workflows)
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ci/checks.py: what the check scripts share
sys.path.insert(0, os.path.join(ROOT, "ci"))
from checks import check, read, summary, version  # noqa: E402

ARCHIVES = os.path.join(ROOT, "build", "archives")
ZIG = os.path.join(ROOT, "build", "zig", "node_modules", "@ryoppippi", "zig-linux-x64", "zig")

# Which runtime each archive or object of a link belongs to; None: the
# system's own import library, whose code stays in the system's DLL.
ZIG_PARTS = [(r"/libc\.a$|/r?crt1\.o$|/crt[in]\.o$", "musl"),
             (r"/libc\+\+\.a$", "libc++"), (r"/libc\+\+abi\.a$", "libc++abi"),
             (r"/libunwind\.a$", "libunwind"), (r"/libcompiler_rt\.a$", "compiler_rt")]
MINGW_PARTS = [(r"/lib(stdc\+\+|gcc|gcc_eh)\.a$|/crt(begin|end)\.o$", "gcc-runtime"),
               (r"/lib(mingw32|mingwex|moldname|msvcrt|pthread)\.a$|/crt2u?\.o$", "mingw-w64"),
               (r"/lib(kernel32|user32|shell32|advapi32|ntdll|ws2_32|ole32|oleaut32|gdi32|uuid)\.a$", None)]
# strings that a runtime's code leaves in an executable
STRINGS = {"musl": [b"No error information"], "libc++": [b"St3__1"], "libc++abi": [b"libc++abi: "],
           "libunwind": [b"libunwind: "], "mingw-w64": [b"Mingw-w64 runtime failure:", b"winpthreads/src"],
           "gcc-runtime": [b"basic_string::"]}

# preset, system in the archive's name, the executable there, the wheel's
# platform, and the executables (targets) that its link makes
BUILDS = [
    ("linux-portable", "linux-x86_64", "quendrix",
     "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64", ["quendrix"]),
    ("linux-portable-aarch64", "linux-aarch64", "quendrix",
     "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64", ["quendrix"]),
    ("windows", "windows-x86_64", "quendrix.exe", "win_amd64.win_arm64", ["quendrix"]),
    ("macos", "macos-universal", "quendrix", "macosx_11_0_arm64.macosx_11_0_universal2.macosx_11_0_x86_64",
     ["quendrix", "quendrix-arm64"]),
]


def part_of(path, parts):
    for pattern, runtime in parts:
        if re.search(pattern, path):
            return runtime
    return "unknown"


def link_command(build, target):
    """The link of `target` as CMake runs it, in its build directory, and the
    file it writes."""
    with open(os.path.join(build, "CMakeFiles", target + ".dir", "link.txt")) as f:
        lines = [shlex.split(line) for line in f.read().strip().splitlines()]
    # the last line links; the lines before it (MinGW's) gather the objects
    # into an archive in the build directory, which they make anew
    for line in lines[:-1]:
        subprocess.run(line, cwd=build, check=True)
    words = lines[-1]
    out = words.index("-o")
    return words, out


def relink(build, target, scratch, extra=(), env=None):
    """The link of `target` again, into scratch; its stderr and the file."""
    words, out = link_command(build, target)
    built = os.path.join(build, words[out + 1])
    words[out + 1] = os.path.join(scratch, os.path.basename(built))
    # MinGW's import library of the executable, too, goes into scratch
    words = [re.sub(r"^-Wl,--out-implib,", "-Wl,--out-implib," + scratch + "/", w) for w in words]
    done = subprocess.run(words + list(extra), cwd=build, env=env, capture_output=True, text=True)
    check(done.returncode == 0, "%s links again from its link.txt" % target, done.stdout + done.stderr)
    if done.returncode != 0:
        raise SystemExit(summary("notices"))
    return done.stderr, built, words[out + 1]


def lld_map(build, target, scratch):
    """The archives and objects of the link map that Zig's ld.lld writes."""
    env = dict(os.environ, ZIG_VERBOSE_LINK="1")
    said, built, _ = relink(build, target, scratch, env=env)
    lines = [line for line in said.splitlines() if re.match(r"(\S*\s)?ld\.lld\s", line)]
    if not lines:
        check(False, "Zig shows the ld.lld command of %s" % target, said)
        return set()
    args = shlex.split(re.split(r"(?:^|\s)ld\.lld\s", lines[-1], maxsplit=1)[1])
    out = args.index("-o")
    mapped = os.path.join(scratch, "mapped")
    args[out + 1] = mapped
    done = subprocess.run([ZIG, "ld.lld"] + args + ["-Map", os.path.join(scratch, "map")],
                          cwd=build, capture_output=True, text=True)
    check(done.returncode == 0, "ld.lld writes the link map of %s" % target, done.stderr)
    if done.returncode != 0:
        return set()
    check(read(mapped) == read(built), "%s linked with its map is the built one, byte for byte" % target)
    text = read(os.path.join(scratch, "map")).decode(errors="replace")
    # lld names each input section as FILE:(SECTION), an archive's as ARCHIVE(MEMBER):(SECTION)
    return set(re.findall(r"\s(/\S+?\.(?:a|o))(?:\([^)]*\))?:\(", text))


def ld_map(build, target, scratch):
    """The archives and objects of the link map that MinGW-w64's ld writes."""
    mapfile = os.path.join(scratch, "map")
    _, built, relinked = relink(build, target, scratch, extra=["-Wl,-Map=" + mapfile])
    if not os.path.exists(mapfile):
        return set()
    check(read(relinked) == read(built), "%s linked with its map is the built one, byte for byte" % target)
    text = read(mapfile).decode(errors="replace")
    # the archives that gave members, and the objects loaded whole
    members = text.split("\nMemory Configuration", 1)[0]
    used = re.findall(r"^(/\S+?\.a)\(", members, re.M) + re.findall(r"^LOAD (/\S+\.o)$", text, re.M)
    return {os.path.normpath(p) for p in used}


def zig_macho_inputs(build, target, scratch):
    """The archives that Zig hands its Mach-O linker, which writes no map."""
    env = dict(os.environ, ZIG_VERBOSE_LINK="1")
    said, _, _ = relink(build, target, scratch, env=env)
    return {w for w in said.split() if w.endswith(".a") and "/zig/cache/" in w}


def linked_runtimes(preset, targets):
    build = os.path.join(ROOT, "build", preset)
    parts = MINGW_PARTS if preset == "windows" else ZIG_PARTS
    runtimes = set()
    for target in targets:
        scratch = tempfile.mkdtemp(prefix="quendrix-notices-")
        try:
            if preset == "windows":
                inputs = ld_map(build, target, scratch)
            elif preset == "macos":
                inputs = zig_macho_inputs(build, target, scratch)
            else:
                inputs = lld_map(build, target, scratch)
        finally:
            shutil.rmtree(scratch)
        inputs = {p for p in inputs if not p.startswith(build + "/CMakeFiles/")
                  and not p.startswith("CMakeFiles/")}
        check(inputs != set(), "%s: the link of %s names its inputs" % (preset, target))
        unknown = sorted(p for p in inputs if part_of(p, parts) == "unknown")
        check(not unknown, "%s: every input of the link of %s is a known runtime's or the system's" % (preset, target),
              "unknown: %s" % unknown)
        runtimes |= {part_of(p, parts) for p in inputs} - {None, "unknown"}
    return runtimes


def named(text):
    return re.findall(r"^Runtime: (.*)$", text, re.M)


def archive_notices(system):
    top = "quendrix-%s-%s" % (version(), system)
    if system.startswith("windows"):
        with zipfile.ZipFile(os.path.join(ARCHIVES, top + ".zip")) as z:
            return z.read(top + "/NOTICES").decode(), z.read(top + "/" + "quendrix.exe")
    with tarfile.open(os.path.join(ARCHIVES, top + ".tar.gz")) as t:
        return t.extractfile(top + "/NOTICES").read().decode(), t.extractfile(top + "/quendrix").read()


def wheel_notices(platform):
    with zipfile.ZipFile(os.path.join(ARCHIVES, "quendrix-%s-py3-none-%s.whl" % (version(), platform))) as z:
        names = [n for n in z.namelist() if n.endswith("/NOTICES")]
        check(names == ["quendrix-%s.dist-info/licenses/NOTICES" % version()],
              "the %s wheel carries NOTICES among its licence files (%s)" % (platform, names))
        return z.read(names[0]).decode() if names else ""


def main():
    for preset, system, program, platform, targets in BUILDS:
        if not os.path.isdir(os.path.join(ROOT, "build", preset)):
            check(False, "build/%s is there (cmake --workflow --preset %s)" % (preset, preset))
            continue
        linked = linked_runtimes(preset, targets)
        notices, executable = archive_notices(system)
        noticed = named(notices)
        check(sorted(noticed) == sorted(set(noticed)) and set(noticed) == linked,
              "%s: NOTICES names every runtime linked into the executable, and no other: %s"
              % (system, ", ".join(sorted(linked))), "NOTICES names %s" % noticed)
        for runtime, marks in sorted(STRINGS.items()):
            found = [m.decode() for m in marks if m in executable]
            if found:
                check(runtime in noticed, "%s: the executable holds %s's %r, and NOTICES names it"
                      % (system, runtime, found[0]))
        sections = notices.split("\nRuntime: ")[1:]
        check(all(len(s.strip().splitlines()) > 3 for s in sections),
              "%s: each runtime of NOTICES comes with its licence's text" % system)
        check(wheel_notices(platform) == notices, "%s: the wheel's NOTICES is the archive's" % system)
    return summary("notices")


if __name__ == "__main__":
    sys.exit(main())
