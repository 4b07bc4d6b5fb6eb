#!/usr/bin/env python3
"""The release archives that the linux-portable, linux-portable-aarch64,
windows and macos workflows gathered in build/archives, and the Linux packages beside them, as a user
meets them: SHA256SUMS lists them all and passes `sha256sum -c`, and so does
each system's line of the install commands; each archive holds its executable, the man
page, the README and the LICENSE, with fixed modes and the commit's time;
its executable is the very one that the build's checks and suites ran on;
the x86-64 Linux one runs from the archive (the aarch64 one under
qemu-aarch64); and building all four again, in other directories, gives the
same bytes, the packages' and the wheels' too. What the packages hold,
tests/check-packages.py checks, and the wheels, tests/check-wheels.py.

usage: tests/check-all-archives.py   (from anywhere; after the four workflows)
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ci/checks.py: what the check scripts share
sys.path.insert(0, os.path.join(ROOT, "ci"))
from checks import check, commit_time, read, summary, version  # noqa: E402
from texts import USAGE, document  # noqa: E402

ARCHIVES = os.path.join(ROOT, "build", "archives")
AGAIN = os.path.join(ROOT, "build", "reproduce")

# preset, system in the archive's name, the executable's name in it, and the
# file that the preset's build made and tested
RELEASES = [
    ("linux-portable", "linux-x86_64", "quendrix", "build/linux-portable/quendrix"),
    ("linux-portable-aarch64", "linux-aarch64", "quendrix", "build/linux-portable-aarch64/quendrix"),
    ("windows", "windows-x86_64", "quendrix.exe", "build/windows/quendrix.exe"),
    ("macos", "macos-universal", "quendrix", "build/macos/universal/quendrix"),
]
# the wheel of each preset, beside its archive; tests/check-wheels.py checks them
WHEELS = {"linux-portable": "manylinux_2_17_x86_64.manylinux2014_x86_64",
          "linux-portable-aarch64": "manylinux_2_17_aarch64.manylinux2014_aarch64",
          "windows": "win_amd64",
          "macos": "macosx_11_0_arm64.macosx_11_0_universal2.macosx_11_0_x86_64"}
DOCUMENTS = ["LICENSE", "README.md", "quendrix.1"]
# the packages of each linux-portable build, and the install commands' line that
# checks each against SHA256SUMS
PACKAGES = {
    "linux-portable": [("quendrix_%s-1_amd64.deb", "grep _amd64.deb SHA256SUMS | sha256sum -c"),
                       ("quendrix-%s-1.x86_64.rpm", "grep x86_64.rpm SHA256SUMS | sha256sum -c")],
    "linux-portable-aarch64": [("quendrix_%s-1_arm64.deb", "grep _arm64.deb SHA256SUMS | sha256sum -c"),
                               ("quendrix-%s-1.aarch64.rpm", "grep aarch64.rpm SHA256SUMS | sha256sum -c")],
}
# How an aarch64 executable runs on this system
AARCH64 = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]


def package_names(preset):
    return [name % version() for name, _ in PACKAGES.get(preset, [])]


def wheel_name(preset):
    return "quendrix-%s-py3-none-%s.whl" % (version(), WHEELS[preset])


def archive_name(system):
    extension = "zip" if system.startswith("windows") else "tar.gz"
    return "quendrix-%s-%s.%s" % (version(), system, extension)


def members(path):
    """(name, mode, time, bytes) of each file, in the archive's order; the
    time of a zip entry is its UTC date and time, to the two seconds that a
    zip records."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return [(i.filename, (i.external_attr >> 16) & 0o7777, i.date_time, z.read(i))
                    for i in z.infolist()]
    with tarfile.open(path) as t:
        return [(m.name, m.mode, m.mtime, t.extractfile(m).read() if m.isfile() else None)
                for m in t.getmembers()]


def check_sums(names):
    listed = read(os.path.join(ARCHIVES, "SHA256SUMS")).decode()
    expected = "".join("%s  %s\n" % (hashlib.sha256(read(os.path.join(ARCHIVES, n))).hexdigest(), n)
                       for n in sorted(names))
    check(listed == expected, "SHA256SUMS lists the four archives, the four packages, the wheels and their hashes")
    run = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=ARCHIVES,
                         capture_output=True, text=True)
    check(run.returncode == 0 and run.stdout == "".join("%s: OK\n" % n for n in sorted(names)),
          "sha256sum -c SHA256SUMS: " + run.stdout.replace("\n", "; "))


