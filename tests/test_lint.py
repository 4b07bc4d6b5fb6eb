"""The GitHub workflows as docs/releasing.md tells of them, and ci/lint-workflows,
the lint of the workflows: a clean workflow passes, and each kind of
finding, by either pinned linter or by one of the project's rules, fails
with the line that names it. The labels that .github/actionlint.yaml names
pass, and only those.
"""

import os
import re
import subprocess
import tempfile
import unittest

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINT = os.path.join(REPOSITORY, "ci", "lint-workflows")
HASH = "3d3c42e5aac5ba805825da76410c181273ba90b1"

CLEAN = f"""name: clean
on:
  push:
permissions:
  contents: read
jobs:
  mac:
    runs-on: ${{{{ matrix.runner }}}}
    strategy:
      matrix:
        runner: [macos-15-intel, macos-15]
    steps:
      - uses: actions/checkout@{HASH} # v7.0.1
      - run: ci/check "$REF"
        env:
          REF: ${{{{ github.ref_name }}}}
  win:
    runs-on: windows-2025
    steps:
      - run: |
          ci/one
          ci/two
"""


def variant(old, new):
    assert old in CLEAN, old
    return CLEAN.replace(old, new, 1)


# name, workflow, the lines that the lint prints
CASES = [
    ("event data in a script (both actionlint and the rule)",
     variant('ci/check "$REF"', "ci/check ${{ github.event.head_commit.message }}"),
     ['w.yml:14:27: "github.event.head_commit.message" is potentially untrusted. avoid using it '
      "directly in inline scripts. instead, pass it through an environment variable. see "
      "https://docs.github.com/en/actions/security-guides/security-hardening-for-github-actions "
      "for more details [actionlint expression]",
      "w.yml:14: a run: script holds a ${{ }} expression; pass the value through env: [rule run]"]),
    ("any expression in a block script",
     variant("ci/two", "ci/two ${{ github.sha }}"),
     ["w.yml:20: a run: script holds a ${{ }} expression; pass the value through env: [rule run]"]),
    ("a runner label that nobody named",
     variant("windows-2025", "windows-2099"),
     ['w.yml:18:14: label "windows-2099" is unknown. available labels are "windows-latest", '
      '"windows-2022", "windows-2019", "windows-2016", "ubuntu-latest", "ubuntu-22.04", '
      '"ubuntu-20.04", "ubuntu-18.04", "macos-latest", "macos-12", "macos-12.0", "macos-11", '
      '"macos-11.0", "macos-10.15", "self-hosted", "x64", "arm", "arm64", "linux", "macos", '
      '"windows". if it is a custom label for self-hosted runner, set list of labels in '
      "actionlint.yaml config file [actionlint runner-label]"]),
    ("a key that the schema and actionlint refuse",
     variant("    runs-on: windows-2025", "    runs-on: windows-2025\n    timeout: 5"),
     ['w.yml:19:5: unexpected key "timeout" for "job" section. expected one of "concurrency", '
      '"container", "continue-on-error", "defaults", "env", "environment", "if", "name", "needs", '
      '"outputs", "permissions", "runs-on", "secrets", "services", "steps", "strategy", '
      '"timeout-minutes", "uses", "with" [actionlint syntax-check]',
      "w.yml: /jobs/win OneOf conditions are not met [action-validator one_of]",
      "w.yml:   /jobs/win Property conditions are not met: Additional property 'timeout' is not "
      "allowed [action-validator properties]",
      "w.yml:   /jobs/win Property conditions are not met: Additional property 'runs-on' is not "
      "allowed [action-validator properties]",
      "w.yml:   /jobs/win Property conditions are not met: Additional property 'steps' is not "
      "allowed [action-validator properties]",
      "w.yml:   /jobs/win Property conditions are not met: Additional property 'timeout' is not "
      "allowed [action-validator properties]",
      "w.yml:   /jobs/win/uses This property is required [action-validator required]"]),
    ("an action by tag",
     variant(f"actions/checkout@{HASH} # v7.0.1", "actions/checkout@v7"),
     ["w.yml:13: actions/checkout@v7 is not pinned to a full commit hash [rule pin]"]),
    ("an action by a short hash",
     variant(f"@{HASH}", f"@{HASH[:12]}"),
     [f"w.yml:13: actions/checkout@{HASH[:12]} is not pinned to a full commit hash [rule pin]"]),
    ("a pinned action without its version",
     variant(" # v7.0.1", ""),
     [f'w.yml:13: actions/checkout@{HASH} has no version comment such as "# v1.2.3" [rule pin]']),
    ("write permissions at the top",
     variant("contents: read", "contents: write"),
     ['w.yml: the top-level permissions are not "contents: read" alone [rule permissions]']),
    ("no permissions at the top",
     variant("permissions:\n  contents: read\n", ""),
     ['w.yml: the top-level permissions are not "contents: read" alone [rule permissions]']),
    ("a long script",
     variant("          ci/two\n", "".join("          ci/step%d\n" % i for i in range(6))),
     ["w.yml:20: a run: script of 7 lines; at most 6, the rest in a script of the repository "
      "[rule run]"]),
]


