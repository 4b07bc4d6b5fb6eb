"""The hooks of the wheels. The build hook puts the executable that a CMake
package step made into the wheel as its one script, and tags the wheel for
the platform that step names, not for the host that builds it. The metadata
hook gives the project's URLs and its description, the README, whose links
to the checkout's files and to its own headings become links to the
repository at the release's tag, since PyPI shows the description apart
from the repository and never lets it be changed.

QUENDRIX_WHEEL_EXECUTABLE: the executable, quendrix or quendrix.exe.
QUENDRIX_WHEEL_PLATFORM: the wheel's platform tag, for example
manylinux_2_17_x86_64.manylinux2014_x86_64 or win_amd64.
QUENDRIX_PROJECT_URL: the repository's https URL, which a release gives;
without it the URLs and the README's commands hold the placeholder OWNER,
which ci/check-release-tag refuses for a release.
QUENDRIX_WHEEL_NOTICES: the NOTICES of the runtimes linked into the
executable, put into the wheel's metadata directory beside the LICENSE.
"""
import os
import re
import stat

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


class QuendrixExecutable(BuildHookInterface):
    PLUGIN_NAME = "custom"

    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            raise RuntimeError("quendrix is published as wheels alone: build with --wheel")
        executable = os.environ.get("QUENDRIX_WHEEL_EXECUTABLE", "")
        platform = os.environ.get("QUENDRIX_WHEEL_PLATFORM", "")
        notices = os.environ.get("QUENDRIX_WHEEL_NOTICES", "")
        if not executable or not platform or not notices:
            raise RuntimeError("set QUENDRIX_WHEEL_EXECUTABLE, QUENDRIX_WHEEL_PLATFORM and "
                               "QUENDRIX_WHEEL_NOTICES: the wheel holds an executable that a CMake preset built")
        mode = os.stat(executable).st_mode
        # hatchling gives the script the mode 0o100755 only if the file has
        # its owner's execute bit; without it pip installs a file that cannot run.
        if not stat.S_ISREG(mode) or not mode & stat.S_IXUSR:
            raise RuntimeError(executable + " is not an executable file")
        name = "quendrix.exe" if platform.startswith("win") else "quendrix"
        data = "%s-%s.data" % (self.metadata.core.name, self.metadata.version)
        build_data["force_include"][os.path.abspath(executable)] = data + "/scripts/" + name
        build_data["extra_metadata"][os.path.abspath(notices)] = "NOTICES"
        build_data["tag"] = "py3-none-" + platform
        # a native program: installed into the platform's scripts directory
        build_data["pure_python"] = False
