"""The Linux wheel in build/archives, installed as Python developers install
their tools: with pip into a fresh virtual environment, with pipx install,
and run at once with pipx run. The quendrix on PATH is then the archive's
executable itself, runs a whole build against the stand-ins, and
uninstalling leaves nothing behind. Nothing is fetched: pip installs the
wheel alone, with no index.

Also what quendrix does where these tools start it: pipx run sets
PIP_USER=0 for what it runs, which every pip3 that quendrix starts
inherits; uv puts its tool environment's bin, with a python3 but no pip3,
first on PATH, so quendrix's tool check and its first pip3 go past it.

Which wheel pip takes for each platform from an index that holds them all
(the loopback one of tests/wheel_index.py, standing in for PyPI): the
Linux ones on glibc and on musl, the Windows one on x86-64 and on Arm64.

And where no wheel fits, the road from source: the sdist of build/archives
built into a wheel with Debian's hatchling, CMake and g++ in a fresh
environment, installed and run; `pip install` of a clone, as a path and as
a git URL; and without CMake or a compiler, one message that names what is
needed.

Run after the four workflows, with QUENDRIX and PROBE set as for the other
suites (tests/run does this).
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from harness import LOGGER, REPOSITORY, ROAD_OUTPUTS, USAGE, Fixture, TestCase, document, road, section
from test_check_wheels import listed_under, listing_recorder
from wheel_index import WheelIndex

sys.path.insert(0, os.path.join(REPOSITORY, "ci"))
from checks import version  # noqa: E402

ARCHIVES = os.path.join(REPOSITORY, "build", "archives")
WHEEL = os.path.join(ARCHIVES, "quendrix-%s-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64"
                     ".musllinux_1_1_x86_64.whl" % version())
ARCHIVE = os.path.join(ARCHIVES, "quendrix-%s-linux-x86_64.tar.gz" % version())

# The stand-in pip3 tells which PIP_USER it got, in a file of its own, so
# that its output stays the one that the road's echo lines show.
PIP3_WITH_ENVIRONMENT = 'echo "$0 PIP_USER=${PIP_USER-<unset>}" >> "$QT_LOG.env"\necho "pip3 $*"\n'
VENV_PIP3_WITH_ENVIRONMENT = PIP3_WITH_ENVIRONMENT.replace('"pip3 $*"', '"venv-pip3 $*"')
# A which that looks on PATH as the real one does: the first executable
# found, and exit status 1 when there is none.
SEARCHING_WHICH = r"""#!/bin/sh
printf '%s|%s\n' "$0" "$*" >> "$QT_LOG"
IFS=:
for d in $PATH; do
    if [ -f "$d/$1" ] && [ -x "$d/$1" ]; then
        echo "$d/$1"
        exit 0
    fi
