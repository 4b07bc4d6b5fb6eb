#!/usr/bin/env python3
"""The wheels that the package steps built into build/archives, read as pip
and PyPI read them: the file name's name, version and tags; the tags against
the executable itself (the ELF's machine, and its glibc symbol versions and
libraries or that it has neither, the Mach-O's slices and their minimum
macOS, the PE's machine);
the files, each as the archive's own, the script with the mode 0o100755 that
pip needs to install it executable; RECORD's digests and sizes, which pip
does not check; WHEEL and METADATA field by field; `twine check --strict`;
and the same bytes again from a copy of the checkout at another path.

usage: tests/check-wheels.py   (from anywhere; after the package steps)
"""
import base64
import csv
import email.parser
import hashlib
import io
import os
import re
import shutil
import struct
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

ARCHIVES = os.path.join(ROOT, "build", "archives")

# preset, the wheel's platform tag, the system in the archive's name, the
# executable's name, and the file that the preset's build made and tested
WHEELS = [
    ("linux-portable", "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64", "linux-x86_64",
     "quendrix", "build/linux-portable/quendrix"),
    ("linux-portable-aarch64", "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64",
     "linux-aarch64", "quendrix", "build/linux-portable-aarch64/quendrix"),
    ("windows", "win_amd64.win_arm64", "windows-x86_64", "quendrix.exe", "build/windows/quendrix.exe"),
    ("macos", "macosx_11_0_arm64.macosx_11_0_universal2.macosx_11_0_x86_64", "macos-universal",
     "quendrix", "build/macos/universal/quendrix"),
]
SUMMARY = "Build the velmora project into one self-contained executable"

# What a manylinux2014 program may link against and ask of it (PEP 599),
# and the loader that each machine's programs name.
MANYLINUX2014_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libX11.so.6",
    "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0"}
MANYLINUX2014_VERSIONS = {"GLIBC": (2, 17), "CXXABI": (1, 3, 7), "GLIBCXX": (3, 4, 19), "GCC": (4, 8, 0)}
ELF_MACHINES = {62: ("x86_64", "/lib64/ld-linux-x86-64.so.2"),
                183: ("aarch64", "/lib/ld-linux-aarch64.so.1")}
MACHO_CPUS = {0x01000007: "x86_64", 0x0100000C: "arm64"}
# Windows 11 on Arm runs x86-64 programs under its emulation
PE_MACHINES = {0x8664: {"win_amd64", "win_arm64"}, 0xAA64: {"win_arm64"}}


def wheel_name(platform):
    return "quendrix-%s-py3-none-%s.whl" % (version(), platform)


def expanded_tags(name):
    """The tags that a wheel's file name stands for, as WHEEL lists them:
    every python, abi and platform tag combined, sorted."""
    python, abi, platforms = name[:-len(".whl")].split("-")[-3:]
    return sorted("%s-%s-%s" % (p, a, s) for p in python.split(".")
                  for a in abi.split(".") for s in platforms.split("."))


def archived_executable(system, program):
    """The executable in the system's release archive."""
    name = os.path.join(ARCHIVES, "quendrix-%s-%s" % (version(), system))
    top = os.path.basename(name)
    if system.startswith("windows"):
        with zipfile.ZipFile(name + ".zip") as z:
            return z.read("%s/%s" % (top, program))
    with tarfile.open(name + ".tar.gz") as t:
        return t.extractfile("%s/%s" % (top, program)).read()


# --- what the executable itself is built for -------------------------------

def version_tuple(text):
    return tuple(int(n) for n in text.split("."))


