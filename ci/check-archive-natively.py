#!/usr/bin/env python3
"""A release archive, checked as a user of its system meets it, on that system.

From the directory of release archives (the archives and SHA256SUMS):
1. the archive and SHA256SUMS alone in a directory of their own, as a
   download leaves them, the README's commands for the system check its
   hash and unpack it;
2. on macOS, the arm64 slice's signature, by the build's own checker and by
   codesign;
3. the suites run on the executable that came out of it: on Linux and
   macOS the suites that need only POSIX, with their stand-ins (probe built
   here with the system's c++); on Windows the Windows suite, natively, with
   the launcher and stand-in from HELPERS;
4. the genuine road: that executable, with the Python, pip3 and which that
   the PATH of this system gives, builds a copy of example/ with the genuine
   virtualenv and PyInstaller, and the executable it makes, copied elsewhere
   and started with an empty environment (on Windows: only what Windows
   itself needs), prints what the example's main.py prints. On Linux that is
   Debian's Python, with PIP_BREAK_SYSTEM_PACKAGES=1 as in the README.
5. what docs/install.md says of the other Pythons: an externally managed one
   (Debian's, and on macOS Homebrew's) refuses the first step, and on macOS
   the road goes through with PIP_BREAK_SYSTEM_PACKAGES=1; the Command Line
   Tools' python3 puts virtualenv off PATH, and the road goes through once
   ~/Library/Python/3.9/bin is on it.

pip uses the package index, or, when QUENDRIX_WHEELHOUSE names a directory of
wheels, that directory alone. With --road-only, only steps 1 and 4 run: the
road taken once more with pip's other source of packages costs no more suites.

usage: check-archive-natively.py [--road-only] ARCHIVES SYSTEM [HELPERS]
  SYSTEM: linux-x86_64, linux-aarch64, macos-universal or windows-x86_64
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from checks import check, failures, summary, system_block, version
from texts import CLOSING, ECHO as ECHO_LINE, STAMP

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
# The suites that run wherever POSIX does; the Linux-only ones (valgrind,
# Debian's own tools, the README's apt-get command) stay in tests/run.
POSIX_SUITES = ["entry", "runner", "sequence", "load", "readme", "terminal"]
SYSTEMS = ("linux-x86_64", "linux-aarch64", "macos-universal", "windows-x86_64")
ECHO = re.compile(rb"\A" + ECHO_LINE + rb"\Z")

def readme_commands(system):
    """The README's commands that check the hash and unpack the archive."""
    block = system_block(system)
    return [line for line in block.splitlines() if line.startswith(("grep ", "tar ", "unzip "))]


def shell():
    """The POSIX shell: on Windows Git Bash's, which runs this script."""
    sh = shutil.which("sh")
    if sh is None:
        sys.exit("check-archive-natively: no sh on PATH")
    return sh


def unpack(archives, system, scratch):
    name = "quendrix-%s-%s.%s" % (version(), system, "zip" if system.startswith("windows") else "tar.gz")
    download = os.path.join(scratch, "download")
    os.mkdir(download)
    for f in (name, "SHA256SUMS"):
        shutil.copy(os.path.join(archives, f), download)
    commands = readme_commands(system)
    check(len(commands) == 2, "the README checks and unpacks %s in two commands" % name,
          "\n".join(commands))
    for command in commands:
        run = subprocess.run([shell(), "-c", command], cwd=download, capture_output=True)
        check(run.returncode == 0, command,
              (run.stdout + run.stderr).decode(errors="replace"))
        if command.startswith("grep "):
            check(run.stdout.strip().endswith(b": OK"), "%s says OK" % command, run.stdout.decode())
    program = "quendrix.exe" if system.startswith("windows") else "quendrix"
    executable = os.path.join(download, "quendrix-%s-%s" % (version(), system), program)
    check(os.path.isfile(executable), "the archive holds %s" % program)
    return executable


def run_suites(names, env, cwd=TESTS):
    """Each suite in a process of its own, as CTest runs them: a suite that
    measures the peak memory of what it starts must not start it from a
    process that other suites made large."""
    for name in names:
        command = [sys.executable, "-m", "unittest", "-v", "test_" + name]
        print("+", " ".join(command), flush=True)
        run = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **env))
        check(run.returncode == 0, "the %s suite on the archive's executable" % name)


