"""quendrix against the real which, pip3 and virtualenv of the system, offline.

The test makes its own wheelhouse: a small library that the project needs,
a package named pyinstaller whose `pyinstaller` command builds main.py,
with the libraries it imports, into an executable zipapp dist/main, and a
package named virtualenv for a Python other than Debian's, whose command
says so and runs Debian's virtualenv. pip is pointed at the wheelhouse, or
at a mirror served from it, through its own environment variables, which
quendrix passes on.
"""

import glob
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import zipfile

from harness import CLOSING, QUENDRIX, STAMP, code_blocks, decode_echo, readme, section, shell_blocks
from screen import PtyRun, render

SYSTEM_PATH = "/usr/bin:/bin"
PYTHON = "/usr/bin/python3"

GREETLIB = '''def greeting(name):
    return "Hello from " + name
'''

MAIN = '''import greetlib

print(greetlib.greeting("velmora"))
'''

# The stand-in PyInstaller: a zipapp of the script as __main__.py and the
# packages that it names in BUNDLE, found in the environment it runs in.
BUILDER = '''import os
import shutil
import sys
import sysconfig
import tempfile
import zipapp

BUNDLE = ["greetlib"]


def main():
    script = sys.argv[-1]
    name = os.path.splitext(os.path.basename(script))[0]
    stage = tempfile.mkdtemp()
    shutil.copy(script, os.path.join(stage, "__main__.py"))
    site = sysconfig.get_paths()["purelib"]
    for package in BUNDLE:
        shutil.copytree(os.path.join(site, package), os.path.join(stage, package))
    os.makedirs("dist", exist_ok=True)
    target = os.path.join("dist", name)
    zipapp.create_archive(stage, target, interpreter="/usr/bin/env python3")
    shutil.rmtree(stage)
    print("built " + target)
'''

# The virtualenv of another Python, such as one of pyenv's.
OTHER_VIRTUALENV = '''import os
import sys


def main():
    print("the other virtualenv", flush=True)
    os.execv("/usr/bin/virtualenv", ["/usr/bin/virtualenv"] + sys.argv[1:])
'''


