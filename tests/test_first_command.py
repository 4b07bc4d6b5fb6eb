"""The README's first command, as written there, on a fresh copy of the files
that git tracks: it installs Debian's packages, builds quendrix and runs it
on the example project with Debian's which, pip3 and virtualenv and the
genuine PyInstaller. The executable that comes out must print what the
example's main.py prints, also copied elsewhere and started with an empty
environment.

pip installs offline from the wheels in the directory that
QUENDRIX_WHEELHOUSE names, or, where that is not set, from the package
index. The command runs apt-get, so this needs root or sudo without a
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

from harness import CLOSING, ECHO, REPOSITORY, STAMP, decode_echo, readme, run_elsewhere_alone, section, shell_blocks

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# What reaches the command from the environment of the suite: the way out
# to the network, and, with no wheelhouse, the index that pip is to use.
NETWORK = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
INDEX = ("PIP_INDEX_URL", "PIP_TRUSTED_HOST", "PIP_CERT")

BUILD_AND_RUN, RUN_THE_EXECUTABLE = shell_blocks(section(readme(), "### From a checkout"))[:2]


def passed_on(names):
    return {name: os.environ[name] for name in names if name in os.environ}


def pip_settings():
    """The variables that point pip at the packages; fails when there are none."""
    wheelhouse = os.environ.get("QUENDRIX_WHEELHOUSE")
    if wheelhouse:
        wheelhouse = os.path.abspath(wheelhouse)
        if not glob.glob(os.path.join(wheelhouse, "pyinstaller-*.whl")):
            raise AssertionError(f"QUENDRIX_WHEELHOUSE={wheelhouse} holds no PyInstaller wheel")
        return {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": wheelhouse}
    index = os.environ.get("PIP_INDEX_URL", "https://pypi.org/simple/").rstrip("/")
    try:
        with urllib.request.urlopen(index + "/pyinstaller/", timeout=60) as page:
            page.read(1)
    except OSError as e:
        raise AssertionError(
            "needs the wheels of PyInstaller, its dependencies and the example's requirements in "
            "the directory that QUENDRIX_WHEELHOUSE names (.ci/run sets it to ../shared/wheelhouse "
            f"when that exists), or a package index that pip can reach; {index} gave: {e}")
    return passed_on(INDEX)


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


class FirstCommand(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        check_apt_get_may_run()
        cls.pip = pip_settings()
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-first-"))
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.checkout = os.path.join(cls.root, "quendrix")
        cls.home = os.path.join(cls.root, "home")
        os.mkdir(cls.home)
        copy_tracked_files(cls.checkout)
        cls.project = os.path.join(cls.checkout, "example")
        cls.executable = os.path.join(cls.project, "velmora", "dist", "main")
        cls.result = subprocess.run(["sh", "-c", BUILD_AND_RUN], cwd=cls.checkout, env=cls.env(),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=2700)

    @classmethod
    def env(cls, path=SYSTEM_PATH):
        return {"PATH": path, "HOME": cls.home, "LANG": "C.UTF-8", "TZ": "UTC",
                **passed_on(NETWORK), **cls.pip}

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

    def test_without_objdump_pyinstaller_stops(self):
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
        self.assertIn(b"objdump is required", pyinstaller.stderr)


# Stand-ins that log their name and words; sudo then runs what it was given.
LOG = 'echo "$(basename "$0") $*" >> "$QT_LOG"\n'
STANDINS = {
    "sudo": LOG + 'exec "$@"\n',
    "apt-get": LOG,
    "cmake": LOG,
}
QUENDRIX_STANDIN = 'echo "quendrix $* PIP_BREAK_SYSTEM_PACKAGES=$PIP_BREAK_SYSTEM_PACKAGES" >> "$QT_LOG"\n'


def become_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class AsRootOrWithSudo(unittest.TestCase):
    """The first command with stand-ins for sudo, apt-get, cmake and the
    quendrix it builds: as root it runs apt-get itself, as any other user
    through sudo; in sh and in bash."""

    def run_as(self, who, shell):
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

        command, kwargs = [shell, "-c", BUILD_AND_RUN], {}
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
        for shell in ("sh", "bash"):
            with self.subTest(shell):
                as_root = self.run_as("root", shell)
                self.assertEqual(as_root[0], "apt-get update")
                self.assertRegex(as_root[1], r"\Aapt-get install -y ")
                self.assertEqual(as_root[2:], ["cmake --preset release", "cmake --build --preset release",
                                               "quendrix example PIP_BREAK_SYSTEM_PACKAGES=1"])
                as_user = self.run_as("user", shell)
                self.assertEqual(as_user, ["sudo " + as_root[0], as_root[0],
                                           "sudo " + as_root[1], as_root[1]] + as_root[2:])


if __name__ == "__main__":
    unittest.main()