done
exit 1
"""


def required(program):
    path = shutil.which(program)
    if path is None:
        raise SystemExit(f"{program} is missing: run tests/setup")
    return path


def archived_executable():
    top = "quendrix-%s-linux-x86_64" % version()
    with tarfile.open(ARCHIVE) as t:
        return t.extractfile(top + "/quendrix").read()


def tree(directory):
    """Every file and link under directory, relative to it, as a set; not
    the byte code that pip compiles of itself as it runs."""
    found = set()
    for root, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in dirs + files:
            path = os.path.join(root, name)
            if name in files or os.path.islink(path):
                found.add(os.path.relpath(path, directory))
    return found


class WheelTestCase(TestCase):
    def setUp(self):
        super().setUp()
        if not os.path.isfile(WHEEL):
            self.fail(f"{WHEEL} is missing: run cmake --workflow --preset linux-portable")
        self.fx.tool("pip3", PIP3_WITH_ENVIRONMENT)
        self.fx.template("pip3", VENV_PIP3_WITH_ENVIRONMENT)
        # pip and pipx read no configuration of the user's, reach no index,
        # and keep their caches in the scratch directory.
        self.tools_env = {"PATH": os.environ["PATH"], "HOME": self.fx.path("home"),
                          "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull,
                          "PIP_DISABLE_PIP_VERSION_CHECK": "1", "LANG": "C.UTF-8",
                          "PIPX_HOME": self.fx.path("pipx"), "PIPX_BIN_DIR": self.fx.path("pipx-bin")}

    def tools(self, *command, **extra):
        """Runs pip, pipx or virtualenv; its output is shown only if it fails."""
        done = subprocess.run(command, env=dict(self.tools_env, **extra), cwd=self.fx.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 0, b"\n".join([done.stdout, done.stderr]).decode(errors="replace"))
        return done

    def run_on_path(self, first=None, last=None, args=("proj",)):
        """quendrix as the name found on PATH, with `first` before the
        stand-ins or `last` after them."""
        env = self.fx.env(PATH=":".join(d for d in (first, self.fx.bin, last) if d))
        done = subprocess.run(["quendrix", *args], env=env, cwd=self.fx.root, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        return done

    def assertWholeBuild(self, done):
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (road(ROAD_OUTPUTS, self.fx.proj.encode() + b"/velmora/dist/main"), b"", 0))

    def pip_users(self):
        with open(self.fx.log + ".env") as f:
            return f.read().replace(self.fx.root, "ROOT").splitlines()

    def assertPipUsers(self, first, value):
        """The first pip3 of the run and the two of the project's venv, each with PIP_USER=value."""
        self.assertEqual(self.pip_users(), ["%s PIP_USER=%s" % (first, value)] +
                         ["ROOT/proj/venv/bin/pip3 PIP_USER=%s" % value] * 2)

    def assertInstalled(self, bin_dir):
        """bin_dir's quendrix is the archive's executable, prints its usage
        and builds the stand-ins' project. bin_dir comes last on PATH: a
        virtual environment's bin holds a pip3 of its own."""
        program = os.path.join(bin_dir, "quendrix")
        with open(program, "rb") as f:
            self.assertEqual(f.read(), archived_executable())
        self.assertTrue(os.access(program, os.X_OK))
        done = self.run_on_path(last=bin_dir, args=())
        self.assertEqual((done.stdout, done.stderr, done.returncode), (USAGE, b"", 0))
        self.assertWholeBuild(self.run_on_path(last=bin_dir))
        self.assertPipUsers("ROOT/bin/pip3", "<unset>")


class PipInstall(WheelTestCase):
    def test_pip_installs_the_executable_into_a_fresh_environment_and_uninstall_removes_it(self):
        venv = self.fx.path("env")
        self.tools(required("virtualenv"), "--quiet", venv)
        before = tree(venv)
        self.tools(os.path.join(venv, "bin", "pip"), "install", "--no-index", WHEEL)
        dist_info = "lib/python%d.%d/site-packages/quendrix-%s.dist-info/" % (*self.python_version(venv), version())
        self.assertEqual(tree(venv) - before, {
            "bin/quendrix", "share/man/man1/quendrix.1",
            *(dist_info + f for f in ("INSTALLER", "METADATA", "RECORD", "REQUESTED", "WHEEL", "direct_url.json",
                                     "licenses/LICENSE", "licenses/NOTICES"))})
        self.assertInstalled(os.path.join(venv, "bin"))
        self.tools(os.path.join(venv, "bin", "pip"), "uninstall", "--yes", "quendrix")
        self.assertEqual(sorted(tree(venv) - before), [])

    def python_version(self, venv):
        out = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                              "import sys; print('%d %d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout
        return tuple(int(n) for n in out.split())

    def test_in_an_activated_environment_the_first_pip3_is_the_environments(self):
        # pip install quendrix into a virtual environment, then quendrix run
        # with that environment's bin first on PATH, as its activation puts
        # it: virtualenv is then installed with the environment's own pip3.
        venv = self.fx.path("env")
        self.tools(required("virtualenv"), "--quiet", venv)
        self.tools(os.path.join(venv, "bin", "pip"), "install", "--no-index", WHEEL)
        self.fx.write("env/bin/pip3", LOGGER + PIP3_WITH_ENVIRONMENT, 0o755)
        self.assertWholeBuild(self.run_on_path(os.path.join(venv, "bin")))
        self.assertPipUsers("ROOT/env/bin/pip3", "<unset>")


