"""The build sequence: the steps, their order, directories and environment,
the closing message, and the run ending at each step that fails."""

import os
import shutil
import sys
import unittest

from harness import ROAD_OUTPUTS, ROAD_PROGRAMS, TOOL_CHECK, Fixture, TestCase, echoes


class MainRoad(TestCase):
    def test_steps_run_in_order_in_their_directories_with_the_activation(self):
        env = self.fx.env(PYTHONHOME="/elsewhere")
        result = self.fx.run(env=env)
        self.assertRoad(result)
        before = "<unset>|/elsewhere|ROOT/bin"
        after = "ROOT/proj/venv|<unset>|ROOT/proj/venv/bin:ROOT/bin"
        self.assertEqual(self.fx.calls(), [
            f"ROOT/bin/which|python3|ROOT|{before}",
            f"ROOT/bin/which|pip3|ROOT|{before}",
            f"ROOT/bin/pip3|install virtualenv|ROOT/proj|{before}",
            f"ROOT/bin/virtualenv|venv|ROOT/proj|{before}",
            f"ROOT/proj/venv/bin/pip3|install -r requirements.txt|ROOT/proj|{after}",
            f"ROOT/proj/venv/bin/pip3|install pyinstaller|ROOT/proj|{after}",
            f"ROOT/proj/venv/bin/pyinstaller|--onefile main.py|ROOT/proj/velmora|{after}",
        ])
        with open(os.path.join(self.fx.proj, "velmora", "dist", "main")) as f:
            self.assertEqual(f.read(), "built\n")

    def test_activation_with_path_unset_puts_only_the_environment_on_it(self):
        # which, pip3 and virtualenv are then found through the venv alone.
        venv_bin = os.path.join(self.fx.proj, "venv", "bin")
        os.makedirs(venv_bin)
        for name in ("which", "pip3", "virtualenv"):
            os.rename(os.path.join(self.fx.bin, name), os.path.join(venv_bin, name))
        env = self.fx.env(PATH=None)
        result = self.fx.run(env=env)
        self.assertFailure(result, 'exec: "which": executable file not found in $PATH')

    def test_project_given_by_absolute_path_and_through_a_symbolic_link(self):
        first_root = self.fx.root
        for arg in (self.fx.proj, "link", self.fx.path("link") + "/", "./proj/../proj"):
            with self.subTest(arg=arg):
                self.fx = Fixture(self)
                os.symlink("proj", self.fx.path("link"))
                result = self.fx.run(args=[arg.replace(first_root, self.fx.root)])
                self.assertRoad(result)  # the physical path, the link resolved
                self.assertEqual(self.fx.programs(), ROAD_PROGRAMS)

    def test_paths_with_blanks_and_bytes_that_are_not_utf8(self):
        for what, name in (("blanks and control bytes", b"my proj \x01\x1b"),
                           ("bytes that are not UTF-8", b"my proj \xff\xfe")):
            with self.subTest(what):
                if sys.platform == "darwin" and what.endswith("not UTF-8"):
                    self.skipTest("APFS refuses a file name that is not UTF-8")
                self.fx = Fixture(self)
                target = os.path.join(self.fx.root.encode(), name)
                os.rename(self.fx.proj, target)
                result = self.fx.run(args=[name])
                self.assertRoad(result, path=target + b"/velmora/dist/main")

    def test_a_project_almost_as_deep_as_paths_may_be(self):
        """About 4,000 bytes deep where paths may be 4,096 bytes long (Linux);
        where the limit is lower (1,024 on macOS), deep enough that the
        longest path the run uses, venv/bin/pip3 on PATH, just fits."""
        limit = os.pathconf(self.fx.root, "PC_PATH_MAX")
        levels = 16 if limit >= 4096 else (limit - 64 - len(self.fx.root)) // 243
        project = self.fx.root
        for i in range(levels):
            project = os.path.join(project, f"{i:02d}" + "d" * 240)
        os.rename(self.fx.proj, self.fx.path("flat"))
        os.makedirs(os.path.dirname(project))
        os.rename(self.fx.path("flat"), project)
        self.fx.proj = project
        result = self.fx.run(args=[project])
        self.assertRoad(result)


