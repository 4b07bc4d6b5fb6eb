"""The scripts of the release workflow: ci/check-release-tag lets only the
tag v<project version> through and names both otherwise; ci/publish-release
hands gh every file of the archives directory, once each file matches
SHA256SUMS and is listed there, and nothing when one does not; run again for
the same tag, it attaches the files to the release that exists.
ci/pypi-wheels gives the PyPI upload the wheels and the sdist alone, on the
same terms;
ci/same-files lets the release's files through only when they are the
tested ones, byte for byte; ci/check-release-files refuses wheels and
packages whose metadata still holds a placeholder;
and the upload that release.yml makes, run again after it stopped part way,
finishes it: twine, as the pinned publisher runs it with the workflow's
inputs, against a stand-in of PyPI that refuses, as PyPI does, a file that
it has.
"""

import hashlib
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import zipfile

import yaml

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_TAG = os.path.join(REPOSITORY, "ci", "check-release-tag")
PUBLISH = os.path.join(REPOSITORY, "ci", "publish-release")
PYPI_WHEELS = os.path.join(REPOSITORY, "ci", "pypi-wheels")
SAME_FILES = os.path.join(REPOSITORY, "ci", "same-files")
RELEASE_FILES = os.path.join(REPOSITORY, "ci", "check-release-files")

