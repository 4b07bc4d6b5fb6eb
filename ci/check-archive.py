#!/usr/bin/env python3
"""A release archive, checked as a user of its system meets it, on that system.

From the directory of release archives (the archives and SHA256SUMS):
1. the archive and SHA256SUMS alone in a directory of their own, as a
   download leaves them, the README's commands for the system check its
   hash and unpack it;
2. the suites run on the executable that came out of it: on Linux and
   macOS the suites that need only POSIX, with their stand-ins (probe built
   here with the system's c++); on Windows the Windows suite, natively, with
   the launcher and stand-in from HELPERS;
3. the genuine road: that executable, with the Python, pip3 and which that
   the PATH of this system gives, builds a copy of example/ with the genuine
   virtualenv and PyInstaller, and the executable it makes, copied elsewhere
   and started with an empty environment (on Windows: only what Windows
   itself needs), prints what the example's main.py prints.

pip uses the package index, or, when QUENDRIX_WHEELHOUSE names a directory of
wheels, that directory alone.

usage: check-archive.py ARCHIVES SYSTEM [HELPERS]
  SYSTEM: linux-x86_64, macos-universal or windows-x86_64
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
# The suites that run wherever POSIX does; the Linux-only ones (valgrind,
# Debian's own tools, the README's apt-get command) stay in tests/run.
POSIX_SUITES = ["entry", "runner", "sequence", "load", "readme", "terminal"]
# The README's block of commands for each system, in the order of its
# section "Download and install"
BLOCKS = {"linux-x86_64": 0, "macos-universal": 1, "windows-x86_64": 2}
ECHO = re.compile(rb"\A\[(\d{1,3}( \d{1,3})*)?\]\Z")
CLOSING = b"\n\n\nDone !\nYou'll find the executable in "

failures = []
passed = 0


def check(ok, what, detail=""):
    global passed
    if ok:
        passed += 1
        print("ok:", what, flush=True)
    else:
        failures.append(what)
        print("FAILED:", what, flush=True)
        if detail:
            print(detail, flush=True)


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)


def readme_commands(system):
    """The README's commands that check the hash and unpack the archive."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("## Download and install\n")
    section = text[start:text.index("\n## ", start + 1)]
    block = re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)[BLOCKS[system]]
    return [line for line in block.splitlines() if line.startswith(("grep ", "tar ", "unzip "))]


def shell():
    """The POSIX shell: on Windows Git Bash's, which runs this script."""
    sh = shutil.which("sh")
    if sh is None:
        sys.exit("check-archive: no sh on PATH")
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
    codesign = subprocess.run(["codesign", "--verify", "--strict", "--verbose=4", executable],
                              capture_output=True, text=True)
    check(codesign.returncode == 0, "codesign --verify --strict", codesign.stdout + codesign.stderr)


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


def genuine_road(executable, system, scratch):
    windows = system.startswith("windows")
    road = os.path.join(scratch, "road")
    project = os.path.join(road, "example")
    os.makedirs(os.path.join(project, "velmora"))
    for name in ("requirements.txt", os.path.join("velmora", "main.py")):
        shutil.copy(os.path.join(ROOT, "example", name), os.path.join(project, name))
    env = dict(os.environ, **pip_settings(system))
    if system.startswith("linux"):
        # Debian's own python3, pip3 and virtualenv, whatever else is on PATH
        env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    env.pop("VIRTUAL_ENV", None)
    messages = tool_messages(env)
    print("+", executable, "example", flush=True)
    run = subprocess.run([executable, "example"], cwd=road, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=2700)
    tail = readable(run.stdout) + run.stderr.decode(errors="replace")
    if "QUENDRIX_WHEELHOUSE" not in os.environ:
        tail += "\n(pip used the package index: without one, QUENDRIX_WHEELHOUSE names the wheels)"
    check((run.returncode, run.stderr) == (0, b""),
          "quendrix builds the example with the genuine virtualenv and PyInstaller", tail)
    velmora = os.path.join(project, "velmora")
    built = velmora + ("/dist/main.exe" if windows else "/dist/main")
    closing = CLOSING + built.encode()
    check(run.stdout.endswith(closing), "the closing message names %s" % built, tail)
    check(run.stdout.startswith(messages), "the tool check prints %r" % messages.decode(), tail)
    lines = run.stdout[len(messages):-len(closing)].split(b"\n")
    check(len(lines) == 6 and lines[-1] == b"" and all(ECHO.match(l) for l in lines[:-1]),
          "five echo lines before it", tail)
    if failures:
        return
    outputs = [decode_echo(l) for l in lines[:-1]]
    check("virtualenv" in outputs[0], "pip3 installed virtualenv", outputs[0])
    check("created virtual environment" in outputs[1], "virtualenv made venv", outputs[1])
    check(re.search(r"Successfully installed (.* )?tabulate-", outputs[2]) is not None,
          "the venv's pip3 installed the requirements", outputs[2])
    check(re.search(r"Successfully installed (.* )?pyinstaller-\d", outputs[3]) is not None,
          "the venv's pip3 installed PyInstaller", outputs[3])

    python = os.path.join(project, "venv", "Scripts" if windows else "bin",
                          "python.exe" if windows else "python")
    script = subprocess.run([python, "main.py"], cwd=velmora, capture_output=True)
    check(script.returncode == 0 and script.stdout != b"" and script.stderr == b"",
          "the venv's python runs main.py", (script.stdout + script.stderr).decode(errors="replace"))
    elsewhere = os.path.join(scratch, "elsewhere")
    os.mkdir(elsewhere)
    copy = shutil.copy(built, elsewhere)
    # Windows' own processes need SystemRoot, and PyInstaller's one-file
    # bootloader a directory for temporary files.
    bare = {k: os.environ[k] for k in ("SystemRoot", "TEMP", "TMP") if windows and k in os.environ}
    alone = subprocess.run([copy], cwd=elsewhere, env=bare, stdin=subprocess.DEVNULL,
                           capture_output=True)
    check((alone.stdout, alone.stderr, alone.returncode) == (script.stdout, b"", 0),
          "the executable it built, copied elsewhere, prints what main.py prints, with %s"
          % ("only " + ", ".join(sorted(bare)) if bare else "an empty environment"),
          repr((alone.stdout, alone.stderr, alone.returncode, script.stdout)))


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[2] not in BLOCKS:
        sys.exit(__doc__.split("usage: ", 1)[1])
    archives, system = os.path.abspath(sys.argv[1]), sys.argv[2]
    helpers = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else None
    if system.startswith("windows") and helpers is None:
        sys.exit("check-archive: the Windows suite needs HELPERS, the directory of launch.exe and standin.exe")
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-archive-"))
    try:
        executable = unpack(archives, system, scratch)
        if not failures:
            if system.startswith("windows"):
                windows_suite(executable, helpers)
            else:
                if system.startswith("macos"):
                    macos_signature(executable)
                posix_suites(executable, scratch)
            genuine_road(executable, system, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("check-archive: %d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
