#!/usr/bin/env python3
"""The release archives that the linux-portable, linux-portable-aarch64,
windows and macos workflows gathered in build/archives, and the Linux packages beside them, as a user
meets them: SHA256SUMS lists them all and passes `sha256sum -c`, and so does
each system's line of the install commands; each archive holds its executable, the man
page, the README, the LICENSE and the NOTICES of the runtimes linked into
the executable (tests/check-notices.py checks them), with fixed modes and the commit's time;
its executable is the very one that the build's checks and suites ran on;
the x86-64 Linux one runs from the archive (the aarch64 one under
qemu-aarch64); and building all four again, in a second checkout at
another path, gives the same bytes for every file of build/archives. What
the packages hold, tests/check-packages.py checks, and the wheels,
tests/check-wheels.py.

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
WHEELS = {"linux-portable": "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64",
          "linux-portable-aarch64": "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64",
          "windows": "win_amd64.win_arm64",
          "macos": "macosx_11_0_arm64.macosx_11_0_universal2.macosx_11_0_x86_64"}
DOCUMENTS = ["LICENSE", "NOTICES", "README.md", "quendrix.1"]
# the packages of each linux-portable build, and the install commands' line that
# checks each against SHA256SUMS
PACKAGES = {
    "linux-portable": [("quendrix_%s-1_amd64.deb", "grep _amd64.deb SHA256SUMS | sha256sum -c"),
                       ("quendrix-%s-1.x86_64.rpm", "grep x86_64.rpm SHA256SUMS | sha256sum -c")],
    "linux-portable-aarch64": [("quendrix_%s-1_arm64.deb", "grep _arm64.deb SHA256SUMS | sha256sum -c"),
                               ("quendrix-%s-1.aarch64.rpm", "grep aarch64.rpm SHA256SUMS | sha256sum -c")],
}
# How an aarch64 executable runs on this system: static, it needs no library root
AARCH64 = ["qemu-aarch64"]


def package_names(preset):
    return [name % version() for name, _ in PACKAGES.get(preset, [])]


def wheel_name(preset):
    return "quendrix-%s-py3-none-%s.whl" % (version(), WHEELS[preset])


def sdist_name():
    """The sources that pip builds from where no wheel fits, which every
    package step builds alike; tests/test_wheels.py builds and installs it."""
    return "quendrix-%s.tar.gz" % version()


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
    check(listed == expected,
          "SHA256SUMS lists the four archives, the four packages, the wheels, the sdist and their hashes")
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


def check_contents(preset, system, program, built, epoch):
    name = archive_name(system)
    top = name.rsplit(".zip", 1)[0].rsplit(".tar.gz", 1)[0]
    files = members(os.path.join(ARCHIVES, name))
    wanted = sorted(DOCUMENTS + [program])
    check([f[0] for f in files] == ["%s/%s" % (top, n) for n in wanted],
          "%s holds %s in %s/, in that order" % (name, ", ".join(wanted), top))
    stamp = time.gmtime(epoch - epoch % 2)[:6] if name.endswith(".zip") else epoch
    for path, mode, when, data in files:
        base = path.rsplit("/", 1)[-1]
        # NOTICES, of the runtimes linked into the executable, is the build's own
        own = {program: built, "NOTICES": os.path.join("build", preset, "NOTICES")}
        source = os.path.join(ROOT, own.get(base, base))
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


def second_checkout(checkout):
    """A clone of this checkout's commit at `checkout`, with this working
    tree's changes to the tracked files (their bytes, not their modes), and
    the pinned Zig linked in from this checkout's build/zig (its files are
    never written)."""
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, checkout], check=True)
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        source, target = os.path.join(ROOT, name), os.path.join(checkout, name)
        if (os.path.isfile(source) and not os.path.islink(source) and os.path.isfile(target)
                and read(source) != read(target)):
            shutil.copyfile(source, target)
    os.makedirs(os.path.join(checkout, "build", "zig"))
    subprocess.run(["cp", "-al", os.path.join(ROOT, "build", "zig", "node_modules"),
                    os.path.join(checkout, "build", "zig")], check=True)


def check_reproducible():
    """Every build again, as another machine would build it: from a second
    checkout at another path, with Zig's cache elsewhere and empty, so that
    Zig builds its libc++ and C library stubs anew too, with the umask 077
    and a time zone of its own (5:45 ahead of UTC). Every file of its
    build/archives is this one's, byte for byte."""
    shutil.rmtree(AGAIN, ignore_errors=True)
    checkout = os.path.join(AGAIN, "elsewhere", "quendrix")
    cache = os.path.join(AGAIN, "zig-cache")
    env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=cache, ZIG_LOCAL_CACHE_DIR=cache, TZ="Asia/Kathmandu")
    old_umask = os.umask(0o077)
    try:
        second_checkout(checkout)
        for preset, _, _, _ in RELEASES:
            build = os.path.join(checkout, "build", preset)
            for command in (["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"],
                            ["cmake", "--build", build],
                            ["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", build]):
                run = subprocess.run(command, cwd=checkout, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if run.returncode != 0:
                    check(False, "%s in %s" % (" ".join(command), os.path.relpath(checkout, ROOT)), run.stdout)
                    return
    finally:
        os.umask(old_umask)
    again = os.path.join(checkout, "build", "archives")
    names = sorted(os.listdir(ARCHIVES))
    same = [sorted(os.listdir(again)) == names]
    check(same[0], "build/archives of a second checkout holds the same files",
          "it holds %s" % sorted(os.listdir(again)))
    for name in names:
        same.append(os.path.isfile(os.path.join(again, name)) and
                    read(os.path.join(again, name)) == read(os.path.join(ARCHIVES, name)))
        check(same[-1], "%s built again in a second checkout, at another path, is the same, byte for byte" % name)
    # what differs stays there to be compared
    if all(same):
        shutil.rmtree(AGAIN)
    else:
        print("the second checkout's files are in", os.path.relpath(again, ROOT), flush=True)


def main():
    epoch = commit_time()
    check_sums([archive_name(system) for _, system, _, _ in RELEASES]
               + [name for preset, _, _, _ in RELEASES for name in package_names(preset)]
               + [wheel_name(preset) for preset, _, _, _ in RELEASES] + [sdist_name()])
    check_readme_sums()
    for preset, system, program, built in RELEASES:
        check_contents(preset, system, program, built, epoch)
    check_linux_runs("linux-x86_64", [])
    check_linux_runs("linux-aarch64", [shutil.which(AARCH64[0]) or AARCH64[0]] + AARCH64[1:])
    check_reproducible()
    return summary("archives")


if __name__ == "__main__":
    sys.exit(main())
