#!/usr/bin/python3
"""scripts/run ended the other ways a run ends: a stop while it checks the
packages; the simulator ending on its own while the service runs (killed,
as an out-of-memory kill would, then a stop or a hang-up; or sent SIGTERM
with every other process of the run at once); a run started with a pipe
left open to it or SIGCHLD ignored; a simulator that cannot start and ends
before its watcher first runs; a standard output that cannot be written,
whichever step writes there first; a full run folder; a simulator stopped
before it was ready; the script stopped (Ctrl-Z) past the readiness
deadline; a second Ctrl-C as the run ends; a run folder whose name a shell
would split. Each ends with its documented status, one plain line where
there is something to say, no traceback, and nothing of the run left. Runs
are run_test.py's.

usage: run_ending_test.py BUILD_DIR"""
import ctypes
import fcntl
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
import run_test  # noqa: E402
from run_test import ROOT, STOP_SECONDS, Run, RunTest, signal_group, signal_mask  # noqa: E402
from sockets import listening_sockets, sockets_of  # noqa: E402

# The launcher's readiness deadline.
LAUNCH_READY_SECONDS = 20


def tools(test, scripts):
    """A folder of stand-in programs, {name: text}, removed after the test."""
    folder = tempfile.mkdtemp(prefix="run-ending-tools-")
    test.addCleanup(shutil.rmtree, folder)
    for name, text in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return folder


def said(output, who="scripts/run"):
    return [line for line in output.splitlines() if line.startswith(who + ":")]


class EndingTest(RunTest):
    def assert_nothing_left(self, run, how):
        if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
            self.fail("still running after %s: %s" % (how, ", ".join(map(str, run.left()))))
        self.assertEqual(run.leftover_memory(), [], "left after %s:\n%s" % (how, run.read_output()))
        self.assertEqual(listening_sockets(run.port), set(), "a listener on port %d" % run.port)


# A dpkg-query that marks its start and waits to be ended, ending by the
# signal; one whose check fails; an apt-get that must not be called.
DPKG_QUERY_WAITS = '#!/bin/sh\n: >"$0.started"\nexec sleep 60\n'
DPKG_QUERY_FAILS = "#!/bin/sh\nexit 2\n"
APT_GET = '#!/bin/sh\necho "apt-get $*" >>"$0.called"\nexit 1\n'
# (case, dpkg-query, the stop sent once it runs, the status, the line)
CHECKS = [
    ("Ctrl-\\ as a package is checked", DPKG_QUERY_WAITS, signal.SIGQUIT, 128 + signal.SIGQUIT,
     None),
    ("Ctrl-C as a package is checked", DPKG_QUERY_WAITS, signal.SIGINT, 128 + signal.SIGINT, None),
    ("a check that fails", DPKG_QUERY_FAILS, None, 1,
     "scripts/install-deps: cannot check whether cmake is installed: dpkg-query ended with "
     "status 2"),
]


class StopDuringTheDependencyCheck(EndingTest):
    def test_a_check_ended_by_a_stop_or_failing_installs_nothing(self):
        for how, dpkg_query, sig, status, line in CHECKS:
            with self.subTest(case=how):
                folder = tools(self, {"dpkg-query": dpkg_query, "apt-get": APT_GET})
                run = Run(self, 0, path=folder)
                try:
                    if sig:
                        if not run.wait_until(lambda: os.path.exists(
                                os.path.join(folder, "dpkg-query.started")) or
                                run.script.poll() is not None, run_test.READY_SECONDS):
                            self.fail("no package check started:\n%s" % run.read_output())
                        os.killpg(run.script.pid, sig)
                    output = self.ended_without(run, ("controller-sim", "EngineService"))
                    self.assertFalse(os.path.exists(os.path.join(folder, "apt-get.called")),
                                     "apt-get was called:\n" + output)
                    self.assertEqual(run.script.returncode, status, output)
                    self.assertEqual(said(output, "scripts/install-deps"),
                                     [line] if line else [], output)
                    self.assertFalse(os.path.exists(run.run_dir), "the run went on")
                finally:
                    run.clean_up()