with open(os.path.join(REPOSITORY, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(quendrix VERSION ([0-9.]+)", f.read()).group(1)

# Logs its words, one to a line, after a line "gh"; keeps each release that
# it has made as a file in GH_RELEASES that says whether it is a draft, as
# `gh release view --json isDraft --jq .isDraft` does. Like gh, `release
# create` makes a draft, attaches the files and then publishes it; with
# GH_CANCEL set, it is cancelled after the draft is made. GitHub lets a
# second draft of a tag be made beside the first, and refuses a second
# published release. GH_VIEW_FAILS makes `release view` fail as it does
# when the network does.
GH = """#!/bin/sh
{ echo gh; for word in "$@"; do echo "$word"; done; } >> "$GH_LOG"
release=$GH_RELEASES/$3
case "$1 $2" in
    "release view")
        if [ -n "${GH_VIEW_FAILS:-}" ]; then
            echo "error connecting to api.github.com" >&2
            exit 1
        fi
        [ -e "$release" ] || { echo "release not found" >&2; exit 1; }
        cat "$release" ;;
    "release create")
        if [ -e "$release" ] && [ "$(cat "$release")" = false ]; then
            echo "HTTP 422: Validation Failed: Release.tag_name already exists" >&2
            exit 1
        fi
        [ ! -e "$release" ] || echo "a second draft" >> "$GH_LOG"
        echo true > "$release"
        [ -z "${GH_CANCEL:-}" ] || exit 130
        echo false > "$release" ;;
    "release edit")
        [ "$4" = --draft=false ] && echo false > "$release" ;;
esac
"""
NOTES = ("Download the archive for your system and SHA256SUMS, and check it as the "
         "README's \"Install\" says.")


GOOD_URL = "https://github.com/someone/quendrix"
GOOD_MAINTAINER = "Ann Example <ann@someone.org>"


def git(directory, *words):
    return subprocess.run(["git", "-C", directory, *words], check=True, capture_output=True,
                          text=True, env={"PATH": os.environ["PATH"], "HOME": directory,
                                          "GIT_AUTHOR_NAME": "a", "GIT_AUTHOR_EMAIL": "a@b.org",
                                          "GIT_COMMITTER_NAME": "a", "GIT_COMMITTER_EMAIL": "a@b.org"}
                          ).stdout.strip()


class ReleaseTag(unittest.TestCase):
    """check-release-tag in a checkout of its own: a clone whose main branch
    holds the tagged commit, and a side branch that does not."""

    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quendrix-tag-")
        self.addCleanup(shutil.rmtree, self.root)
        os.mkdir(os.path.join(self.root, "ci"))
        shutil.copy(CHECK_TAG, os.path.join(self.root, "ci"))
        shutil.copy(os.path.join(REPOSITORY, "CMakeLists.txt"), self.root)
        git(self.root, "init", "-q", "-b", "main")
        git(self.root, "add", ".")
        git(self.root, "commit", "-q", "-m", "release")
        git(self.root, "tag", "v" + VERSION)
        git(self.root, "update-ref", "refs/remotes/origin/main", "HEAD")

    def check(self, tag, branch="origin/main", **env):
        values = {"QUENDRIX_PROJECT_URL": GOOD_URL, "QUENDRIX_MAINTAINER": GOOD_MAINTAINER, **env}
        run = subprocess.run([os.path.join(self.root, "ci", "check-release-tag"), tag, branch],
                             capture_output=True, text=True,
                             env={"PATH": os.environ["PATH"], "HOME": self.root,
                                  **{k: v for k, v in values.items() if v is not None}})
        return run.stdout, run.stderr, run.returncode

    def test_only_v_and_the_project_version_passes(self):
        wrong = ("check-release-tag: the tag is {}, but the project version in CMakeLists.txt "
                 f"is {VERSION}: a release of it is tagged v{VERSION}\n")
        cases = [("v" + VERSION, f"check-release-tag: v{VERSION} is version {VERSION}, on origin/main; "
                  f"home page {GOOD_URL}, maintainer {GOOD_MAINTAINER}\n", "", 0)]
        for tag in (VERSION, "v" + VERSION + ".0", "v9.9", "V" + VERSION, "v" + VERSION + "-rc1", ""):
            cases.append((tag, "", wrong.format(tag), 1))
        for tag, stdout, stderr, code in cases:
            with self.subTest(tag=tag):
                self.assertEqual(self.check(tag), (stdout, stderr, code))

    def test_only_a_commit_of_the_default_branch(self):
        tag = "v" + VERSION
        git(self.root, "checkout", "-q", "-b", "side")
        git(self.root, "commit", "-q", "--allow-empty", "-m", "never merged")
        git(self.root, "tag", "-f", tag)
        self.assertEqual(self.check(tag), ("", f"check-release-tag: the commit of {tag} is not on "
                                           "origin/main: only a commit of the default branch is released\n", 1))
        self.assertEqual(self.check(tag, "origin/absent"),
                         ("", "check-release-tag: there is no branch origin/absent in the checkout\n", 1))
        git(self.root, "tag", "-f", tag, "main")
        self.assertEqual(self.check(tag), ("", f"check-release-tag: the tag {tag} is not the commit "
                                           "checked out\n", 1))
        git(self.root, "tag", "-d", tag)
        self.assertEqual(self.check(tag), ("", f"check-release-tag: there is no tag {tag} in the checkout\n", 1))

    def test_what_the_packages_name_is_given_and_no_placeholder(self):
        unset = "check-release-tag: QUENDRIX_PROJECT_URL is not set: the packages and wheels would name no home page\n"
        no_maintainer = ('check-release-tag: QUENDRIX_MAINTAINER is not set: give the repository the '
                         'variable QUENDRIX_MAINTAINER, as "Name <address>"\n')
        seed = "The quendrix developers <maintainers@users.noreply.c-seed-cbffd6b1.example>"
        cases = [
            ({"QUENDRIX_PROJECT_URL": None}, unset),
            ({"QUENDRIX_PROJECT_URL": ""}, unset),
            ({"QUENDRIX_PROJECT_URL": "https://github.com/OWNER/quendrix"},
             "check-release-tag: QUENDRIX_PROJECT_URL is https://github.com/OWNER/quendrix, a placeholder\n"),
            ({"QUENDRIX_PROJECT_URL": "http://github.com/someone/quendrix"},
             "check-release-tag: QUENDRIX_PROJECT_URL is http://github.com/someone/quendrix, which is not "
             "an https URL of a repository\n"),
            ({"QUENDRIX_PROJECT_URL": "https://github.com/someone/quendrix\nHomepage: x"},
             "check-release-tag: QUENDRIX_PROJECT_URL is https://github.com/someone/quendrix\nHomepage: x, "
             "which is not an https URL of a repository\n"),
            ({"QUENDRIX_MAINTAINER": None}, no_maintainer),
            ({"QUENDRIX_MAINTAINER": seed}, f"check-release-tag: QUENDRIX_MAINTAINER is {seed}, a placeholder\n"),
            ({"QUENDRIX_MAINTAINER": "ann@someone.org"},
             'check-release-tag: QUENDRIX_MAINTAINER is ann@someone.org, not "Name <address>"\n'),
        ]
        for env, message in cases:
            with self.subTest(env):
                self.assertEqual(self.check("v" + VERSION, **env), ("", message, 1))

    def test_without_a_tag_and_a_branch(self):
        for words in ([], ["v" + VERSION]):
            run = subprocess.run([CHECK_TAG, *words], capture_output=True, text=True)
            self.assertEqual((run.stdout, run.stderr, run.returncode),
                             ("", "usage: check-release-tag TAG BRANCH\n", 2))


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
    def publish(self, **gh):
        """Runs publish-release, with gh's variables `gh` for the stand-in;
        gives its result and what gh was asked, a list of words for each
        run of gh but the views."""
        env = {"PATH": self.tools + ":/usr/bin:/bin", "GH_LOG": self.log,
               "GH_RELEASES": self.releases, **gh}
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

    def state(self):
        with open(os.path.join(self.releases, "v1.0")) as f:
            return f.read()

    def test_run_again_after_a_cancelled_create(self):
        """A run cancelled while gh release create attached the files left a
        draft: the re-run attaches them to that draft, not to a second one,
        and publishes it."""
        first, _ = self.publish(GH_CANCEL="1")
        self.assertEqual((first.returncode, self.state()), (130, "true\n"))
        run, calls = self.publish()
        checked = "".join(f"{name}: OK\n" for name in sorted(self.files))
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (checked + "publish-release: the release v1.0 exists; its files of these "
                          "names are replaced\npublish-release: the release v1.0 was a draft, left by "
                          "a run that stopped; it is published now\n", "", 0))
        self.assertEqual(calls, [["release", "upload", "v1.0", "--clobber", "--", "SHA256SUMS"]
                                 + sorted(self.files), ["release", "edit", "v1.0", "--draft=false"]])
        self.assertEqual(self.state(), "false\n")

    def test_gh_that_cannot_tell_whether_the_release_exists(self):
        run, calls = self.publish(GH_VIEW_FAILS="1")
        self.assertEqual((run.returncode, calls), (1, []))
        self.assertTrue(run.stderr.endswith("publish-release: gh release view v1.0 failed: error "
                                            "connecting to api.github.com\n"), run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.releases, "v1.0")))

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


