"""The README's first command, as written there, on a fresh copy of the files
that git tracks: it installs Debian's packages, builds quendrix and runs it
on the example project with Debian's which, pip3 and virtualenv and the
genuine PyInstaller. The executable that comes out must print what the
example's main.py prints, also copied elsewhere and started with an empty
environment.

With the wheels of the directory that QUENDRIX_WHEELHOUSE names, the
command is the README's offline form, pointed at them, as .ci/run takes it;
where that is not set, the form for PyPI, with the package index. The command runs apt-get, so this needs root or sudo without a
password. Whatever is missing fails the suite with a message that says so.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from harness import CLOSING, ECHO, REPOSITORY, STAMP, decode_echo, readme, run_elsewhere_alone, section

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# What reaches the command from the environment of the suite: the way out
# to the network, and, with no wheelhouse, the index that pip is to use.
NETWORK = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
INDEX = ("PIP_INDEX_URL", "PIP_TRUSTED_HOST", "PIP_CERT")



def readme_commands(*words):
    """A command of the README's first screen, as ci/readme-commands reads it
    for .ci/run."""
    done = subprocess.run([os.path.join(REPOSITORY, "ci", "readme-commands"), *words],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return done.stdout


PYPI, OFFLINE, RUN_THE_EXECUTABLE = (readme_commands(name) for name in ("pypi", "offline", "executable"))
FAILURES = section(readme(), "### The failures met most")


def passed_on(names):
    return {name: os.environ[name] for name in names if name in os.environ}


def first_command():
    """The README's first command as .ci/run takes it: with a wheelhouse, the
    offline form with its directory; without, the form for PyPI. Beside it,
    the variables that point pip at the same packages, which the command
    itself gets only for the index. Fails when there are no packages."""
    wheelhouse = os.environ.get("QUENDRIX_WHEELHOUSE")
    if wheelhouse:
        wheelhouse = os.path.abspath(wheelhouse)
        if not glob.glob(os.path.join(wheelhouse, "pyinstaller-*.whl")):
            raise AssertionError(f"QUENDRIX_WHEELHOUSE={wheelhouse} holds no PyInstaller wheel")
        return readme_commands("offline", wheelhouse), {}, {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": wheelhouse}
    index = os.environ.get("PIP_INDEX_URL", "https://pypi.org/simple/").rstrip("/")
    try:
        with urllib.request.urlopen(index + "/pyinstaller/", timeout=60) as page:
            page.read(1)
    except OSError as e:
        raise AssertionError(
            "needs the wheels of PyInstaller, its dependencies and the example's requirements in "
            "the directory that QUENDRIX_WHEELHOUSE names (.ci/run sets it to ../shared/wheelhouse "
            f"when that exists), or a package index that pip can reach; {index} gave: {e}")
    return PYPI, passed_on(INDEX), passed_on(INDEX)


def check_apt_get_may_run():
    if os.geteuid() == 0:
        return
    sudo = shutil.which("sudo", path=SYSTEM_PATH)
    if sudo is None or subprocess.run([sudo, "-n", "true"], stdin=subprocess.DEVNULL,
                                      capture_output=True).returncode != 0:
        raise AssertionError("the README's first command runs apt-get: this needs root, "
                             "or sudo without a password")


def copy_tracked_files(target):
    """The files that git tracks, as they are in the work tree."""
    if shutil.which("git") is None:
        raise AssertionError("needs git, to copy the files that git tracks")
    listed = subprocess.run(["git", "-C", REPOSITORY, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        raise AssertionError("git cannot list the tracked files: " + listed.stderr.decode())
    for name in listed.stdout.decode().split("\0"):
        source = os.path.join(REPOSITORY, name)
        if not name or not os.path.lexists(source):
            continue
        copy = os.path.join(target, name)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), copy)
        else:
            shutil.copy2(source, copy)


def tail(data, size=4000):
    return data[-size:].decode(errors="replace")


# Runs its words with Python's shared library gone from Python's library
# directory, and from the loader's cache, as on a system without
# libpython3.X: in a mount namespace of its own, an overlay whose whiteouts
# hide the library's files, and a cache made without them.
HIDE_LIBPYTHON = r"""
set -eu
uid=$1 gid=$2 lib=$3
shift 3
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
for f in "$lib"/libpython3*.so*; do mknod "$scratch/upper/${f##*/}" c 0 0; done
mount -t overlay overlay -o "lowerdir=$lib,upperdir=$scratch/upper,workdir=$scratch/work" "$lib"
ldconfig -C "$scratch/ld.so.cache"
mount --bind "$scratch/ld.so.cache" /etc/ld.so.cache
exec setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"
"""


def without_pythons_library(command, cwd, env):
    """`command` as this account, where Debian's python3 has no shared
    library; the namespace needs root, or sudo without a password."""
    lib = subprocess.run(["/usr/bin/python3", "-c", "import sysconfig; print(sysconfig.get_config_var('LIBDIR'))"],
                         capture_output=True, text=True, check=True).stdout.strip()
    namespace = ["unshare", "--mount", "--propagation", "private", "sh", "-c", HIDE_LIBPYTHON, "sh",
                 str(os.getuid()), str(os.getgid()), lib, "env", "-i"]
    namespace += ["%s=%s" % item for item in env.items()] + command
    if os.geteuid() != 0:
        namespace = ["sudo", "-n", "--"] + namespace
    return subprocess.run(namespace, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)


class FirstCommand(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        check_apt_get_may_run()
        command, pip, cls.pip = first_command()
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-first-"))
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.checkout = os.path.join(cls.root, "quendrix")
        cls.home = os.path.join(cls.root, "home")
        os.mkdir(cls.home)
        copy_tracked_files(cls.checkout)
        cls.project = os.path.join(cls.checkout, "example")
        cls.executable = os.path.join(cls.project, "velmora", "dist", "main")
        cls.result = subprocess.run(["sh", "-c", command], cwd=cls.checkout, env=cls.env(pip=pip),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=2700)

    @classmethod
    def env(cls, path=SYSTEM_PATH, pip=None):
        return {"PATH": path, "HOME": cls.home, "LANG": "C.UTF-8", "TZ": "UTC",
                **passed_on(NETWORK), **(cls.pip if pip is None else pip)}

    def echoed(self, stdout, count):
        """The outputs of the `count` echo lines that end `stdout`."""
        lines = stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")
        lines = lines[-1 - count:-1]
        for line in lines:
            self.assertRegex(line, b"\\A" + ECHO + b"\\Z")
        return [decode_echo(line) for line in lines]

    def test_it_builds_the_example_with_the_genuine_pyinstaller(self):
        result = self.result
        self.assertEqual(result.returncode, 0, tail(result.stdout) + tail(result.stderr))
        closing = CLOSING + self.executable.encode()
        self.assertTrue(result.stdout.endswith(closing), tail(result.stdout))
        outputs = [o.decode() for o in self.echoed(result.stdout[:-len(closing)], 5)]

        self.assertIn("Requirement already satisfied: virtualenv in /usr/lib/python3/dist-packages",
                      outputs[0])
        self.assertIn("created virtual environment", outputs[1])
        with open(os.path.join(self.project, "requirements.txt")) as f:
            requirements = f.read().split()
        for requirement in requirements:
            self.assertRegex(outputs[2], r"Successfully installed (.* )?%s-" % re.escape(requirement))
        pyinstaller = r"pyinstaller-\d"
        if "PIP_FIND_LINKS" in self.pip:
            # One version, whatever number of platforms the wheelhouse has it for.
            wheels = glob.glob(os.path.join(self.pip["PIP_FIND_LINKS"], "pyinstaller-*.whl"))
            version, = {"-".join(os.path.basename(w).split("-")[:2]) for w in wheels}
            pyinstaller = re.escape(version) + r"\s"
        self.assertRegex(outputs[3], r"Successfully installed (.* )?" + pyinstaller)
        with open(self.executable, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def test_the_executable_runs_on_its_own(self):
        self.assertEqual(self.result.returncode, 0, tail(self.result.stderr))
        velmora = os.path.join(self.project, "velmora")
        script = subprocess.run([os.path.join(self.project, "venv", "bin", "python"), "main.py"],
                                cwd=velmora, env={}, capture_output=True)
        self.assertEqual((script.stderr, script.returncode), (b"", 0))
        self.assertNotEqual(script.stdout, b"")

        as_written = subprocess.run(["sh", "-c", RUN_THE_EXECUTABLE], cwd=self.checkout,
                                    env={"PATH": SYSTEM_PATH}, capture_output=True)
        self.assertEqual((as_written.stdout, as_written.stderr, as_written.returncode),
                         (script.stdout, b"", 0))

        alone = run_elsewhere_alone(self, self.executable)
        self.assertEqual((alone.stdout, alone.stderr, alone.returncode), (script.stdout, b"", 0))

    def test_without_objdump_pyinstaller_stops_as_the_readme_says(self):
        self.assertEqual(self.result.returncode, 0, tail(self.result.stderr))
        tools = os.path.join(self.root, "tools")
        os.mkdir(tools)
        for tool in ("which", "pip3", "virtualenv", "python3", "ldd"):
            os.symlink(os.path.join("/usr/bin", tool), os.path.join(tools, tool))
        env = dict(self.env(path=tools), PIP_BREAK_SYSTEM_PACKAGES="1")
        again = subprocess.run([os.path.join("build", "release", "quendrix"), "example"],
                               cwd=self.checkout, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=600)
        self.assertRegex(again.stderr.decode(), r"\A" + STAMP + r"exit status 1\n\Z")
        self.assertEqual(again.returncode, 1)
        self.echoed(again.stdout, 4)
        self.assertEqual(again.stdout.count(b"\n"), 4)

        pyinstaller = subprocess.run(["../venv/bin/pyinstaller", "--onefile", "main.py"],
                                     cwd=os.path.join(self.project, "velmora"),
                                     env=dict(env, PATH=tools), capture_output=True)
        self.assertEqual(pyinstaller.returncode, 1)
        objdump = re.search(r"It says\s+`([^`]*)`", FAILURES).group(1)
        self.assertIn(objdump.encode(), pyinstaller.stderr)

    def test_without_pythons_library_pyinstaller_stops_as_the_readme_says(self):
        self.assertEqual(self.result.returncode, 0, tail(self.result.stderr))
        env = dict(self.env(), PIP_BREAK_SYSTEM_PACKAGES="1")
        again = without_pythons_library([os.path.join("build", "release", "quendrix"), "example"],
                                        self.checkout, env)
        self.assertRegex(again.stderr.decode(), r"\A" + STAMP + r"exit status 1\n\Z")
        self.assertEqual(again.returncode, 1)
        self.echoed(again.stdout, 4)
        self.assertEqual(again.stdout.count(b"\n"), 4)

        pyinstaller = without_pythons_library(["../venv/bin/pyinstaller", "--onefile", "main.py"],
                                              os.path.join(self.project, "velmora"), env)
        self.assertEqual(pyinstaller.returncode, 1)
        library = re.search(r"or\s+`([^`]*)` and the names it looked for", FAILURES).group(1)
        self.assertIn(library.encode(), pyinstaller.stderr)


# Stand-ins that log their name and words; sudo then runs what it was given.
LOG = 'echo "$(basename "$0") $*" >> "$QT_LOG"\n'
STANDINS = {
    "sudo": LOG + 'exec "$@"\n',
    "apt-get": LOG,
    "cmake": LOG,
}
QUENDRIX_STANDIN = ('echo "quendrix $* PIP_BREAK_SYSTEM_PACKAGES=$PIP_BREAK_SYSTEM_PACKAGES'
                    ' PIP_NO_INDEX=${PIP_NO_INDEX-unset} PIP_FIND_LINKS=${PIP_FIND_LINKS-unset}" >> "$QT_LOG"\n')


def become_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class AsRootOrWithSudo(unittest.TestCase):
    """The first command with stand-ins for sudo, apt-get, cmake and the
    quendrix it builds: as root it runs apt-get itself, as any other user
    through sudo; in sh and in bash; the form for PyPI and the offline one."""

    def run_as(self, who, shell, first=PYPI):
        root = tempfile.mkdtemp(prefix="quendrix-sudo-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.chmod(root, 0o755)
        tools = os.path.join(root, "tools")
        quendrix = os.path.join(root, "checkout", "build", "release", "quendrix")
        os.makedirs(tools)
        os.makedirs(os.path.dirname(quendrix))
        for name, body in STANDINS.items():
            self.write(os.path.join(tools, name), body)
        self.write(quendrix, QUENDRIX_STANDIN)
        log = os.path.join(root, "log")
        open(log, "w").close()
        os.chmod(log, 0o666)

        command, kwargs = [shell, "-c", first], {}
        if who == "user" and os.geteuid() == 0:
            kwargs["preexec_fn"] = become_nobody
        if who == "root" and os.geteuid() != 0:
            command = ["unshare", "--map-root-user"] + command
        done = subprocess.run(command, cwd=os.path.join(root, "checkout"),
                              env={"PATH": tools + ":/usr/bin:/bin", "QT_LOG": log},
                              stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (b"", b"", 0))
        with open(log) as f:
            return f.read().splitlines()

    def write(self, path, body):
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def test_apt_get_as_root_or_through_sudo_in_sh_and_bash(self):
        # (the form, how its quendrix is run)
        forms = [
            (PYPI, "quendrix example PIP_BREAK_SYSTEM_PACKAGES=1 PIP_NO_INDEX=unset PIP_FIND_LINKS=unset"),
            (readme_commands("offline", "/srv/wheels"),
             "quendrix example PIP_BREAK_SYSTEM_PACKAGES=1 PIP_NO_INDEX=1 PIP_FIND_LINKS=/srv/wheels"),
        ]
        for first, run in forms:
            for shell in ("sh", "bash"):
                with self.subTest(shell=shell, offline="PIP_NO_INDEX=1" in run):
                    as_root = self.run_as("root", shell, first)
                    self.assertEqual(as_root[0], "apt-get update")
                    self.assertRegex(as_root[1], r"\Aapt-get install -y ")
                    self.assertEqual(as_root[2:], ["cmake --preset release", "cmake --build --preset release",
                                                   run])
                    as_user = self.run_as("user", shell, first)
                    self.assertEqual(as_user, ["sudo " + as_root[0], as_root[0],
                                               "sudo " + as_root[1], as_root[1]] + as_root[2:])

    def test_the_offline_form_is_the_one_for_pypi_pointed_at_the_wheels(self):
        self.assertEqual(OFFLINE, PYPI.replace(" PIP_BREAK_SYSTEM_PACKAGES=1 ",
                                               " PIP_NO_INDEX=1 PIP_FIND_LINKS=/path/to/wheels"
                                               " PIP_BREAK_SYSTEM_PACKAGES=1 "))
        for wheels, refused in (("relative/wheels", "absolute path"), ("/srv/my wheels", "character"),
                                ("/srv/$(reboot)", "character")):
            with self.subTest(wheels):
                done = subprocess.run([os.path.join(REPOSITORY, "ci", "readme-commands"), "offline", wheels],
                                      capture_output=True, text=True)
                self.assertEqual((done.stdout, done.returncode), ("", 1))
                self.assertIn(refused, done.stderr)


# A README whose first screen logs each command that runs, and a second
# "offline" one that fails when told to.
CI_README = """# quendrix

