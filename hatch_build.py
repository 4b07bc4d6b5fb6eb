"""The build hook of the wheels: puts the executable that a CMake package
step made into the wheel as its one script, and tags the wheel for the
platform that step names, not for the host that builds it.

QUENDRIX_WHEEL_EXECUTABLE: the executable, quendrix or quendrix.exe.
QUENDRIX_WHEEL_PLATFORM: the wheel's platform tag, for example
manylinux_2_17_x86_64.manylinux2014_x86_64 or win_amd64.
QUENDRIX_WHEEL_NOTICES: the NOTICES of the runtimes linked into the
executable, put into the wheel's metadata directory beside the LICENSE.
"""
import os
import stat

from hatchling.builders.hooks.plugin.interface import BuildHookInterface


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
