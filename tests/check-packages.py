#!/usr/bin/env python3
"""The Linux packages that the linux-portable and linux-portable-aarch64
workflows made in build/archives, for x86-64 and for aarch64, as Debian's
and Fedora's tools and users meet them: lintian finds no error
and no warning in the .deb, and every override it has says why; rpmlint finds
no error in the .rpm; the .deb holds the files that Debian policy asks for,
with the fields it asks for: it depends on nothing, the executable being
static, and recommends what quendrix's road needs, as the .rpm does; the
copyright names every runtime of the archive's NOTICES, and the changelog's
every entry the processor; the .rpm holds the same files, byte for byte,
requires nothing but rpm's own features, and installs its licence file even
with --excludedocs; both hold the executable that the suites ran on, and
packed again under a umask of 077 they are the same bytes.

Then the .deb of this system's processor is installed on this system for
real, three ways: with `dpkg -i`, with `apt-get install ./quendrix_*.deb`,
and with the hash and package lines of docs/install.md. Each time quendrix
runs from PATH and prints its usage, `man -w` finds its page, and removing it leaves none of its files. Each .rpm is
installed with `rpm -i --root` into a directory of its own, and erased
(the other processor's with --ignorearch). The lines of docs/install.md for
the other processor are those for this one, with its names.

Installing needs root: as any other user, the commands run with `sudo -n`,
and fail when sudo asks for a password. Every tool comes from tests/setup.

usage: tests/check-packages.py   (from anywhere; after both linux-portable workflows)
"""
import datetime
import gzip
import io
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ci/checks.py: what the check scripts share
sys.path.insert(0, os.path.join(ROOT, "ci"))
from checks import check, commit_time, read, summary, version  # noqa: E402
from texts import USAGE, document, shell_blocks  # noqa: E402

ARCHIVES = os.path.join(ROOT, "build", "archives")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# what both packages install, and the .deb alone: the lintian overrides
FILES = {
    "/usr/bin/quendrix": 0o755,
    "/usr/share/doc/quendrix/changelog.Debian.gz": 0o644,
    "/usr/share/doc/quendrix/copyright": 0o644,
    "/usr/share/man/man1/quendrix.1.gz": 0o644,
}
DEBIAN_ONLY = {"/usr/share/lintian/overrides/quendrix": 0o644}
LICENCE_FILE = "/usr/share/doc/quendrix/copyright"
# What quendrix's road needs on the system, and the package that gives it
# on Debian and on Fedora: what each package recommends.
RECOMMENDS = [("pip3", "python3-pip", "python3-pip"),
              ("virtualenv", "python3-virtualenv", "python3-virtualenv"),
              ("objdump", "binutils", "binutils"),
              ("Python's shared library", "libpython3-dev", "python3-libs")]



class Arch:
    """One processor's packages: its name (the RPM's and the archive's),
    Debian's name for it, the build that made its executable, and the name
    that the changelog gives it."""

    def __init__(self, name, debian, build, called):
        self.name, self.debian, self.build, self.called = name, debian, build, called
        self.built = os.path.join(ROOT, "build", build, "quendrix")

    def deb(self):
        return os.path.join(ARCHIVES, "quendrix_%s-1_%s.deb" % (version(), self.debian))

    def rpm(self):
        return os.path.join(ARCHIVES, "quendrix-%s-1.%s.rpm" % (version(), self.name))

    def archive(self):
        return "quendrix-%s-linux-%s" % (version(), self.name)


ARCHES = [Arch("x86_64", "amd64", "linux-portable", "x86-64"),
          Arch("aarch64", "arm64", "linux-portable-aarch64", "aarch64")]
# The processor of this system, whose .deb is installed here
HOST = next((a for a in ARCHES if a.name == platform.machine()), None)


