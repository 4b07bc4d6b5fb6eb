"""The static executable in a root that holds nothing but it, Debian's
busybox-static (as /bin/sh and the few tools that the stand-ins use) and the
stand-ins themselves: no C library, no loader, no /proc, no time zones. It
takes the whole road there, and tells there why a program does not start.

The root is entered in a mount namespace of the suite's own (unshare -m,
and -r too as any user but root), which lends it /dev/null, the null
device that quendrix gives each program as its input; chroot then starts
quendrix as /quendrix. An
aarch64 executable starts there through binfmt_misc's qemu-aarch64, which
the kernel holds open (flag F), so that no emulator is in the root either.
"""

import os
import platform
import shutil
import subprocess
import unittest

from harness import QUENDRIX, ROAD_OUTPUTS, ROAD_PROGRAMS, STATIC, Result, TestCase, echoes, is_static

BUSYBOX = "/bin/busybox"
# what the stand-ins run: sh for their first line, and the applets they call
APPLETS = ["sh", "pwd", "mkdir", "cp", "printf"]


class BareRoot(TestCase):
    def setUp(self):
        super().setUp()
        if not STATIC:
            self.fail("%s names a loader: only a static executable starts in a bare root" % QUENDRIX)
        if not os.path.isfile(BUSYBOX) or not is_static(BUSYBOX):
            raise SystemExit("%s is missing, or not static: run tests/setup (busybox-static)" % BUSYBOX)
        self.tools = {tool: shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin")
                      for tool in ("unshare", "mount", "chroot")}
        for tool, path in self.tools.items():
            if path is None:
                raise SystemExit("%s is missing: run tests/setup" % tool)
        with open(os.environ["QUENDRIX"], "rb") as f:
            aarch64 = f.read(20)[18:20] == (183).to_bytes(2, "little")
        if aarch64 and platform.machine() != "aarch64":
            subprocess.run([os.path.join(os.path.dirname(__file__), "register-binfmt-aarch64")], check=True)
        fx = self.fx
        shutil.copy(os.environ["QUENDRIX"], fx.path("quendrix"))
        shutil.copy(BUSYBOX, fx.path("bin", "busybox"))
        for applet in APPLETS:
            os.symlink("busybox", fx.path("bin", applet))
        os.mkdir(fx.path("dev"))
        fx.write("dev/null", "")
        self.assertEqual(sorted(os.listdir(fx.root)), ["bin", "dev", "proj", "quendrix", "templates"])

    def run_in_root(self):
        # the environment as the root sees it: no TZ, so the failure line's
        # time is UTC, which musl takes when there is no /etc/localtime
        env = {"PATH": "/bin", "QT_LOG": "/log", "QT_TEMPLATES": "/templates", "LANG": "C"}
        enter = '"$1" --bind /dev/null "$3/dev/null" && exec "$2" "$3" /quendrix proj'
        # root enters a mount namespace alone; any other user one of its own
        # users too, where it is root
        user = [] if os.geteuid() == 0 else ["--map-root-user"]
        return Result(subprocess.run([self.tools["unshare"], *user, "--mount", "/bin/sh", "-c", enter, "sh",
                                      self.tools["mount"], self.tools["chroot"], self.fx.root],
                                     env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120))

    def programs(self):
        return [p.replace("ROOT", "", 1) for p in self.fx.programs()]

    def test_the_whole_road(self):
        result = self.run_in_root()
        self.assertRoad(result, path=b"/proj/velmora/dist/main")
        self.assertEqual(self.programs(), [p.replace("ROOT", "", 1) for p in ROAD_PROGRAMS])
        with open(self.fx.path("proj", "velmora", "dist", "main")) as f:
            self.assertEqual(f.read(), "built\n")

    def test_a_program_whose_interpreter_is_not_there(self):
        # The root has no Python: the program's own process tells quendrix
        # the system's reason, with no /proc to look at.
        self.fx.write("bin/virtualenv", "#!/usr/bin/python3\n", 0o755)
        result = self.run_in_root()
        self.assertFailure(result, "fork/exec /bin/virtualenv: no such file or directory", echoes(ROAD_OUTPUTS[:1]))


if __name__ == "__main__":
    unittest.main()