def macos_signature(executable):
    """The arm64 slice's signature, by the checker that the build runs and by
    Apple's codesign, which only a Mac has."""
    checker = subprocess.run([sys.executable, os.path.join(TESTS, "macos", "check-signature.py"),
                              executable], capture_output=True, text=True)
    check(checker.returncode == 0, "check-signature.py: " + (checker.stdout + checker.stderr).strip())
    # The linker signs the arm64 slice alone, as Apple silicon demands; an
    # Intel Mac starts the x86-64 slice unsigned. Without --arch, codesign
    # checks every slice and fails on that one.
    codesign = subprocess.run(["codesign", "--verify", "--verbose=4", "--arch", "arm64", executable],
                              capture_output=True, text=True)
    check(codesign.returncode == 0, "codesign --verify --arch arm64", codesign.stdout + codesign.stderr)


def posix_suites(executable, scratch):
    probe = os.path.join(scratch, "probe")
    cxx = os.environ.get("CXX", "c++")
    build = subprocess.run([cxx, "-std=c++17", "-O2", "-o", probe, os.path.join(TESTS, "probe.cpp")])
    check(build.returncode == 0, "%s builds the stand-in probe" % cxx)
    run_suites(POSIX_SUITES, {"QUENDRIX": executable, "PROBE": probe, "QUENDRIX_INSTRUMENTED": "0"})


def windows_suite(executable, helpers):
    run_suites(["windows"], {"QUENDRIX": executable, "LAUNCH": os.path.join(helpers, "launch.exe"),
                             "STANDIN": os.path.join(helpers, "standin.exe")},
               cwd=os.path.join(TESTS, "windows"))


def pip_settings(system):
    settings = {}
    wheelhouse = os.environ.get("QUENDRIX_WHEELHOUSE")
    if wheelhouse:
        settings.update(PIP_NO_INDEX="1", PIP_FIND_LINKS=os.path.abspath(wheelhouse))
    if system.startswith("linux"):
        # Debian's pip3, as in the README's first command: it refuses to
        # install into the system's Python otherwise.
        settings["PIP_BREAK_SYSTEM_PACKAGES"] = "1"
    return settings


def tool_messages(env):
    """What quendrix's check for python3 and pip3 prints here: nothing, or a
    line for each that the which on PATH does not find."""
    which = shutil.which("which", path=env.get("PATH", ""))
    messages = b""
    for tool in ("python3", "pip3"):
        found = subprocess.run([which, tool], env=env, capture_output=True) if which else None
        if found is None or found.stdout.strip() == b"":
            messages += tool.encode() + b" required in path\n"
    return messages


def decode_echo(line):
    inner = line[1:-1]
    return bytes(int(v) for v in inner.split()).decode(errors="replace") if inner else ""


def readable(stdout):
    """quendrix's output with each echo line shown as the text it stands for."""
    lines = stdout.split(b"\n")
    return "\n".join(decode_echo(l) if ECHO.match(l) else l.decode(errors="replace")
                     for l in lines)[-6000:]


def example_copy(scratch, label):
    """A directory that holds a copy of the example project as "example"."""
    road = os.path.join(scratch, "road-" + label)
    project = os.path.join(road, "example")
    os.makedirs(os.path.join(project, "velmora"))
    for name in ("requirements.txt", os.path.join("velmora", "main.py")):
        shutil.copy(os.path.join(ROOT, "example", name), os.path.join(project, name))
    return road


def road_env(system, **changes):
    env = dict(os.environ, **pip_settings(system))
    if system.startswith("linux"):
        # Debian's own python3, pip3 and virtualenv, whatever else is on PATH
        env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    env.pop("VIRTUAL_ENV", None)
    env.update(changes)
    return {k: v for k, v in env.items() if v is not None}


def run_quendrix(executable, road, env):
    print("+ PATH=%s %s example" % (env.get("PATH", ""), executable), flush=True)
    return subprocess.run([executable, "example"], cwd=road, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=2700)