def run(command, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run(command, **kwargs)


def as_root(command):
    """The command as root: as it is for root, through `sudo -n` otherwise."""
    return command if os.geteuid() == 0 else ["sudo", "-n", "--"] + command


def install_doc():
    """docs/install.md, which holds each road's block of commands."""
    return document("docs/install.md")


def deb_members(path):
    """{absolute path: (mode, owner, time, bytes or None for a directory)}
    of the .deb's data, by dpkg-deb's own reading of it."""
    tar = run(["dpkg-deb", "--fsys-tarfile", path], check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        return {m.name[1:].rstrip("/"): (m.mode, (m.uname, m.gname), m.mtime,
                                         t.extractfile(m).read() if m.isfile() else None)
                for m in t.getmembers() if m.name not in ("./", ".")}


def rpm_query(path, *query):
    return run(["rpm", "-qp"] + list(query) + [path], check=True, text=True).stdout


# lint


def check_lintian(arch):
    deb = arch.deb()
    out = run(["lintian", "--fail-on", "error,warning", "--display-info", deb], text=True)
    print(out.stdout, end="")
    tags = [l for l in out.stdout.splitlines() if re.match(r"[EW]: ", l)]
    check(out.returncode == 0 and not tags,
          "lintian: no error and no warning in %s%s" % (os.path.basename(deb),
                                                          ": " + "; ".join(tags) if tags else ""))
    lines = deb_members(deb)["/usr/share/lintian/overrides/quendrix"][3].decode().splitlines()
    overrides = [l for l in lines if l.strip() and not l.startswith("#")]
    unexplained = [l for i, l in enumerate(lines)
                   if l in overrides and not (i and lines[i - 1].startswith("#"))]
    check(bool(overrides) and not unexplained, "every lintian override says, in the comment above it, why it holds")
    # (lintian fails on an overridden warning when it shows the overrides)
    shown = run(["lintian", "--show-overrides", deb], text=True).stdout
    used = [l for l in shown.splitlines() if l.startswith("O: ")]
    check(len(used) == len(overrides), "lintian uses every override: %s" % "; ".join(used))


def check_rpmlint(arch):
    rpm = arch.rpm()
    out = run(["rpmlint", "-c", os.path.join(ROOT, "tests", "rpmlint.toml"), rpm], text=True)
    print(out.stdout, end="")
    errors = [l for l in out.stdout.splitlines() if ": E: " in l]
    check(out.returncode == 0 and not errors and " 0 errors," in out.stdout,
          "rpmlint: no error in %s%s" % (os.path.basename(rpm),
                                         ": " + "; ".join(errors) if errors else ""))


# contents


def check_deb_fields(arch):
    deb = arch.deb()
    fields = run(["dpkg-deb", "-f", deb], check=True, text=True).stdout
    get = lambda name: (re.search(r"^%s: (.*)$" % name, fields, re.M) or [None, None])[1]
    check((get("Package"), get("Version"), get("Architecture")) == ("quendrix", version() + "-1", arch.debian),
          ".deb: quendrix %s-1 for %s" % (version(), arch.debian))
    check(get("Depends") is None and get("Pre-Depends") is None,
          ".deb: depends on nothing: %s" % get("Depends"))
    if arch is HOST:
        # (dpkg-shlibdeps knows the libraries of this system's processor alone)
        check(shlibdeps_packages(arch.built) == set(),
              "dpkg-shlibdeps finds no package that the executable needs")
    recommends = ", ".join(debian for _, debian, _ in RECOMMENDS)
    check(get("Recommends") == recommends, ".deb: Recommends: %s (%s)" % (recommends, get("Recommends")))
    for name in ("Section", "Priority", "Maintainer", "Homepage"):
        check(bool(get(name)), ".deb: %s: %s" % (name, get(name)))
    check(re.match(r"[^<>]+ <[^@ ]+@[^@ ]+>$", get("Maintainer") or "") is not None,
          ".deb: the Maintainer is a name and an address")
    check(re.match(r"https://", get("Homepage") or "") is not None, ".deb: the Homepage is an https URL")
    description = re.search(r"^Description: (.*\n(?: .*\n)+)", fields, re.M)
    check(description is not None and len(description.group(1).splitlines()) > 2,
          ".deb: the Description has a synopsis and a body")


def shlibdeps_packages(executable):
    scratch = tempfile.mkdtemp()
    try:
        os.mkdir(os.path.join(scratch, "debian"))
        open(os.path.join(scratch, "debian", "control"), "w").close()
        out = run(["dpkg-shlibdeps", "-O", executable], cwd=scratch, check=True, text=True).stdout
        depends = out.split("=", 1)[1] if "=" in out else ""
        return {d.split()[0] for d in depends.split(",") if d.strip()}
    finally:
        shutil.rmtree(scratch)


def check_deb_files(arch, epoch):
    files = deb_members(arch.deb())
    expected = dict(FILES, **DEBIAN_ONLY)
    check(sorted(p for p, m in files.items() if m[3] is not None) == sorted(expected),
          ".deb: holds %s" % ", ".join(sorted(expected)))
    for path, (mode, owner, when, data) in sorted(files.items()):
        wanted = expected.get(path, 0o755)
        check((mode, owner, when) == (wanted, ("root", "root"), epoch),
              ".deb: %s is root's, mode %o, dated by the commit" % (path, wanted))
    built = read(arch.built)
    check(files["/usr/bin/quendrix"][3] == built,
          ".deb: /usr/bin/quendrix is %s" % os.path.relpath(arch.built, ROOT))
    with tarfile.open(os.path.join(ARCHIVES, arch.archive() + ".tar.gz")) as t:
        archived = t.extractfile(arch.archive() + "/quendrix").read()
    check(files["/usr/bin/quendrix"][3] == archived,
          ".deb: /usr/bin/quendrix is the executable of %s.tar.gz" % arch.archive())
    man = files["/usr/share/man/man1/quendrix.1.gz"][3]
    check(gzip.decompress(man) == read(os.path.join(ROOT, "quendrix.1")) and man[4:8] == b"\0\0\0\0"
          and man[8] == 2, ".deb: the man page is quendrix.1, gzip -9 with no name or time")
    copyright = files[LICENCE_FILE][3].decode()
    licence = read(os.path.join(ROOT, "LICENSE")).decode().split("\n", 2)[2].strip()
    body = "\n".join(" " + (l or ".") for l in licence.splitlines())
    check(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
          and "\nFiles: *\n" in copyright and "\nLicense: MIT\n" in copyright
          and "\nLicense: MIT\n" + body + "\n\n" in copyright,
          ".deb: the copyright is machine-readable and names the MIT licence, whose text it holds")
    linked = re.findall(r"^Comment: (.*), linked into /usr/bin/quendrix\.$", copyright, re.M)
    named = re.findall(r"^\s+(.*) \([^()]*\)$", notices_summary(arch), re.M)
    check(linked != [] and linked == named,
          ".deb: the copyright names each runtime of NOTICES, with its notice: %s" % linked, "NOTICES: %s" % named)
    changelog = gzip.decompress(files["/usr/share/doc/quendrix/changelog.Debian.gz"][3]).decode()
    check(changelog.startswith("quendrix (%s-1) " % version()),
          ".deb: the changelog's first entry is for %s-1" % version())
    entries = re.findall(r"^\S+ \(([^)]+)\)[^\n]*\n\n(.*?)\n\n -- ", changelog, re.M | re.S)
    blind = [v for v, changes in entries if not re.search(r"\b%s\b" % re.escape(arch.called), changes)]
    check(entries != [] and not blind,
          ".deb: every entry of the changelog names %s, the processor the package is for %s" % (arch.called, blind))


def notices_summary(arch):
    """The list at the head of the archive's NOTICES: one runtime a line."""
    with tarfile.open(os.path.join(ARCHIVES, arch.archive() + ".tar.gz")) as t:
        text = t.extractfile(arch.archive() + "/NOTICES").read().decode()
    return text.split("\n\n", 2)[1]


def rpm_form(debian):
    """A Debian changelog's entries as `rpm -q --changelog` shows them:
    for each, a line "* Sun Dec 20 2026 Maintainer - VERSION", its changes
    as "- " items, and a blank line."""
    entries = re.findall(r"^\S+ \(([^)]+)\)[^\n]*\n\n(.*?)\n\n -- (.+?)  \w{3}, (\d+) (\w{3}) (\d{4}) ",
                         debian, re.M | re.S)
    check(entries != [], "the .deb's changelog has entries", debian)
    shown = ""
    for version, changes, maintainer, day, month, year in entries:
        weekday = datetime.date(int(year), MONTHS.index(month) + 1, int(day)).strftime("%a")
        shown += "* %s %s %02d %s %s - %s\n" % (weekday, month, int(day), year, maintainer, version)
        shown += re.sub(r"^    ", "  ", re.sub(r"^  \* ", "- ", changes, flags=re.M), flags=re.M) + "\n\n"
    return shown


MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def check_rpm(arch, epoch):
    rpm = arch.rpm()
    info = rpm_query(rpm, "--qf", "%{NAME} %{VERSION}-%{RELEASE} %{ARCH}|%{LICENSE}|%{URL}|%{BUILDTIME}|"
                     "%{BUILDHOST}|%{SUMMARY}|%{DESCRIPTION}")
    nvra, licence, url, built, host, summary, description = info.split("|", 6)
    check(nvra == "quendrix %s-1 %s" % (version(), arch.name), ".rpm: %s" % nvra)
    check(licence == "MIT", ".rpm: License: %s" % licence)
    homepage = run(["dpkg-deb", "-f", arch.deb(), "Homepage"], check=True, text=True).stdout.strip()
    check(url == homepage, ".rpm: the URL is the .deb's Homepage (%s)" % url)
    check((int(built), host) == (epoch, "reproducible"),
          ".rpm: built at the commit's time, on no host of its own (%s, %s)" % (built, host))
    deb_description = run(["dpkg-deb", "-f", arch.deb(), "Description"], check=True, text=True).stdout
    synopsis, body = deb_description.split("\n", 1)
    check(summary == synopsis and description.split() == body.split(),
          ".rpm: the summary and the description are the .deb's")
    requires = rpm_query(rpm, "--requires").split("\n")[:-1]
    foreign = [r for r in requires if not r.startswith("rpmlib(")]
    check(requires != [] and not foreign, ".rpm: requires nothing but rpm's own features: %s" % foreign)
    recommends = rpm_query(rpm, "--recommends").split("\n")[:-1]
    check(recommends == sorted(fedora for _, _, fedora in RECOMMENDS),
          ".rpm: recommends what the .deb does, by Fedora's names: %s" % recommends)
    flags = rpm_query(rpm, "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]").splitlines()
    licences = [line.split()[1] for line in flags if "l" in line.split()[0]]
    check(licences == [LICENCE_FILE], ".rpm: %s is its %%license (%s)" % (LICENCE_FILE, licences))

    scratch = tempfile.mkdtemp()
    try:
        payload = run(["rpm2cpio", rpm], check=True).stdout
        run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], input=payload, cwd=scratch, check=True)
        unpacked = sorted("/" + os.path.relpath(os.path.join(d, f), scratch)
                          for d, _, names in os.walk(scratch) for f in names)
        check(unpacked == sorted(FILES), ".rpm: rpm2cpio | cpio unpacks %s" % ", ".join(unpacked))
        deb = deb_members(arch.deb())
        for path in unpacked:
            check(read(scratch + path) == deb[path][3], ".rpm: %s is the .deb's, byte for byte" % path)
    finally:
        shutil.rmtree(scratch)
    debian = gzip.decompress(deb["/usr/share/doc/quendrix/changelog.Debian.gz"][3]).decode()
    changelog = rpm_query(rpm, "--changelog")
    check(changelog == rpm_form(debian), ".rpm: its changelog holds the .deb's entries",
          changelog + "\nbut the .deb's changelog is:\n" + debian)
    modes = rpm_query(rpm, "--qf", "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]")
    listed = [l.split() for l in modes.splitlines()]
    check(all(user == "root:root" and int(when) == epoch for _, user, when, _ in listed)
          and [(p, m) for m, _, _, p in listed if not m.startswith("d")] ==
          [(p, "-rwxr-xr-x" if FILES[p] == 0o755 else "-rw-r--r--") for p in sorted(FILES)],
          ".rpm: its files are root's, with the .deb's modes, dated by the commit")
    check([p for m, _, _, p in listed if m.startswith("d")] == ["/usr/share/doc/quendrix"],
          ".rpm: of the directories, it owns /usr/share/doc/quendrix alone")