class Pipx(WheelTestCase):
    def test_pipx_install_links_the_executable_and_pipx_uninstall_removes_it(self):
        # pipx upgrades its shared pip from the index first; without one it
        # says so and installs the wheel all the same.
        pipx = required("pipx")
        self.tools(pipx, "install", WHEEL)
        bin_dir = self.fx.path("pipx-bin")
        self.assertEqual(os.listdir(bin_dir), ["quendrix"])
        self.assertEqual(os.path.realpath(os.path.join(bin_dir, "quendrix")),
                         self.fx.path("pipx", "venvs", "quendrix", "bin", "quendrix"))
        self.assertInstalled(bin_dir)
        listed = self.tools(pipx, "list", "--short").stdout
        self.assertEqual(listed, b"quendrix %s\n" % version().encode())
        # The README's man command for a pipx before 1.5, which leaves the
        # page in its environment, as written.
        man, = re.findall(r"^man .*pipx environment.*$", section(document("README.md"), "## Install"), re.M)
        page = self.tools("sh", "-c", man, MANPAGER="cat", MANWIDTH="80").stdout
        self.assertRegex(page, rb"\AQUENDRIX\(1\)")
        self.tools(pipx, "uninstall", "quendrix")
        self.assertEqual(os.listdir(bin_dir), [])
        self.assertEqual(os.listdir(self.fx.path("pipx", "venvs")), [])

    def test_pipx_ensurepath_puts_its_bin_on_the_path_of_the_shells_after_it(self):
        # What the README says of pipx ensurepath, with bash's login shell.
        pipx = required("pipx")
        self.tools(pipx, "install", WHEEL)
        home = {"PATH": "/usr/bin:/bin", "HOME": self.fx.path("home"), "SHELL": "/bin/bash"}
        before = subprocess.run(["bash", "-lc", "command -v quendrix"], env=home, capture_output=True)
        self.assertEqual((before.stdout, before.returncode), (b"", 1))
        self.tools(pipx, "ensurepath", SHELL="/bin/bash")
        after = subprocess.run(["bash", "-lc", "command -v quendrix"], env=home, capture_output=True)
        self.assertEqual((after.stdout, after.returncode),
                         (os.path.join(self.fx.path("pipx-bin"), "quendrix").encode() + b"\n", 0))

    def test_pipx_run_runs_the_wheels_quendrix_with_pip_user_0_for_every_pip3(self):
        # pipx run starts quendrix with PATH as it found it, and with
        # PIP_USER=0: the user's pip3 then installs virtualenv where it
        # installs without --user.
        env = self.fx.env(PATH=self.fx.bin)
        del env["LANG"]
        command = [required("pipx"), "run", "--spec", WHEEL, "quendrix", "proj"]
        done = subprocess.run(command, env=dict(self.tools_env, **env), cwd=self.fx.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.assertEqual((done.stdout, done.returncode),
                         (road(ROAD_OUTPUTS, self.fx.proj.encode() + b"/velmora/dist/main"), 0),
                         done.stderr.decode(errors="replace"))
        self.assertPipUsers("ROOT/bin/pip3", "0")


class ToolEnvironmentFirstOnPath(WheelTestCase):
    """What uv tool run and uvx do: the tool environment's bin, with its
    python3 and quendrix but no pip3, before the user's PATH."""

    def setUp(self):
        super().setUp()
        self.fx.write("bin/which", SEARCHING_WHICH, 0o755)
        self.tool_bin = self.fx.path("uv-tool", "bin")
        os.makedirs(self.tool_bin)
        os.symlink(sys.executable, os.path.join(self.tool_bin, "python3"))
        shutil.copy(self.installed_executable(), os.path.join(self.tool_bin, "quendrix"))

    def installed_executable(self):
        venv = self.fx.path("env")
        self.tools(required("virtualenv"), "--quiet", venv)
        self.tools(os.path.join(venv, "bin", "pip"), "install", "--no-index", WHEEL)
        return os.path.join(venv, "bin", "quendrix")

    def test_python3_is_the_tool_environments_and_pip3_the_users(self):
        self.assertWholeBuild(self.run_on_path(self.tool_bin))
        self.assertPipUsers("ROOT/bin/pip3", "<unset>")

    def test_without_a_pip3_of_the_users_the_tool_check_ends_the_run(self):
        os.remove(self.fx.path("bin", "pip3"))
        done = self.run_on_path(self.tool_bin)
        self.assertEqual((done.stdout, done.returncode), (b"", 1))
        self.assertRegex(done.stderr.decode(), r"\A\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} exit status 1\n\Z")
        self.assertEqual(self.fx.programs(), ["ROOT/bin/which python3", "ROOT/bin/which pip3"])


# Debian's Python, with its hatchling (tests/setup)
DEBIAN_PYTHON = "/usr/bin/python3"
NEEDS = "quendrix builds from source with CMake 3.25 or later and a C++17 compiler"


def linux_wheel(cpu):
    return "quendrix-%s-py3-none-manylinux_2_17_%s.manylinux2014_%s.musllinux_1_1_%s.whl" % (
        version(), cpu, cpu, cpu)


class PlatformChoice(unittest.TestCase):
    """pip download for another platform than this one's, as pip on that
    platform chooses, from an index of every wheel in build/archives."""

    def test_pip_takes_the_wheel_that_runs_on_each_platform(self):
        windows = "quendrix-%s-py3-none-win_amd64.win_arm64.whl" % version()
        cases = [
            ("musllinux_1_1_x86_64", linux_wheel("x86_64")),
            ("musllinux_1_1_aarch64", linux_wheel("aarch64")),
            ("manylinux_2_17_x86_64", linux_wheel("x86_64")),
            # what pip before 20.3 asks for
            ("manylinux2014_aarch64", linux_wheel("aarch64")),
            ("win_amd64", windows),
            ("win_arm64", windows),
            # none fits: a 32-bit or other processor builds from the sdist
            ("musllinux_1_1_i686", None),
            ("manylinux_2_17_ppc64le", None),
        ]
        for name in [linux_wheel("x86_64"), linux_wheel("aarch64"), windows]:
            if not os.path.isfile(os.path.join(ARCHIVES, name)):
                self.fail(f"{name} is missing from build/archives: run the four workflows")
        index = WheelIndex(ARCHIVES)
        self.addCleanup(index.stop)
        for platform, wheel in cases:
            with self.subTest(platform):
                scratch = tempfile.mkdtemp(prefix="quendrix-download-")
                self.addCleanup(shutil.rmtree, scratch)
                dest = os.path.join(scratch, "dest")
                os.mkdir(dest)
                done = subprocess.run(
                    [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:",
                     "--platform", platform, "--python-version", "3.12", "--dest", dest, "quendrix"],
                    env={"PATH": os.environ["PATH"], "HOME": scratch, "PIP_INDEX_URL": index.url,
                         "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                         "PIP_NO_CACHE_DIR": "1"},
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
                said = done.stdout + done.stderr
                if wheel is None:
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertIn("No matching distribution found for quendrix", said)
                    self.assertEqual(os.listdir(dest), [])
                else:
                    self.assertEqual((done.returncode, os.listdir(dest)), (0, [wheel]), said)


class FromSource(WheelTestCase):
    """Debian's Python with its hatchling, CMake and g++, and no index:
    `pip install --no-build-isolation` builds with what is installed."""

    @classmethod
    def setUpClass(cls):
        for module in ("venv", "hatchling"):
            found = subprocess.run([DEBIAN_PYTHON, "-c", "import " + module], capture_output=True)
            if found.returncode != 0:
                raise SystemExit(f"{DEBIAN_PYTHON} has no {module}: run tests/setup")

    def setUp(self):
        super().setUp()
        self.sdist = os.path.join(ARCHIVES, "quendrix-%s.tar.gz" % version())
        if not os.path.isfile(self.sdist):
            self.fail(f"{self.sdist} is missing: run cmake --workflow --preset linux-portable")

    def fresh_environment(self):
        venv = self.fx.path("env")
        self.tools(DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", venv)
        return venv

    def pip_install(self, venv, what, **extra):
        return subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-build-isolation",
                               what], env=dict(self.tools_env, **extra), cwd=self.fx.root,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)

    def assertBuiltAndRuns(self, venv, done):
        """The environment's quendrix, built here and tagged for this
        machine alone, prints its usage and builds the stand-ins' project."""
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        site = subprocess.run([os.path.join(venv, "bin", "python"), "-c", "import sysconfig; "
                               "print(sysconfig.get_path('platlib'))"],
                              capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(site, "quendrix-%s.dist-info" % version(), "WHEEL")) as f:
            tags = [line for line in f.read().splitlines() if line.startswith("Tag: ")]
        self.assertEqual(tags, ["Tag: py3-none-linux_" + os.uname().machine])
        bin_dir = os.path.join(venv, "bin")
        done = self.run_on_path(last=bin_dir, args=())
        self.assertEqual((done.stdout, done.stderr, done.returncode), (USAGE, b"", 0))
        self.assertWholeBuild(self.run_on_path(last=bin_dir))
        self.assertPipUsers("ROOT/bin/pip3", "<unset>")

    def test_the_sdist_holds_the_sources_and_nothing_else_of_the_checkout(self):
        with tarfile.open(self.sdist) as t:
            names = t.getnames()
        top = "quendrix-%s/" % version()
        self.assertTrue(all(n.startswith(top) for n in names), names)
        self.assertEqual(sorted({n[len(top):].split("/")[0] for n in names}),
                         [".gitignore", "CMakeLists.txt", "LICENSE", "PKG-INFO", "README.md", "bench", "cmake",
                          "hatch_build.py", "pyproject.toml", "quendrix.1", "src"])
        self.assertEqual(len(names), len(set(names)), "a file stands twice in the sdist")
        self.assertIn(top + "src/quendrix.cpp", names)

    def test_the_sdist_builds_into_a_wheel_that_installs_and_runs(self):
        venv = self.fresh_environment()
        self.assertBuiltAndRuns(venv, self.pip_install(venv, self.sdist))

    def test_pip_install_of_a_clone_builds_it_the_same_way_as_a_path_and_as_a_git_url(self):
        clone = self.fx.path("clone")
        self.tools("git", "clone", "--quiet", REPOSITORY, clone)
        # what the Windows workflow leaves in a checkout: Wine's link to /
        dosdevices = os.path.join(clone, "build", "windows", "wineprefix", "dosdevices")
        os.makedirs(dosdevices)
        os.symlink("/", os.path.join(dosdevices, "z:"))
        for what in (clone, "git+file://" + clone):
            with self.subTest(what):
                env, listed = listing_recorder(tempfile.mkdtemp(dir=self.fx.root))
                venv = self.fresh_environment()
                self.assertBuiltAndRuns(venv, self.pip_install(venv, what, **env))
                self.assertEqual(listed_under(listed, os.path.join(clone, "build")), [])
                shutil.rmtree(venv)
                os.remove(self.fx.log + ".env")

    def test_without_cmake_or_a_compiler_the_build_stops_with_one_message(self):
        venv = self.fresh_environment()
        cases = [
            # a PATH of the environment's python and pip alone
            ("no cmake", {"PATH": os.path.join(venv, "bin")}, NEEDS + ": cmake is not on PATH"),
            ("no compiler", {"CXX": self.fx.path("no-such-c++")},
             NEEDS + ": CMake could not configure it with this machine's build tools (set CXX to choose the "
             "compiler):"),
        ]
        for what, env, message in cases:
            with self.subTest(what):
                done = self.pip_install(venv, self.sdist, **env)
                said = done.stdout + done.stderr
                self.assertNotEqual(done.returncode, 0, said)
                self.assertEqual([line.strip() for line in said.splitlines() if NEEDS in line], [message])
                self.assertNotIn("Traceback", said)
                self.assertFalse(os.path.exists(os.path.join(venv, "bin", "quendrix")))


if __name__ == "__main__":
    unittest.main()