### From a checkout

```sh
echo clone >> "$QT_LOG"
```

```sh
echo pypi >> "$QT_LOG"
```

```sh
echo "offline /path/to/wheels" >> "$QT_LOG"; [ -z "$QT_FAIL" ]
```

```sh
echo executable >> "$QT_LOG"
```

```sh
echo tests >> "$QT_LOG"
```

## Next
"""


class CiRunsTheFirstScreen(unittest.TestCase):
    """.ci/run, in a copy with a README of its own: the README's first-screen
    commands in order, in one checkout, offline with a wheelhouse beside it."""

    def run_ci(self, wheelhouse, fail=False):
        root = tempfile.mkdtemp(prefix="quendrix-ci-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        checkout = os.path.join(root, "checkout")
        for name in (".ci/run", "ci/readme-commands"):
            os.makedirs(os.path.dirname(os.path.join(checkout, name)), exist_ok=True)
            shutil.copy2(os.path.join(REPOSITORY, name), os.path.join(checkout, name))
        with open(os.path.join(checkout, "README.md"), "w") as f:
            f.write(CI_README)
        if wheelhouse:
            os.makedirs(os.path.join(root, "shared", "wheelhouse"))
        log = os.path.join(root, "log")
        done = subprocess.run([os.path.join(checkout, ".ci", "run")], cwd=root, capture_output=True, text=True,
                              env={"PATH": "/usr/bin:/bin", "QT_LOG": log, "QT_FAIL": "1" if fail else ""})
        with open(log) as f:
            return done, f.read().splitlines(), os.path.join(root, "shared", "wheelhouse")

    def test_in_order_offline_with_the_wheelhouse_and_from_pypi_without(self):
        done, log, wheelhouse = self.run_ci(wheelhouse=True)
        self.assertEqual((log, done.returncode), (["offline " + wheelhouse, "executable", "tests"], 0))
        done, log, _ = self.run_ci(wheelhouse=False)
        self.assertEqual((log, done.returncode), (["pypi", "executable", "tests"], 0))

    def test_a_command_that_fails_ends_the_run(self):
        done, log, wheelhouse = self.run_ci(wheelhouse=True, fail=True)
        self.assertEqual(log, ["offline " + wheelhouse])
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