def check_rpm_installs(arch):
    """`rpm -i --root` into a scratch root. Its database at /var/lib/rpm of
    that root, as on Fedora (Debian's rpm keeps its own in ~/.rpmdb), knows
    no package at all: the .rpm installs there without --nodeps, since it
    requires nothing, and its weak dependencies bind nothing."""
    scratch = tempfile.mkdtemp()
    try:
        base = ["rpm", "--root", scratch, "--dbpath", "/var/lib/rpm"]
        install = ["-i"] + ([] if arch is HOST else ["--ignorearch"])
        steps = [base + ["--initdb"], base + install + [arch.rpm()]]
        for step in steps:
            run_as_root(" ".join(step), step)
        deb = deb_members(arch.deb())
        for path in sorted(FILES):
            check(os.path.isfile(scratch + path) and read(scratch + path) == deb[path][3],
                  "rpm -i --root: %s installed, the %s .deb's" % (path, arch.debian))
        verify = run(as_root(base + ["-V", "quendrix"]), text=True)
        check((verify.returncode, verify.stdout) == (0, ""), "rpm -V: every file as the .rpm has it")
        erase = run(as_root(base + ["-e", "quendrix"]), text=True)
        left = [p for p in sorted(FILES) + ["/usr/share/doc/quendrix"] if os.path.lexists(scratch + p)]
        check(erase.returncode == 0 and not left, "rpm -e: no file of the package left %s" % left)
        # as dnf --setopt=tsflags=nodocs installs, in UBI's and Fedora's images
        run_as_root("rpm -i --excludedocs", base + install + ["--excludedocs", arch.rpm()])
        present = [p for p in sorted(FILES) if os.path.lexists(scratch + p)]
        check(present == ["/usr/bin/quendrix", LICENCE_FILE],
              "rpm -i --excludedocs: the executable and the licence file, and no documentation (%s)" % present)
    finally:
        run(as_root(["rm", "-rf", scratch]))