def write_wheel(directory, name, version, files, entry_points=None):
    """A pure-Python wheel: the files, and a dist-info directory."""
    info = f"{name}-{version}.dist-info"
    members = dict(files)
    members[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    members[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: quendrix-tests\n"
                                "Root-Is-Purelib: true\nTag: py3-none-any\n")
    if entry_points:
        members[f"{info}/entry_points.txt"] = entry_points
    record = "".join(f"{path},,\n" for path in members) + f"{info}/RECORD,,\n"
    members[f"{info}/RECORD"] = record
    path = os.path.join(directory, f"{name}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as wheel:
        for member, content in members.items():
            wheel.writestr(member, content)


class Mirror:
    """A package index on this machine: the wheels of a wheelhouse, each
    under simple/NAME/, listed by Python's HTTP server. It records the paths
    it is asked for."""

    def __init__(self, test, wheels):
        self.root = tempfile.mkdtemp(prefix="quendrix-mirror-")
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for wheel in os.listdir(wheels):
            project = os.path.join(self.root, "simple", wheel.split("-")[0])
            os.makedirs(project, exist_ok=True)
            shutil.copy(os.path.join(wheels, wheel), project)
        self.requested = []
        mirror = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=mirror.root, **kwargs)

            def log_message(self, format, *args):
                mirror.requested.append(self.path)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/simple/"


class RealToolsCase(unittest.TestCase):
    """A project proj/ and a wheelhouse of its own, for runs with the real tools."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        for tool in ("/usr/bin/which", "/usr/bin/pip3", "/usr/bin/virtualenv", PYTHON):
            if not os.access(tool, os.X_OK):
                raise AssertionError(f"{tool} is missing: run tests/setup")
        cls.wheels = tempfile.mkdtemp(prefix="quendrix-wheels-")
        write_wheel(cls.wheels, "greetlib", "1.0", {"greetlib/__init__.py": GREETLIB})
        write_wheel(cls.wheels, "pyinstaller", "6.0", {"pyinstaller_standin.py": BUILDER},
                    "[console_scripts]\npyinstaller = pyinstaller_standin:main\n")
        write_wheel(cls.wheels, "virtualenv", "99.0", {"virtualenv_standin.py": OTHER_VIRTUALENV},
                    "[console_scripts]\nvirtualenv = virtualenv_standin:main\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.wheels, ignore_errors=True)

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-real-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.proj = os.path.join(self.root, "proj")
        os.makedirs(os.path.join(self.proj, "velmora"))
        self.write("requirements.txt", "greetlib\n")
        self.write("velmora/main.py", MAIN)
        os.mkdir(os.path.join(self.root, "home"))

    def write(self, relative, content):
        with open(os.path.join(self.proj, relative), "w") as f:
            f.write(content)

    def env(self, **changes):
        """The environment of the run; a change to None removes the variable."""
        env = {"PATH": SYSTEM_PATH, "HOME": os.path.join(self.root, "home"), "LANG": "C.UTF-8",
               "TZ": "UTC", "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": self.wheels,
               "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
               "PIP_BREAK_SYSTEM_PACKAGES": "1"}
        env.update(changes)
        return {key: value for key, value in env.items() if value is not None}

    def run_quendrix(self, env=None):
        return subprocess.run([QUENDRIX, "proj"], cwd=self.root, env=env or self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)

    def echoes(self, stdout, count):
        """The outputs of the echoed steps, after checking the lines' form."""
        lines = stdout.split(b"\n")[:count]
        for line in lines:
            self.assertRegex(line.decode(), r"\A\[(\d{1,3}( \d{1,3})*)?\]\Z")
        return [decode_echo(line) for line in lines]

    def site_packages(self):
        found = glob.glob(os.path.join(self.proj, "venv", "lib", "python3*", "site-packages"))
        self.assertEqual(len(found), 1, found)
        return found[0]


    def assertBuilt(self, result):
        """A successful run that built the working executable; the outputs of its steps."""
        self.assertEqual((result.stderr, result.returncode), (b"", 0), result.stdout[-300:])
        executable = os.path.join(self.proj, "velmora", "dist", "main")
        closing = CLOSING + executable.encode()
        self.assertTrue(result.stdout.endswith(b"\n" + closing), result.stdout[-300:])
        run = subprocess.run([executable], env={"PATH": SYSTEM_PATH}, capture_output=True,
                             cwd=self.root)
        self.assertEqual((run.stdout, run.returncode), (b"Hello from velmora\n", 0))
        return self.echoes(result.stdout[:-len(closing)], 5)


class RealTools(RealToolsCase):
    def test_builds_a_working_executable_with_the_venv(self):
        result = self.run_quendrix()
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        executable = os.path.join(self.proj, "velmora", "dist", "main")
        closing = CLOSING + executable.encode()
        self.assertTrue(result.stdout.endswith(b"\n" + closing), result.stdout[-300:])
        echoed = result.stdout[:-len(closing)]
        self.assertEqual(echoed.count(b"\n"), 5)
        outputs = self.echoes(echoed, 5)
        self.assertIn(b"Requirement already satisfied: virtualenv", outputs[0])
        self.assertIn(b"created virtual environment", outputs[1])
        self.assertIn(b"Successfully installed greetlib-1.0", outputs[2])
        self.assertIn(b"Successfully installed pyinstaller-6.0", outputs[3])
        self.assertEqual(outputs[4], b"built dist/main\n")

        # Installed into the venv by its own pip, not into the system.
        site = self.site_packages()
        for package in ("greetlib", "pyinstaller_standin.py"):
            self.assertTrue(os.path.exists(os.path.join(site, package)), package)
        system = subprocess.run([PYTHON, "-c", "import greetlib"], env={"PATH": SYSTEM_PATH},
                                capture_output=True, cwd=self.root)
        self.assertNotEqual(system.returncode, 0)
        with open(os.path.join(self.proj, "venv", "bin", "pyinstaller")) as f:
            self.assertEqual(f.readline().strip(), "#!" + os.path.join(self.proj, "venv", "bin", "python"))

        run = subprocess.run([executable], env={"PATH": SYSTEM_PATH}, capture_output=True,
                             cwd=self.root)
        self.assertEqual((run.stdout, run.returncode), (b"Hello from velmora\n", 0))

    def test_a_mirror_named_by_PIP_INDEX_URL(self):
        mirror = Mirror(self, self.wheels)
        result = self.run_quendrix(self.env(PIP_NO_INDEX=None, PIP_FIND_LINKS=None,
                                            PIP_INDEX_URL=mirror.url))
        outputs = self.assertBuilt(result)
        self.assertIn(b"Looking in indexes: " + mirror.url.encode() + b"\n", outputs[2])
        self.assertIn(b"Successfully installed greetlib-1.0", outputs[2])
        self.assertIn(b"Successfully installed pyinstaller-6.0", outputs[3])
        self.assertIn("/simple/greetlib/", mirror.requested)
        self.assertIn("/simple/pyinstaller/", mirror.requested)

    def test_debian_pip_without_PIP_BREAK_SYSTEM_PACKAGES(self):
        result = self.run_quendrix(self.env(PIP_BREAK_SYSTEM_PACKAGES=None))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\A" + STAMP + r"exit status 1\n\Z")
        self.assertEqual(result.stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(self.proj, "venv")))

    def test_the_pip3_of_another_python_first_on_path(self):
        other = os.path.join(self.root, "other")
        made = subprocess.run(["/usr/bin/virtualenv", other], env=self.env(), capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        result = self.run_quendrix(self.env(PATH=os.path.join(other, "bin") + ":" + SYSTEM_PATH))
        outputs = self.assertBuilt(result)
        self.assertIn(b"Successfully installed virtualenv-99.0", outputs[0])
        self.assertTrue(outputs[1].startswith(b"the other virtualenv\n"), outputs[1])
        found = glob.glob(os.path.join(other, "lib", "python3*", "site-packages", "virtualenv_standin.py"))
        self.assertEqual(len(found), 1)

    def test_an_environment_made_without_pip(self):
        # The system's pip3 would install the requirements into the system.
        result = self.run_quendrix(self.env(VIRTUALENV_NO_PIP="1"))
        venv = os.path.join(self.proj, "venv")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\A" + STAMP + re.escape(
            f'exec: "pip3": /usr/bin/pip3 is outside the virtual environment {venv}') + r"\n\Z")
        self.assertEqual(result.stdout.count(b"\n"), 2)
        self.assertIn(b"created virtual environment", self.echoes(result.stdout, 2)[1])
        self.assertFalse(os.path.exists(os.path.join(venv, "bin", "pip3")))

    def test_a_requirement_that_the_wheelhouse_lacks(self):
        self.write("requirements.txt", "greetlib\nnosuchlibrary\n")
        result = self.run_quendrix()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\A" + STAMP + r"exit status 1\n\Z")
        self.assertEqual(result.stdout.count(b"\n"), 2)
        self.echoes(result.stdout, 2)
        self.assertTrue(os.path.isfile(os.path.join(self.proj, "venv", "bin", "activate")))

    def test_no_velmora_directory(self):
        shutil.rmtree(os.path.join(self.proj, "velmora"))
        result = self.run_quendrix()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(),
                         r"\A" + STAMP + re.escape("chdir ./velmora: no such file or directory") + r"\n\Z")
        self.assertEqual(result.stdout.count(b"\n"), 4)
        outputs = self.echoes(result.stdout, 4)
        self.assertIn(b"Successfully installed pyinstaller-6.0", outputs[3])


