"""quendrix.exe under Wine, or natively when the suite runs on Windows: the
Windows rules of the lookup, the error texts, exit codes, batch
files, paths and output bytes.

Each run goes through launch.exe, which sets the Windows environment (a
Unix PATH or PATHEXT never reaches a Windows process as written), can start
quendrix without a standard handle, and records the whole 32-bit exit code.
The stand-ins are copies of standin.exe, each doing what the .txt file of its
name says, and batch files.

Texts are WTF-8 where they may hold an unpaired surrogate, and read here with
"surrogatepass"; a Unix command line cannot carry one, so launch.exe takes
{U+XXXX} for a UTF-16 code unit (see carried).
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import CLOSING, STAMP, USAGE, echo  # noqa: E402

NATIVE = os.name == "nt"
if NATIVE:
    PATIENCE = 120  # as screen.py's: only a run that hangs meets it
else:
    # pseudo-terminals, which Windows itself does not have
    from screen import PATIENCE, PtyRun, render  # noqa: E402

# The Windows programs start under Wine, or, on Windows, as they are.
WINE = [] if NATIVE else [os.environ["WINE"]]
QUENDRIX = os.path.abspath(os.environ["QUENDRIX"])
LAUNCH = os.path.abspath(os.environ["LAUNCH"])
STANDIN = os.path.abspath(os.environ["STANDIN"])


def win(path):
    """The Windows path of a Unix path, through Wine's drive Z:; on Windows,
    the path as it is."""
    return path if NATIVE else "Z:" + path.replace("/", "\\")


# The system's own wording of an error: Wine's, or Windows' (in English).
REASONS = {
    "file not found": "The system cannot find the file specified." if NATIVE else "File not found.",
    "path not found": "The system cannot find the path specified." if NATIVE else "Path not found.",
    "bad exe format": "{} is not a valid Win32 application." if NATIVE else "Bad EXE format for {}.",
    "invalid handle": "The handle is invalid." if NATIVE else "Invalid handle.",
}


def carried(text):
    """text as a word for launch.exe: each surrogate as {U+XXXX}."""
    return "".join(f"{{U+{ord(c):04X}}}" if 0xD800 <= ord(c) < 0xE000 else c for c in text)


def wtf8(data):
    return data.decode("utf-8", "surrogatepass")


def closing(path):
    """The closing text, with the executable's path (text)."""
    return CLOSING + path.encode()


ROAD_OUTPUTS = [b"pip3 install virtualenv\n", b"created venv\n",
                b"pip3 install -r requirements.txt\n", b"pip3 install pyinstaller\n",
                b"../venv/bin/pyinstaller --onefile main.py\n"]


class Fixture:
    def __init__(self, test, project="proj"):
        self.test = test
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-win-"))
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = self.path("bin")
        self.templates = self.path("templates")
        self.proj = self.path(project)
        for d in (self.bin, self.templates, os.path.join(self.proj, "velmora")):
            os.makedirs(d)
        self.write(os.path.join(project, "requirements.txt"), b"requests\n")
        self.write(os.path.join(project, "velmora", "main.py"), b"print('hello')\n")
        self.tool("which", "log\nargs")
        self.tool("pip3", "log\nargs")
        self.tool("virtualenv", "log\nvenv\nsay created venv")
        self.tool("pip3", "log\nargs", where="templates")
        self.tool("pyinstaller", "log\ndist\nargs", where="templates")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, content):
        name = self.path(relative)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(content)
        return name

    def tool(self, name, commands, where="bin"):
        """A copy of standin.exe as name.exe, doing what name.txt says."""
        os.makedirs(self.path(where), exist_ok=True)
        shutil.copy(STANDIN, self.path(where, name + ".exe"))
        self.write(os.path.join(where, name + ".txt"), commands.encode() + b"\n")

    def batch(self, name, lines, where="bin"):
        self.write(os.path.join(where, name), "".join(line + "\r\n" for line in lines).encode())

    def command(self, args=("proj",), path=None, cwd=None, streams=(), **env):
        """The launcher's command line that starts quendrix, with the
        handles that streams names ("/stdout=null", ...) given that way; the
        exit code is then in status()."""
        settings = {"PATH": win(self.bin) if path is None else path,
                    "QT_LOG": win(self.path("log")), "QT_TEMPLATES": win(self.templates),
                    "PYTHONHOME": "Z:\\elsewhere"}
        settings.update(env)
        words = [f"-{k}" if v is None else f"{k}={carried(v)}" for k, v in settings.items()]
        status = self.path("status")
        if os.path.exists(status):
            os.remove(status)
        return [*WINE, LAUNCH, win(status), win(cwd or self.root), *words, *streams, "--", win(QUENDRIX),
                *map(carried, args)]

    def status(self):
        with open(self.path("status")) as f:
            return int(f.read())

    def run(self, args=("proj",), path=None, cwd=None, stdin=subprocess.DEVNULL, streams=(), **env):
        completed = subprocess.run(self.command(args, path, cwd, streams, **env), stdin=stdin,
                                   capture_output=True, timeout=300)
        if not os.path.exists(self.path("status")):
            self.test.fail("the launcher wrote no status; Wine exited with %d and wrote %r"
                           % (completed.returncode, completed.stderr))
        return completed.stdout, completed.stderr, self.status()

    def calls(self):
        with open(self.path("log"), "rb") as f:
            lines = wtf8(f.read()).splitlines()
        return [line.replace(win(self.root), "ROOT") for line in lines]


class TestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.fx = Fixture(self)

    def assertRoad(self, result, outputs=ROAD_OUTPUTS, project=None):
        stdout, stderr, code = result
        path = win(project or self.fx.proj) + "\\velmora/dist/main.exe"
        self.assertEqual((stdout, stderr, code),
                         (b"".join(echo(o) for o in outputs) + closing(path), b"", 0))

    def assertFailure(self, result, text, stdout=b""):
        self.assertEqual((result[0], result[2]), (stdout, 1))
        self.assertRegex(wtf8(result[1]), r"\A" + STAMP + text + r"\n\Z")


class MainRoad(TestCase):
    def test_steps_directories_and_activation(self):
        self.assertRoad(self.fx.run())
        venv = "ROOT\\proj\\venv"
        before = "<unset>|Z:\\elsewhere|ROOT\\bin"
        after = f"{venv}|<unset>|{venv}\\bin;ROOT\\bin"
        self.assertEqual(self.fx.calls(), [
            f"ROOT\\bin\\which.exe|python3|ROOT|{before}",
            f"ROOT\\bin\\which.exe|pip3|ROOT|{before}",
            f"ROOT\\bin\\pip3.exe|install virtualenv|ROOT\\proj|{before}",
            f"ROOT\\bin\\virtualenv.exe|venv|ROOT\\proj|{before}",
            f"{venv}\\bin\\pip3.exe|install -r requirements.txt|ROOT\\proj|{after}",
            f"{venv}\\bin\\pip3.exe|install pyinstaller|ROOT\\proj|{after}",
            f"{venv}\\bin\\pyinstaller.exe|--onefile main.py|ROOT\\proj\\velmora|{after}",
        ])
        self.assertTrue(os.path.isfile(self.fx.path("proj", "velmora", "dist", "main.exe")))

    def test_usage_ends_lines_in_a_line_feed_alone(self):
        self.assertEqual(self.fx.run(args=[]), (USAGE, b"", 0))
        self.assertEqual(self.fx.run(args=["a", "b"]), (USAGE, b"", 0))

    def test_a_program_gets_no_handle_of_quendrix_beyond_its_three(self):
        # quendrix inherits a handle from the launcher, so that handle is
        # inheritable in quendrix too: only the handle list keeps it from the
        # programs that quendrix starts.
        self.fx.tool("pip3", "log\nouter")
        self.assertRoad(self.fx.run(), [b"outer: closed\n"] + ROAD_OUTPUTS[1:])

    def test_tool_messages_when_which_prints_nothing(self):
        self.fx.tool("which", "log")
        expected = b"python3 required in path\npip3 required in path\n" + USAGE
        self.assertEqual(self.fx.run(args=[]), (expected, b"", 0))

    def test_project_path_with_blanks_and_letters_beyond_ascii(self):
        fx = self.fx = Fixture(self, project="my proj é")
        self.assertRoad(fx.run(args=["my proj é"]), project=fx.proj)

    def test_standard_input_is_nul_and_standard_error_is_dropped(self):
        self.fx.tool("pip3", "log\nnoise 8388608\nstdin")
        with open(self.fx.write("input", b"secret\n"), "rb") as stdin:
            result = self.fx.run(stdin=stdin)
        self.assertRoad(result, [b"stdin: 0 bytes\n"] + ROAD_OUTPUTS[1:])