def kill_simulator(run):
    run.sim.signal(signal.SIGKILL)


def sigterm_to_every_process(run):
    for p in [run.sim] + run.watchers + [run.service, run.script_process]:
        p.signal(signal.SIGTERM)


class OtherUser:
    """Another process's use of a killed simulator's buffer and block, made
    by this test: the block attached, and the first buffer's file locked
    past its first byte, as a process holding a place in it locks it."""

    def __init__(self, run):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmat.restype = ctypes.c_void_p
        self.shmdt = libc.shmdt
        self.shmdt.argtypes = [ctypes.c_void_p]
        shmid = run_test.sysv_segments(run.rtapi_key)[0]
        self.block = "System V segment %s with key 0x%x" % (shmid, run.rtapi_key)
        self.address = libc.shmat(int(shmid), None, 0o10000)
        if self.address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "shmat")
        self.buffer = run.nml_files[0]
        self.fd = os.open(self.buffer, os.O_RDWR | os.O_CLOEXEC)
        fcntl.fcntl(self.fd, fcntl.F_OFD_SETLK,
                    struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 1, 1, 0))

    def end(self):
        os.close(self.fd)
        self.shmdt(self.address)


def kill_simulator_beside_another_user(run):
    run.other = OtherUser(run)
    kill_simulator(run)


def simulator_killed(run):
    return (r"^scripts/run: controller-sim \(pid %d\) ended \(killed by SIGKILL\) while "
            r"EngineService runs; EngineService goes on, without a controller, until it is "
            r"stopped$" % run.sim.pid)


def to_script(sig):
    def send(run):
        run.script_process.signal(sig)
    return send


# (case, what ends the simulator, the line that must then be said while the
# service goes on, the stop then sent and the script's status: Popen's,
# negative for a signal that ended it; no line: the run ends with the
# simulator, and a line, if the simulator was seen to end first, says it
# ended by its SIGTERM)
ENDINGS = [
    ("the simulator killed, then Ctrl-C", kill_simulator, simulator_killed,
     signal_group(signal.SIGINT), 128 + signal.SIGTERM),
    ("the simulator killed, then Ctrl-\\", kill_simulator, simulator_killed,
     signal_group(signal.SIGQUIT), 128 + signal.SIGTERM),
    ("the simulator killed, then a hang-up (the shell's SIGHUP to the group)", kill_simulator,
     simulator_killed, signal_group(signal.SIGHUP), -signal.SIGHUP),
    ("the simulator killed, then a hang-up of scripts/run alone (the terminal's, when it "
     "leads the session)", kill_simulator, simulator_killed, to_script(signal.SIGHUP),
     -signal.SIGHUP),
    ("the simulator killed while another process uses its block and a buffer",
     kill_simulator_beside_another_user, simulator_killed, signal_group(signal.SIGINT),
     128 + signal.SIGTERM),
    ("SIGTERM to every process of the run at once", sigterm_to_every_process, None, None,
     128 + signal.SIGTERM),
]


class SimulatorEnds(EndingTest):
    def test_a_simulator_that_ends_is_said_and_nothing_is_left(self):
        for how, end, line, stop, status in ENDINGS:
            with self.subTest(case=how):
                run = Run(self, 1)
                run.other = None
                try:
                    run.wait_until_ready()
                    end(run)
                    if line:
                        pattern = line(run)
                        if not run.wait_until(lambda: re.search(pattern, run.read_output(), re.M),
                                              STOP_SECONDS):
                            self.fail("not said: %s\n%s" % (pattern, run.read_output()))
                        self.assertTrue(run.service.alive(), "the service did not go on")
                        self.assertTrue(listening_sockets(run.port) & sockets_of(run.service.pid))
                        stop(run)
                    if run.other:
                        # What another process uses stays; the rest goes.
                        try:
                            run.script.wait(timeout=STOP_SECONDS)
                        except subprocess.TimeoutExpired:
                            self.fail("scripts/run still runs after the stop")
                        self.assertEqual(run.leftover_memory(),
                                         [run.other.buffer, run.other.block], run.read_output())
                        run.other.end()
                        run.other = None
                        # Left for the next run on the keys; the harness removes them.
                    else:
                        self.assert_ended(run, how, script_stops_sim=False)
                    self.assertEqual(run.script.returncode, status, run.read_output())
                    ends = [l for l in said(run.read_output()) if "controller-sim (pid" in l]
                    if line:
                        self.assertEqual(len(ends), 1, run.read_output())
                    else:
                        self.assertLessEqual(len(ends), 1, run.read_output())
                        for l in ends:
                            self.assertIn("ended (exit status 0)", l)
                    self.assertNotIn("Traceback", run.read_output())
                finally:
                    if run.other:
                        run.other.end()
                    run.clean_up()


