"""The GitHub workflows as the README tells of them, and ci/lint-workflows,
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


class Workflows(unittest.TestCase):
    """What the README says of the workflows, beyond what the lint checks."""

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
        self.assertIn("ci/check-archive archives linux-aarch64", job(proofs, "linux-arm"))
        self.assertIn("runs-on: windows-11-arm", job(proofs, "windows-arm"))
        self.assertIn("shell: bash", job(proofs, "windows-arm"))
        self.assertIn("ci/check-archive archives windows-x86_64 windows-test-helpers", job(proofs, "windows-arm"))

    def test_only_the_release_job_writes_and_only_after_the_proofs(self):
        release = workflow("release.yml")
        for name in ("ci.yml", "proofs.yml"):
            self.assertNotIn(": write", workflow(name))
        self.assertEqual(release.count(": write"), 1)
        self.assertIn("contents: write", job(release, "release"))
        self.assertIn("needs: proofs", job(release, "release"))
        self.assertIn("needs: version", job(release, "proofs"))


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