def genuine_road(executable, system, scratch, label, env):
    """quendrix on the example with the Python that env's PATH finds first,
    then the executable that it built, on its own."""
    windows = system.startswith("windows")
    before = len(failures)
    road = example_copy(scratch, label)
    project = os.path.join(road, "example")
    messages = tool_messages(env)
    run = run_quendrix(executable, road, env)
    tail = readable(run.stdout) + run.stderr.decode(errors="replace")
    if "QUENDRIX_WHEELHOUSE" not in os.environ:
        tail += "\n(pip used the package index: without one, QUENDRIX_WHEELHOUSE names the wheels)"
    check((run.returncode, run.stderr) == (0, b""),
          "%s: quendrix builds the example with the genuine virtualenv and PyInstaller" % label, tail)
    velmora = os.path.join(project, "velmora")
    built = velmora + ("/dist/main.exe" if windows else "/dist/main")
    closing = CLOSING + built.encode()
    check(run.stdout.endswith(closing), "%s: the closing message names %s" % (label, built), tail)
    check(run.stdout.startswith(messages), "%s: the tool check prints %r" % (label, messages.decode()),
          tail)
    lines = run.stdout[len(messages):-len(closing)].split(b"\n")
    check(len(lines) == 6 and lines[-1] == b"" and all(ECHO.match(l) for l in lines[:-1]),
          "%s: five echo lines before it" % label, tail)
    if len(failures) > before:
        return
    outputs = [decode_echo(l) for l in lines[:-1]]
    check("virtualenv" in outputs[0], "%s: pip3 installed virtualenv" % label, outputs[0])
    check("created virtual environment" in outputs[1], "%s: virtualenv made venv" % label, outputs[1])
    check(re.search(r"Successfully installed (.* )?tabulate-", outputs[2]) is not None,
          "%s: the venv's pip3 installed the requirements" % label, outputs[2])
    check(re.search(r"Successfully installed (.* )?pyinstaller-\d", outputs[3]) is not None,
          "%s: the venv's pip3 installed PyInstaller" % label, outputs[3])

    python = os.path.join(project, "venv", "Scripts" if windows else "bin",
                          "python.exe" if windows else "python")
    script = subprocess.run([python, "main.py"], cwd=velmora, capture_output=True)
    check(script.returncode == 0 and script.stdout != b"" and script.stderr == b"",
          "%s: the venv's python runs main.py" % label,
          (script.stdout + script.stderr).decode(errors="replace"))
    elsewhere = os.path.join(road, "elsewhere")
    os.mkdir(elsewhere)
    copy = shutil.copy(built, elsewhere)
    # Windows' own processes need SystemRoot, and PyInstaller's one-file
    # bootloader a directory for temporary files.
    bare = {k: os.environ[k] for k in ("SystemRoot", "TEMP", "TMP") if windows and k in os.environ}
    alone = subprocess.run([copy], cwd=elsewhere, env=bare, stdin=subprocess.DEVNULL,
                           capture_output=True)
    check((alone.stdout, alone.stderr, alone.returncode) == (script.stdout, b"", 0),
          "%s: the executable it built, copied elsewhere, prints what main.py prints, with %s"
          % (label, "only " + ", ".join(sorted(bare)) if bare else "an empty environment"),
          repr((alone.stdout, alone.stderr, alone.returncode, script.stdout)))


def check_refused(executable, scratch, label, env, stdout, failure):
    """quendrix on the example ends with the failure line `failure` after
    printing `stdout` (a regular expression)."""
    run = run_quendrix(executable, example_copy(scratch, label), env)
    text = readable(run.stdout) + run.stderr.decode(errors="replace")
    check(re.fullmatch(stdout, run.stdout) is not None and run.returncode == 1 and
          re.fullmatch(STAMP + re.escape(failure) + "\n", run.stderr.decode()) is not None,
          "%s: quendrix ends with %r" % (label, failure), text)