class JobObject(TestCase):
    """Each step's program runs in a job object that ends it, and what it
    started, when quendrix ends, however quendrix ends."""

    def test_terminated_quendrix_leaves_no_program_behind(self):
        # pip3 starts a child of its own, which connects to the test; pip3
        # connects too, waits for the test's word, ends quendrix with
        # TerminateProcess and holds its connection. Both connections must
        # then close: their processes were ended with quendrix.
        gates = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
        program_port, child_port = (gate.getsockname()[1] for gate in gates)
        self.fx.tool("helper", f"gate {child_port}")
        self.fx.tool("pip3", f"log\nspawn helper\nconnect {program_port}\nhold\nkillparent\nhold")
        run = subprocess.Popen(self.fx.command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        connections = []
        for gate in gates:
            gate.settimeout(PATIENCE)
            connection, _ = gate.accept()
            connection.settimeout(PATIENCE)
            connections.append(connection)
            gate.close()
        program, child = connections
        program.shutdown(socket.SHUT_WR)  # the word: pip3's first hold ends
        for connection in connections:
            self.assertEqual(connection.recv(1), b"")  # closed, not timed out
            connection.close()
        stdout, stderr = run.communicate(timeout=PATIENCE)
        self.assertEqual((stdout, stderr, self.fx.status()), (b"", b"", 9))


    def test_what_a_program_leaves_running_ends_with_its_step(self):
        # pip3 starts a child of its own, which connects to the test and
        # holds its connection, with none of pip3's handles. pip3's end ends
        # the step, and the child with it, while the next step, virtualenv,
        # holds the run until the test has seen the child's connection close.
        gates = [socket.create_server(("127.0.0.1", 0)) for _ in range(3)]
        program_port, child_port, next_port = (gate.getsockname()[1] for gate in gates)
        self.fx.tool("helper", f"gate {child_port}")
        self.fx.tool("pip3", f"log\nconnect {program_port}\nspawn helper\nhold\nargs")
        self.fx.tool("virtualenv", f"log\nconnect {next_port}\nhold\nvenv\nsay created venv")
        run = subprocess.Popen(self.fx.command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        connections = []
        for gate in gates[:2]:
            gate.settimeout(PATIENCE)
            connection, _ = gate.accept()
            connection.settimeout(PATIENCE)
            connections.append(connection)
            gate.close()
        program, child = connections
        program.close()  # pip3 goes on, and ends
        self.assertEqual(child.recv(1), b"")  # closed, not timed out
        child.close()
        gates[2].settimeout(PATIENCE)
        next_step, _ = gates[2].accept()
        next_step.close()
        gates[2].close()
        stdout, stderr = run.communicate(timeout=PATIENCE)
        self.assertRoad((stdout, stderr, self.fx.status()))


class Interrupts(TestCase):
    """Ctrl-C in a console of quendrix's own, sent by its program with
    GenerateConsoleCtrlEvent, as Windows and Wine alike deliver it; the
    Console cases below type it at Wine's console."""

    def test_ctrl_c_and_ctrl_break_wait_for_the_program_and_end_as_interrupted(self):
        # pip3 takes the interrupt that it sends, waits until quendrix's line
        # has left the console (Windows draws it there; Wine's console of
        # this kind has no screen to draw on), and ends only when the test
        # lets it: quendrix must wait for it, and then end as Ctrl-C ends a
        # console program.
        for event in ("", "break"):
            with self.subTest(event=event or "c"):
                if event == "break" and not NATIVE:
                    self.skipTest("Wine sends no Ctrl-Break to a whole console")
                fx = self.fx = Fixture(self)
                gate = socket.create_server(("127.0.0.1", 0))
                gate.settimeout(PATIENCE)
                fx.tool("pip3", f"log\nonctrl\nconnect {gate.getsockname()[1]}\ninterrupt {event}\n"
                        "awaitctrl\nawaitgone [1/5]\nnote pip3 took the interrupt\nsend i\nhold\n"
                        "note pip3 ended\nexit 1")
                run = subprocess.Popen(fx.command(streams=["/console=new"]), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                step, _ = gate.accept()
                step.settimeout(PATIENCE)
                gate.close()
                self.assertEqual(step.recv(1), b"i")
                step.close()
                stdout, stderr = run.communicate(timeout=PATIENCE)
                # STATUS_CONTROL_C_EXIT
                self.assertEqual((stdout, stderr, fx.status()), (b"", b"", 0xC000013A))
                self.assertEqual(fx.calls()[3:], ["pip3 took the interrupt", "pip3 ended"])


def manifest(executable):
    """The manifest that Windows reads when it starts `executable`: resource
    1 of type RT_MANIFEST (24), its first language, as bytes; None without."""
    with open(executable, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional = struct.unpack_from("<H12xH", image, pe + 6)
    magic = struct.unpack_from("<H", image, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    resources_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    table = pe + 24 + optional
    for i in range(sections):
        _, size, rva, _, offset = struct.unpack_from("<8sIIII", image, table + 40 * i)
        if rva <= resources_rva < rva + size:
            base = offset + resources_rva - rva
            break
    else:
        return None

    def entry(directory, wanted):
        """The target of the entry `wanted` (the first, for None) of a
        resource directory, or None."""
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for k in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * k)
            if wanted is None or name == wanted:
                return target & 0x7FFFFFFF
        return None

    level = 0  # the root directory: types, then names, then languages
    for wanted in (24, 1, None):
        level = entry(level, wanted)
        if level is None:
            return None
    data_rva, data_size = struct.unpack_from("<II", image, base + level)
    start = offset + data_rva - rva
    return image[start:start + data_size]


class LongPaths(TestCase):
    def test_the_manifest_declares_long_paths_and_the_invoker_s_rights(self):
        declared = manifest(QUENDRIX)
        self.assertIsNotNone(declared, "no RT_MANIFEST resource 1")
        root = ElementTree.fromstring(declared)
        settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware"
        level = "{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel"
        self.assertEqual([e.text for e in root.iter(settings)], ["true"])
        self.assertEqual([e.get("level") for e in root.iter(level)], ["asInvoker"])

    def test_a_project_given_in_its_long_path_form_closes_with_its_plain_path(self):
        # \\?\ and the path: the directory is the same, and the closing
        # text names it as a person writes it. Windows keeps the prefix in
        # the current directory's path; Wine gives the plain path back.
        self.assertRoad(self.fx.run(args=["\\\\?\\" + win(self.fx.proj)]))

    @unittest.skipIf(not NATIVE, "Wine 8 starts no program from a path of 260 characters or more, "
                                 "in any form; the Windows runner runs this case")
    def test_a_deep_project_builds_with_a_program_path_of_260_characters_or_more(self):
        # The project's path is so long that venv\bin\pyinstaller.exe has 262
        # characters, while the package directory, which Windows cannot start
        # a program in beyond MAX_PATH, stays below it. The environment is
        # made here, in the \\?\ form that reaches such paths whatever
        # Windows allows.
        deep = self.fx.path("d" * (237 - len(self.fx.root) - 1))
        self.assertEqual(len(deep), 237)
        long_form = "\\\\?\\" + deep
        os.makedirs(os.path.join(long_form, "velmora"))
        with open(os.path.join(long_form, "requirements.txt"), "wb") as f:
            f.write(b"requests\n")
        self.fx.tool("virtualenv", "log\nsay created venv")
        self.fx.tool("pyinstaller", "log\nargs", where="templates")
        bin_ = os.path.join(long_form, "venv", "bin")
        os.makedirs(bin_)
        open(os.path.join(bin_, "activate"), "wb").close()
        for name in ("pip3", "pyinstaller"):
            shutil.copy(os.path.join(self.fx.templates, name + ".exe"), os.path.join(bin_, name + ".exe"))
            shutil.copy(os.path.join(self.fx.templates, name + ".txt"), os.path.join(bin_, name + ".txt"))
        self.assertEqual(len(os.path.join(deep, "venv", "bin", "pyinstaller.exe")), 262)
        self.addCleanup(shutil.rmtree, long_form, ignore_errors=True)
        self.assertRoad(self.fx.run(args=[os.path.basename(deep)]), project=deep)


class EnvironmentLayouts(TestCase):
    """venv\\bin as MSYS2's and Cygwin's Pythons make it, venv\\Scripts as
    python.org's CPython makes it."""

    def test_each_layout_runs_its_own_pip3_and_pyinstaller(self):
        cases = [("bin", ["venv venv bin"]), ("Scripts", ["venv venv Scripts"]),
                 ("bin", ["venv venv Scripts", "venv venv bin"])]
        for sub, commands in cases:
            with self.subTest(commands=commands):
                fx = self.fx = Fixture(self)
                fx.tool("virtualenv", "\n".join(["log"] + commands + ["say created venv"]))
                outputs = ROAD_OUTPUTS[:4] + [f"../venv/{sub}/pyinstaller --onefile main.py\n".encode()]
                self.assertRoad(fx.run(), outputs)
                venv = "ROOT\\proj\\venv"
                after = f"{venv}|<unset>|{venv}\\{sub};ROOT\\bin"
                self.assertEqual(fx.calls()[4:], [
                    f"{venv}\\{sub}\\pip3.exe|install -r requirements.txt|ROOT\\proj|{after}",
                    f"{venv}\\{sub}\\pip3.exe|install pyinstaller|ROOT\\proj|{after}",
                    f"{venv}\\{sub}\\pyinstaller.exe|--onefile main.py|ROOT\\proj\\velmora|{after}",
                ])

    def test_pip3_outside_the_environment_is_refused(self):
        without_pip3 = lambda fx: os.remove(fx.path("templates", "pip3.exe"))  # noqa: E731
        with_pip3 = lambda fx: None  # noqa: E731
        unquoted = lambda fx: None  # noqa: E731 (the fixture's own PATH)
        quoted = lambda fx: f'"{win(fx.bin)}"'  # noqa: E731
        # (layout, project, how the environment is made, the PATH given)
        cases = [("bin", "proj", without_pip3, unquoted), ("Scripts", "proj", without_pip3, unquoted),
                 ("Scripts", "a;b", with_pip3, unquoted),  # the activated PATH entry split in two
                 ("bin", "a;b", with_pip3, quoted)]  # the activated entry is never quoted
        for sub, project, environment, path_of in cases:
            with self.subTest(sub=sub, project=project, quoted=path_of is quoted):
                fx = self.fx = Fixture(self, project=project)
                path = path_of(fx)
                environment(fx)
                fx.tool("virtualenv", f"log\nvenv venv {sub}\nsay created venv")
                text = (f'exec: "pip3": {win(fx.bin)}\\pip3.exe is outside the virtual '
                        f'environment {win(fx.proj)}\\venv')
                self.assertFailure(fx.run(args=[project], path=path), re.escape(text),
                                   b"".join(echo(o) for o in ROAD_OUTPUTS[:2]))

    def test_neither_layout(self):
        self.fx.tool("virtualenv", "log\nsay created venv")
        self.assertFailure(self.fx.run(), re.escape("activate venv/bin/activate: " + REASONS["path not found"]),
                           b"".join(echo(o) for o in ROAD_OUTPUTS[:2]))


class Failures(TestCase):
    def test_texts(self):
        # name, how the fixture is changed, the arguments, the failure text, stdout
        cases = [
            ("which missing", lambda fx: os.remove(fx.path("bin/which.exe")), ["proj"],
             re.escape('exec: "which": executable file not found in %PATH%'), b""),
            ("exit code above 2^31", lambda fx: fx.tool("pip3", "exit 3221225477"), ["proj"],
             "exit status 3221225477", b""),
            ("exit code 3", lambda fx: fx.tool("virtualenv", "say partial\nexit 3"), ["proj"],
             "exit status 3", echo(ROAD_OUTPUTS[0])),
            ("no pyinstaller in venv", lambda fx: os.remove(fx.path("templates/pyinstaller.exe")), ["proj"],
             re.escape('exec: "../venv/bin/pyinstaller": file does not exist'),
             b"".join(echo(o) for o in ROAD_OUTPUTS[:4])),
            # The reasons are the system's own wording.
            ("project missing", lambda fx: None, ["nope"],
             re.escape("chdir nope: " + REASONS["file not found"]), b""),
            # The program's path fills the insert of the system's text.
            ("not a program", lambda fx: fx.write("bin/pip3.exe", b"not a program"), ["proj"],
             re.escape("fork/exec ROOT\\bin\\pip3.exe: " + REASONS["bad exe format"].format("ROOT\\bin\\pip3.exe")),
             b""),
            ("not a program by a path", lambda fx: fx.write("templates/pyinstaller.exe", b"not a program"), ["proj"],
             re.escape("fork/exec ../venv/bin/pyinstaller.exe: " +
                       REASONS["bad exe format"].format("ROOT\\proj\\venv\\bin\\pyinstaller.exe")),
             b"".join(echo(o) for o in ROAD_OUTPUTS[:4])),
        ]
        for name, setup, args, text, stdout in cases:
            with self.subTest(name):
                fx = self.fx = Fixture(self)
                setup(fx)
                text = text.replace("ROOT", re.escape(win(fx.root)))
                self.assertFailure(fx.run(args=args), text, stdout)


    def test_stdout_and_stderr_in_one_file_keep_their_order(self):
        self.fx.tool("virtualenv", "exit 4")
        settings = {"PATH": win(self.fx.bin), "QT_LOG": win(self.fx.path("log")),
                    "QT_TEMPLATES": win(self.fx.templates)}
        words = [f"{k}={v}" for k, v in settings.items()]
        status = self.fx.path("status")
        with open(self.fx.path("both"), "wb") as both:
            subprocess.run([*WINE, LAUNCH, win(status), win(self.fx.root), *words, "--",
                            win(QUENDRIX), "proj"], stdin=subprocess.DEVNULL, stdout=both,
                           stderr=subprocess.STDOUT, timeout=300)
        with open(self.fx.path("both"), "rb") as f:
            content = f.read().decode()
        self.assertRegex(content, r"\A" + re.escape(echo(ROAD_OUTPUTS[0]).decode()) + STAMP +
                         r"exit status 4\n\Z")


class StandardHandles(TestCase):
    """Started with STARTF_USESTDHANDLES and a standard handle NULL or
    INVALID_HANDLE_VALUE, as a service or a windowed program may start it:
    as on POSIX with the descriptor closed."""

    def programs(self):
        return [call.split("|")[:2] for call in self.fx.calls()]

    def test_no_standard_output_is_a_failure_at_the_first_line_written(self):
        road = [["ROOT\\bin\\which.exe", "python3"], ["ROOT\\bin\\which.exe", "pip3"],
                ["ROOT\\bin\\pip3.exe", "install virtualenv"]]
        # (handle, arguments, which's commands, the programs that ran). Wine
        # hands INVALID_HANDLE_VALUE on as null, Windows as it is.
        cases = [("null", ["proj"], "log\nargs", road),  # the first echo
                 ("invalid", ["proj"], "log\nargs", road),
                 ("null", [], "log\nargs", road[:2]),  # the usage text
                 ("null", [], "log", road[:1])]  # the tool message for python3
        for handle, args, which, ran in cases:
            with self.subTest(handle=handle, args=args, which=which):
                fx = self.fx = Fixture(self)
                fx.tool("which", which)
                result = fx.run(args=args, streams=[f"/stdout={handle}"])
                self.assertFailure(result, re.escape("write stdout: " + REASONS["invalid handle"]))
                self.assertEqual(self.programs(), ran)

    def test_no_standard_error_leaves_a_failure_unsaid(self):
        for handle in ("null", "invalid"):
            with self.subTest(handle=handle):
                self.fx = Fixture(self)
                self.assertRoad(self.fx.run(streams=[f"/stderr={handle}"]))
                self.assertEqual(self.fx.run(args=["nope"], streams=[f"/stderr={handle}"]), (b"", b"", 1))
                self.assertEqual(self.fx.run(streams=["/stdout=null", f"/stderr={handle}"]),
                                 (b"", b"", 1))
                self.assertEqual(len(self.programs()), 7 + 2 + 3)


class UnpairedSurrogates(TestCase):
    """A UTF-16 surrogate without its partner, legal in NTFS names and in
    the environment, kept through every conversion."""

    def test_the_activation_only_puts_its_entry_before_path(self):
        path = (f"{win(self.fx.bin)};Z:\\lone\\a\ud800b;Z:\\low\\\udc00;"
                f"Z:\\high\ud83d;Z:\\pair\\\U0001f600")
        self.assertRoad(self.fx.run(path=path))
        shown = path.replace(win(self.fx.root), "ROOT")
        self.assertEqual([call.split("|")[5] for call in self.fx.calls()],
                         [shown] * 4 + ["ROOT\\proj\\venv\\bin;" + shown] * 3)

    def test_an_argument_reaches_chdir_as_it_is(self):
        # The argument mangled would be this project's name.
        fx = self.fx = Fixture(self, project="a\ufffdb")
        result = fx.run(args=["a\ud800b"])
        self.assertFailure(result, re.escape("chdir a\ud800b: " + REASONS["file not found"]))
        self.assertIn(b"chdir a\xed\xa0\x80b: ", result[1])
        self.assertEqual(len(fx.calls()), 2)


@unittest.skipIf(NATIVE, "a console of Wine's making, drawn on a pseudo-terminal: under Wine only")
class Console(TestCase):
    """Standard error on a terminal, which Wine gives to quendrix as a
    console of its own making, drawn on the terminal with escape sequences."""

    def on_terminal(self, windows_env=None, **kwargs):
        return PtyRun(self.fx.command(**(windows_env or {})), env=dict(os.environ), cwd=None,
                      **kwargs)

    def test_status_line_while_a_step_runs_and_a_screen_left_as_without_it(self):
        # The first step waits until the test, having seen its status line
        # drawn and redrawn a second later, closes the connection that the
        # step made.
        gate = socket.create_server(("127.0.0.1", 0))
        gate.settimeout(PATIENCE)
        self.fx.tool("pip3", f"log\ngate {gate.getsockname()[1]}\nargs")
        run = self.on_terminal()
        drawn = run.wait_for(re.escape(b"[1/5] pip3 install virtualenv 0s"))
        run.wait_for(rb"\[1/5\] pip3 install virtualenv [1-9]\d*s", drawn.end())
        step, _ = gate.accept()
        step.close()
        gate.close()
        shown, _, _, _ = run.finish()
        self.assertEqual(self.fx.status(), 0)

        # Again, with standard error in a pipe: nothing there, the same screen.
        plain = self.on_terminal(stderr_on_pty=False)
        plain_shown, _, plain_stderr, _ = plain.finish()
        self.assertEqual((plain_stderr, self.fx.status()), (b"", 0))
        self.assertNotIn(b"[1/5]", plain_shown)
        screen = render(shown)
        self.assertEqual(screen, render(plain_shown))
        # On the console, the closing message ends its line.
        expected = b"".join(echo(o) for o in ROAD_OUTPUTS)
        expected += closing(win(self.fx.proj) + "\\velmora/dist/main.exe") + b"\n"
        self.assertEqual(b"\n".join(screen[0]), expected)

    def test_the_seconds_go_on_until_the_program_ends(self):
        # The first step closes its standard output and error, then waits
        # until the test, having seen two seconds counted after that,
        # closes the connection that the step made. TERM=dumb, which means
        # nothing to the console, changes nothing.
        gate = socket.create_server(("127.0.0.1", 0))
        gate.settimeout(PATIENCE)
        self.fx.tool("pip3", f"log\nclose\ngate {gate.getsockname()[1]}")
        run = self.on_terminal(windows_env={"TERM": "dumb"})
        step, _ = gate.accept()  # made after the close
        run.wait_for(rb"\[1/5\] pip3 install virtualenv ([2-9]|\d\d+)s")
        step.close()
        gate.close()
        shown, _, _, _ = run.finish()
        self.assertEqual(self.fx.status(), 0)
        expected = b"".join(echo(o) for o in [b""] + ROAD_OUTPUTS[1:])
        expected += closing(win(self.fx.proj) + "\\velmora/dist/main.exe") + b"\n"
        self.assertEqual(b"\n".join(render(shown)[0]), expected)

    def test_ctrl_c_erases_the_line_waits_for_the_program_and_ends_as_interrupted(self):
        # A Ctrl-C typed at the console. pip3 takes the interrupt itself,
        # waits until quendrix's line has left the console's screen buffer
        # (what Wine draws of it on the terminal tells nothing: Wine clears
        # the row itself at ^C), tells the test, and ends only when the test
        # lets it: quendrix must erase its line at once, wait for pip3, and
        # then end as Ctrl-C ends a console program, with nothing said.
        gate = socket.create_server(("127.0.0.1", 0))
        gate.settimeout(PATIENCE)
        self.fx.tool("pip3", f"log\nonctrl\nconnect {gate.getsockname()[1]}\nawaitctrl\nawaitgone [1/5]\n"
                     "note pip3 took the interrupt\nsend i\nhold\nnote pip3 ended\nexit 1")
        run = self.on_terminal()
        step, _ = gate.accept()
        step.settimeout(PATIENCE)
        gate.close()
        run.wait_for(re.escape(b"[1/5] pip3 install virtualenv 0s"))
        run.type(b"\x03")
        self.assertEqual(step.recv(1), b"i")
        step.close()
        shown, _, _, _ = run.finish()
        self.assertEqual(self.fx.status(), 0xC000013A)  # STATUS_CONTROL_C_EXIT
        self.assertEqual(render(shown), ([b""], (0, 0)))
        self.assertEqual(self.fx.calls()[3:], ["pip3 took the interrupt", "pip3 ended"])

    def test_the_end_of_a_failed_program_s_standard_error_before_the_failure_line(self):
        self.fx.tool("virtualenv", "log\nsay partial\n" +
                     "".join(f"complain problem {i}\n" for i in range(1, 46)) + "exit 3")
        run = self.on_terminal(stdout_on_pty=False)
        shown, stdout, _, _ = run.finish()
        self.assertEqual((stdout, self.fx.status()), (echo(ROAD_OUTPUTS[0]), 1))
        lines, cursor = render(shown)
        self.assertEqual(lines[:-2], [b"[2/5] virtualenv venv failed:"] +
                         [b"problem %d" % i for i in range(6, 46)])
        self.assertRegex(lines[-2].decode(), r"\A" + STAMP + r"exit status 3\Z")
        self.assertEqual((lines[-1], cursor), (b"", (len(lines) - 1, 0)))

    def test_a_failed_program_s_standard_error_is_shown_as_text(self):
        # Escape sequences that would swallow or hide the failure line, other
        # control bytes, Windows line ends, UTF-8 and bytes that are not.
        blurts = ["osc \\e]0;title\\r\\n", "dcs \\eP1$r\\n", "invisible \\e[8m\\n",
                  "half \\e[\\n", "bell \\x07 cr \\r del \\x7f\\n",
                  "c1 \\xc2\\x9b utf-8 \\xc3\\xa9 not \\xff\\xc3\\n", "unended \\e]8;;"]
        self.fx.tool("virtualenv", "log\n" + "".join(f"blurt {b}\n" for b in blurts) + "exit 3")
        run = self.on_terminal(stdout_on_pty=False)
        shown, stdout, _, _ = run.finish()
        self.assertEqual((stdout, self.fx.status()), (echo(ROAD_OUTPUTS[0]), 1))
        self.assertNotIn(b"[1/5]", shown)  # standard output in a pipe: no status line
        lines, cursor = render(shown)
        self.assertEqual(lines[:-2], [
            b"[2/5] virtualenv venv failed:", b"osc ^[]0;title", b"dcs ^[P1$r",
            b"invisible ^[[8m", b"half ^[[", b"bell ^G cr ^M del ^?",
            "c1 M-^[ utf-8 \u00e9 not \\xff\\xc3".encode(), b"unended ^[]8;;"])
        self.assertRegex(lines[-2].decode(), r"\A" + STAMP + r"exit status 3\Z")
        self.assertEqual((lines[-1], cursor), (b"", (len(lines) - 1, 0)))


class Lookup(TestCase):
    def test_pathext_order_and_case(self):
        self.fx.batch("pip3.bat", ["@echo pip3 bat %*"])
        bat = b"pip3 bat install virtualenv\r\n"
        cases = [(".BAT;.EXE", bat), ("bat;exe", bat), (".exe;.BAT", ROAD_OUTPUTS[0]),
                 (None, ROAD_OUTPUTS[0]), ("", ROAD_OUTPUTS[0])]
        for pathext, first in cases:
            with self.subTest(pathext=pathext):
                self.assertRoad(self.fx.run(PATHEXT=pathext), [first] + ROAD_OUTPUTS[1:])

    def test_name_with_a_separator_takes_the_extensions_in_order(self):
        self.fx.batch("pyinstaller.cmd", ["@echo cmd %*"], where="templates")
        cmd = b"cmd --onefile main.py\r\n"
        for pathext, last in ((".CMD;.EXE", cmd), (".EXE;.CMD", ROAD_OUTPUTS[4])):
            with self.subTest(pathext=pathext):
                self.assertRoad(self.fx.run(PATHEXT=pathext), ROAD_OUTPUTS[:4] + [last])

    def test_path_entries(self):
        self.fx.tool("which", "log\nargs", where=".")
        refused = re.escape('exec: "which": cannot run executable found relative to current directory')
        bin_ = win(self.fx.bin)
        cases = [(f";;{bin_};", None), (f".;{bin_}", refused), (f"bin;{bin_}", refused),
                 (f"{bin_}\\;.", None), (f"{bin_.replace(chr(92), '/')}", None)]
        for path, failure in cases:
            with self.subTest(path=path):
                result = self.fx.run(args=[], path=path)
                if failure:
                    self.assertFailure(result, failure)
                else:
                    self.assertEqual(result, (USAGE, b"", 0))


class QuotedPathEntries(TestCase):
    """PATH as Windows splits it: ";" between entries but inside double
    quotes, which are removed, as cmd.exe reads it and batch files write it
    (set PATH="C:\\Program Files\\X";%PATH%)."""

    def test_the_program_is_found_through_a_quoted_entry(self):
        self.fx.tool("which", "log\nargs", where="a;b")
        self.fx.tool("which", "log\nargs", where="c")
        bin_, semi, c = win(self.fx.bin), win(self.fx.path("a;b")), win(self.fx.path("c"))
        root = win(self.fx.root)
        # (PATH, the directory whose which runs)
        cases = [(f'"{bin_}"', bin_), (f'"{semi}"', semi), (f'"{semi}";{bin_}', semi),
                 (f'{root}\\"a;b"', semi), (f'{root}\\a";"b', semi), (f'"{c}";"{bin_}"', c),
                 (f'"{root}\\a;x";{bin_}', bin_),  # no such directory: passed over whole
                 (f'{bin_}"', bin_), (f'"{semi}', semi)]  # an unclosed quote runs to the end
        for path, found in cases:
            with self.subTest(path=path):
                if os.path.exists(self.fx.path("log")):
                    os.remove(self.fx.path("log"))
                self.assertEqual(self.fx.run(args=[], path=path), (USAGE, b"", 0))
                self.assertEqual([call.split("|")[0] for call in self.fx.calls()],
                                 [found.replace(root, "ROOT") + "\\which.exe"] * 2)

    def test_a_quoted_relative_entry_is_refused(self):
        self.fx.tool("which", "log\nargs", where=".")
        refused = re.escape('exec: "which": cannot run executable found relative to current directory')
        for path in ('"."', f'".";{win(self.fx.bin)}', f'"";".";{win(self.fx.bin)}'):
            with self.subTest(path=path):
                self.assertFailure(self.fx.run(args=[], path=path), refused)

    def test_the_activation_puts_its_entry_unquoted_before_the_quoted_ones(self):
        path = f'"{win(self.fx.bin)}";"Z:\\x;y"'
        self.assertRoad(self.fx.run(path=path))
        venv = "ROOT\\proj\\venv"
        self.assertEqual([call.split("|")[5] for call in self.fx.calls()],
                         ['"ROOT\\bin";"Z:\\x;y"'] * 4 + [f'{venv}\\bin;"ROOT\\bin";"Z:\\x;y"'] * 3)
        self.assertEqual([call.split("|")[0] for call in self.fx.calls()][2:4],
                         ["ROOT\\bin\\pip3.exe", "ROOT\\bin\\virtualenv.exe"])


class BatchFiles(TestCase):
    def test_batch_in_a_directory_whose_name_cmd_would_read_as_commands(self):
        where = "b&x (y) ^z"
        self.fx.batch("pip3.bat", ["@echo pip3 bat %*"], where=where)
        path = win(self.fx.path(where)) + ";" + win(self.fx.bin)
        result = self.fx.run(path=path)
        self.assertRoad(result, [b"pip3 bat install virtualenv\r\n"] + ROAD_OUTPUTS[1:])

    def test_batch_path_that_cannot_be_made_safe_is_refused(self):
        where = "b%PATH%x"
        self.fx.batch("pip3.bat", ["@echo pip3 bat %*"], where=where)
        found = win(self.fx.path(where, "pip3.bat"))
        result = self.fx.run(path=win(self.fx.path(where)) + ";" + win(self.fx.bin))
        self.assertFailure(result, re.escape(
            f"fork/exec {found}: batch file argument cannot be passed to cmd.exe safely: {found}"))


if __name__ == "__main__":
    unittest.main()