# installing the .deb on this system


def package_state():
    out = run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "quendrix"], text=True)
    return out.stdout if out.returncode == 0 else "unknown"


def installed_paths():
    return [p for p in sorted(FILES) + sorted(DEBIAN_ONLY) + ["/usr/share/doc/quendrix"]
            if os.path.lexists(p)]


def check_installed(arch, how):
    check(package_state() == "install ok installed %s-1" % version(), how + ": dpkg has quendrix installed")
    deb = deb_members(arch.deb())
    check(all(os.path.isfile(p) and read(p) == deb[p][3] for p in list(FILES) + list(DEBIAN_ONLY)),
          how + ": every file of the package is in its place")
    found = run(["sh", "-c", "command -v quendrix"], env={"PATH": PATH}, text=True).stdout
    check(found == "/usr/bin/quendrix\n", how + ": quendrix on PATH is /usr/bin/quendrix (%s)" % found.strip())
    scratch = tempfile.mkdtemp()
    try:
        # quendrix runs `which python3` and `which pip3` first: tests/setup
        # installs both.
        done = run(["quendrix"], cwd=scratch, env={"PATH": PATH, "HOME": scratch})
        check((done.returncode, done.stdout, done.stderr) == (0, USAGE, b""),
              how + ": quendrix from PATH prints its usage: %r %r" % (done.stdout, done.stderr))
    finally:
        shutil.rmtree(scratch)
    page = run(["man", "-w", "quendrix"], env={"PATH": PATH}, text=True)
    check(page.stdout == "/usr/share/man/man1/quendrix.1.gz\n",
          how + ": man -w quendrix finds /usr/share/man/man1/quendrix.1.gz (%s)" % page.stdout.strip())