def descriptors(process):
    """{descriptor: what it names} of `process`."""
    found = {}
    folder = "/proc/%d/fd" % process.pid
    for fd in os.listdir(folder):
        try:
            found[int(fd)] = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
    return found


# A build tool that writes the signals it was started with ignored (its
# /proc status line) beside itself, and builds nothing. Not a shell: dash
# sets SIGCHLD back to its default action as it starts.
RECORDING_CMAKE = """#!/usr/bin/python3
import sys
with open("/proc/self/status") as status, open(sys.argv[0] + ".ignored", "w") as out:
    out.write(next(l.split()[1] for l in status if l.startswith("SigIgn:")))
"""


class WhatTheChildrenInherit(EndingTest):
    def check_stopped_by_sigterm(self, run, how):
        os.killpg(run.script.pid, signal.SIGTERM)
        self.assert_ended(run, "SIGTERM to the group, " + how)
        self.assertEqual(run.script.returncode, 128 + signal.SIGTERM, run.read_output())
        self.assertNotIn("Traceback", run.read_output())

    def test_the_service_and_the_simulator_hold_only_their_own_descriptors(self):
        # A pipe that whoever started scripts/run left open to it.
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        inherited = "pipe:[%d]" % os.fstat(r).st_ino
        run = Run(self, 0, pass_fds=(r, w))
        try:
            run.wait_until_ready()
            launchers = set()
            for p in [run.script_process] + run.watchers:
                launchers |= set(descriptors(p).values())
            self.assertIn(inherited, launchers)
            for child in (run.service, run.sim):
                held = descriptors(child)
                self.assertEqual(held.get(0), "/dev/null", child)
                for fd, what in sorted(held.items()):
                    if fd > 2 and what.startswith(("pipe:", "socket:", "anon_inode:")):
                        self.assertNotIn(what, launchers, "%s holds %d: %s of the launcher's"
                                         % (child, fd, what))
                        self.assertNotEqual(what, "anon_inode:[pidfd]", "%s holds %d" % (child, fd))
            self.check_stopped_by_sigterm(run, "with a pipe left open to it")
        finally:
            run.clean_up()

    def test_sigchld_ignored_by_the_caller_reaches_no_child(self):
        folder = tools(self, {"cmake": RECORDING_CMAKE})
        run = Run(self, 0, path=folder, ignored=(signal.SIGCHLD,))
        try:
            run.wait_until_ready()
            with open(os.path.join(folder, "cmake.ignored")) as f:
                self.assertNotIn(signal.SIGCHLD, run_test.signals_in(int(f.read(), 16)),
                                 "the build ignores SIGCHLD")
            for child in (run.script_process, run.service, run.sim):
                self.assertNotIn(signal.SIGCHLD, signal_mask(child.pid, "SigIgn"),
                                 "%s ignores SIGCHLD" % child)
            self.check_stopped_by_sigterm(run, "started with SIGCHLD ignored")
        finally:
            run.clean_up()