def externally_managed(executable, system, scratch, bin_dir, label):
    """docs/install.md: a python3 whose environment is externally managed (Debian's,
    Homebrew's) refuses quendrix's first step, and PIP_BREAK_SYSTEM_PACKAGES=1
    lets the road through."""
    path = bin_dir + ":/usr/bin:/bin"
    refusal = subprocess.run([os.path.join(bin_dir, "pip3"), "install", "virtualenv"],
                             env=road_env(system, PATH=path, PIP_BREAK_SYSTEM_PACKAGES=None),
                             capture_output=True, text=True)
    check(refusal.returncode != 0 and "externally-managed-environment" in refusal.stderr,
          "%s: pip3 install virtualenv is refused as externally-managed-environment" % label,
          refusal.stdout + refusal.stderr)
    check_refused(executable, scratch, label + "-refused",
                  road_env(system, PATH=path, PIP_BREAK_SYSTEM_PACKAGES=None), b"", "exit status 1")
    if not system.startswith("linux"):
        # On Linux the main road is this one already.
        genuine_road(executable, system, scratch, label,
                     road_env(system, PATH=path, PIP_BREAK_SYSTEM_PACKAGES="1"))


def macos_pythons(executable, system, scratch):
    """The Pythons of a Mac besides python.org's, as docs/install.md tells of them."""
    brew = shutil.which("brew")
    check(brew is not None, "Homebrew is on PATH")
    if brew:
        prefix = subprocess.run([brew, "--prefix"], capture_output=True, text=True).stdout.strip()
        if not os.path.exists(os.path.join(prefix, "bin", "python3")):
            subprocess.run([brew, "install", "python"], stdin=subprocess.DEVNULL)
        externally_managed(executable, system, scratch, os.path.join(prefix, "bin"), "homebrew")

    # The Command Line Tools' python3 installs virtualenv for the user alone.
    # /usr/bin/python3 and pip3 run the Python of the developer directory
    # that xcode-select chose: on a hosted runner that is Xcode.app, which the
    # runner's user owns, so that its pip3 installs into Xcode itself.
    # DEVELOPER_DIR makes them the Command Line Tools', as on a Mac with
    # those alone, the Mac that the README speaks of.
    home = os.path.join(scratch, "home")
    os.mkdir(home)
    user_bin = os.path.join(home, "Library", "Python", "3.9", "bin")
    system_path = "/usr/bin:/bin:/usr/sbin:/sbin"
    tools = "/Library/Developer/CommandLineTools"
    check(os.path.isfile(os.path.join(tools, "usr", "bin", "python3")),
          "the Command Line Tools, with their python3, are in " + tools)
    check_refused(executable, scratch, "command-line-tools-refused",
                  road_env(system, PATH=system_path, HOME=home, DEVELOPER_DIR=tools),
                  rb"\[[0-9 ]*\]\n", 'exec: "virtualenv": executable file not found in $PATH')
    check(os.path.isfile(os.path.join(user_bin, "virtualenv")),
          "the Command Line Tools' pip3 put virtualenv in ~/Library/Python/3.9/bin")
    genuine_road(executable, system, scratch, "command-line-tools",
                 road_env(system, PATH=user_bin + ":" + system_path, HOME=home, DEVELOPER_DIR=tools))


def main():
    args = sys.argv[1:]
    road_only = args[:1] == ["--road-only"]
    if road_only:
        args = args[1:]
    if len(args) not in (2, 3) or args[1] not in SYSTEMS:
        sys.exit(__doc__.split("usage: ", 1)[1])
    archives, system = os.path.abspath(args[0]), args[1]
    helpers = os.path.abspath(args[2]) if len(args) == 3 else None
    if system.startswith("windows") and helpers is None and not road_only:
        sys.exit("check-archive-natively: the Windows suite needs HELPERS, the directory of launch.exe and standin.exe")
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-archive-"))
    try:
        executable = unpack(archives, system, scratch)
        if failures:
            pass
        elif road_only:
            genuine_road(executable, system, scratch, "main", road_env(system))
        else:
            if system.startswith("windows"):
                windows_suite(executable, helpers)
            else:
                if system.startswith("macos"):
                    macos_signature(executable)
                posix_suites(executable, scratch)
            genuine_road(executable, system, scratch, "main", road_env(system))
            if system.startswith("linux"):
                externally_managed(executable, system, scratch, "/usr/bin", "debian")
            if system.startswith("macos"):
                macos_pythons(executable, system, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return summary("check-archive-natively")


if __name__ == "__main__":
    sys.exit(main())