def check_removed(how):
    state = package_state()
    left = installed_paths()
    check(state in ("unknown", "deinstall ok not-installed ", "unknown ok not-installed ") and not left,
          how + ": quendrix is gone, and none of its files is left (%s; %s)" % (state, left))


def run_as_root(how, command, cwd=None, answer=""):
    done = run(as_root(command), cwd=cwd, input=answer, text=True)
    check(done.returncode == 0, how + ("" if done.returncode == 0 else ": " + done.stderr.strip()))
    return done.returncode == 0


def readme_block(package):
    """The block of commands of docs/install.md that installs `package`, a
    file name."""
    blocks = shell_blocks(install_doc())
    found = [b for b in blocks if re.search(r"^sudo (apt|dnf) install \./%s$" % re.escape(package), b, re.M)]
    check(len(found) == 1, "docs/install.md: one block installs %s (%d)" % (package, len(found)))
    return found[0] if found else ""


def readme_lines(arch):
    """The lines for Debian and Ubuntu: the block that installs the package,
    and the command that removes it."""
    install = install_doc()
    block = readme_block(os.path.basename(arch.deb())).splitlines()
    remove = re.search(r"To remove it: `([^`]*apt[^`]*)`", install).group(1)
    return block, remove


def readme_command(line):
    """A line of docs/install.md as this account runs it: sudo stays for a
    user, and goes for root, who has no need of it (and CI's system no
    sudo)."""
    words = line.split()
    if words[0] == "sudo" and os.geteuid() == 0:
        words = words[1:]
    elif words[0] == "sudo":
        words = ["sudo", "-n"] + words[1:]
    return words