def elf_platforms(path, data):
    """The Linux tags that an ELF executable keeps the promise of, with the
    reasons it keeps no other. A static executable, with no loader and no
    library, runs on any Linux C library: manylinux_2_17 and musllinux_1_1.
    A dynamic one keeps manylinux_2_17's promise alone, if every glibc
    symbol version that it asks for is 2.17 or older, and every library that
    it names is on manylinux2014's list."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return set(), ["not a 64-bit little-endian ELF file"]
    machine = struct.unpack_from("<H", data, 18)[0]
    if machine not in ELF_MACHINES:
        return set(), ["ELF machine %d" % machine]
    arch, loader = ELF_MACHINES[machine]
    manylinux = {"manylinux_2_17_" + arch, "manylinux2014_" + arch}
    headers = subprocess.run(["readelf", "--wide", "-l", "-d", "-V", path],
                             check=True, capture_output=True, text=True).stdout
    interpreter = re.findall(r"\[Requesting program interpreter: (.*)\]", headers)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", headers)
    asked = re.findall(r"Name: ([A-Z]+)_([0-9.]+)\s", headers.split("Version needs section", 1)[-1])
    if not interpreter and not needed and not asked:
        return manylinux | {"musllinux_1_1_" + arch}, []
    reasons = ["it is not static: it needs a loader or libraries, which musllinux does not promise"]
    if interpreter != [loader]:
        reasons.append("its loader is %s, not %s" % (interpreter, loader))
    for library in needed:
        if library not in MANYLINUX2014_LIBRARIES:
            reasons.append("it needs %s, which manylinux2014 does not promise" % library)
    if not asked:
        reasons.append("it asks for no symbol versions: not linked against glibc")
    for family, number in asked:
        ceiling = MANYLINUX2014_VERSIONS.get(family)
        if ceiling is None or version_tuple(number) > ceiling:
            reasons.append("it asks for %s_%s" % (family, number))
    if len(reasons) > 1:
        return set(), reasons
    return manylinux, reasons


def macho_minimum(data, offset):
    """The minimum macOS that one 64-bit Mach-O slice declares, as (major, minor)."""
    magic, _, _, _, count, _, _, _ = struct.unpack_from("<8I", data, offset)
    if magic != 0xFEEDFACF:
        return None
    at = offset + 32
    for _ in range(count):
        command, size = struct.unpack_from("<2I", data, at)
        if command == 0x32:  # LC_BUILD_VERSION: platform, minos, ...
            platform, minos = struct.unpack_from("<2I", data, at + 8)
            if platform == 1:  # macOS
                return (minos >> 16, (minos >> 8) & 0xFF)
        elif command == 0x24:  # LC_VERSION_MIN_MACOSX: version, sdk
            minos = struct.unpack_from("<I", data, at + 8)[0]
            return (minos >> 16, (minos >> 8) & 0xFF)
        at += size
    return None


def macho_platforms(path, data):
    """The macosx tags of a universal Mach-O: one per slice, and universal2
    for x86-64 and arm64 together, at the minimum that the slices declare."""
    if data[:4] != b"\xca\xfe\xba\xbe":
        return set(), ["not a universal Mach-O file"]
    count = struct.unpack_from(">I", data, 4)[0]
    slices = {}
    for i in range(count):
        cpu, _, offset, _, _ = struct.unpack_from(">5I", data, 8 + 20 * i)
        slices[MACHO_CPUS.get(cpu, "cpu %#x" % cpu)] = macho_minimum(data, offset)
    minimums = set(slices.values())
    if None in minimums or len(minimums) != 1:
        return set(), ["the slices declare the minimums %s" % slices]
    major, minor = minimums.pop()
    tags = {"macosx_%d_%d_%s" % (major, minor, arch) for arch in slices}
    if set(slices) == {"x86_64", "arm64"}:
        tags.add("macosx_%d_%d_universal2" % (major, minor))
    return tags, []


def pe_platforms(path, data):
    """The win tag of a PE console program's machine."""
    if data[:2] != b"MZ":
        return set(), ["not a PE file"]
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        return set(), ["no PE signature"]
    machine = struct.unpack_from("<H", data, header + 4)[0]
    subsystem = struct.unpack_from("<H", data, header + 24 + 68)[0]
    if subsystem != 3:
        return set(), ["PE subsystem %d, not a console program" % subsystem]
    if machine not in PE_MACHINES:
        return set(), ["PE machine %#x" % machine]
    return PE_MACHINES[machine], []


def executable_platforms(path, data):
    if data[:4] == b"\x7fELF":
        return elf_platforms(path, data)
    if data[:2] == b"MZ":
        return pe_platforms(path, data)
    return macho_platforms(path, data)


# --- the wheel --------------------------------------------------------------

def record_digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def check_record(name, z):
    """RECORD lists every other file once, with the digest and size of its
    bytes, and itself with neither."""
    dist_info = "quendrix-%s.dist-info" % version()
    rows = list(csv.reader(io.StringIO(z.read(dist_info + "/RECORD").decode())))
    listed = [row[0] for row in rows]
    check(sorted(listed) == sorted(z.namelist()) and len(set(listed)) == len(listed),
          "%s: RECORD lists each of its files once" % name, "RECORD: %s\nzip: %s" % (listed, z.namelist()))
    for row in rows:
        if row[0] == dist_info + "/RECORD":
            check(row[1:] == ["", ""], "%s: RECORD lists itself without digest or size" % name)
            continue
        data = z.read(row[0]) if row[0] in z.namelist() else b""
        check(row[1:] == [record_digest(data), str(len(data))],
              "%s: RECORD's digest and size of %s" % (name, row[0]), "RECORD says %s" % row[1:])