# Pid 1 of a private pid namespace: runs a command, and counts the signals
# it is sent meanwhile (pid 1 gets only those it has a handler for);
# continues each stopped process it has adopted (its parent has ended);
# looks whether the run folder's lock is free the moment the command has
# ended; reaps whatever is left, up to 5 s; and writes what it found as
# JSON.
NAMESPACE_INIT = r"""
import fcntl, json, os, signal, sys, time
counted = {}
def count(sig, _):
    counted[signal.Signals(sig).name] = counted.get(signal.Signals(sig).name, 0) + 1
watched = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1)
for s in watched:
    signal.signal(s, count)
def continue_adopted():
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
            if state == "T" and parent == "1":
                os.kill(int(name), signal.SIGCONT)
        except (OSError, ValueError):
            pass
report, lock, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
pid = os.fork()
if pid == 0:
    for s in watched:
        signal.signal(s, signal.SIG_DFL)
    os.execv(argv[0], argv)
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    continue_adopted()
    time.sleep(0.005)
status = os.waitstatus_to_exitcode(status)
fd = os.open(lock, os.O_RDWR)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    free = True
except OSError:
    free = False
os.close(fd)
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    continue_adopted()
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    time.sleep(0.01)
with open(report, "w") as f:
    json.dump({"status": status, "lock free": free, "signals to pid 1": counted}, f)
"""
# A simulator that cannot start and ends before its watcher, its one child,
# has first run: it holds the watcher stopped (pid 1 above continues it once
# it has adopted it). Run on one CPU at a real-time priority, the watcher,
# forked just before the simulator's exec, cannot run before that, and this
# uses no call that would wait and let it.
SIMULATOR_ENDING_FIRST = """#!/bin/sh
read -r watcher </proc/$$/task/$$/children
kill -STOP $watcher
echo "controller-sim: cannot start (a stand-in that ends before its watcher runs)" >&2
exit 1
"""


def can_run_first_on_one_cpu():
    """Whether this process may make a pid namespace and run at a real-time
    priority (root may)."""
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "chrt", "-f", "1", "true"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class FailedStartWatcher(EndingTest):
    """Its parent's end reparents the watcher to whoever adopts orphans,
    here pid 1 of a namespace of the test's own: the watcher must know the
    simulator by a handle taken before, find it ended, and signal nothing."""

    def test_the_watcher_of_a_simulator_that_ended_signals_nothing(self):
        if not can_run_first_on_one_cpu():
            self.skipTest("no private pid namespace or real-time priority (needs root)")
        tmp = tempfile.mkdtemp(prefix="run-ending-ns-")
        self.addCleanup(shutil.rmtree, tmp)
        build = os.path.join(tmp, "build")
        os.makedirs(os.path.join(build, "sim"))
        with open(os.path.join(build, "sim", "controller-sim"), "w") as f:
            f.write(SIMULATOR_ENDING_FIRST)
        os.chmod(os.path.join(build, "sim", "controller-sim"), 0o755)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run_dir = os.path.join(tmp, "run-%d" % attempt)
                report, output = os.path.join(tmp, "report.json"), os.path.join(tmp, "output")
                key_base = run_test.keys_of_row(2)
                with open(output, "w") as out:
                    r = subprocess.run(
                        ["unshare", "--pid", "--fork", "--mount-proc", "taskset", "-c", "0", "chrt", "-f", "1",
                         "/usr/bin/python3", "-c", NAMESPACE_INIT, report,
                         os.path.join(run_dir, "run.lock"), "/usr/bin/python3",
                         os.path.join(ROOT, "scripts", "launch"), build, run_dir,
                         str(run_test.port_of_row(2)), str(key_base),
                         str(key_base + 4)],
                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                        timeout=120)
                with open(output) as f:
                    text = f.read()
                self.assertEqual(r.returncode, 0, text)
                with open(report) as f:
                    found = json.load(f)
                self.assertEqual(found, {"status": 1, "lock free": True, "signals to pid 1": {}},
                                 text)
                with open(os.path.join(run_dir, "controller-sim.log")) as f:
                    messages = f.read()
                self.assertIn("controller-sim: cannot start (a stand-in", text)
                self.assertNotIn("Traceback", text + messages)
                self.assertEqual(messages.count("\n"), 1, messages)


def pipe_without_reader():
    r, w = os.pipe()
    os.close(r)
    return {"stdout": w}, w


def full_device():
    fd = os.open("/dev/full", os.O_WRONLY)
    return {"stdout": fd}, fd