def check_deb_installs(arch):
    if package_state().startswith("install ok installed") or installed_paths():
        check(False, "quendrix is installed on this system already (%s): remove it "
                     "(dpkg -r quendrix) before this installs and removes its own" % installed_paths())
        return
    deb = arch.deb()
    try:
        if run_as_root("dpkg -i", ["dpkg", "-i", deb]):
            check_installed(arch, "dpkg -i")
        run_as_root("dpkg -r", ["dpkg", "-r", "quendrix"])
        check_removed("dpkg -r")

        if run_as_root("apt-get install ./" + os.path.basename(deb),
                       ["apt-get", "install", "-y", "-q", "./" + os.path.basename(deb)], cwd=ARCHIVES):
            check_installed(arch, "apt-get install")
        run_as_root("dpkg -r", ["dpkg", "-r", "quendrix"])
        check_removed("dpkg -r after apt-get")

        block, remove = readme_lines(arch)
        scratch = tempfile.mkdtemp()
        os.chmod(scratch, 0o755)
        try:
            for name in (os.path.basename(deb), "SHA256SUMS"):
                shutil.copy(os.path.join(ARCHIVES, name), scratch)
            installed = False
            # The hash and the package: the block's other lines set up a
            # Python of the user's own and run quendrix on a project, which
            # tests/check-install-blocks takes through in fresh Debian roots,
            # since here they would install packages on this system.
            package_line = "sudo apt install ./" + os.path.basename(deb)
            for line in block:
                if not line.startswith("grep ") and line != package_line:
                    continue
                if line.startswith("sudo "):
                    installed = run_as_root("docs/install.md: " + line, readme_command(line), cwd=scratch)
                else:
                    done = run(["sh", "-c", line], cwd=scratch, text=True)
                    check(done.returncode == 0, "docs/install.md: %s: %s" % (line, done.stdout.strip()))
            if installed:
                check_installed(arch, "docs/install.md's apt install")
            # apt asks before it removes: the user's answer
            run_as_root("docs/install.md: " + remove, readme_command(remove), cwd=scratch, answer="y\n")
            check_removed("docs/install.md's " + remove)
        finally:
            shutil.rmtree(scratch)
    finally:
        if package_state().startswith("install"):
            run(as_root(["dpkg", "-r", "quendrix"]))


