"""The GitHub Action of action.yml, run here as a Linux runner runs it: its
inputs filled in with their defaults, each step's expressions evaluated,
the steps in order, each run step as `bash --noprofile --norc -eo pipefail`
with the runner's variables set and files of its own for GITHUB_OUTPUT and
GITHUB_STEP_SUMMARY, and the action's outputs read back from them.

The release archives are those of this build, in build/archives (tests/run
runs this once the portable Linux build has packed its archive there),
served on the loopback address by an HTTPS server of the suite's own, with a
certificate made for the run that curl is told to trust (CURL_CA_BUNDLE),
which records what is asked of it. The log is read by the runner's rules:
a carriage return alone ends a line too, ::command:: counts after leading
blanks, ##[command] anywhere in a line, on standard output and standard
error alike. quendrix runs Debian's which, pip3 and
virtualenv and the genuine PyInstaller: offline, from the wheels in the
directory that QUENDRIX_WHEELHOUSE names, or, where that is not set, from
pip's index as the environment of the suite sets it (PyPI by default).

usage: python3 tests/test_action.py   (after the linux-portable workflow)
"""

import glob
import hashlib
import http.server
import io
import os
import re
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

try:
    import yaml
except ImportError:
    raise SystemExit("test_action needs PyYAML (Debian's python3-yaml) to read action.yml")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ci/checks.py: what the check scripts share; ci/texts.py: what quendrix prints
sys.path.insert(0, os.path.join(ROOT, "ci"))
from checks import read, version  # noqa: E402
from texts import CLOSING, document, section  # noqa: E402
from texts import ECHO as ECHO_LINE, STAMP as STAMP_TEXT  # noqa: E402

from harness import run_elsewhere_alone  # noqa: E402

ARCHIVES = os.path.join(ROOT, "build", "archives")
EXAMPLE = os.path.join(ROOT, "example")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
STAMP = STAMP_TEXT.encode()
ECHO = ECHO_LINE + b"\n"
EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")
SUPPORTED = "Linux X64, Linux ARM64, macOS X64, macOS ARM64, Windows X64 and Windows ARM64"


VERSION = version()
LINUX = f"quendrix-{VERSION}-linux-x86_64.tar.gz"
LINUX_AARCH64 = f"quendrix-{VERSION}-linux-aarch64.tar.gz"
MACOS = f"quendrix-{VERSION}-macos-universal.tar.gz"
WINDOWS = f"quendrix-{VERSION}-windows-x86_64.zip"


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def escaped(text):
    """A workflow command's message, as GitHub reads it."""
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


# What reaches a job from the environment of the suite when there is no
# wheelhouse: the way out to the network and the index that pip is to use,
# as the user's pip is set.
PASSED_ON = ("PIP_INDEX_URL", "PIP_TRUSTED_HOST", "PIP_CERT", "http_proxy", "https_proxy",
             "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


def job_pip(break_system_packages=True):
    """pip's variables as a job sets them: only the wheels of the directory
    that QUENDRIX_WHEELHOUSE names when it is set, else pip's index as the
    suite's own pip is set; and Debian's pip let install outside a virtual
    environment."""
    path = os.environ.get("QUENDRIX_WHEELHOUSE")
    if path:
        if not glob.glob(os.path.join(path, "pyinstaller-*.whl")):
            raise AssertionError(f"QUENDRIX_WHEELHOUSE={path} holds no PyInstaller wheel")
        env = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": os.path.abspath(path)}
    else:
        env = {name: os.environ[name] for name in PASSED_ON if name in os.environ}
    if break_system_packages:
        env["PIP_BREAK_SYSTEM_PACKAGES"] = "1"
    return env


class Server:
    """Serves files under the URL paths that `routes` maps to them, and
    records the path of each request."""

    def __init__(self, certificate, key):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                file = server.routes.get(self.path)
                if file is None:
                    self.send_error(404)
                    return
                data = read(file)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, prefix, directory, names):
        self.routes = {f"{prefix}/{name}": os.path.join(directory, name) for name in names}
        self.requests = []
        return self.url + prefix

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


SERVER = None
CERTIFICATES = None