def check_readme_sums():
    """Each system's check in the install commands (docs/install.md's, or
    the README's), in a directory that holds only that system's archive or
    package and SHA256SUMS, as a user's download does."""
    install = document("README.md") + document("docs/install.md")
    checks = [(archive_name(system), "grep %s SHA256SUMS | %s" % (system, command))
              for system, command in (("linux-x86_64", "sha256sum -c"),
                                      ("linux-aarch64", "sha256sum -c"),
                                      ("windows-x86_64", "sha256sum -c"),
                                      ("macos-universal", "shasum -a 256 -c"))]
    checks += [(name % version(), line) for packages in PACKAGES.values() for name, line in packages]
    for name, line in checks:
        check("\n%s\n" % line in install, "the install commands say: " + line)
        scratch = tempfile.mkdtemp()
        try:
            for f in (name, "SHA256SUMS"):
                shutil.copy(os.path.join(ARCHIVES, f), scratch)
            run = subprocess.run(["sh", "-c", line], cwd=scratch, capture_output=True, text=True)
            check((run.returncode, run.stdout) == (0, name + ": OK\n"), line + ": " + run.stdout.strip())
        finally:
            shutil.rmtree(scratch)


def check_contents(system, program, built, epoch):
    name = archive_name(system)
    top = name.rsplit(".zip", 1)[0].rsplit(".tar.gz", 1)[0]
    files = members(os.path.join(ARCHIVES, name))
    wanted = sorted(DOCUMENTS + [program])
    check([f[0] for f in files] == ["%s/%s" % (top, n) for n in wanted],
          "%s holds %s in %s/, in that order" % (name, ", ".join(wanted), top))
    stamp = time.gmtime(epoch - epoch % 2)[:6] if name.endswith(".zip") else epoch
    for path, mode, when, data in files:
        base = path.rsplit("/", 1)[-1]
        source = os.path.join(ROOT, built if base == program else base)
        check(data == read(source), "%s: %s is %s" % (name, base, os.path.relpath(source, ROOT)))
        check(mode == (0o755 if base == program else 0o644),
              "%s: %s has mode %o" % (name, base, mode))
        check(when == stamp, "%s: %s is dated by the commit (%s)" % (name, base, when))


def check_linux_runs(system, emulator):
    scratch = tempfile.mkdtemp()
    try:
        with tarfile.open(os.path.join(ARCHIVES, archive_name(system))) as t:
            t.extractall(scratch)
        program = os.path.join(scratch, "quendrix-%s-%s" % (version(), system), "quendrix")
        tools = os.path.join(scratch, "tools")
        os.mkdir(tools)
        which = os.path.join(tools, "which")
        with open(which, "w") as f:
            f.write('#!/bin/sh\necho "/usr/bin/$1"\n')
        os.chmod(which, 0o755)
        run = subprocess.run(emulator + [program], cwd=scratch, env={"PATH": tools}, capture_output=True)
        check((run.returncode, run.stdout, run.stderr) ==
              (0, USAGE, b""),
              "the %s executable runs from the archive%s and prints the usage"
              % (system, " under " + " ".join(emulator) if emulator else ""))
    finally:
        shutil.rmtree(scratch)


def check_reproducible():
    """Every build again, in directories of its own, with Zig's cache empty,
    so that Zig builds its libc++ and C library stubs anew too."""
    shutil.rmtree(AGAIN, ignore_errors=True)
    again = os.path.join(AGAIN, "archives")
    cache = os.path.join(AGAIN, "zig-cache")
    env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=cache, ZIG_LOCAL_CACHE_DIR=cache)
    for preset, system, _, _ in RELEASES:
        build = os.path.join(AGAIN, preset)
        for command in (["cmake", "--preset", preset, "-B", build, "-DBUILD_TESTING=OFF",
                         "-DQUENDRIX_ARCHIVE_DIR=" + again],
                        ["cmake", "--build", build],
                        ["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", build]):
            subprocess.run(command, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
        names = [archive_name(system), wheel_name(preset)] + package_names(preset)
        for name in names:
            check(read(os.path.join(again, name)) == read(os.path.join(ARCHIVES, name)),
                  "%s built again in %s is the same, byte for byte" % (name, os.path.relpath(build, ROOT)))
    shutil.rmtree(AGAIN)


def main():
    epoch = commit_time()
    check_sums([archive_name(system) for _, system, _, _ in RELEASES]
               + [name for preset, _, _, _ in RELEASES for name in package_names(preset)]
               + [wheel_name(preset) for preset, _, _, _ in RELEASES])
    check_readme_sums()
    for _, system, program, built in RELEASES:
        check_contents(system, program, built, epoch)
    check_linux_runs("linux-x86_64", [])
    check_linux_runs("linux-aarch64", [shutil.which(AARCH64[0]) or AARCH64[0]] + AARCH64[1:])
    check_reproducible()
    return summary("archives")


if __name__ == "__main__":
    sys.exit(main())