def workflow(name):
    with open(os.path.join(REPOSITORY, ".github", "workflows", name)) as f:
        return f.read()


def job(text, name):
    """The lines of one job of a workflow, from its key to the next job's."""
    start = text.index("\n  %s:\n" % name)
    following = re.compile(r"^  [\w-]+:$", re.M).search(text, start + len(name) + 5)
    return text[start:following.start() if following else len(text)]


def job_permissions(text):
    """The permissions a job's own mapping grants, in order."""
    permissions = re.search(r"\n    permissions:\n((?:      .*\n)+)", text).group(1)
    return re.findall(r"^      ([\w-]+: \w+)", permissions, re.M)


class Workflows(unittest.TestCase):
    """What docs/releasing.md says of the workflows, beyond what the lint checks."""

    def test_ci_and_release_call_the_same_proofs(self):
        ci, release = workflow("ci.yml"), workflow("release.yml")
        self.assertIn('on:\n  push:\n    branches: ["**"]\n  pull_request:\n', ci)
        self.assertIn('on:\n  push:\n    tags: ["v*"]\n', release)
        for text in (ci, release):
            self.assertEqual(text.count("uses: ./.github/workflows/proofs.yml"), 1)
        self.assertIn("workflow_call:", workflow("proofs.yml"))

    def test_the_runners(self):
        proofs = workflow("proofs.yml")
        self.assertRegex(job(proofs, "archives"),
                         r"runs-on: ubuntu-latest\n    container:\n      image: debian:12\n")
        self.assertIn("runner: [macos-15-intel, macos-15]", job(proofs, "macos"))
        self.assertIn("runs-on: windows-2025", job(proofs, "windows"))
        self.assertIn("shell: bash", job(proofs, "windows"))
        # the Arm runners: the aarch64 Linux archive, and the x86-64 zip under emulation
        self.assertIn("runs-on: ubuntu-24.04-arm", job(proofs, "linux-arm"))
        self.assertIn("ci/check-archive-natively archives linux-aarch64", job(proofs, "linux-arm"))
        self.assertIn("runs-on: windows-11-arm", job(proofs, "windows-arm"))
        self.assertIn("shell: bash", job(proofs, "windows-arm"))
        self.assertIn("ci/check-archive-natively archives windows-x86_64 windows-test-helpers", job(proofs, "windows-arm"))

    def test_only_the_release_job_writes_and_only_after_the_proofs(self):
        release = workflow("release.yml")
        for name in ("ci.yml", "proofs.yml"):
            self.assertNotIn(": write", workflow(name))
        publishing, pypi = job(release, "release"), job(release, "pypi")
        self.assertEqual(release.count(": write"), publishing.count(": write") + pypi.count(": write"))
        self.assertEqual(job_permissions(publishing),
                         ["contents: write", "id-token: write", "attestations: write"])
        self.assertEqual(job_permissions(pypi), ["id-token: write"])
        self.assertIn("needs: [proofs, pack]", publishing)
        self.assertIn("needs: version", job(release, "proofs"))
        self.assertIn("needs: version", job(release, "pack"))

    def test_every_release_file_is_attested_before_it_is_published(self):
        publishing = job(workflow("release.yml"), "release")
        attest = re.search(r"- uses: actions/attest@[0-9a-f]{40} # v4[\w.]*\n"
                           r"        with:\n          subject-path: archives/\*\n", publishing)
        self.assertIsNotNone(attest, publishing)
        self.assertLess(attest.start(), publishing.index("ci/publish-release"))
        self.assertGreater(attest.start(), publishing.index("- run: ci/same-files tested archives\n"))
        self.assertLess(publishing.index("name: archives\n          path: tested\n"),
                        publishing.index("name: release-files\n          path: archives\n"))

    def test_the_release_files_come_from_a_job_without_a_package_index(self):
        release = workflow("release.yml")
        pack = job(release, "pack")
        self.assertRegex(pack, r"runs-on: ubuntu-latest\n    container:\n      image: debian:12\n")
        self.assertEqual(re.findall(r"- run: (.*)", pack), ["tests/setup", "ci/pack-release"])
        self.assertIn("name: release-files\n          path: build/release-files/archives\n", pack)
        self.assertNotIn("permissions", pack)

    def test_one_release_at_a_time_of_a_tag_of_the_default_branch(self):
        release = workflow("release.yml")
        self.assertIn("concurrency:\n  group: release-${{ github.ref }}\n  cancel-in-progress: false\n",
                      release)
        self.assertIn('- run: ci/check-release-tag "$TAG" "origin/$DEFAULT_BRANCH"\n'
                      "        env:\n          TAG: ${{ github.ref_name }}\n"
                      "          DEFAULT_BRANCH: ${{ github.event.repository.default_branch }}\n",
                      job(release, "version"))
        self.assertIn("fetch-depth: 0", job(release, "version"))


    def test_only_the_pypi_job_may_publish_and_only_the_wheels(self):
        release = workflow("release.yml")
        pypi = job(release, "pypi")
        self.assertIn("    needs: release\n", pypi)
        self.assertIn("    environment:\n      name: pypi\n", pypi)
        self.assertEqual(release.count("pypa/gh-action-pypi-publish@"), 1)
        self.assertIn("name: release-files\n          path: archives\n", pypi)
        self.assertRegex(pypi, r"- run: ci/pypi-wheels archives wheels\n(      #.*\n)*"
                               r"      - uses: pypa/gh-action-pypi-publish@dc37677b2e1c63e2034f94d8a5b11f265b73ba33"
                               r" # v1\.14\.2\n"
                               r"        with:\n          packages-dir: wheels/\n(          #.*\n)*"
                               r"          skip-existing: true\n")