class SameFiles(unittest.TestCase):
    maxDiff = None

    def test_the_tested_files_and_no_other(self):
        def fill(directory, files):
            os.makedirs(directory, exist_ok=True)
            for name, data in files.items():
                with open(os.path.join(directory, name), "wb") as f:
                    f.write(data)
        files = {"SHA256SUMS": b"sums", "quendrix-1.0-linux-x86_64.tar.gz": b"linux", "a b.whl": b"w"}
        cases = [
            ("the same", files, "same-files: the 3 files of release are those of tested, byte for byte\n", "", 0),
            ("a byte differs", {**files, "a b.whl": b"W"}, "", "same-files: a b.whl differs\n", 1),
            ("one more", {**files, "extra.deb": b"d"}, "", "same-files: extra.deb is not a file of tested\n", 1),
            ("one less", {n: d for n, d in files.items() if n != "SHA256SUMS"}, "",
             "same-files: SHA256SUMS is not a file of release\n", 1),
        ]
        for what, release, stdout, stderr, status in cases:
            with self.subTest(what):
                root = tempfile.mkdtemp(prefix="quendrix-same-")
                self.addCleanup(shutil.rmtree, root)
                fill(os.path.join(root, "tested"), files)
                fill(os.path.join(root, "release"), release)
                run = subprocess.run([SAME_FILES, "tested", "release"], cwd=root, capture_output=True, text=True)
                self.assertEqual((run.stdout, run.stderr, run.returncode), (stdout, stderr, status))