# (case, the run's standard output: Run's arguments and a descriptor to
# close once it has started, the reason). The build is a silent stand-in,
# so that the launcher's first line is the first that is written.
STDOUTS = [
    ("a pipe whose reader has gone (| head -n 1)", pipe_without_reader, "Broken pipe"),
    ("closed (>&-)", lambda: ({"close_stdout": True}, None), "Bad file descriptor"),
    ("a full device (>/dev/full)", full_device, "No space left on device"),
]
SILENT_CMAKE = "#!/bin/sh\nexit 0\n"


class UnusableStandardOutput(EndingTest):
    def test_a_standard_output_that_cannot_be_written_gets_one_line(self):
        for how, make, reason in STDOUTS:
            with self.subTest(case=how):
                args, fd = make()
                run = Run(self, 3, path=tools(self, {"cmake": SILENT_CMAKE}), **args)
                if fd is not None:
                    os.close(fd)
                try:
                    output = self.ended_without(run, ("EngineService",))
                    self.assertEqual(run.script.returncode, 1, output)
                    self.assertEqual(said(output),
                                     ["scripts/run: cannot write to standard output: " + reason],
                                     output)
                    self.assertNotIn("Traceback", output)
                    self.assert_nothing_left(run, how)
                finally:
                    run.clean_up()


# A package check that finds each package missing, and an apt-get that
# writes more than a pipe holds, ends by SIGPIPE should it get one, and
# marks each call it has ended.
DPKG_QUERY_MISSING = "#!/bin/sh\nprintf 'unknown ok not-installed'\n"
APT_GET_WRITES = '#!/bin/sh\nseq 1 100000 || exit $?\necho "$1" >>"$0.ended"\n'
# A build to do whose output, a line and then more than a pipe holds,
# ninja writes on its standard output.
BUILD_TO_DO = """cmake_minimum_required(VERSION 3.16)
project(writes_much NONE)
add_custom_command(OUTPUT much COMMAND seq 1 200000 COMMAND ${CMAKE_COMMAND} -E touch much)
add_custom_target(much_target ALL DEPENDS much)
"""


def build_to_do(test, cmake_lists=BUILD_TO_DO):
    """A configured build folder with a build to do (the CMakeLists.txt
    `cmake_lists`), beside the suite's simulator and service."""
    folder = tempfile.mkdtemp(prefix="run-ending-build-")
    test.addCleanup(shutil.rmtree, folder)
    source, build = os.path.join(folder, "source"), os.path.join(folder, "build")
    os.mkdir(source)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(cmake_lists)
    r = subprocess.run(["cmake", "-G", "Ninja", "-S", source, "-B", build],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    for program in ("sim/controller-sim", "service/EngineService"):
        os.makedirs(os.path.dirname(os.path.join(build, program)), exist_ok=True)
        os.symlink(os.path.join(run_test.BUILD, program), os.path.join(build, program))
    return build


def read_one_line(fd):
    """What `head -n 1` reads of `fd` before it closes it."""
    data = b""
    deadline = time.monotonic() + run_test.READY_SECONDS
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 1)
            if not chunk:
                break
            data += chunk
    os.close(fd)
    return data.decode(errors="replace")


def install_ended(test, folder, build):
    with open(os.path.join(folder, "apt-get.ended")) as f:
        test.assertEqual(f.read().split(), ["update", "install"], "apt-get was cut short")


def built_and_next_run_serves(test, folder, build):
    test.assertTrue(os.path.exists(os.path.join(build, "much")), "the build was cut short")
    run = Run(test, 3, build=build)
    try:
        run.wait_until_ready()
        os.killpg(run.script.pid, signal.SIGINT)
        test.assert_ended(run, "Ctrl-C to the next run")
    finally:
        run.clean_up()


# (case, stand-in programs, whether it builds a build to do, the first
# line, what must hold once it has ended): `scripts/run | head -n 1`.
FIRST_WRITERS = [
    ("the install writes first", {"dpkg-query": DPKG_QUERY_MISSING, "apt-get": APT_GET_WRITES},
     False, "installing: ", install_ended),
    ("the build writes first", {}, True, "[1/1] Generating much", built_and_next_run_serves),
]