def setUpModule():
    global SERVER, CERTIFICATES
    for name in (LINUX, "SHA256SUMS"):
        if not os.path.isfile(os.path.join(ARCHIVES, name)):
            raise AssertionError(f"no {name} in {ARCHIVES}: run `cmake --workflow --preset linux-portable`")
    CERTIFICATES = tempfile.mkdtemp(prefix="quendrix-tls-")
    certificate, key = (os.path.join(CERTIFICATES, name) for name in ("cert.pem", "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True)
    SERVER = Server(certificate, key)


def tearDownModule():
    SERVER.stop()
    shutil.rmtree(CERTIFICATES, ignore_errors=True)


def evaluate(expression, contexts):
    """A context value such as inputs.project; anything else fails the test."""
    if not re.fullmatch(r"[A-Za-z_][\w-]*(\.[A-Za-z_][\w-]*)+", expression):
        raise AssertionError(f"the test cannot evaluate the expression {expression!r}")
    value = contexts
    for part in expression.split("."):
        value = value.get(part, "")
    return value


def substitute(text, contexts):
    return EXPRESSION.sub(lambda m: evaluate(m.group(1), contexts), str(text))


def holds(condition, contexts):
    """An `if:` of the form `CONTEXT == 'TEXT'` or `CONTEXT != 'TEXT'`."""
    m = re.fullmatch(r"(\S+) (==|!=) '([^']*)'", EXPRESSION.sub(r"\1", condition).strip())
    if not m:
        raise AssertionError(f"the test cannot evaluate the condition {condition!r}")
    equal = evaluate(m.group(1), contexts) == m.group(3)
    return equal if m.group(2) == "==" else not equal


def outputs_of(text):
    """The outputs that a GITHUB_OUTPUT file sets, read as the runner reads it."""
    outputs, lines = {}, text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line:
            continue
        heredoc = line.find("<<")
        if heredoc > 0 and ("=" not in line or heredoc < line.index("=")):
            name, delimiter = line[:heredoc], line[heredoc + 2:]
            end = lines.index(delimiter, i)
            outputs[name] = "\n".join(lines[i:end])
            i = end + 1
        else:
            name, value = line.split("=", 1)
            outputs[name] = value
    return outputs


class Job:
    """One job on a Linux runner: its temporary directory, workspace and home."""

    def __init__(self, cleanup, runner_os="Linux", arch="X64", path=SYSTEM_PATH, env=None,
                 repository="someone/app", workspace=None):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quendrix-action-"))
        cleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.temp = os.path.join(self.root, "_temp")
        self.workspace = workspace or os.path.join(self.root, "work")
        self.home = os.path.join(self.root, "home")
        for d in (self.temp, self.home) + (() if workspace else (self.workspace,)):
            os.mkdir(d)
        self.env = {"PATH": path, "HOME": self.home, "LANG": "C.UTF-8", "TZ": "UTC",
                    "CI": "true", "GITHUB_ACTIONS": "true",
                    "GITHUB_WORKSPACE": self.workspace, "GITHUB_REPOSITORY": repository,
                    "GITHUB_SERVER_URL": "https://github.com",
                    "RUNNER_OS": runner_os, "RUNNER_ARCH": arch, "RUNNER_TEMP": self.temp,
                    "CURL_CA_BUNDLE": os.path.join(CERTIFICATES, "cert.pem"),
                    **(env or {})}
        self.token = "the-job-token"

    def checkout(self, source, target="."):
        # without what an earlier build left: venv, and PyInstaller's build,
        # dist and main.spec
        shutil.copytree(source, os.path.join(self.workspace, target), dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("venv", "build", "dist", "*.spec", "__pycache__"))

    def run_action(self, inputs, action_repository=""):
        """Runs the steps of action.yml with these inputs; gives the result."""
        with open(os.path.join(ROOT, "action.yml")) as f:
            action = yaml.safe_load(f)
        given = {name: str(declared.get("default", "")) for name, declared in action["inputs"].items()}
        unknown = set(inputs) - set(given)
        if unknown:
            raise AssertionError(f"action.yml has no inputs {unknown}")
        given.update(inputs)
        contexts = {"inputs": given, "steps": {},
                    "github": {"action_path": ROOT, "action_repository": action_repository,
                               "token": self.token,
                               "repository": self.env["GITHUB_REPOSITORY"],
                               "server_url": self.env["GITHUB_SERVER_URL"],
                               "workspace": self.workspace}}
        result = Result()
        commands = os.path.join(self.temp, "_runner_file_commands")
        os.makedirs(commands, exist_ok=True)
        for number, step in enumerate(action["runs"]["steps"]):
            if "if" in step and not holds(step["if"], contexts):
                continue
            if "run" not in step:
                raise AssertionError(f"the test cannot run the step {step.get('uses')}")
            script = os.path.join(commands, f"step{number}.sh")
            with open(script, "w") as f:
                f.write(substitute(step["run"], contexts))
            output = os.path.join(commands, f"set_output_{number}")
            summary = os.path.join(commands, f"step_summary_{number}")
            for name in (output, summary):
                open(name, "w").close()
            env = {**self.env, "GITHUB_ACTION_PATH": ROOT, "GITHUB_OUTPUT": output,
                   "GITHUB_STEP_SUMMARY": summary,
                   **{k: substitute(v, contexts) for k, v in step.get("env", {}).items()}}
            if step.get("shell") != "bash":
                raise AssertionError(f"a run step with the shell {step.get('shell')!r}, not bash")
            done = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", script],
                                  cwd=self.workspace, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=2400)
            result.stdout += done.stdout
            result.stderr += done.stderr
            result.status = done.returncode
            if step.get("id") == "quendrix":
                result.github_output += read(output).decode()
            result.summary += read(summary).decode()
            if "id" in step:
                contexts["steps"][step["id"]] = {"outputs": outputs_of(read(output).decode())}
            if done.returncode != 0:
                return result
        result.outputs = {name: substitute(declared["value"], contexts)
                          for name, declared in action.get("outputs", {}).items()}
        return result

    def path(self, *parts):
        return os.path.join(self.workspace, *parts)

    def temp_listing(self):
        """What the steps left in RUNNER_TEMP, the runner's own files aside."""
        found = []
        for top, dirs, files in os.walk(self.temp):
            found += [os.path.relpath(os.path.join(top, name), self.temp) for name in dirs + files]
        return sorted(re.sub(r"\Aquendrix\.[^/]{6}", "quendrix.XXXXXX", name) for name in found
                      if not name.startswith("_runner_file_commands"))


class Result:
    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.status = None
        # what the build step, the one that gives the action's output, wrote to GITHUB_OUTPUT
        self.github_output = ""
        self.summary = ""
        self.outputs = {}


NO_GH = "not verified: gh is not on PATH"


def header(base, archive, provenance=NO_GH):
    """What the action prints before quendrix runs."""
    return (f"quendrix {VERSION} for Linux X64: {base}/{archive}\n"
            f"{archive}: SHA-256 {sha256(os.path.join(ARCHIVES, archive))}, as SHA256SUMS lists\n"
            f"{archive}: build provenance {provenance}\n").encode()


def annotation(title, message):
    return f"::error title={title}::{escaped(message)}\n".encode()


def inert(output):
    """A regular expression for what quendrix printed, `output`, as the
    action passes it to the log: between the lines that stop and resume the
    runner's workflow commands, with a token of 32 hex digits."""
    return rb"::stop-commands::(?P<token>[0-9a-f]{32})\n" + output + rb"::(?P=token)::\n"


def log_lines(data):
    """A stream of a step's log cut into lines as the runner cuts it: at a
    line feed, a carriage return and line feed, or a carriage return alone."""
    return re.split(r"\r\n|\r|\n", data.decode(errors="surrogateescape"))


def is_command(line):
    """Whether the runner takes the line for a workflow command: ::name::
    after leading blanks, or the older form ##[name] anywhere in the line."""
    text = line.strip()
    return (text.startswith("::") and "::" in text[2:]) or "##[" in line


def commands_acted_on(result):
    """The workflow commands that the runner takes from a step's log. On
    standard output: every command but those from ::stop-commands::TOKEN to
    the line ::TOKEN::, and the stop itself. The runner reads standard error
    beside it, its lines taken in any order with those of standard output,
    so a command there counts wherever it stands."""
    acted, token = [], None
    for line in log_lines(result.stdout):
        text = line.strip()
        if token is not None:
            if text.lower().startswith(f"::{token}::".lower()):
                token = None
        elif text.startswith("::stop-commands::"):
            token = text[len("::stop-commands::"):]
        elif is_command(line):
            acted.append(line)
    return acted + [line for line in log_lines(result.stderr) if is_command(line)]


class Interface(unittest.TestCase):
    """action.yml as users write it into their workflows."""

    def setUp(self):
        with open(os.path.join(ROOT, "action.yml")) as f:
            self.action = yaml.safe_load(f)

    def test_inputs_output_and_steps(self):
        action = self.action
        self.assertEqual({n: (s.get("default"), s.get("required")) for n, s in action["inputs"].items()},
                         {"project": (".", False), "version": ("", False),
                          "release-url": ("", False), "python-version": ("", False)})
        self.assertEqual(action["outputs"], {"executable": {
            "description": "The absolute path of the executable that the run built.",
            "value": "${{ steps.quendrix.outputs.executable }}"}})
        self.assertEqual(action["runs"]["using"], "composite")
        setup, download, build = action["runs"]["steps"]
        self.assertEqual(setup["if"], "inputs.python-version != ''")
        self.assertRegex(setup["uses"], r"\Aactions/setup-python@[0-9a-f]{40}\Z")
        self.assertEqual(setup["with"], {"python-version": "${{ inputs.python-version }}"})
        for step, script in ((download, "fetch"), (build, "run")):
            self.assertEqual(step["shell"], "bash")
            self.assertEqual(step["run"], f'"$GITHUB_ACTION_PATH/ci/action/{script}"')
        # the token goes to the step that downloads, never to the one that
        # runs the project's code
        self.assertEqual(download["env"], {
            "ACTION_VERSION": "${{ inputs.version }}", "ACTION_RELEASE_URL": "${{ inputs.release-url }}",
            "ACTION_REPOSITORY": "${{ github.action_repository }}",
            "ACTION_TOKEN": "${{ github.token }}"})
        self.assertEqual(build["env"], {
            "ACTION_PROJECT": "${{ inputs.project }}",
            **{f"ACTION_{name.upper()}": f"${{{{ steps.download.outputs.{name} }}}}"
               for name in ("quendrix", "directory", "version", "provenance")}})

    def test_the_scripts_are_executable(self):
        for script in ("fetch", "run", "check-executable"):
            self.assertTrue(os.access(os.path.join(ROOT, "ci", "action", script), os.X_OK), script)


class MainRoad(unittest.TestCase):
    """The example, checked out as the workspace, built with the defaults but
    release-url, by the genuine tools."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.job = Job(cls.addClassCleanup, env=job_pip())
        cls.job.checkout(EXAMPLE)
        cls.base = SERVER.serve("/releases", ARCHIVES, [LINUX, "SHA256SUMS"])
        cls.result = cls.job.run_action({"release-url": cls.base})
        cls.requests = SERVER.requests
        cls.executable = cls.job.path("velmora", "dist", "main")

    def test_it_builds_the_example_and_names_the_file(self):
        result = self.result
        self.assertEqual((result.status, result.stderr), (0, b""), result.stdout[-3000:])
        self.assertRegex(result.stdout, b"\\A" + re.escape(header(self.base, LINUX)) + inert(
            b"(" + ECHO + b"){5}" + re.escape(CLOSING + self.executable.encode() + b"\n")) + b"\\Z")
        self.assertEqual(commands_acted_on(result), [])
        self.assertEqual(result.outputs, {"executable": self.executable})
        self.assertRegex(result.github_output, r"\Aexecutable<<(ghadelimiter_[0-9a-f]{32})\n"
                         + re.escape(self.executable) + r"\n\1\n\Z")
        self.assertEqual(result.summary,
                         "| file | size | SHA-256 | quendrix | runner |\n"
                         "|---|---|---|---|---|\n"
                         f"| `{self.executable}` | {os.path.getsize(self.executable)} bytes "
                         f"| `{sha256(self.executable)}` | {VERSION} | Linux X64 |\n"
                         "\nThe quendrix archive: SHA-256 as the release's SHA256SUMS lists; "
                         f"build provenance {NO_GH}.\n")

    def test_it_downloads_only_the_archive_and_its_sums(self):
        self.assertEqual(self.requests, ["/releases/" + LINUX, "/releases/SHA256SUMS"])
        self.assertEqual(self.job.temp_listing(), sorted([
            "quendrix.XXXXXX", f"quendrix.XXXXXX/{LINUX}", "quendrix.XXXXXX/SHA256SUMS",
            f"quendrix.XXXXXX/quendrix-{VERSION}-linux-x86_64", "quendrix.XXXXXX/diagnostics",
            "quendrix.XXXXXX/stderr", "quendrix.XXXXXX/stdout"] + [f"quendrix.XXXXXX/quendrix-{VERSION}-linux-x86_64/{name}"
                                         for name in ("LICENSE", "NOTICES", "README.md", "quendrix", "quendrix.1")]))

    def test_the_file_runs_on_its_own(self):
        self.assertEqual(self.result.status, 0)
        script = subprocess.run([self.job.path("venv", "bin", "python"), "main.py"],
                                cwd=self.job.path("velmora"), env={}, capture_output=True)
        self.assertEqual((script.stderr, script.returncode), (b"", 0))
        self.assertIn(b"Hello from velmora", script.stdout)

        alone = run_elsewhere_alone(self, self.executable)
        self.assertEqual((alone.stdout, alone.stderr, alone.returncode), (script.stdout, b"", 0))

        # The hosted workflow's check of the output: given absolute paths,
        # and as that workflow's step gives them, the project relative to a
        # checkout that holds it as example/ beside ci/.
        checkout = tempfile.mkdtemp(prefix="quendrix-checkout-")
        self.addCleanup(shutil.rmtree, checkout, ignore_errors=True)
        os.symlink(os.path.join(ROOT, "ci"), os.path.join(checkout, "ci"))
        os.symlink(self.job.workspace, os.path.join(checkout, "example"))
        with open(os.path.join(ROOT, ".github", "workflows", "action.yml")) as f:
            step, = [s for s in yaml.safe_load(f)["jobs"]["build"]["steps"]
                     if "check-executable" in s.get("run", "")]
        executable = substitute(step["env"]["EXECUTABLE"], {"steps": {"quendrix": {
            "outputs": {"executable": self.executable}}}})
        for how, command, cwd in (
                ("absolute paths", [os.path.join(ROOT, "ci", "action", "check-executable"),
                                    self.job.workspace, self.executable], ROOT),
                ("the workflow's step", ["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c",
                                         step["run"]], checkout)):
            with self.subTest(how):
                checked = subprocess.run(command, cwd=cwd, capture_output=True, env={
                    "PATH": SYSTEM_PATH, "RUNNER_TEMP": self.job.temp, "EXECUTABLE": executable})
                self.assertEqual((checked.stdout, checked.stderr, checked.returncode),
                                 (self.executable.encode() + b" runs on its own and prints:\n"
                                  + script.stdout, b"", 0))


class FailingBuild(unittest.TestCase):
    """A requirement that neither the wheelhouse nor the index has: pip3 install -r
    requirements.txt fails, and so does the action, with quendrix's status."""

    maxDiff = None

    def test_the_failure_line_becomes_an_annotation(self):
        job = Job(self.addCleanup, env=job_pip())
        job.checkout(EXAMPLE, "app")
        with open(job.path("app", "requirements.txt"), "a") as f:
            f.write("velmora-lacks-this\n")
        base = SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
        result = job.run_action({"project": "app", "release-url": base + "/"})
        self.assertEqual(result.stderr, b"")
        logged = re.fullmatch(re.escape(header(base, LINUX)) + inert(
            b"(" + ECHO + b"){2}" + b"(?P<failure>" + STAMP + b"exit status 1)\n") + b"(?P<annotation>.*)",
            result.stdout, re.S)
        self.assertIsNotNone(logged, result.stdout[-3000:])
        self.assertEqual(logged["annotation"], annotation("quendrix failed", logged["failure"].decode()))
        self.assertEqual(result.status, 1)
        self.assertEqual((result.github_output, result.summary), ("", ""))
        self.assertTrue(os.path.isfile(job.path("app", "venv", "bin", "activate")))
        self.assertFalse(os.path.exists(job.path("app", "velmora", "dist")))


# Logs its words and GH_TOKEN into GH_LOG; `attestation verify` passes
# when GH_VERIFIES is 1, and otherwise fails as gh does: its progress first
# ("Loaded digest ..."), then the error, GH_SAYS, then more.
GH = """#!/bin/sh
printf '%s\\n' "$*" "GH_TOKEN=${GH_TOKEN:-}" >> "$GH_LOG"
echo "Loaded digest sha256:$(sha256sum < "$3" | cut -d ' ' -f 1) for file://$3" >&2
[ "$GH_VERIFIES" = 1 ] && { echo "Loaded 1 attestation from GitHub API"; exit 0; }
echo "Loaded 1 attestation from GitHub API" >&2
printf 'Error: %s\\n' "$GH_SAYS" >&2
echo "more that gh said" >&2
exit 1
"""
REFUSED = 'verifying with the signer workflow: expected refs/tags/v1.0, got refs/heads/fork'


def tools_with_gh(cleanup):
    tools = tempfile.mkdtemp(prefix="quendrix-gh-")
    cleanup(shutil.rmtree, tools)
    with open(os.path.join(tools, "gh"), "w") as f:
        f.write(GH)
    os.chmod(os.path.join(tools, "gh"), 0o755)
    return tools


class Provenance(unittest.TestCase):
    """With gh on PATH and the job's token, the archive's build provenance
    is checked with gh attestation verify, for the release workflow of the
    action's repository and the tag of the version. For the action's own
    release, which is always attested, a check that fails stops the step
    before quendrix runs; for a release-url the log says what gh found.
    What gh said is its error, not its first line."""

    maxDiff = None

    def test_what_gh_finds(self):
        tools = tools_with_gh(self.addCleanup)
        release = f"/OWNER/quendrix/releases/download/v{VERSION}"
        host = SERVER.url[len("https://"):]
        check = (f"gh attestation verify --repo OWNER/quendrix --signer-workflow "
                 f"{host}/OWNER/quendrix/.github/workflows/release.yml --source-ref refs/tags/v{VERSION}")
        hostile = "a\rb::warning::forged\n##[warning]old form ##[add-mask]x"
        said = lambda text: f"{check} said: Error: {text}"
        # what, release-url given, gh passes, the token, what gh says,
        # the provenance that the log shows, or the annotation that stops the step
        cases = [
            ("the action's release, verified", False, "1", "the-job-token", REFUSED,
             f"verified by {check}", None),
            ("the action's release, refused", False, "0", "the-job-token", REFUSED,
             None, f"{LINUX} failed the check of its build provenance: {said(REFUSED)}"),
            ("the action's release, no token", False, "1", "", REFUSED,
             None, f"cannot check the build provenance of {LINUX}: no token for gh"),
            ("the action's release, gh's error holds line breaks and commands", False, "0",
             "the-job-token", hostile, None,
             f"{LINUX} failed the check of its build provenance: {said('a')}"),
            ("a release-url, refused", True, "0", "the-job-token", REFUSED,
             f"not verified: {said(REFUSED)}", None),
            ("a release-url, gh's error holds commands", True, "0", "the-job-token",
             "x ##[warning]old form\r::error::y", f"not verified: {said('x ## [warning]old form')}", None),
            ("a release-url, no token", True, "1", "", REFUSED, "not verified: no token for gh", None),
        ]
        for what, given, verifies, token, says, provenance, stop in cases:
            with self.subTest(what):
                log = os.path.join(tools, "log")
                job = Job(self.addCleanup, path=tools + ":" + SYSTEM_PATH,
                          env={"GH_LOG": log, "GH_VERIFIES": verifies, "GH_SAYS": says,
                               "GITHUB_SERVER_URL": SERVER.url})
                job.checkout(EXAMPLE)
                job.token = token
                base = SERVER.serve(release, ARCHIVES, [LINUX, "SHA256SUMS"])
                # a project that is not there: quendrix fails at once
                result = job.run_action({"project": "absent", **({"release-url": base} if given else {})},
                                        action_repository="OWNER/quendrix")
                if stop:
                    self.assertEqual(result.stdout, header(base, LINUX)[:-len(f"{LINUX}: build provenance {NO_GH}\n")]
                                     + annotation("quendrix action", stop))
                    self.assertEqual(commands_acted_on(result), [annotation("quendrix action", stop).decode().rstrip("\n")])
                    self.assertFalse(os.path.exists(job.path("venv")))
                else:
                    self.assertTrue(result.stdout.startswith(header(base, LINUX, provenance)), result.stdout)
                    self.assertEqual(len(commands_acted_on(result)), 1, result.stdout)
                self.assertEqual((result.stderr, result.status), (b"", 1))
                if token:
                    with open(log) as f:
                        self.assertEqual(f.read(), f"attestation verify {job.temp}/"
                                         f"{os.path.basename(glob.glob(job.temp + '/quendrix.*')[0])}/"
                                         f"{LINUX} --repo OWNER/quendrix --signer-workflow {host}/OWNER/"
                                         f"quendrix/.github/workflows/release.yml --source-ref "
                                         f"refs/tags/v{VERSION}\nGH_TOKEN={token}\n")
                    os.remove(log)
                self.assertNotIn(b"the-job-token", result.stdout + result.stderr)


# A requirement whose setup code looks for the job's token in the environment
# of every process that it can read, as code from a pull request may, writes
# where it found it into found.txt beside it, and fails the build.
TOKEN_PROBE = """import os
token = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "token.txt"), "rb").read()
found = []
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            if token in f.read():
                found.append(pid)
    except OSError:
        pass
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "found.txt"), "w") as f:
    f.write(" ".join(found))
raise SystemExit("the probe ends the build")
"""


class TokenOutOfReach(unittest.TestCase):
    """The job's token reaches gh in the step that downloads, and no process
    that the project's own code can read: pip runs a requirement's setup.py,
    which looks for it in /proc/PID/environ of every process."""

    maxDiff = None

    def test_the_setup_code_of_a_requirement(self):
        token = "job-token-" + os.urandom(16).hex()
        tools = tools_with_gh(self.addCleanup)
        log = os.path.join(tools, "log")
        job = Job(self.addCleanup, path=tools + ":" + SYSTEM_PATH,
                  env={"GH_LOG": log, "GH_VERIFIES": "1", "GH_SAYS": "", **job_pip()})
        job.token = token
        job.checkout(EXAMPLE)
        os.mkdir(job.path("probe"))
        with open(job.path("probe", "setup.py"), "w") as f:
            f.write(TOKEN_PROBE)
        with open(job.path("probe", "token.txt"), "w") as f:
            f.write(token)
        with open(job.path("requirements.txt"), "a") as f:
            f.write("./probe\n")
        base = SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
        result = job.run_action({"release-url": base}, action_repository="OWNER/quendrix")
        self.assertEqual(result.status, 1, result.stdout[-3000:])
        with open(log) as f:
            self.assertTrue(f.read().endswith(f"\nGH_TOKEN={token}\n"))
        with open(job.path("probe", "found.txt")) as f:
            self.assertEqual(f.read(), "")
        self.assertNotIn(token.encode(), result.stdout + result.stderr)


# Lines that the runner would act on, in a name that a pull request chose:
# a warning, a mask after blanks and after a carriage return alone, the
# older form anywhere in a line, and an attempt to resume commands with a
# guessed token.
COMMANDS = ("\n::warning title=pr::injected\n  ::add-mask::velmora\rx\r::error::after a CR\n"
            "x ##[warning]old form\n::%s::\n" % ("0" * 32))


class NamesThatHoldWorkflowCommands(unittest.TestCase):
    """Paths of the checkout reach the log inert, whatever their names hold:
    quendrix's closing line, through a velmora linked to a directory whose
    name holds such lines and backticks, and its failure line; the
    annotation that the action makes stays one. A name that holds a closing
    text of its own does not choose the output."""

    maxDiff = None

    def test_the_closing_line(self):
        job = Job(self.addCleanup, env=job_pip())
        job.checkout(EXAMPLE, "app")
        # after the commands, a closing text that names x/v/dist/main, which
        # is a link to a file of the checkout that the build did not make
        name = "sources `x`" + COMMANDS + "\nDone !\nYou'll find the executable in x/v"
        os.mkdir(job.path("app", os.path.dirname(name)))
        os.rename(job.path("app", "velmora"), job.path("app", name))
        os.symlink(name, job.path("app", "velmora"))
        os.makedirs(job.path("x", "v", "dist"))
        os.symlink(job.path("app", "requirements.txt"), job.path("x", "v", "dist", "main"))
        base = SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
        result = job.run_action({"project": "app", "release-url": base})
        executable = job.path("app", name, "dist", "main")
        self.assertEqual((result.status, result.stderr), (0, b""), result.stdout[-3000:])
        self.assertRegex(result.stdout, b"\\A" + re.escape(header(base, LINUX)) + inert(
            b"(" + ECHO + b"){5}" + re.escape(CLOSING + executable.encode() + b"\n")) + b"\\Z")
        self.assertEqual(commands_acted_on(result), [])
        self.assertEqual(result.outputs, {"executable": executable})
        cell = "`` " + executable.replace("\r", " ").replace("\n", " ") + " ``"
        self.assertIn(f"| {cell} | {os.path.getsize(executable)} bytes |", result.summary)

    def test_a_failure_line(self):
        job = Job(self.addCleanup)
        base = SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
        project = "app" + COMMANDS
        result = job.run_action({"project": project, "release-url": base})
        failure = f"chdir {project}: no such file or directory"
        logged = re.fullmatch(re.escape(header(base, LINUX)) + inert(
            b"(?P<failure>" + STAMP + re.escape(failure.encode()) + b")\n") + b"(?P<annotation>.*)",
            result.stdout, re.S)
        self.assertIsNotNone(logged, result.stdout)
        made = annotation("quendrix failed", logged["failure"].decode())
        self.assertEqual((logged["annotation"], result.stderr, result.status), (made, b"", 1))
        self.assertEqual(commands_acted_on(result), [made.decode().rstrip("\n")])


def serve_stand_in(cleanup):
    """Serves under /s a Linux archive whose quendrix prints the file that
    STANDIN_STDOUT names and exits 0, with its SHA256SUMS; gives the URL."""
    served = tempfile.mkdtemp(prefix="quendrix-served-")
    cleanup(shutil.rmtree, served, ignore_errors=True)
    script = b"#!/bin/sh\ncat \"$STANDIN_STDOUT\"\n"
    info = tarfile.TarInfo(f"quendrix-{VERSION}-linux-x86_64/quendrix")
    info.size, info.mode = len(script), 0o755
    with tarfile.open(os.path.join(served, LINUX), "w:gz") as tar:
        tar.addfile(info, io.BytesIO(script))
    with open(os.path.join(served, "SHA256SUMS"), "w") as f:
        f.write(f"{sha256(os.path.join(served, LINUX))}  {LINUX}\n")
    return SERVER.serve("/s", served, [LINUX, "SHA256SUMS"]), served


class WhatTheOutputNames(unittest.TestCase):
    """The output `executable` is the project's velmora/dist/main, a regular
    file, and nothing else that a closing line may name: here a stand-in
    quendrix prints the closing text."""

    maxDiff = None

    def test_a_path_that_is_not_the_built_file(self):
        refused = "quendrix named a path that is not the regular file velmora/dist/main of the project"
        cases = [
            ("the built file", lambda job: job.path("velmora", "dist", "main"), None),
            ("a link in place of the built file, to a file of the checkout",
             lambda job: (os.remove(job.path("velmora", "dist", "main")),
                          os.symlink(job.path("secret"), job.path("velmora", "dist", "main")),
                          job.path("velmora", "dist", "main"))[-1], refused),
            ("a file of the checkout", lambda job: job.path("secret"), refused),
            ("a file of the checkout, through velmora/dist/..",
             lambda job: job.path("velmora", "dist", "..", "..", "secret"), refused),
            ("a directory", lambda job: job.path("velmora", "dist"), refused),
            ("the built file, after a second closing text",
             lambda job: job.path("secret") + "\n\n\nDone !\nYou'll find the executable in "
             + job.path("velmora", "dist", "main"), refused),
            ("no closing text", None, "quendrix ended without naming the executable"),
        ]
        for what, named, failure in cases:
            with self.subTest(what):
                job = Job(self.addCleanup)
                base, served = serve_stand_in(self.addCleanup)
                os.makedirs(job.path("velmora", "dist"))
                for name in (("velmora", "dist", "main"), ("secret",)):
                    with open(job.path(*name), "w") as f:
                        f.write("built\n" if name[0] == "velmora" else "[remote]\ntoken\n")
                stdout = os.path.join(served, "stdout")
                with open(stdout, "wb") as f:
                    f.write(b"[104 105]\n" * 5 + (CLOSING + named(job).encode() if named else b""))
                job.env["STANDIN_STDOUT"] = stdout
                result = job.run_action({"release-url": base})
                if failure:
                    self.assertEqual((result.status, result.outputs, result.summary), (1, {}, ""))
                    self.assertTrue(result.stdout.endswith(annotation("quendrix action", failure)),
                                    result.stdout)
                    self.assertEqual(commands_acted_on(result),
                                     [annotation("quendrix action", failure).decode().rstrip("\n")])
                else:
                    self.assertEqual((result.status, result.outputs), (0, {"executable": named(job)}))
                    self.assertEqual(commands_acted_on(result), [])
                self.assertEqual(result.stderr, b"")


def remove_sums_line(directory, name):
    path = os.path.join(directory, "SHA256SUMS")
    with open(path) as f:
        lines = [line for line in f if not line.rstrip("\n").endswith("  " + name)]
    with open(path, "w") as f:
        f.writelines(lines)


def list_twice(directory, name):
    with open(os.path.join(directory, "SHA256SUMS"), "a") as f:
        f.write("%s  %s\n" % ("0" * 64, name))


def alter(directory, name):
    path = os.path.join(directory, name)
    data = bytearray(read(path))
    data[len(data) // 2] ^= 0xFF
    with open(path, "wb") as f:
        f.write(data)


class BeforeQuendrixRuns(unittest.TestCase):
    """Failures that stop the action before quendrix runs: nothing is
    unpacked and no venv appears."""

    maxDiff = None

    def serve_copy(self, names, change=None):
        """Serves under /r copies of this build's Linux archive and
        SHA256SUMS, changed by `change`; gives the URL and the directory."""
        served = tempfile.mkdtemp(prefix="quendrix-served-")
        self.addCleanup(shutil.rmtree, served, ignore_errors=True)
        for name in names:
            shutil.copy(os.path.join(ARCHIVES, LINUX if name != "SHA256SUMS" else name),
                        os.path.join(served, name))
        if change:
            change(served)
        return SERVER.serve("/r", served, names), served

    def check_stopped(self, job, result, stdout, stderr=b"", requests=(), downloaded=()):
        self.assertEqual((result.stdout, result.stderr, result.status), (stdout, stderr, 1))
        self.assertEqual(SERVER.requests, ["/r/" + name for name in requests])
        self.assertEqual(job.temp_listing(), (["quendrix.XXXXXX"] if requests else [])
                         + ["quendrix.XXXXXX/" + name for name in sorted(downloaded)])
        self.assertFalse(os.path.exists(job.path("venv")))
        self.assertEqual((result.github_output, result.summary), ("", ""))

    def test_a_broken_download(self):
        archive_and_sums = [LINUX, "SHA256SUMS"]
        cases = [
            ("an archive altered after SHA256SUMS was written", archive_and_sums,
             lambda d: alter(d, LINUX),
             lambda d: f"{LINUX} has the SHA-256 {sha256(os.path.join(d, LINUX))}, "
                       f"but SHA256SUMS lists {sha256(os.path.join(ARCHIVES, LINUX))}"),
            ("SHA256SUMS without the archive's line", archive_and_sums,
             lambda d: remove_sums_line(d, LINUX), lambda d: f"SHA256SUMS lists no {LINUX}"),
            ("SHA256SUMS lists the archive twice, differently", archive_and_sums,
             lambda d: list_twice(d, LINUX),
             lambda d: f"SHA256SUMS lists {LINUX} twice, with different hashes"),
        ]
        for what, names, change, message in cases:
            with self.subTest(what):
                job = Job(self.addCleanup)
                job.checkout(EXAMPLE)
                base, served = self.serve_copy(names, change)
                result = job.run_action({"release-url": base})
                line = f"quendrix {VERSION} for Linux X64: {base}/{LINUX}\n".encode()
                self.check_stopped(job, result, line + annotation("quendrix action", message(served)),
                                   requests=names, downloaded=names)

    def test_no_archive_there(self):
        job = Job(self.addCleanup)
        job.checkout(EXAMPLE)
        base, _ = self.serve_copy(["SHA256SUMS"])
        result = job.run_action({"release-url": base})
        self.check_stopped(job, result,
                           f"quendrix {VERSION} for Linux X64: {base}/{LINUX}\n".encode()
                           + annotation("quendrix action", f"cannot download {base}/{LINUX}"),
                           stderr=b"curl: (22) The requested URL returned error: 404\n",
                           requests=[LINUX])

    def test_the_archive_for_each_runner(self):
        """The runner's system and processor choose the archive; here the
        SHA256SUMS that lists only the x86-64 Linux one stops it. Windows on
        Arm gets the x86-64 zip, and a line that says why."""
        emulated = b"Windows on Arm runs this x86-64 quendrix.exe under its x64 emulation\n"
        for runner_os, arch, archive, note in (("Linux", "ARM64", LINUX_AARCH64, b""),
                                               ("macOS", "X64", MACOS, b""), ("macOS", "ARM64", MACOS, b""),
                                               ("Windows", "X64", WINDOWS, b""),
                                               ("Windows", "ARM64", WINDOWS, emulated)):
            with self.subTest(f"{runner_os} {arch}"):
                job = Job(self.addCleanup, runner_os=runner_os, arch=arch)
                job.checkout(EXAMPLE)
                served = tempfile.mkdtemp(prefix="quendrix-served-")
                self.addCleanup(shutil.rmtree, served, ignore_errors=True)
                shutil.copy(os.path.join(ARCHIVES, LINUX), os.path.join(served, archive))
                with open(os.path.join(served, "SHA256SUMS"), "w") as f:
                    f.write(f"{sha256(os.path.join(ARCHIVES, LINUX))}  {LINUX}\n")
                base = SERVER.serve("/r", served, [archive, "SHA256SUMS"])
                result = job.run_action({"release-url": base})
                self.check_stopped(job, result,
                                   f"quendrix {VERSION} for {runner_os} {arch}: {base}/{archive}\n".encode()
                                   + note + annotation("quendrix action", f"SHA256SUMS lists no {archive}"),
                                   requests=[archive, "SHA256SUMS"], downloaded=[archive, "SHA256SUMS"])

    def test_inputs_that_are_refused(self):
        """A version is digits and dots, a release-url one https URL of
        plain characters: anything else stops the step before anything is
        printed or downloaded, and the annotation does not repeat it."""
        version = "the input version is not a version of digits and dots, such as 1.0"
        url = "the input release-url is not one https URL"
        base = SERVER.url + "/r"
        cases = [
            ({"version": "1.0\n::warning::forged"}, version),
            ({"version": "1.0\r::add-mask::x"}, version),
            ({"version": "1.0 ##[warning]forged"}, version),
            ({"version": "v1.0"}, version),
            ({"version": "1.0/../../x"}, version),
            ({"release-url": "http" + base[len("https"):]}, url),
            ({"release-url": base + "\n::warning::forged"}, url),
            ({"release-url": base + "##[warning]forged"}, url),
            ({"release-url": base + " " + base}, url),
            ({"release-url": base + "?x=1"}, url),
            ({"release-url": "file:///etc"}, url),
            ({"release-url": "https://user@127.0.0.1/r"}, url),
        ]
        for inputs, message in cases:
            with self.subTest(inputs):
                job = Job(self.addCleanup)
                job.checkout(EXAMPLE)
                SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
                result = job.run_action(inputs)
                self.check_stopped(job, result, annotation("quendrix action", message))
                self.assertEqual(commands_acted_on(result),
                                 [annotation("quendrix action", message).decode().rstrip("\n")])

    def test_no_repository_for_the_default_release(self):
        """Where GitHub leaves github.action_repository empty and the action
        is not the workflow's own checkout, the default release is not the
        user's repository's: the step stops and asks for release-url."""
        job = Job(self.addCleanup, env={"GITHUB_SERVER_URL": SERVER.url})
        job.checkout(EXAMPLE)
        SERVER.serve(f"/someone/app/releases/download/v{VERSION}", ARCHIVES, [LINUX, "SHA256SUMS"])
        result = job.run_action({}, action_repository="")
        self.check_stopped(job, result, annotation(
            "quendrix action", "GitHub did not say which repository the action comes from "
            "(github.action_repository is empty): give the input release-url"))

    def test_an_unsupported_runner(self):
        for runner_os, arch in (("Linux", "ARM"), ("Linux", "X86"), ("Windows", "X86"),
                                ("macOS", "X86"), ("FreeBSD", "X64"), ("FreeBSD", "ARM64")):
            with self.subTest(f"{runner_os} {arch}"):
                job = Job(self.addCleanup, runner_os=runner_os, arch=arch)
                job.checkout(EXAMPLE)
                SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
                result = job.run_action({"release-url": SERVER.url + "/r"})
                self.check_stopped(job, result, annotation(
                    "quendrix action",
                    f"quendrix has no release for {runner_os} {arch} runners; it has one for {SUPPORTED}"))


def tools_without(*names):
    """A directory of links to everything in /usr/bin but the named programs."""
    directory = tempfile.mkdtemp(prefix="quendrix-tools-")
    for name in os.listdir("/usr/bin"):
        if name not in names:
            os.symlink(os.path.join("/usr/bin", name), os.path.join(directory, name))
    return directory


EXTERNALLY_MANAGED = (
    "pip3 install virtualenv failed: this Python is externally managed, as on Ubuntu 24.04 and "
    "with Homebrew, and its pip3 installs nothing outside a virtual environment. Set the action's "
    "python-version input, and actions/setup-python provides a Python of its own; or set "
    "PIP_BREAK_SYSTEM_PACKAGES=1 in the job's environment.")
NO_WHICH = (
    "quendrix looks for python3 and pip3 with which, and there is no which on PATH: install it "
    "(Debian and Ubuntu: debianutils; Fedora and RHEL: which), or on Windows keep Git's usr/bin "
    "on PATH.")
NO_PIP3 = ("There is no pip3 on PATH: set the action's python-version input, and "
           "actions/setup-python provides Python with pip3.")


# Leaves a file behind and prints a command, wherever a Python imports it.
SYSCONFIG = """import os
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sysconfig-ran"), "w").close()
print("::warning::the checkout's sysconfig.py ran")
"""


class QuendrixFails(unittest.TestCase):
    """quendrix fails: its failure line stays in the log, becomes an
    annotation, with the fix for the failures that runners meet most, and the
    step ends with quendrix's status."""

    maxDiff = None

    def check_failed(self, job, inputs, base, echo_lines, failure, advice=None, action_repository=""):
        result = job.run_action(inputs, action_repository=action_repository)
        self.assertEqual(result.stderr, b"")
        logged = re.fullmatch(re.escape(header(base, LINUX)) + inert(
            b"(" + ECHO + b"){%d}" % echo_lines + b"(?P<failure>" + STAMP + re.escape(failure.encode())
            + b")\n") + b"(?P<annotation>.*)", result.stdout, re.S)
        self.assertIsNotNone(logged, result.stdout[-3000:])
        message = logged["failure"].decode() + ("\n" + advice if advice else "")
        self.assertEqual(logged["annotation"], annotation("quendrix failed", message))
        self.assertEqual(commands_acted_on(result), [annotation("quendrix failed", message)
                                                            .decode().rstrip("\n")])
        self.assertEqual(result.status, 1)
        self.assertEqual((result.github_output, result.summary, result.outputs), ("", "", {}))
        return result

    def test_the_fixes_that_it_names(self):
        pip = job_pip(break_system_packages=False)
        cases = [
            ("the externally managed Python of Debian", SYSTEM_PATH, pip, 0, "exit status 1",
             EXTERNALLY_MANAGED),
            ("no which", ("which",), job_pip(), 0,
             'exec: "which": executable file not found in $PATH', NO_WHICH),
            ("no pip3", ("pip3",), job_pip(), 0, "exit status 1", NO_PIP3),
        ]
        for what, path, env, echo_lines, failure, advice in cases:
            with self.subTest(what):
                if isinstance(path, tuple):
                    tools = tools_without(*path)
                    self.addCleanup(shutil.rmtree, tools)
                    path = tools
                job = Job(self.addCleanup, path=path, env=env)
                job.checkout(EXAMPLE)
                # a module of the checkout in the name of one of Python's:
                # the advice's own Python must never run it
                with open(job.path("sysconfig.py"), "w") as f:
                    f.write(SYSCONFIG)
                base = SERVER.serve("/r", ARCHIVES, [LINUX, "SHA256SUMS"])
                self.check_failed(job, {"release-url": base}, base, echo_lines, failure, advice)
                self.assertFalse(os.path.exists(job.path("sysconfig-ran")))

    def test_the_default_release_and_a_failure_line_that_needs_escaping(self):
        """No version and no release-url: the release of the action's
        repository for the version of its CMakeLists.txt, on the runner's
        GitHub server; the repository of the workflow when the action is its
        own checkout."""
        project = "no%such\r\nproject"
        # the action's own checkout as the workspace (uses: ./): the action's
        # directory itself; quendrix fails before it writes there
        for action_repository, repository, workspace in (("OWNER/quendrix", "someone/app", None),
                                                         ("", "OWNER/quendrix", ROOT)):
            with self.subTest(action_repository=action_repository, repository=repository):
                job = Job(self.addCleanup, env={"GITHUB_SERVER_URL": SERVER.url}, repository=repository,
                          workspace=workspace)
                base = SERVER.serve(f"/OWNER/quendrix/releases/download/v{VERSION}", ARCHIVES,
                                    [LINUX, "SHA256SUMS"])
                self.check_failed(job, {"project": project}, base, 0,
                                  f"chdir {project}: no such file or directory",
                                  action_repository=action_repository)
                self.assertEqual(SERVER.requests, [f"/OWNER/quendrix/releases/download/v{VERSION}/{n}"
                                                   for n in (LINUX, "SHA256SUMS")])


def action_section():
    return section(document("docs/action.md"), "# quendrix in GitHub Actions")


def lint(directory, *files):
    return subprocess.run([os.path.join(ROOT, "ci", "lint-workflows"), *files], cwd=directory,
                          capture_output=True, text=True, timeout=600)


class ActionDocument(unittest.TestCase):
    """docs/action.md, on the action: its workflow lints like the
    project's own, and its table of inputs is that of action.yml."""

    maxDiff = None

    def setUp(self):
        self.section = action_section()

    def lint_example(self, text):
        scratch = tempfile.mkdtemp(prefix="quendrix-lint-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        with open(os.path.join(scratch, "build.yml"), "w") as f:
            f.write(text)
        return lint(scratch, "build.yml")

    def test_the_example_workflow_lints(self):
        """As written, the lint has one finding, the pin rule of this
        project on the action's tag; pinned by commit as docs/action.md says, it
        lints clean."""
        workflow, = re.findall(r"^```yaml\n(.*?)^```$", self.section, re.M | re.S)
        uses = f"OWNER/quendrix@v{VERSION}"
        line = workflow[:workflow.index(uses)].count("\n") + 1
        done = self.lint_example(workflow)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (f"build.yml:{line}: {uses} is not pinned to a full commit hash [rule pin]\n"
                          "lint-workflows: 1 finding in 1 file\n", "", 1))
        self.assertIn(f"`uses: OWNER/quendrix@COMMIT # v{VERSION}`", self.section)
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        done = self.lint_example(workflow.replace(uses, f"OWNER/quendrix@{commit} # v{VERSION}"))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("lint-workflows: 1 file clean\n", "", 0))

    def test_the_action_and_its_workflow_lint_clean(self):
        done = lint(ROOT, "action.yml", ".github/workflows/action.yml")
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("lint-workflows: 2 files clean\n", "", 0))

    def test_the_inputs_are_those_of_action_yml(self):
        rows = re.findall(r"^\| `([a-z-]+)` \| ([^|]*) \|", self.section, re.M)
        with open(os.path.join(ROOT, "action.yml")) as f:
            action = yaml.safe_load(f)
        self.assertEqual([name for name, _ in rows], list(action["inputs"]))
        self.assertEqual(dict(rows)["project"], "`.`")
        for name, declared in action["inputs"].items():
            if name != "project":
                self.assertEqual(declared["default"], "", name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