SEED = "The quendrix developers <maintainers@users.noreply.c-seed-cbffd6b1.example>"


class ReleaseFiles(unittest.TestCase):
    """Wheels and packages made here with the metadata of a release, and
    with each placeholder in each place that holds one."""

    maxDiff = None

    def make(self, url=GOOD_URL, maintainer=GOOD_MAINTAINER, rpm_url=None, changelog=None):
        root = tempfile.mkdtemp(prefix="quendrix-files-")
        self.addCleanup(shutil.rmtree, root)
        files = os.path.join(root, "files")
        os.mkdir(files)
        with zipfile.ZipFile(os.path.join(files, "quendrix-1.0-py3-none-win_amd64.whl"), "w") as z:
            z.writestr("quendrix-1.0.dist-info/METADATA",
                       f"Metadata-Version: 2.1\nName: quendrix\nVersion: 1.0\nProject-URL: Homepage, {url}\n")
        tree = os.path.join(root, "deb")
        doc = os.path.join(tree, "usr", "share", "doc", "quendrix")
        os.makedirs(doc)
        os.mkdir(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: quendrix\nVersion: 1.0-1\nArchitecture: amd64\nMaintainer: {maintainer}\n"
                    f"Homepage: {url}\nDescription: d\n")
        with open(os.path.join(doc, "copyright"), "w") as f:
            f.write(f"Upstream-Contact: {maintainer}\nSource: {url}\n")
        subprocess.run(["sh", "-c", 'printf "%s\\n" "$1" | gzip -9n > "$2"', "sh",
                        f" -- {changelog or maintainer}  Sun, 20 Dec 2026 00:00:00 +0000",
                        os.path.join(doc, "changelog.Debian.gz")], check=True)
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree,
                        os.path.join(files, "quendrix_1.0-1_amd64.deb")], check=True, capture_output=True)
        with open(os.path.join(files, "quendrix-1.0-1.x86_64.rpm"), "wb") as f:
            f.write(b"\xed\xab\xee\xdb\x00" + (rpm_url or url).encode() + b"\x00" + maintainer.encode()
                    + b"\x00\x1f\x8b compressed payload")
        with open(os.path.join(files, "quendrix-1.0-linux-x86_64.tar.gz"), "wb") as f:
            f.write(b"OWNER/quendrix in the README, which is no metadata")
        return files

    def check(self, files):
        run = subprocess.run([RELEASE_FILES, files], capture_output=True, text=True)
        return run.stdout, run.stderr, run.returncode

    def test_the_metadata_of_a_release(self):
        self.assertEqual(self.check(self.make()), (
            "check-release-files: the metadata of the 3 wheels and packages names no placeholder\n", "", 0))

    def test_each_placeholder_left(self):
        owner = "https://github.com/OWNER/quendrix"
        cases = [
            ({"url": owner}, [f"quendrix-1.0-1.x86_64.rpm (header) holds a placeholder: {owner}",
                              f"quendrix-1.0-py3-none-win_amd64.whl (METADATA) holds a placeholder: "
                              f"Project-URL: Homepage, {owner}",
                              f"quendrix_1.0-1_amd64.deb (control) holds a placeholder: Homepage: {owner}",
                              f"quendrix_1.0-1_amd64.deb (copyright) holds a placeholder: Source: {owner}"]),
            ({"rpm_url": owner}, [f"quendrix-1.0-1.x86_64.rpm (header) holds a placeholder: {owner}"]),
            ({"changelog": SEED}, [f"quendrix_1.0-1_amd64.deb (changelog) holds a placeholder:  -- {SEED}  "
                                   "Sun, 20 Dec 2026 00:00:00 +0000"]),
        ]
        for change, lines in cases:
            with self.subTest(change):
                self.assertEqual(self.check(self.make(**change)),
                                 ("", "".join(f"check-release-files: {line}\n" for line in lines), 1))


