#!/usr/bin/python3
"""Every program and script a person runs answers --help and -h with its
usage on standard output and exit status 0, and refuses an unknown option
or a stray argument with its usage on standard error and exit status 2;
neither builds, installs or starts anything. cmake, ctest, apt-get,
dpkg-query, clang-format and git are replaced by stand-ins that leave a
mark, and the build, run and sanitizer folders named in the environment
must stay absent.

usage: help_test.py ENGINE_SERVICE CONTROLLER_SIM BENCH_ENGINE BENCH_REFERENCE_SERVER"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from clean_signals import clean_signals  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = {}  # from the command line
PYTHON = "/usr/bin/python3"
# Values bench_engine refuses (bench/bench_engine.cc, parseOptions), which
# bench/run must refuse before it builds.
BENCH_MALFORMED = [["--seconds", "x"], ["--seconds"], ["--seconds=0"], ["--rounds", "0"],
                   ["--rounds", "+1"], ["--buffers", "1,x"], ["--buffers", "8192,"],
                   ["--ops", "bogus"], ["--ops=jog,"], ["--connections", "1,,15"],
                   ["--estop-queues", "9000"], ["--estop-every", "nan"], ["--help=x"]]

# name -> (command, wrong command lines besides --bogus)
def commands():
    s = lambda *p: [os.path.join(ROOT, *p)]
    return {
        "EngineService": (PROGRAMS["EngineService"], [["a.conf", "stray"], ["-"]]),
        "controller-sim": (PROGRAMS["controller-sim"], [["stray"]]),
        "bench_engine": (PROGRAMS["bench_engine"], [["stray"]]),
        "bench_reference_server": (PROGRAMS["bench_reference_server"],
                                   [["1"], ["1", "2", "3", "4"], ["1", "2", "--bogus"]]),
        "simctl.py": ([PYTHON] + s("sim", "simctl.py"), []),
        "scripts/build": (s("scripts", "build"), [["stray"]]),
        "scripts/build-asan": (s("scripts", "build-asan"), [["stray"]]),
        "scripts/format": (s("scripts", "format"), [["stray"], ["--check", "stray"]]),
        "scripts/fuzz": (s("scripts", "fuzz"), [["stray"], ["10", "ini_fuzz", "stray"]]),
        "scripts/install-deps": (s("scripts", "install-deps"), [["stray"]]),
        "scripts/run": (s("scripts", "run"), [["stray"]]),
        "scripts/launch": ([PYTHON] + s("scripts", "launch"),
                           [["stray"], ["--help", "stray"], ["-h", "stray"],
                            ["/b", "run", "1", "2", "3"], ["/b", "/r", "1", "2", "x"]]),
        "scripts/test": (s("scripts", "test"), [["stray"], ["quick", "stray"]]),
        "scripts/test-sanitizers": (s("scripts", "test-sanitizers"), [["msan"], ["asan", "stray"]]),
        "scripts/test-whole": ([PYTHON] + s("scripts", "test-whole"), [["build", "stray"]]),
        "bench/run": (s("bench", "run"), [["stray"], ["--rounds", "1", "stray"]] + BENCH_MALFORMED),
        ".ci/run": (s(".ci", "run"), [["stray"], ["quick"], ["--help", "stray"]]),
        "testing/clean_signals.py": ([PYTHON] + s("testing", "clean_signals.py"), [[]]),
    }


class HelpAndBadArguments(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="help-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.marks = os.path.join(self.tmp, "marks")
        stubs = os.path.join(self.tmp, "bin")
        os.makedirs(stubs)
        for tool in ("cmake", "ctest", "apt-get", "dpkg-query", "clang-format", "git"):
            path = os.path.join(stubs, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' % (tool, self.marks))
            os.chmod(path, stat.S_IRWXU)
        self.folders = {name: os.path.join(self.tmp, name.lower()) for name in
                        ("BUILD_DIR", "ASAN_BUILD_DIR", "TSAN_BUILD_DIR", "RUN_DIR")}
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ.get("PATH", ""),
                        CLANG_FORMAT=os.path.join(stubs, "clang-format"), **self.folders)

    def run_it(self, argv):
        # Each command's own marks: what an earlier one ran is not its doing.
        if os.path.exists(self.marks):
            os.unlink(self.marks)
        # A command that starts work anyway is stopped by the timeout.
        return subprocess.run(argv, cwd=self.tmp, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def assert_nothing_started(self, what):
        marks = open(self.marks).read() if os.path.exists(self.marks) else ""
        self.assertEqual(marks, "", what + " ran tools")
        for name, folder in self.folders.items():
            self.assertFalse(os.path.exists(folder), "%s made %s" % (what, name))

    def test_help_and_bad_arguments(self):
        for name, (argv, wrong) in commands().items():
            for flag in ("--help", "-h"):
                with self.subTest(command=name, args=flag):
                    r = self.run_it(argv + [flag])
                    self.assert_nothing_started(name + " " + flag)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith("usage: "), r.stdout[:200])
                    self.assertEqual(r.stderr, "")
            for args in [["--bogus"]] + wrong:
                with self.subTest(command=name, args=args):
                    r = self.run_it(argv + args)
                    self.assert_nothing_started(name + " " + " ".join(args))
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("usage: ", r.stderr)
                    self.assertEqual(r.stdout, "")

    def test_an_unreadable_settings_file_is_named_with_the_reason(self):
        missing = os.path.join(self.tmp, "missing.conf")
        r = self.run_it(PROGRAMS["EngineService"] + [missing])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "EngineService: cannot read settings file %s: "
                                   "No such file or directory\n" % missing)

    def test_controller_sim_says_once_that_its_nml_file_cannot_be_read(self):
        missing = os.path.join(self.tmp, "missing.nml")
        r = self.run_it(PROGRAMS["controller-sim"] + ["--nml", missing])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "controller-sim: cannot read NML file %s: "
                                   "No such file or directory\n" % missing)

    def test_controller_sim_says_once_why_a_buffer_cannot_be_opened(self):
        nml = os.path.join(self.tmp, "other.nml")
        with open(nml, "w") as f:
            f.write("B emcCommand SHMEM localhost 4096 1 0 1 16 %d queue=64\n"
                    % (os.getpid() % 100000 + 1200000000))
        r = self.run_it(PROGRAMS["controller-sim"] + ["--nml", nml])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "nml: no process emc for buffer emcCommand in %s\n" % nml)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__.split("usage: ")[1])
    for key, path in zip(("EngineService", "controller-sim", "bench_engine",
                          "bench_reference_server"), sys.argv[1:5]):
        PROGRAMS[key] = [path]
    clean_signals()
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