class WorkingDirectoryFromPwd(TestCase):
    """PWD decides only when it names the package directory itself, which
    happens when quendrix starts there and is given its parent."""

    def setUp(self):
        super().setUp()
        os.symlink("proj", self.fx.path("link"))
        os.mkdir(self.fx.path("x"))
        self.start = os.path.join(self.fx.proj, "velmora")

    def run_with_pwd(self, pwd):
        return self.fx.run(args=[".."], env=self.fx.env(PWD=pwd), cwd=self.start)

    def test_pwd_names_the_path_only_when_it_is_the_package_directory(self):
        link = self.fx.path("link")
        physical = self.fx.proj + "/velmora/dist/main"
        cases = [
            (link + "/velmora", link + "/velmora/dist/main"),
            (link + "//velmora/./", link + "/velmora/dist/main"),
            (self.fx.root + "/x/../link/velmora", self.fx.root + "/link/velmora/dist/main"),
            (link, physical),                 # names another directory
            ("link/velmora", physical),       # not absolute
            (self.fx.root + "/gone", physical),
        ]
        for pwd, expected in cases:
            with self.subTest(pwd=pwd):
                result = self.run_with_pwd(pwd)
                self.assertRoad(result, path=expected.encode())


class OnlyTheEnvironmentsPip3(TestCase):
    """After the activation, a pip3 found anywhere but in venv/bin ends the
    run: it would install into the user's own Python."""

    def refusal(self, venv):
        return f'exec: "pip3": {self.fx.bin}/pip3 is outside the virtual environment {venv}'

    def test_pip3_found_outside_the_environment(self):
        no_pip3 = ('mkdir -p "$1/bin"\n: > "$1/bin/activate"\n'
                   'cp "$QT_TEMPLATES/pyinstaller" "$1/bin/"\necho "created $1"\n')
        # name, the project directory, how the fixture is made so
        cases = [
            # The activated PATH entry is split in two at the colon.
            ("project path holding a colon", "a:b", lambda fx: os.rename(fx.proj, fx.path("a:b"))),
            ("environment without pip3", "proj", lambda fx: fx.tool("virtualenv", no_pip3)),
        ]
        for name, project, setup in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                setup(fx)
                result = fx.run(args=[project])
                self.assertFailure(result, self.refusal(fx.path(project, "venv")),
                                   echoes(ROAD_OUTPUTS[:2]))
                self.assertEqual(fx.programs(), ROAD_PROGRAMS[:4])

    def test_environment_deeper_than_the_longest_path_the_system_takes(self):
        # venv/bin/pip3 cannot be examined by its absolute path, so the
        # search passes over it; quendrix gets there through relative steps.
        components = [f"{i:02d}" + "d" * 250 for i in range(20)]
        fd = os.open(self.fx.root, os.O_RDONLY | os.O_DIRECTORY)
        for component in components + ["proj", "velmora"]:
            os.mkdir(component, dir_fd=fd)
            inner = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        with open(os.open("main.py", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
            f.write("print('hello')\n")
        with open(os.open("../requirements.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
            f.write("requests\n")
        os.close(fd)
        result = self.fx.run(preexec_fn=lambda: [os.chdir(c) for c in components])
        venv = "/".join([self.fx.root] + components + ["proj", "venv"])
        self.assertFailure(result, self.refusal(venv), echoes(ROAD_OUTPUTS[:2]))


class TheEnvironmentsPyinstaller(TestCase):
    """The fifth program, [5/5], is the pyinstaller of the environment that
    the third and fourth filled, whatever ".." is from the package directory:
    velmora may be a symbolic link into another checkout, with or without a
    venv of its own."""

    def test_package_directory_linked_elsewhere(self):
        for name, with_venv in (("into a checkout with a venv", True),
                                ("into a directory without one", False)):
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                os.makedirs(fx.path("sibling"))
                os.rename(fx.path("proj", "velmora"), fx.path("sibling", "velmora"))
                os.symlink("../sibling/velmora", fx.path("proj", "velmora"))
                if with_venv:
                    fx.tool("pyinstaller", "echo wrong pyinstaller\nexit 9\n", where="sibling/venv/bin")
                result = fx.run()
                self.assertRoad(result, path=fx.path("sibling", "velmora", "dist", "main").encode())
                self.assertEqual(fx.calls()[-1].split("|")[:3],
                                 ["ROOT/proj/venv/bin/pyinstaller", "--onefile main.py",
                                  "ROOT/sibling/velmora"])

    def test_environment_without_pyinstaller_beside_one_with_it(self):
        # The sibling's pyinstaller is never run in its place, and the
        # failure names the program as written.
        fx = self.fx
        fx.tool("virtualenv", 'mkdir -p "$1/bin"\n: > "$1/bin/activate"\n'
                              'cp "$QT_TEMPLATES/pip3" "$1/bin/"\necho "created $1"\n')
        os.makedirs(fx.path("sibling"))
        os.rename(fx.path("proj", "velmora"), fx.path("sibling", "velmora"))
        os.symlink("../sibling/velmora", fx.path("proj", "velmora"))
        fx.tool("pyinstaller", "echo wrong pyinstaller\n", where="sibling/venv/bin")
        result = fx.run()
        self.assertFailure(result, "fork/exec ../venv/bin/pyinstaller: no such file or directory",
                           echoes(ROAD_OUTPUTS[:4]))
        self.assertEqual(fx.programs(), ROAD_PROGRAMS[:6])


class Failures(TestCase):
    def test_the_run_stops_at_the_failing_step(self):
        steps_2_to_6 = ROAD_PROGRAMS[2:6]
        four_echoes = echoes(ROAD_OUTPUTS[:4])
        cases = [
            ("project missing", dict(args=["nope"]),
             "chdir nope: no such file or directory", b"", []),
            ("project is a file", dict(args=["proj/requirements.txt"]),
             "chdir proj/requirements.txt: not a directory", b"", []),
            ("empty argument", dict(args=[""]),
             "chdir : no such file or directory", b"", []),
            ("no velmora directory", dict(remove="proj/velmora"),
             "chdir ./velmora: no such file or directory", four_echoes, steps_2_to_6),
            ("velmora is a file", dict(replace="proj/velmora"),
             "chdir ./velmora: not a directory", four_echoes, steps_2_to_6),
            ("virtualenv made no activation script", dict(no_activate=True),
             "activate venv/bin/activate: no such file or directory",
             echoes(ROAD_OUTPUTS[:2]), steps_2_to_6[:2]),
            ("activation script is a directory", dict(activate_dir=True),
             "activate venv/bin/activate: not a regular file",
             echoes(ROAD_OUTPUTS[:2]), steps_2_to_6[:2]),
        ]
        for name, how, text, stdout, programs in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                if "remove" in how:
                    shutil.rmtree(fx.path(how["remove"]))
                if "replace" in how:
                    shutil.rmtree(fx.path(how["replace"]))
                    fx.write(how["replace"], "")
                if how.get("no_activate"):
                    fx.tool("virtualenv", 'mkdir -p "$1/bin"\necho "created $1"\n')
                if how.get("activate_dir"):
                    fx.tool("virtualenv", 'mkdir -p "$1/bin/activate"\necho "created $1"\n')
                result = fx.run(args=how.get("args", ["proj"]))
                self.assertFailure(result, text, stdout)
                self.assertEqual(fx.programs(), TOOL_CHECK + programs)

    def test_missing_requirements_end_the_run_at_step_5(self):
        os.remove(os.path.join(self.fx.proj, "requirements.txt"))
        self.fx.template("pip3", '[ "$1" != "install" ] || [ "$2" != "-r" ] || [ -f "$3" ] || exit 1\n'
                                 'echo "venv-pip3 $*"\n')
        result = self.fx.run()
        self.assertFailure(result, "exit status 1", echoes(ROAD_OUTPUTS[:2]))
        self.assertTrue(os.path.isdir(os.path.join(self.fx.proj, "venv")))  # nothing is undone

    def test_project_removed_while_pyinstaller_runs(self):
        self.fx.template("pyinstaller", 'rm -rf "$QT_PROJECT"\necho gone\n')
        result = self.fx.run(env=self.fx.env(QT_PROJECT=self.fx.proj))
        expected = echoes(ROAD_OUTPUTS[:4] + [b"gone\n"])
        self.assertFailure(result, "getwd: no such file or directory", expected)


if __name__ == "__main__":
    unittest.main()