def check_readme_rpm(arch):
    """dnf is Fedora's: here the lines of docs/install.md are checked to name the .rpm
    and the package that check_rpm_installs installs and erases with rpm."""
    install = install_doc()
    check("sudo dnf install ./%s\n" % os.path.basename(arch.rpm()) in install
          and "To remove it: `sudo dnf remove quendrix`" in install,
          "docs/install.md: dnf installs ./%s and removes quendrix" % os.path.basename(arch.rpm()))


def check_readme_alike(arch):
    """The apt and dnf lines of docs/install.md for another processor than this
    system's, which cannot be installed here: they are this one's, with the
    other processor's names."""
    for ours, theirs in ((HOST.deb(), arch.deb()), (HOST.rpm(), arch.rpm())):
        ours, theirs = os.path.basename(ours), os.path.basename(theirs)
        expected = readme_block(ours).replace(ours, theirs)
        for old, new in ((HOST.debian, arch.debian), (HOST.name, arch.name)):
            expected = expected.replace("grep %s" % old, "grep %s" % new).replace("grep _%s" % old, "grep _%s" % new)
        check(readme_block(theirs) == expected,
              "docs/install.md: the lines that install %s are those of %s, with its names" % (theirs, ours))


def check_umask(arch):
    """The packages packed again under a umask of 077, which CPack makes its
    directories with: the same bytes as those in build/archives."""
    scratch = tempfile.mkdtemp()
    try:
        again = os.path.join(scratch, "archives")
        done = run(["cpack", "--config", os.path.join(ROOT, "build", arch.build, "CPackConfig.cmake"),
                    "-G", "DEB;RPM", "-B", scratch, "-D", "CPACK_QUENDRIX_ARCHIVE_DIR=" + again],
                   preexec_fn=lambda: os.umask(0o077), text=True)
        for package in (arch.deb(), arch.rpm()):
            name = os.path.basename(package)
            same = done.returncode == 0 and read(os.path.join(again, name)) == read(package)
            check(same, "%s packed again under umask 077 is the same, byte for byte" % name,
                  done.stdout + done.stderr)
    finally:
        shutil.rmtree(scratch)


def main():
    epoch = commit_time()
    if HOST is None:
        check(False, "no Linux package is for this system's processor, %s" % platform.machine())
        return summary("packages")
    for arch in ARCHES:
        check_lintian(arch)
        check_rpmlint(arch)
        check_deb_fields(arch)
        check_deb_files(arch, epoch)
        check_rpm(arch, epoch)
        check_umask(arch)
        check_readme_rpm(arch)
        if arch is not HOST:
            check_readme_alike(arch)
    if os.geteuid() == 0 or shutil.which("sudo"):
        for arch in ARCHES:
            check_rpm_installs(arch)
        check_deb_installs(HOST)
    else:
        check(False, "installing the packages needs root, or sudo: neither is here")
    return summary("packages")


if __name__ == "__main__":
    sys.exit(main())