def check_metadata(name, text):
    message = email.parser.Parser().parsestr(text)
    fields = {key: message.get_all(key) for key in set(message.keys())}
    wanted = {
        "Metadata-Version": ["2.1"],
        "Name": ["quendrix"],
        "Version": [version()],
        "Summary": [SUMMARY],
        "License": ["MIT"],
        # the project's licence, and the notices of the runtimes linked into
        # its executable
        "License-File": ["LICENSE", "NOTICES"],
        "Requires-Python": [">=3.7"],
        "Description-Content-Type": ["text/markdown"],
    }
    for key, value in wanted.items():
        check(fields.get(key) == value, "%s: METADATA's %s is %s" % (name, key, value),
              "it is %s" % fields.get(key))
    urls = dict(u.split(", ", 1) for u in fields.get("Project-URL") or [])
    check(sorted(urls) == ["Homepage", "Issues", "Source"] and
          all(u.startswith("https://") for u in urls.values()),
          "%s: METADATA names the project's home, source and issues" % name, str(urls))
    check("License :: OSI Approved :: MIT License" in (fields.get("Classifier") or []),
          "%s: METADATA classifies the licence as MIT" % name)
    # The README, each link to a file of the checkout or to a heading of
    # its own made absolute at the release's tag, at the Homepage URL, and,
    # for a release that names its repository, that repository in place of
    # OWNER/quendrix.
    home = urls.get("Homepage", "")
    base = "%s/blob/v%s/" % (home, version())
    readme = read(os.path.join(ROOT, "README.md")).decode()
    description = message.get_payload()
    back = description.replace("](" + base + "README.md#", "](#").replace("](" + base, "](")
    repository = home.split("://", 1)[-1].split("/", 1)[-1]
    if repository != "OWNER/quendrix":
        back = back.replace(repository, "OWNER/quendrix")
    check(back == readme and re.search(r"\]\((?![a-z]+:)", description) is None,
          "%s: METADATA's description is the README, its links absolute at %s" % (name, base))


def check_wheel(preset, platform, system, program, built, epoch):
    name = wheel_name(platform)
    path = os.path.join(ARCHIVES, name)
    if not os.path.isfile(path):
        check(False, "%s is in build/archives (cmake --workflow --preset %s)" % (name, preset))
        return
    data_dir = "quendrix-%s.data" % version()
    dist_info = "quendrix-%s.dist-info" % version()
    script = "%s/scripts/%s" % (data_dir, program)
    man = data_dir + "/data/share/man/man1/quendrix.1"
    wanted = [script, man] + ["%s/%s" % (dist_info, f)
                              for f in ("METADATA", "WHEEL", "licenses/LICENSE", "licenses/NOTICES", "RECORD")]
    with zipfile.ZipFile(path) as z:
        entries = z.infolist()
        check([e.filename for e in entries] == wanted,
              "%s holds the executable, the man page and its metadata, nothing else" % name,
              "it holds %s" % [e.filename for e in entries])
        files = {e.filename: e for e in entries}
        executable = read(os.path.join(ROOT, built))
        if script in files:
            check(z.read(script) == executable, "%s: %s is %s, byte for byte" % (name, script, built))
            check(z.read(script) == archived_executable(system, program),
                  "%s: %s is the %s archive's executable" % (name, script, system))
            check(files[script].external_attr >> 16 == 0o100755,
                  "%s: %s has the mode 0o100755" % (name, script),
                  "it has %#o" % (files[script].external_attr >> 16))
        if man in files:
            check(z.read(man) == read(os.path.join(ROOT, "quendrix.1")),
                  "%s: the man page is quendrix.1" % name)
            check(files[man].external_attr >> 16 == 0o100644, "%s: the man page has the mode 0o100644" % name)
        license_file = dist_info + "/licenses/LICENSE"
        if license_file in files:
            check(z.read(license_file) == read(os.path.join(ROOT, "LICENSE")), "%s: the LICENSE is the project's" % name)
        notices = dist_info + "/licenses/NOTICES"
        if notices in files:
            check(z.read(notices) == read(os.path.join(ROOT, "build", preset, "NOTICES")),
                  "%s: NOTICES is the build's, of the runtimes linked into the executable" % name)
        stamp = time.gmtime(epoch - epoch % 2)[:6]
        check(all(e.date_time == stamp for e in entries), "%s: every file is dated by the commit" % name)
        check(all(e.compress_type == zipfile.ZIP_DEFLATED for e in entries), "%s: every file is deflated" % name)
        if dist_info + "/RECORD" in files:
            check_record(name, z)
        if dist_info + "/WHEEL" in files:
            lines = z.read(dist_info + "/WHEEL").decode().splitlines()
            check(lines[0] == "Wheel-Version: 1.0" and lines[1].startswith("Generator: hatchling ")
                  and lines[2:] == ["Root-Is-Purelib: false"] + ["Tag: " + t for t in expanded_tags(name)],
                  "%s: WHEEL: not purelib, and the file name's tags: %s" % (name, ", ".join(expanded_tags(name))),
                  "\n".join(lines))
        if dist_info + "/METADATA" in files:
            check_metadata(name, z.read(dist_info + "/METADATA").decode())
    tags, reasons = executable_platforms(os.path.join(ROOT, built), executable)
    check(tags == set(platform.split(".")),
          "%s: the executable keeps the promise of the tags %s, and is built for no other" % (name, platform),
          "it is built for %s; %s" % (sorted(tags), "; ".join(reasons)))
    # twine's console takes itself for a terminal whatever its output is, and
    # at TERM=dumb (or unknown) for one 80 columns wide, COLUMNS or not: without
    # TERM and with a wide COLUMNS, the line that names a long path stays whole.
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    twine = subprocess.run(["twine", "--no-color", "check", "--strict", path],
                           env=dict(env, COLUMNS="100000"), capture_output=True, text=True)
    check(twine.returncode == 0 and twine.stdout == "Checking %s: PASSED\n" % path,
          "%s: twine check --strict" % name, twine.stdout + twine.stderr)


