"""The entry point: the tool check that always comes first, then the build
sequence for exactly one argument and the usage text otherwise."""

import os
import unittest

from harness import ROAD_OUTPUTS, ROAD_PROGRAMS, TOOL_CHECK, USAGE, Fixture, TestCase, road

WHICH_SILENT_FOR = '[ "$1" = "{tool}" ] || echo "/usr/bin/$1"\n'


class CommandLine(TestCase):
    def test_any_other_number_of_arguments_prints_the_usage(self):
        for args in ([], ["proj", "extra"], ["a", "b", "c"]):
            with self.subTest(args=args):
                fx = self.fx = Fixture(self)
                result = fx.run(args=args)
                self.assertEqual((result.stdout, result.stderr, result.status), (USAGE, b"", 0))
                self.assertEqual(fx.programs(), TOOL_CHECK)

    def test_one_argument_runs_the_build(self):
        result = self.fx.run(args=["proj"])
        self.assertRoad(result)
        self.assertEqual(self.fx.programs(), ROAD_PROGRAMS)


class ToolCheck(TestCase):
    def test_tool_messages(self):
        # (which prints nothing for, its body, arguments, expected stdout)
        road_stdout = road(ROAD_OUTPUTS, b"ROOT/proj/velmora/dist/main")
        cases = [
            ("python3", WHICH_SILENT_FOR.format(tool="python3"), [], b"python3 required in path\n" + USAGE),
            ("pip3", WHICH_SILENT_FOR.format(tool="pip3"), [], b"pip3 required in path\n" + USAGE),
            ("nothing", "", [], b"python3 required in path\npip3 required in path\n" + USAGE),
            ("pip3", WHICH_SILENT_FOR.format(tool="pip3"), ["proj"], b"pip3 required in path\n" + road_stdout),
        ]
        for silent, which, args, stdout in cases:
            with self.subTest(silent=silent, args=args):
                fx = self.fx = Fixture(self)
                fx.tool("which", which)
                result = fx.run(args=args)
                self.assertEqual(result.stdout, stdout.replace(b"ROOT", fx.root.encode()))
                self.assertEqual((result.stderr, result.status), (b"", 0))
                self.assertEqual(fx.programs()[:2], TOOL_CHECK)

    def test_which_failing_ends_the_run_before_the_command_line_is_read(self):
        cases = [
            ("exit code 1 for python3", '[ "$1" = python3 ] && exit 1\necho "/usr/bin/$1"\n',
             "exit status 1", ["ROOT/bin/which python3"]),
            ("exit code 2 for pip3", '[ "$1" = pip3 ] && exit 2\necho "/usr/bin/$1"\n',
             "exit status 2", TOOL_CHECK),
            ("which missing", None, 'exec: "which": executable file not found in $PATH', []),
        ]
        for name, body, text, programs in cases:
            for args in ([], ["proj"], ["a", "b"]):
                with self.subTest(name, args=args):
                    fx = self.fx = Fixture(self)
                    if body is None:
                        os.remove(fx.path("bin", "which"))
                    else:
                        fx.tool("which", body)
                    result = fx.run(args=args)
                    self.assertFailure(result, text)
                    self.assertEqual(fx.programs(), programs)


if __name__ == "__main__":
    unittest.main()