class FirstWriter(EndingTest):
    def test_the_step_that_finds_its_output_gone_is_not_cut_short(self):
        for how, programs, builds, first, then in FIRST_WRITERS:
            with self.subTest(case=how):
                folder = tools(self, programs) if programs else None
                build = build_to_do(self) if builds else None
                r, w = os.pipe()
                run = Run(self, 2, path=folder, build=build, stdout=w)
                os.close(w)
                try:
                    self.assertTrue(read_one_line(r).startswith(first), run.read_output())
                    output = self.ended_without(run, ("controller-sim", "EngineService"))
                    self.assertEqual(run.script.returncode, 1, output)
                    self.assertEqual(output.splitlines(),
                                     ["scripts/run: cannot write to standard output: Broken pipe"],
                                     output)
                    then(self, folder, build)
                finally:
                    run.clean_up()


class FullFolder(EndingTest):
    """A run folder on a file system of a few pages, filled but for
    `free` of them."""

    def mount_filled(self, free):
        page = os.sysconf("SC_PAGE_SIZE")
        mount = tempfile.mkdtemp(prefix="run-ending-full-")
        self.addCleanup(shutil.rmtree, mount, ignore_errors=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (16 * page), "tmpfs", mount],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            self.skipTest("cannot mount a small file system: %s" % r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount], timeout=60)
        fillers = []
        while True:
            path = os.path.join(mount, "filler-%d" % len(fillers))
            try:
                with open(path, "wb") as f:
                    f.write(b"x" * page)
            except OSError:
                os.unlink(path)
                break
            fillers.append(path)
        for path in fillers[:free]:
            os.unlink(path)
        return mount

    def test_a_full_folder_is_named_with_the_file(self):
        # (case, pages free, the file named): the lock file's note, the NML
        # configuration and the settings file take a page each; then the
        # simulator's messages need room.
        for how, free, name in [("no room for the NML configuration", 0, "controller.nml"),
                                ("room for the files but not for the simulator's messages", 3,
                                 "controller-sim.log")]:
            with self.subTest(case=how):
                run_dir = os.path.join(self.mount_filled(free), "run")
                run = Run(self, 4, run_dir=run_dir)
                try:
                    output = self.ended_without(run, ("controller-sim", "EngineService"))
                    self.assertEqual(run.script.returncode, 1, output)
                    self.assertEqual(said(output),
                                     ["scripts/run: cannot write in the run folder %s (%s): "
                                      "No space left on device" % (run_dir, name)], output)
                    self.assertNotIn("Traceback", output)
                    self.assert_nothing_left(run, how)
                finally:
                    run.clean_up()


# A simulator that makes the run's buffers (their files, as the NML library
# starts them; the keys from its NML file's buffer lines) and block, marks
# that it has, takes no SIGTERM and never gets ready: the launcher's stop
# ends it by SIGKILL.
SIMULATOR_NEVER_READY = """#!/usr/bin/python3
import ctypes, os, signal, struct, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
options = dict(zip(sys.argv[1::2], sys.argv[2::2]))
with open(options["--nml"]) as nml:
    keys = [line.split()[9] for line in nml if line.startswith("B ")]
for key in keys:
    with open("/dev/shm/nml." + key, "wb") as f:
        f.write(struct.pack("=I", 0x4E4D4C31) + bytes(60))
if ctypes.CDLL(None).shmget(int(options["--rtapi-key"]), 4096, 0o1666) < 0:
    sys.exit("shmget failed")
open(sys.argv[0] + ".made", "w").close()
time.sleep(600)
"""