def wheel_python(preset):
    """The python3 that the preset's configure chose to build wheels with."""
    cache = read(os.path.join(ROOT, "build", preset, "CMakeCache.txt")).decode()
    return re.search(r"^QUENDRIX_WHEEL_PYTHON:FILEPATH=(.*)$", cache, re.M).group(1)


def check_reproducible(preset, platform, built, epoch):
    """The wheel again, from a copy of what it is built from at another
    path, with the same executable and SOURCE_DATE_EPOCH."""
    name = wheel_name(platform)
    scratch = tempfile.mkdtemp(prefix="quendrix-wheel-")
    try:
        source = os.path.join(scratch, "elsewhere", "quendrix")
        os.makedirs(os.path.join(source, "cmake"))
        for f in ("pyproject.toml", "hatch_build.py", "CMakeLists.txt", "README.md", "LICENSE",
                  "quendrix.1", ".gitignore", "cmake/wheel.cmake"):
            shutil.copy(os.path.join(ROOT, f), os.path.join(source, f))
        executable = os.path.join(scratch, os.path.basename(built))
        shutil.copy(os.path.join(ROOT, built), executable)
        out = os.path.join(scratch, "out")
        os.mkdir(out)
        notices = os.path.join(ROOT, "build", preset, "NOTICES")
        run = subprocess.run(["cmake", "-DPYTHON=" + wheel_python(preset), "-DSOURCE_DIR=" + source,
                              "-DEXECUTABLE=" + executable, "-DPLATFORM=" + platform, "-DNOTICES=" + notices,
                              "-DOUTPUT_DIR=" + out,
                              "-P", os.path.join(source, "cmake", "wheel.cmake")],
                             env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)),
                             capture_output=True, text=True)
        again = os.path.join(out, name)
        check(run.returncode == 0 and os.listdir(out) == [name] and read(again) == read(os.path.join(ARCHIVES, name)),
              "%s built again from a copy at another path is the same, byte for byte" % name,
              run.stdout + run.stderr)
    finally:
        shutil.rmtree(scratch)


def main():
    epoch = commit_time()
    sums = read(os.path.join(ARCHIVES, "SHA256SUMS")).decode()
    for preset, platform, system, program, built in WHEELS:
        name = wheel_name(platform)
        check(re.search(r"^[0-9a-f]{64}  %s$" % re.escape(name), sums, re.M) is not None,
              "SHA256SUMS lists %s" % name)
        check_wheel(preset, platform, system, program, built, epoch)
        check_reproducible(preset, platform, built, epoch)
    return summary("wheels")


if __name__ == "__main__":
    sys.exit(main())
