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

Run after the linux-portable workflow, with QUENDRIX and PROBE set as for
the other suites (tests/run does this).
"""

import os
import shutil
import subprocess
import sys
import tarfile
import unittest

from harness import LOGGER, REPOSITORY, ROAD_OUTPUTS, USAGE, Fixture, TestCase, road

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
                                     "licenses/LICENSE"))})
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
        self.tools(pipx, "uninstall", "quendrix")
        self.assertEqual(os.listdir(bin_dir), [])
        self.assertEqual(os.listdir(self.fx.path("pipx", "venvs")), [])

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


if __name__ == "__main__":
    unittest.main()