FAILURES = section(readme(), "### The failures met most")


class TheFailuresMetMost(RealToolsCase):
    """What the README's "When a run fails" leads with, and what it says to
    do, as the real tools and a person at a terminal meet them."""

    def run_at_terminal(self, args, env):
        """quendrix with standard error on a terminal: the screen left there,
        and standard output."""
        run = PtyRun([QUENDRIX, *args], env=env, cwd=self.root, stdout_on_pty=False,
                     stdout_into="file")
        shown, stdout, _, code = run.finish()
        self.assertEqual(code, 1)
        screen, _ = render(shown)
        self.assertEqual(screen[-1], b"")
        self.assertRegex(screen[-2].decode(), r"\A" + STAMP + r"exit status 1\Z")
        return screen, stdout

    def test_step_1_an_externally_managed_pip_and_a_pip3_of_one_s_own(self):
        screen, stdout = self.run_at_terminal(["proj"], self.env(PIP_BREAK_SYSTEM_PACKAGES=None))
        shown = [line.encode() for line in code_blocks(FAILURES, "")[0].splitlines()]
        self.assertEqual(screen[:len(shown)], shown)
        self.assertEqual(stdout, b"")

        # The README's pip3 of one's own, and quendrix after it in that shell
        fix, = shell_blocks(FAILURES)
        # (what the block itself prints, virtualenv's line, goes to fix.log)
        done = subprocess.run(["sh", "-c", "{\n" + fix + '} > fix.log\nexec "$0" proj', QUENDRIX], cwd=self.root,
                              env=self.env(PIP_BREAK_SYSTEM_PACKAGES=None), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=600)
        outputs = self.assertBuilt(done)
        self.assertIn(b"Requirement already satisfied: virtualenv", outputs[0])
        self.assertTrue(os.path.isfile(os.path.join(self.root, "home", ".local", "share",
                                                    "quendrix-python", "bin", "pip3")))

    def test_step_3_when_velmora_was_passed_and_what_to_do(self):
        self.proj = os.path.join(self.root, "myproj")
        os.rename(os.path.join(self.root, "proj"), self.proj)
        screen, stdout = self.run_at_terminal(["myproj/velmora"], self.env())
        self.assertEqual(screen[0], b"[3/5] pip3 install -r requirements.txt failed:")
        quoted = re.search(r"pip's\s+`(ERROR: Could not open requirements file:[^`]*)`", FAILURES).group(1)
        self.assertIn(" ".join(quoted.split()).encode(), screen)
        self.assertEqual(stdout.count(b"\n"), 2)
        self.echoes(stdout, 2)
        venv = os.path.join(self.proj, "velmora", "venv")
        self.assertTrue(os.path.isfile(os.path.join(venv, "bin", "activate")))

        remove, again = re.search(r"\(`(rm -rf [^`]*)`\) and run\s+`(quendrix [^`]*)`", FAILURES).groups()
        subprocess.run(["sh", "-c", remove], cwd=self.root, check=True)
        self.assertFalse(os.path.exists(venv))
        done = subprocess.run([QUENDRIX] + again.split()[1:], cwd=self.root, env=self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.assertBuilt(done)


if __name__ == "__main__":
    unittest.main()
