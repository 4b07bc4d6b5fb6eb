"""The scripts of the release workflow: ci/check-release-tag lets only the
tag v<project version> through and names both otherwise; ci/publish-release
hands gh every file of the archives directory, once each file matches
SHA256SUMS and is listed there, and nothing when one does not; run again for
the same tag, it attaches the files to the release that exists.
ci/pypi-wheels gives the PyPI upload the wheels alone, on the same terms.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_TAG = os.path.join(REPOSITORY, "ci", "check-release-tag")
PUBLISH = os.path.join(REPOSITORY, "ci", "publish-release")
PYPI_WHEELS = os.path.join(REPOSITORY, "ci", "pypi-wheels")

with open(os.path.join(REPOSITORY, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)

# Logs its words, one to a line, after a line "gh"; keeps the releases that
# it has made as files in GH_RELEASES, and refuses, as GitHub does, to make
# one that exists.
GH = """#!/bin/sh
{ echo gh; for word in "$@"; do echo "$word"; done; } >> "$GH_LOG"
case "$1 $2" in
    "release view")
        [ -e "$GH_RELEASES/$3" ] || { echo "release not found" >&2; exit 1; } ;;
    "release create")
        if [ -e "$GH_RELEASES/$3" ]; then
            echo "HTTP 422: Validation Failed: Release.tag_name already exists" >&2
            exit 1
        fi
        : > "$GH_RELEASES/$3" ;;
esac
"""
NOTES = ("Download the archive for your system and SHA256SUMS, and check it as the "
         "README's \"Install\" says.")


class ReleaseTag(unittest.TestCase):
    def test_only_v_and_the_project_version_passes(self):
        wrong = ("check-release-tag: the tag is {}, but the project version in CMakeLists.txt "
                 f"is {VERSION}: a release of it is tagged v{VERSION}\n")
        cases = [("v" + VERSION, f"check-release-tag: v{VERSION} is version {VERSION}\n", "", 0)]
        for tag in (VERSION, "v" + VERSION + ".0", "v9.9", "V" + VERSION, "v" + VERSION + "-rc1", ""):
            cases.append((tag, "", wrong.format(tag), 1))
        for tag, stdout, stderr, code in cases:
            with self.subTest(tag=tag):
                run = subprocess.run([CHECK_TAG, tag], capture_output=True, text=True)
                self.assertEqual((run.stdout, run.stderr, run.returncode), (stdout, stderr, code))

    def test_without_a_tag(self):
        run = subprocess.run([CHECK_TAG], capture_output=True, text=True)
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         ("", "usage: check-release-tag TAG\n", 2))


class ArchivesDirectory(unittest.TestCase):
    """A directory of archives and their SHA256SUMS, and a gh that logs its words."""
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quendrix-publish-")
        self.addCleanup(shutil.rmtree, self.root)
        self.archives = os.path.join(self.root, "archives")
        self.tools = os.path.join(self.root, "tools")
        self.log = os.path.join(self.root, "log")
        self.releases = os.path.join(self.root, "releases")
        os.mkdir(self.archives)
        os.mkdir(self.tools)
        os.mkdir(self.releases)
        with open(os.path.join(self.tools, "gh"), "w") as f:
            f.write(GH)
        os.chmod(os.path.join(self.tools, "gh"), 0o755)
        self.files = {"quendrix-1.0-linux-x86_64.tar.gz": b"linux",
                      "quendrix-1.0-macos-universal.tar.gz": b"macos",
                      "quendrix-1.0-windows-x86_64.zip": b"windows",
                      "quendrix_1.0_amd64.deb": b"deb"}
        for name, data in self.files.items():
            self.write(name, data)
        self.write_sums(self.files)

    def write(self, name, data):
        with open(os.path.join(self.archives, name), "wb") as f:
            f.write(data)

    def list_a_name_that_a_pattern_matches(self):
        """SHA256SUMS lists, and the directory holds, quendrix-1.0-linux-x86_64Xtar.gz;
        the directory also holds the archive's own name, which it does not list."""
        files = dict(self.files)
        files["quendrix-1.0-linux-x86_64Xtar.gz"] = files.pop("quendrix-1.0-linux-x86_64.tar.gz")
        self.write("quendrix-1.0-linux-x86_64Xtar.gz", files["quendrix-1.0-linux-x86_64Xtar.gz"])
        self.write_sums(files)

    def write_sums(self, files):
        self.write("SHA256SUMS", "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)
                                         for name, data in sorted(files.items())).encode())