class StoppedBeforeReady(EndingTest):
    def test_what_a_simulator_stopped_before_it_was_ready_left_is_removed(self):
        build = tempfile.mkdtemp(prefix="run-ending-build-")
        self.addCleanup(shutil.rmtree, build)
        os.mkdir(os.path.join(build, "sim"))
        sim = os.path.join(build, "sim", "controller-sim")
        with open(sim, "w") as f:
            f.write(SIMULATOR_NEVER_READY)
        os.chmod(sim, 0o755)
        run = Run(self, 1, build=build, path=tools(self, {"cmake": SILENT_CMAKE}))
        try:
            if not run.wait_until(lambda: os.path.exists(sim + ".made") or
                                  run.script.poll() is not None, run_test.READY_SECONDS):
                self.fail("the simulator made nothing:\n%s" % run.read_output())
            os.killpg(run.script.pid, signal.SIGINT)
            self.assert_ended(run, "Ctrl-C before the simulator was ready")
            self.assertEqual(run.script.returncode, 128 + signal.SIGINT, run.read_output())
        finally:
            run.clean_up()


class StoppedPastTheDeadline(EndingTest):
    def test_readiness_is_read_again_after_ctrl_z_and_fg(self):
        run = Run(self, 5)
        try:
            if not run_test.wait_for_child(run, "controller-sim"):
                self.fail("no controller-sim started:\n%s" % run.read_output())
            # Ctrl-Z, as SIGSTOP: the kernel drops SIGTSTP to a group that
            # no shell of its session could continue (this run's). The
            # simulator, in a session of its own, goes on.
            os.killpg(run.script.pid, signal.SIGSTOP)
            stopped_at = time.monotonic()
            if not run.wait_until(lambda: any(l.startswith("controller-sim: running (")
                                              for l in run.sim_messages()), STOP_SECONDS):
                self.fail("the simulator never said it runs")
            time.sleep(max(0, stopped_at + LAUNCH_READY_SECONDS + 2 - time.monotonic()))
            os.killpg(run.script.pid, signal.SIGCONT)
            run.wait_until_ready()
            os.killpg(run.script.pid, signal.SIGINT)
            self.assert_ended(run, "Ctrl-C after fg")
            self.assertEqual(run.script.returncode, 128 + signal.SIGTERM, run.read_output())
        finally:
            run.clean_up()


class SecondStop(EndingTest):
    def test_a_second_ctrl_c_as_the_run_ends_keeps_its_status(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = Run(self, 6)
                try:
                    run.wait_until_ready()
                    deadline = time.monotonic() + STOP_SECONDS
                    # Ctrl-C, and again every millisecond until the script has ended.
                    while run.script.poll() is None and time.monotonic() < deadline:
                        try:
                            os.killpg(run.script.pid, signal.SIGINT)
                        except ProcessLookupError:
                            break
                        time.sleep(0.001)
                    self.assert_ended(run, "Ctrl-C again and again")
                    self.assertEqual(run.script.returncode, 128 + signal.SIGTERM,
                                     run.read_output())
                finally:
                    run.clean_up()


class QuotedPaths(EndingTest):
    def test_the_commands_to_paste_work_in_a_folder_a_shell_would_split(self):
        run = Run(self, 7, run_dir="with space's/run")
        try:
            run.wait_until_ready()
            output = run.read_output()
            pasted = {
                "the command log": re.search(r"its command log: (.*)$", output, re.M).group(1),
                "the simulator controls": re.search(
                    r"^Simulator controls \(README.md, \"Controller simulator\"\): (.*)$",
                    output, re.M).group(1),
                "the client": re.search(r"^  (PYTHONPATH=.*?print\(state\(\)\)')$", output,
                                        re.M | re.S).group(1),
            }
            for what, command in pasted.items():
                with self.subTest(command=what):
                    if what == "the command log":
                        command = "test -f " + command
                    r = subprocess.run(["sh", "-c", command], cwd=ROOT, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, command + "\n" + r.stdout + r.stderr)
                    if what == "the simulator controls":
                        self.assertTrue(r.stdout.startswith("ok cycle="), r.stdout)
                    if what == "the client":
                        self.assertEqual(r.stdout.splitlines()[-1:],
                                         ["Th_EMC_TASK_STATE_ESTOP_RESET"], r.stdout + r.stderr)
            os.killpg(run.script.pid, signal.SIGINT)
            self.assert_ended(run, "Ctrl-C")
        finally:
            run.clean_up()


if __name__ == "__main__":
    run_test.main(__doc__)