class StandInPypi:
    """The upload endpoint of PyPI on the loopback address: it keeps the name
    of each file uploaded, and refuses a name it has as PyPI does, with 400
    and "File already exists"."""

    def __init__(self, has=()):
        self.files = list(has)
        self.uploaded = []
        pypi = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                name = re.search(rb'name="content"; filename="([^"]+)"', body).group(1).decode()
                if name in pypi.files:
                    self.send_response(400, "File already exists. See https://pypi.org/help/#file-name-reuse")
                else:
                    pypi.files.append(name)
                    pypi.uploaded.append(name)
                    self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/legacy/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def wheel(directory, tag):
    """A wheel of quendrix 1.0 with the platform tag, as twine reads one."""
    name = f"quendrix-1.0-py3-none-{tag}.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w") as z:
        z.writestr("quendrix-1.0.dist-info/METADATA",
                   "Metadata-Version: 2.1\nName: quendrix\nVersion: 1.0\nSummary: s\n")
        z.writestr("quendrix-1.0.dist-info/WHEEL",
                   f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: py3-none-{tag}\n")
        z.writestr("quendrix-1.0.dist-info/RECORD", "")
    return name


def publisher_options():
    """twine's options for the inputs that release.yml gives the PyPI
    publisher: skip-existing: true is --skip-existing."""
    with open(os.path.join(REPOSITORY, ".github", "workflows", "release.yml")) as f:
        steps = yaml.safe_load(f)["jobs"]["pypi"]["steps"]
    publish, = [step for step in steps if step.get("uses", "").startswith("pypa/gh-action-pypi-publish@")]
    given = publish["with"]
    unknown = set(given) - {"packages-dir", "skip-existing"}
    if unknown:
        raise AssertionError(f"the test does not know the publisher's inputs {unknown}")
    return ["--skip-existing"] if given.get("skip-existing") is True else []


class PypiUploadAgain(unittest.TestCase):
    """A re-run of the PyPI job after an upload that stopped part way: PyPI
    has the first wheel and refuses it, and the others are uploaded still."""

    def test_an_upload_that_stopped_part_way(self):
        wheels = tempfile.mkdtemp(prefix="quendrix-upload-")
        self.addCleanup(shutil.rmtree, wheels)
        names = sorted(wheel(wheels, tag) for tag in ("manylinux_2_17_x86_64.manylinux2014_x86_64",
                                                      "win_amd64"))
        for options, status, uploaded in (([], 1, []), (publisher_options(), 0, names[1:])):
            with self.subTest(options=options):
                pypi = StandInPypi(has=names[:1])
                self.addCleanup(pypi.stop)
                run = subprocess.run(["twine", "upload", "--non-interactive", "--disable-progress-bar",
                                      "--repository-url", pypi.url, *options,
                                      *[os.path.join(wheels, n) for n in names]],
                                     capture_output=True, text=True, timeout=120,
                                     env={"PATH": "/usr/bin:/bin", "HOME": wheels,
                                          "TWINE_USERNAME": "__token__", "TWINE_PASSWORD": "pypi-stand-in",
                                          "PYTHON_KEYRING_BACKEND": "keyring.backends.null.Keyring"})
                self.assertEqual((run.returncode, pypi.uploaded), (status, uploaded), run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
