"""tests/check-wheels.py finds the faults that pip and twine let through,
each in a copy of the Linux wheel spoiled in one way; and the wheel's
builder refuses an executable that pip would install as one that cannot
run. Run after the linux-portable workflow (tests/run does this)."""

import calendar
import contextlib
import importlib.util
import io
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import zipfile

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
found = importlib.util.spec_from_file_location("check_wheels", os.path.join(REPOSITORY, "tests", "check-wheels.py"))
check_wheels = importlib.util.module_from_spec(found)
found.loader.exec_module(check_wheels)
checks = check_wheels.sys.modules["checks"]

PRESET, PLATFORM, SYSTEM, PROGRAM, BUILT = check_wheels.WHEELS[0]
NAME = check_wheels.wheel_name(PLATFORM)
# the licences of the runtimes in the executable, beside it in its build
NOTICES = os.path.join(REPOSITORY, "build", PRESET, "NOTICES")
DATA = "quendrix-%s.data" % check_wheels.version()
DIST_INFO = "quendrix-%s.dist-info" % check_wheels.version()
SCRIPT = DATA + "/scripts/quendrix"
TAGS_CHECK = ("WHEEL: not purelib, and the file name's tags: py3-none-manylinux2014_x86_64, "
              "py3-none-manylinux_2_17_x86_64, py3-none-musllinux_1_1_x86_64")


# A sitecustomize for the Pythons that build a wheel: it writes to
# QUENDRIX_LISTED every directory that they list, so that a test can show
# which trees a build walked.
LISTING_RECORDER = """import os, sys

def record(event, args):
    if event in ("os.listdir", "os.scandir") and args and isinstance(args[0], (str, bytes)):
        with open(os.environ["QUENDRIX_LISTED"], "a") as f:
            f.write(os.path.abspath(os.fsdecode(args[0])) + "\\n")

sys.addaudithook(record)
"""


def listing_recorder(scratch):
    """The environment that has every Python started with it record the
    directories it lists, and the file they go to."""
    directory = os.path.join(scratch, "recorder")
    os.makedirs(directory)
    with open(os.path.join(directory, "sitecustomize.py"), "w") as f:
        f.write(LISTING_RECORDER)
    listed = os.path.join(scratch, "listed")
    open(listed, "w").close()
    return {"PYTHONPATH": directory, "QUENDRIX_LISTED": listed}, listed


def listed_under(listed, directory):
    """The directories under `directory` (itself included) that were listed."""
    with open(listed) as f:
        paths = f.read().splitlines()
    return sorted({p for p in paths if p == directory or p.startswith(directory + os.sep)})


def record_for(files):
    rows = ["%s,%s,%d" % (n, check_wheels.record_digest(d), len(d)) for n, (_, d) in files.items()
            if n != DIST_INFO + "/RECORD"]
    return ("\n".join(rows + [DIST_INFO + "/RECORD,,"]) + "\n").encode()


def spoil(source, target, change, fix_record=True):
    """Copies the wheel with change(files) applied to {name: (ZipInfo, bytes)},
    RECORD written anew for the changed files unless fix_record is false."""
    with zipfile.ZipFile(source) as z:
        files = {i.filename: (i, z.read(i)) for i in z.infolist()}
    change(files)
    if fix_record:
        info, _ = files[DIST_INFO + "/RECORD"]
        files[DIST_INFO + "/RECORD"] = (info, record_for(files))
    with zipfile.ZipFile(target, "w") as z:
        for info, data in files.values():
            z.writestr(info, data)


def set_mode(name, mode):
    def change(files):
        info, data = files[name]
        info.external_attr = mode << 16
    return change


def replace(name, data):
    def change(files):
        info, _ = files[name]
        files[name] = (info, data)
    return change


def add(name, data):
    def change(files):
        info = zipfile.ZipInfo(name, files[SCRIPT][0].date_time)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100644 << 16
        record = files.pop(DIST_INFO + "/RECORD")
        files[name] = (info, data)
        files[DIST_INFO + "/RECORD"] = record
    return change


def edit_wheel_file(old, new):
    def change(files):
        info, data = files[DIST_INFO + "/WHEEL"]
        files[DIST_INFO + "/WHEEL"] = (info, data.replace(old, new))
    return change


