"""The hooks of the wheels.

The metadata hook gives the project's URLs and its description, the README,
whose links to the checkout's files and to its own headings become links to
the repository at the release's tag, since PyPI shows the description apart
from the repository and never lets it be changed.
QUENDRIX_PROJECT_URL: the repository's https URL, which a release gives;
without it the URLs and the README's commands hold the placeholder OWNER,
which ci/check-release-tag refuses for a release.

The build hook takes one of two roads.

The release road: cmake/wheel.cmake builds the wheel from a tree of the
wheel's own files, the notices of the runtimes linked into the executable
among its licence files, and names here the executable that a CMake package
step made, already tested and packed into its archive:

QUENDRIX_WHEEL_EXECUTABLE: the executable, quendrix or quendrix.exe.
QUENDRIX_WHEEL_PLATFORM: the wheel's platform tag, for example
manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64 or
win_amd64.win_arm64: the platforms that the executable runs on, not the
host that builds the wheel.

The source road, with neither set: pip building the sdist, a checkout
(`pip install .`) or a clone (`pip install git+URL`) on a machine that no
release wheel fits. The hook builds quendrix here with CMake and the
machine's C++17 compiler, and tags the wheel for this machine alone.
"""
import os
import re
import shutil
import stat
import subprocess
import sysconfig
import tempfile

from hatchling.builders.hooks.plugin.interface import BuildHookInterface
from hatchling.metadata.plugin.interface import MetadataHookInterface

ROOT = os.path.dirname(os.path.abspath(__file__))
PLACEHOLDER_URL = "https://github.com/OWNER/quendrix"
# A Markdown link's target: [text](target), outside code.
LINK = re.compile(r"(\]\()([^)\s]+)(\))")


def project_url():
    return os.environ.get("QUENDRIX_PROJECT_URL") or PLACEHOLDER_URL


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)


def absolute_links(text, url, tag):
    """The README with each link to a file of the checkout (docs/install.md,
    LICENSE, quendrix.1) and to a heading of its own (#install) made a link
    to that file of the repository at the tag; links with a scheme, and
    what stands in code, stay as they are."""
    base = "%s/blob/%s/" % (url, tag)

    def absolute(m):
        target = m.group(2)
        if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", target):
            return m.group(0)
        target = "README.md" + target if target.startswith("#") else target
        return m.group(1) + base + target + m.group(3)

    out, fenced = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            fenced = not fenced
        if fenced or line.startswith("```"):
            out.append(line)
            continue
        # inline code spans keep their text: only the parts between them change
        parts = re.split(r"(`+[^`]*`+)", line)
        out.append("".join(p if p.startswith("`") else LINK.sub(absolute, p) for p in parts))
    return "".join(out)


def description(readme, url, tag):
    """The README as PyPI shows it: where the release names its repository,
    the README's OWNER/quendrix (the repository in its commands, such as
    gh attestation verify --repo OWNER/quendrix) is that repository; its
    links are absolute at the tag."""
    if url != PLACEHOLDER_URL:
        readme = readme.replace("OWNER/quendrix", url.split("://", 1)[1].split("/", 1)[1])
    return absolute_links(readme, url, tag)


class QuendrixMetadata(MetadataHookInterface):
    PLUGIN_NAME = "custom"

    def update(self, metadata):
        url = project_url()
        metadata["urls"] = {"Homepage": url, "Source": url, "Issues": url + "/issues"}
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        metadata["readme"] = {"content-type": "text/markdown",
                              "text": description(readme, url, "v" + project_version())}

CMAKE_MINIMUM = (3, 25)
NEEDS = "quendrix builds from source with CMake %d.%d or later and a C++17 compiler" % CMAKE_MINIMUM


def stop(reason, scratch=None):
    """Ends the build with one message and no traceback: pip shows it as
    the build's output. The scratch directory goes with it."""
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    raise SystemExit("%s: %s" % (NEEDS, reason))


class QuendrixExecutable(BuildHookInterface):
    PLUGIN_NAME = "custom"

    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            raise RuntimeError("the build hook is the wheel's: build with --wheel")
        executable = os.environ.get("QUENDRIX_WHEEL_EXECUTABLE", "")
        platform = os.environ.get("QUENDRIX_WHEEL_PLATFORM", "")
        if executable or platform:
            if not executable or not platform:
                raise RuntimeError("set both QUENDRIX_WHEEL_EXECUTABLE and QUENDRIX_WHEEL_PLATFORM, or neither")
        else:
            executable, platform = self.build_from_source()
        mode = os.stat(executable).st_mode
        # hatchling gives the script the mode 0o100755 only if the file has
        # its owner's execute bit; without it pip installs a file that cannot run.
        if not stat.S_ISREG(mode) or not mode & stat.S_IXUSR:
            raise RuntimeError(executable + " is not an executable file")
        name = "quendrix.exe" if platform.startswith("win") else "quendrix"
        data = "%s-%s.data" % (self.metadata.core.name, self.metadata.version)
        build_data["force_include"][os.path.abspath(executable)] = data + "/scripts/" + name
        build_data["tag"] = "py3-none-" + platform
        # a native program: installed into the platform's scripts directory
        build_data["pure_python"] = False

    def finalize(self, version, build_data, artifact_path):
        if getattr(self, "scratch", None):
            shutil.rmtree(self.scratch, ignore_errors=True)

    def build_from_source(self):
        """Configures and builds quendrix in a scratch directory, never in
        the tree that pip builds from; returns the executable and this
        machine's platform tag."""
        cmake = shutil.which("cmake")
        if cmake is None:
            stop("cmake is not on PATH")
        found = run([cmake, "--version"])
        m = re.match(r"cmake version (\d+)\.(\d+)", found.stdout)
        if found.returncode != 0 or m is None:
            stop("%s --version did not say its version" % cmake)
        if (int(m.group(1)), int(m.group(2))) < CMAKE_MINIMUM:
            stop("%s is CMake %s.%s" % (cmake, m.group(1), m.group(2)))
        self.scratch = tempfile.mkdtemp(prefix="quendrix-build-")
        build = os.path.join(self.scratch, "build")
        configured = run([cmake, "-S", self.root, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                          "-DBUILD_TESTING=OFF"])
        if configured.returncode != 0:
            stop("CMake could not configure it with this machine's build tools (set CXX to choose the "
                 "compiler):\n" + tail(configured), self.scratch)
        built = run([cmake, "--build", build, "--config", "Release", "--parallel", "--target", "quendrix"])
        if built.returncode != 0:
            stop("the build failed:\n" + tail(built), self.scratch)
        for candidate in ("quendrix", "quendrix.exe", "Release/quendrix.exe"):
            path = os.path.join(build, candidate)
            if os.path.isfile(path):
                return path, re.sub(r"[-.]", "_", sysconfig.get_platform())
        stop("the build made no quendrix", self.scratch)


def run(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")


def tail(done, lines=20):
    """The last lines of what a command printed, which name what went wrong;
    not those that point into the build directory, which is removed."""
    kept = [line for line in done.stdout.rstrip().splitlines() if not line.startswith("See also ")]
    return "\n".join(kept[-lines:])