class Checkout(unittest.TestCase):
    def test_every_text_file_keeps_its_line_feeds_on_windows(self):
        """A Windows runner checks out with core.autocrlf=true; .gitattributes
        keeps line feeds there for every text file git tracks, and the
        repository holds no carriage return before a line feed."""
        listed = subprocess.run(["git", "-C", REPOSITORY, "ls-files", "--eol", "-z"],
                                capture_output=True, text=True, check=True).stdout
        entries = [entry.split("\t", 1) for entry in listed.split("\0") if entry]
        self.assertGreater(len(entries), 50)
        wrong = [(path, info.split()) for info, path in entries
                 if info.split()[0] not in ("i/lf", "i/none", "i/", "i/-text")
                 or "eol=lf" not in info.split("attr/", 1)[1]]
        self.assertEqual(wrong, [])


class Lint(unittest.TestCase):
    maxDiff = None

    def lint(self, *files):
        return subprocess.run([LINT, *files], capture_output=True, text=True, timeout=300)

    def lint_text(self, text, name="w.yml"):
        scratch = tempfile.mkdtemp(prefix="quendrix-lint-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        with open(os.path.join(scratch, name), "w") as f:
            f.write(text)
        result = subprocess.run([LINT, name], cwd=scratch, capture_output=True, text=True,
                                timeout=300)
        return result

    def test_a_clean_workflow_passes(self):
        result = self.lint_text(CLEAN)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         ("lint-workflows: 1 file clean\n", "", 0))

    def test_each_finding_fails(self):
        for name, text, lines in CASES:
            with self.subTest(name):
                result = self.lint_text(text)
                count = "%d finding%s" % (len(lines), "" if len(lines) == 1 else "s")
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 ("".join(line + "\n" for line in lines) +
                                  "lint-workflows: %s in 1 file\n" % count, "", 1))

    def test_the_permission_scopes_newer_than_the_linters(self):
        """attestations, which the pinned linters predate, passes in a job's
        permissions with one of the three values, and only so."""
        def attesting(value, indent="    permissions:\n      contents: read\n      "):
            return variant("    runs-on: windows-2025\n", "    runs-on: windows-2025\n" + indent
                           + "attestations: " + value + "\n")
        cases = [
            # a job that may write runs only the release's scripts
            ("write, with id-token", variant("    runs-on: windows-2025\n",
                                             "    runs-on: windows-2025\n    permissions:\n"
                                             "      id-token: write\n      attestations: write\n"),
             ["w.yml:23: the job win may write and runs ci/one [rule separation]",
              "w.yml:23: the job win may write and runs ci/two [rule separation]"]),
            ("read", attesting("read"), []),
            ("none", attesting("none # not yet"), []),
            ("a value that is none of them", attesting("writ"),
             ['w.yml:21: the permission attestations is "writ", not read, write or none '
              "[rule permissions]"]),
            ("outside permissions", attesting("write", indent="    "),
             ["w.yml:19: the permission attestations stands outside a job's permissions "
              "[rule permissions]"]),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                result = self.lint_text(text)
                end = ("lint-workflows: %d finding%s in 1 file\n" % (len(lines), "s" * (len(lines) > 1))
                       if lines else "lint-workflows: 1 file clean\n")
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 ("".join(line + "\n" for line in lines) + end, "", 1 if lines else 0))

    def test_the_vars_context_newer_than_actionlint(self):
        """vars, which the pinned actionlint predates, passes where secrets
        may stand, and an unknown context is still refused."""
        where_env = variant("          REF: ${{ github.ref_name }}\n",
                            "          REF: ${{ github.ref_name }}\n          WHO: ${{ vars.MAINTAINER }}\n")
        self.assertEqual(self.lint_text(where_env).stdout, "lint-workflows: 1 file clean\n")
        unknown = variant("          REF: ${{ github.ref_name }}\n",
                          "          REF: ${{ github.ref_name }}\n          WHO: ${{ var.MAINTAINER }}\n")
        self.assertIn('undefined variable "var"', self.lint_text(unknown).stdout)

    def test_a_trigger_that_a_fork_can_cause(self):
        """A job of a workflow_run workflow asks, in one && chain, that the
        run came from a push to this repository; pull_request_target never
        passes."""
        def on_run(condition):
            return (f"name: t\non:\n  workflow_run:\n    workflows: [Release]\n    types: [completed]\n"
                    f"  workflow_dispatch:\npermissions:\n  contents: read\njobs:\n  check:\n"
                    f"    if: >-\n      {condition}\n    runs-on: ubuntu-latest\n    steps:\n"
                    f"      - run: ci/check\n")
        push = "github.event.workflow_run.event == 'push'"
        ours = "github.event.workflow_run.head_repository.full_name == github.repository"
        success = "github.event.workflow_run.conclusion == 'success'"
        missing = ("t.yml:10: the job check runs on workflow_run without asking for a push to this "
                   f"repository: its if: needs {push} && {ours} [rule trigger]")
        cases = [
            ("asked", f"github.event_name == 'workflow_dispatch' || ({success} && {push} && {ours})", []),
            ("success alone", f"github.event_name == 'workflow_dispatch' || {success}", [missing]),
            ("a push alone", f"{success} && {push}", [missing]),
            ("either", f"{push} || {ours}", [missing]),
            ("negated", f"!({push} && {ours})", [missing]),
        ]
        for name, condition, lines in cases:
            with self.subTest(name):
                result = self.lint_text(on_run(condition), "t.yml")
                self.assertEqual(result.stdout, "".join(line + "\n" for line in lines) + (
                    "lint-workflows: %d finding in 1 file\n" % len(lines) if lines
                    else "lint-workflows: 1 file clean\n"))
        result = self.lint_text(variant("on:\n  push:\n", "on:\n  pull_request_target:\n"))
        self.assertEqual(result.stdout.splitlines()[0], "w.yml:2: the trigger pull_request_target runs "
                         "with this repository's rights on a fork's pull request [rule trigger]")

    def test_a_job_that_writes_takes_only_files_packed_without_an_index(self):
        def release(writer_steps="", writer_extra="", packer_runs=("tests/setup", "ci/pack-release")):
            runs = "".join(f"      - run: {r}\n" for r in packer_runs)
            return (f"name: r\non:\n  push:\npermissions:\n  contents: read\njobs:\n"
                    f"  tested:\n    runs-on: ubuntu-latest\n    steps:\n      - run: ci/archives\n"
                    f"      - uses: actions/upload-artifact@{HASH} # v7.0.0\n        with:\n"
                    f"          name: archives\n          path: build/archives\n"
                    f"  pack:\n    runs-on: ubuntu-latest\n    container:\n      image: debian:12\n"
                    f"    steps:\n{runs}"
                    f"      - uses: actions/upload-artifact@{HASH} # v7.0.0\n        with:\n"
                    f"          name: files\n          path: build/files\n"
                    f"  publish:\n    needs: [tested, pack]\n    runs-on: ubuntu-latest\n{writer_extra}"
                    f"    permissions:\n      contents: write\n    steps:\n"
                    f"      - uses: actions/download-artifact@{HASH} # v8.0.1\n        with:\n"
                    f"          name: archives\n          path: tested\n"
                    f"      - uses: actions/download-artifact@{HASH} # v8.0.1\n        with:\n"
                    f"          name: files\n          path: files\n"
                    f"      - run: ci/same-files tested files\n{writer_steps}"
                    f"      - run: ci/publish-release \"$TAG\" files\n        env:\n"
                    f"          TAG: ${{{{ github.ref_name }}}}\n")
        cases = [
            ("clean", release(), []),
            ("the files packed by a job that runs the tests", release(packer_runs=("ci/archives",)),
             ["r.yml:35: the job publish may write and takes the artifact files, which no job of this "
              "workflow packs without a package index [rule separation]"]),
            ("pip in the job that writes", release(writer_steps="      - run: pip install twine\n"),
             ["r.yml:41: the job publish may write and runs pip [rule separation]"]),
            ("an action of its own choice", release(
                writer_steps=f"      - uses: someone/tool@{HASH} # v1.0\n"),
             ["r.yml:41: the job publish may write and uses someone/tool [rule separation]"]),
            ("a container", release(writer_extra="    container:\n      image: debian:12\n"),
             ["r.yml:26: the job publish may write and runs in a container, with services or as a "
              "reusable workflow [rule separation]"]),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                result = self.lint_text(text, "r.yml")
                self.assertEqual(result.stdout, "".join(line + "\n" for line in lines) + (
                    "lint-workflows: %d finding in 1 file\n" % len(lines) if lines
                    else "lint-workflows: 1 file clean\n"))

    def test_action_metadata_against_the_action_schema(self):
        action = ("name: a\ndescription: d\nruns:\n  using: composite\n  steps:\n"
                  f"    - uses: actions/checkout@{HASH} # v7.0.1\n"
                  "    - run: ci/go ${{ inputs.x }}\n      shell: bash\n")
        result = self.lint_text(action, "action.yml")
        self.assertEqual((result.stdout, result.returncode),
                         ("action.yml:7: a run: script holds a ${{ }} expression; pass the value "
                          "through env: [rule run]\nlint-workflows: 1 finding in 1 file\n", 1))
        result = self.lint_text(action.replace("description: d\n", ""), "action.yml")
        self.assertEqual((result.stdout.splitlines()[0], result.returncode),
                         ("action.yml: /description This property is required "
                          "[action-validator required]", 1))

    def test_without_files_it_fails(self):
        result = self.lint()
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         ("", "usage: lint-workflows FILE...\n", 2))


if __name__ == "__main__":
    unittest.main()