class PublishRelease(ArchivesDirectory):
    def publish(self):
        """Runs publish-release; gives its result and what gh was asked, a
        list of words for each run of gh."""
        env = {"PATH": self.tools + ":/usr/bin:/bin", "GH_LOG": self.log,
               "GH_RELEASES": self.releases}
        if os.path.exists(self.log):
            os.remove(self.log)
        run = subprocess.run([PUBLISH, "v1.0", self.archives], env=env, capture_output=True,
                             text=True)
        if not os.path.exists(self.log):
            return run, []
        with open(self.log) as f:
            words = f.read().splitlines()
        calls = []
        for word in words:
            if word == "gh":
                calls.append([])
            else:
                calls[-1].append(word)
        return run, [call for call in calls if call[:2] != ["release", "view"]]

    def test_every_file_attached(self):
        run, calls = self.publish()
        checked = "".join(f"{name}: OK\n" for name in sorted(self.files))
        self.assertEqual((run.stdout, run.stderr, run.returncode), (checked, "", 0))
        self.assertEqual(calls, [["release", "create", "v1.0", "--verify-tag",
                                  "--title", "quendrix 1.0", "--notes", NOTES, "--",
                                  "SHA256SUMS"] + sorted(self.files)])

    def test_run_again_for_the_same_tag(self):
        """A re-run of the release workflow, once its release exists: the
        files replace those of the same names there."""
        first, _ = self.publish()
        self.assertEqual(first.returncode, 0, first.stderr)
        run, calls = self.publish()
        checked = "".join(f"{name}: OK\n" for name in sorted(self.files))
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (checked + "publish-release: the release v1.0 exists; its files of these "
                          "names are replaced\n", "", 0))
        self.assertEqual(calls, [["release", "upload", "v1.0", "--clobber", "--", "SHA256SUMS"]
                                 + sorted(self.files)])

    def test_nothing_published_when_a_file_does_not_match(self):
        cases = [
            ("a changed archive", lambda: self.write("quendrix_1.0_amd64.deb", b"other"),
             "publish-release: a file does not match SHA256SUMS\n"),
            ("a file not listed", lambda: self.write("notes.txt", b"x"),
             "publish-release: notes.txt is not listed in SHA256SUMS\n"),
            ("a file not listed, whose name as a pattern matches a name that is",
             self.list_a_name_that_a_pattern_matches,
             "publish-release: quendrix-1.0-linux-x86_64.tar.gz is not listed in SHA256SUMS\n"),
            ("a listed file missing", lambda: os.remove(os.path.join(self.archives,
                                                                     "quendrix_1.0_amd64.deb")),
             "publish-release: a file does not match SHA256SUMS\n"),
            ("no SHA256SUMS", lambda: os.remove(os.path.join(self.archives, "SHA256SUMS")),
             "publish-release: no SHA256SUMS in %s\n"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                run, calls = self.publish()
                self.assertEqual((run.returncode, calls), (1, []))
                self.assertTrue(run.stderr.endswith(message.replace("%s", self.archives)),
                                run.stderr)


class PypiWheels(ArchivesDirectory):
    # the wheels and the sdist, beside the release archives (.tar.gz too)
    UPLOADS = {"quendrix-1.0-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64.whl":
               b"linux wheel",
               "quendrix-1.0-py3-none-win_amd64.win_arm64.whl": b"windows wheel",
               "quendrix-1.0.tar.gz": b"sdist"}

    def setUp(self):
        super().setUp()
        self.files.update(self.UPLOADS)
        for name, data in self.UPLOADS.items():
            self.write(name, data)
        self.write_sums(self.files)
        self.wheels = os.path.join(self.root, "wheels")

    def gather(self):
        run = subprocess.run([PYPI_WHEELS, self.archives, self.wheels], capture_output=True, text=True)
        copied = sorted(os.listdir(self.wheels)) if os.path.isdir(self.wheels) else None
        return run, copied

    def list_without(self, suffix):
        """SHA256SUMS without the files whose names end in suffix."""
        self.write_sums({n: d for n, d in self.files.items() if not n.endswith(suffix)})

    def test_the_wheels_and_the_sdist_alone(self):
        self.assertTrue(any(n.endswith(".tar.gz") and n not in self.UPLOADS for n in self.files))
        run, copied = self.gather()
        self.assertEqual((run.stderr, run.returncode, copied), ("", 0, sorted(self.UPLOADS)))
        for name, data in self.UPLOADS.items():
            with open(os.path.join(self.wheels, name), "rb") as f:
                self.assertEqual(f.read(), data)

    def test_nothing_copied_when_a_wheel_or_the_sdist_does_not_match(self):
        linux = sorted(self.UPLOADS)[0]
        cases = [
            ("a changed wheel", lambda: self.write(linux, b"other"),
             "pypi-wheels: a wheel or the sdist does not match SHA256SUMS\n"),
            ("a changed sdist", lambda: self.write("quendrix-1.0.tar.gz", b"other"),
             "pypi-wheels: a wheel or the sdist does not match SHA256SUMS\n"),
            ("a wheel not listed", lambda: self.write("quendrix-1.0-py3-none-any.whl", b"x"),
             "pypi-wheels: quendrix-1.0-py3-none-any.whl is not listed in SHA256SUMS\n"),
            ("an sdist not listed", lambda: self.write("quendrix-1.1.tar.gz", b"x"),
             "pypi-wheels: quendrix-1.1.tar.gz is not listed in SHA256SUMS\n"),
            ("a listed wheel missing", lambda: os.remove(os.path.join(self.archives, linux)),
             "pypi-wheels: a wheel or the sdist does not match SHA256SUMS\n"),
            ("no wheel", lambda: self.list_without(".whl"), "pypi-wheels: SHA256SUMS lists no wheel\n"),
            ("no sdist", lambda: self.list_without("1.0.tar.gz"), "pypi-wheels: SHA256SUMS lists no sdist\n"),
            ("two sdists", lambda: (self.write("quendrix-1.1.tar.gz", b"x"),
                                    self.write_sums(dict(self.files, **{"quendrix-1.1.tar.gz": b"x"}))),
             "pypi-wheels: SHA256SUMS lists more than one sdist\n"),
            ("no SHA256SUMS", lambda: os.remove(os.path.join(self.archives, "SHA256SUMS")),
             "pypi-wheels: no SHA256SUMS in %s\n"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                run, copied = self.gather()
                self.assertEqual((run.returncode, copied), (1, None))
                self.assertTrue(run.stderr.endswith(message.replace("%s", self.archives)), run.stderr)

    def test_without_two_directories(self):
        run = subprocess.run([PYPI_WHEELS, self.archives], capture_output=True, text=True)
        self.assertEqual((run.stdout, run.stderr, run.returncode), ("", "usage: pypi-wheels ARCHIVES WHEELS\n", 2))


if __name__ == "__main__":
    unittest.main()