class SpoiledWheels(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        wheel = os.path.join(check_wheels.ARCHIVES, NAME)
        if not os.path.isfile(wheel):
            self.fail(f"{wheel} is missing: run cmake --workflow --preset linux-portable")
        self.scratch = tempfile.mkdtemp(prefix="quendrix-wheels-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.wheel = wheel
        # the time that the wheel was built with, which a later commit moves on from
        with zipfile.ZipFile(wheel) as z:
            self.epoch = calendar.timegm(z.infolist()[0].date_time + (0, 0, 0))

    def failures(self, change, fix_record=True):
        """The checks of check_wheel that fail on the spoiled copy."""
        archives = os.path.join(self.scratch, "archives")
        os.mkdir(archives)
        for name in os.listdir(check_wheels.ARCHIVES):
            if name.endswith(".tar.gz"):
                os.symlink(os.path.join(check_wheels.ARCHIVES, name), os.path.join(archives, name))
        spoil(self.wheel, os.path.join(archives, NAME), change, fix_record)
        check_wheels.ARCHIVES = archives
        del checks.failures[:]
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                check_wheels.check_wheel(PRESET, PLATFORM, SYSTEM, PROGRAM, BUILT, self.epoch)
            return [f.replace(NAME + ": ", "").replace(NAME + " ", "") for f in checks.failures]
        finally:
            check_wheels.ARCHIVES = os.path.dirname(self.wheel)
            del checks.failures[:]
            shutil.rmtree(archives)

    def test_the_wheel_as_built_passes(self):
        self.assertEqual(self.failures(lambda files: None), [])

    def test_each_fault_fails_its_own_check(self):
        other = check_wheels.read("/bin/true")
        cases = [
            # pip installs 0o755, without the file type, as a file that cannot run
            ("mode 0o755", set_mode(SCRIPT, 0o755), True,
             [SCRIPT + " has the mode 0o100755"]),
            ("script not executable", set_mode(SCRIPT, 0o100644), True,
             [SCRIPT + " has the mode 0o100755"]),
            # pip and installer install these without a word
            ("RECORD's digest", replace(SCRIPT, b"\0" + other[1:]), False,
             [SCRIPT + " is " + BUILT + ", byte for byte",
              SCRIPT + " is the linux-x86_64 archive's executable",
              "RECORD's digest and size of " + SCRIPT]),
            ("a file of the checkout", add("hatch_build.py", b"import os\n"), True,
             ["holds the executable, the man page and its metadata, nothing else"]),
            ("purelib", edit_wheel_file(b"Root-Is-Purelib: false", b"Root-Is-Purelib: true"), True,
             [TAGS_CHECK]),
            ("a tag too few", edit_wheel_file(b"Tag: py3-none-musllinux_1_1_x86_64\n", b""), True,
             [TAGS_CHECK]),
        ]
        for what, change, fix_record, failures in cases:
            with self.subTest(what):
                self.assertEqual(self.failures(change, fix_record), failures)

    def test_an_executable_that_breaks_the_manylinux_promise(self):
        # The build host's own /bin/true asks for a newer glibc than 2.17.
        tags, reasons = check_wheels.elf_platforms("/bin/true", check_wheels.read("/bin/true"))
        self.assertEqual(tags, set())
        self.assertTrue(any("asks for GLIBC_2." in r for r in reasons), reasons)
        self.assertIn("it is not static: it needs a loader or libraries, which musllinux does not promise",
                      reasons)
        tags, reasons = check_wheels.elf_platforms(os.path.join(REPOSITORY, BUILT),
                                                   check_wheels.read(os.path.join(REPOSITORY, BUILT)))
        self.assertEqual((tags, reasons), (set(PLATFORM.split(".")), []))

    def test_the_windows_tags_follow_the_machine_of_the_executable(self):
        # Windows 11 on Arm runs an x86-64 program under emulation; no
        # x86-64 Windows runs an Arm64 one.
        header = bytearray(0x40 + 24 + 70)
        header[:2] = b"MZ"
        struct.pack_into("<I", header, 0x3C, 0x40)
        header[0x40:0x44] = b"PE\0\0"
        struct.pack_into("<H", header, 0x40 + 24 + 68, 3)
        for machine, tags in ((0x8664, {"win_amd64", "win_arm64"}), (0xAA64, {"win_arm64"}),
                              (0x14C, set())):
            with self.subTest(machine=hex(machine)):
                struct.pack_into("<H", header, 0x44, machine)
                self.assertEqual(check_wheels.pe_platforms("quendrix.exe", bytes(header))[0], tags)


class Builder(unittest.TestCase):
    def build(self, executable, platform=PLATFORM, source=REPOSITORY, env=None, notices=(NOTICES,)):
        out = tempfile.mkdtemp(prefix="quendrix-wheel-out-")
        self.addCleanup(shutil.rmtree, out)
        python = check_wheels.wheel_python(PRESET)
        return subprocess.run(["cmake", "-DPYTHON=" + python, "-DSOURCE_DIR=" + source,
                               "-DEXECUTABLE=" + executable, "-DPLATFORM=" + platform, "-DOUTPUT_DIR=" + out,
                               "-DNOTICES=" + ";".join(notices),
                               "-P", os.path.join(REPOSITORY, "cmake", "wheel.cmake")],
                              env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000", **(env or {})),
                              capture_output=True, text=True), out

    def test_the_wheel_is_built_from_a_tree_of_its_own_files_not_from_the_checkout(self):
        # A checkout whose build/ holds Wine's link to / and a directory of
        # its own: hatchling follows links as it walks, and walking / once
        # failed on a process's /proc entry that vanished under it.
        scratch = tempfile.mkdtemp(prefix="quendrix-wheel-in-")
        self.addCleanup(shutil.rmtree, scratch)
        checkout = os.path.join(scratch, "checkout")
        os.makedirs(os.path.join(checkout, "build", "windows", "wineprefix", "dosdevices"))
        os.symlink("/", os.path.join(checkout, "build", "windows", "wineprefix", "dosdevices", "z:"))
        for f in ("pyproject.toml", "hatch_build.py", "CMakeLists.txt", "README.md", "LICENSE", "quendrix.1"):
            shutil.copy(os.path.join(REPOSITORY, f), checkout)
        env, listed = listing_recorder(scratch)
        done, out = self.build(os.path.join(REPOSITORY, BUILT), source=checkout, env=env)
        self.assertEqual((done.returncode, os.listdir(out)), (0, [NAME]), done.stdout + done.stderr)
        self.assertEqual(listed_under(listed, checkout), [])
        self.assertEqual(listed_under(listed, "/proc"), [])

    def test_each_notice_goes_beside_the_license_and_one_that_hatchling_would_miss_is_refused(self):
        scratch = tempfile.mkdtemp(prefix="quendrix-wheel-in-")
        self.addCleanup(shutil.rmtree, scratch)
        for name in ("NOTICE-runtime", "runtime.txt"):
            with open(os.path.join(scratch, name), "w") as f:
                f.write("the runtime's licence\n")
        for notice, built in (("NOTICE-runtime", True), ("runtime.txt", False)):
            with self.subTest(notice):
                done, out = self.build(os.path.join(REPOSITORY, BUILT),
                                       notices=[os.path.join(scratch, notice)])
                said = " ".join((done.stdout + done.stderr).split())
                if not built:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("the notice %s needs a name of its own" % os.path.join(scratch, notice), said)
                    self.assertEqual(os.listdir(out), [])
                    continue
                self.assertEqual(done.returncode, 0, said)
                with zipfile.ZipFile(os.path.join(out, NAME)) as z:
                    self.assertEqual(z.read(DIST_INFO + "/licenses/" + notice), b"the runtime's licence\n")
                    self.assertIn("License-File: " + notice, z.read(DIST_INFO + "/METADATA").decode().splitlines())

    def test_an_executable_without_its_execute_bit_is_refused(self):
        scratch = tempfile.mkdtemp(prefix="quendrix-wheel-in-")
        self.addCleanup(shutil.rmtree, scratch)
        executable = os.path.join(scratch, "quendrix")
        shutil.copy(os.path.join(REPOSITORY, BUILT), executable)
        os.chmod(executable, 0o644)
        done, out = self.build(executable)
        self.assertNotEqual(done.returncode, 0)
        said = " ".join((done.stdout + done.stderr).split())
        self.assertIn("RuntimeError: %s is not an executable file" % executable, said)
        self.assertEqual(os.listdir(out), [])

    def test_without_source_date_epoch_nothing_is_built(self):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        done = subprocess.run(["cmake", "-DPYTHON=python3", "-DSOURCE_DIR=" + REPOSITORY,
                               "-DEXECUTABLE=" + os.path.join(REPOSITORY, BUILT), "-DPLATFORM=" + PLATFORM,
                               "-DNOTICES=" + NOTICES,
                               "-DOUTPUT_DIR=" + tempfile.gettempdir(),
                               "-P", os.path.join(REPOSITORY, "cmake", "wheel.cmake")],
                              env=env, capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("SOURCE_DATE_EPOCH is not set", done.stderr)

    def test_the_tags_are_the_ones_given_not_the_hosts(self):
        # what the aarch64 package step asks for, here of any executable
        platform = "manylinux_2_17_aarch64.manylinux2014_aarch64"
        done, out = self.build(os.path.join(REPOSITORY, BUILT), platform)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        name = "quendrix-%s-py3-none-%s.whl" % (check_wheels.version(), platform)
        self.assertEqual(os.listdir(out), [name])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode), 0o644)
        with zipfile.ZipFile(os.path.join(out, name)) as z:
            wheel = z.read(DIST_INFO + "/WHEEL").decode().splitlines()
        self.assertEqual(wheel[2:], ["Root-Is-Purelib: false", "Tag: py3-none-manylinux2014_aarch64",
                                     "Tag: py3-none-manylinux_2_17_aarch64"])


if __name__ == "__main__":
    unittest.main()
