#!/usr/bin/python3
"""scripts/run, the service beside the simulator, stopped the ways it gets
stopped: Ctrl-C (SIGINT to its process group), Ctrl-\\ (SIGQUIT), SIGTERM
or SIGHUP to its process group, and SIGKILL to the script followed by
SIGTERM to the service. The service must end first and the simulator after
it, which, closing last, removes the three NML buffers' files
(/dev/shm/nml.<key>) and the RTAPI block (a System V segment): once the
run's processes are gone, none of them is left. The same holds for a stop
at the moment a process of the run appears, for one that reaches the
simulator's side, held there, before its exec, and for the script's own
stop of the simulator when the watcher is gone. A simulator that cannot start (the NML keys of a
live run, a run folder too long for the control socket) gets no service,
and the script ends with its reason. A second run given a live run's folder or RTAPI key,
or a folder it cannot make or write, is refused with one line, having
started nothing and touched nothing of the live run. Each run has a port,
keys and a run folder of its own unless a test says otherwise, and the
build the suite runs from; what a failed run leaves is ended and removed.
run_load_test.py stops runs on a loaded machine; run_ending_test.py ends
them the other ways a run ends.

usage: run_test.py BUILD_DIR"""
import errno
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

for _folder in ("testing", "sim"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, _folder))
from clean_signals import clean_signals  # noqa: E402
from simctl import SimControl  # noqa: E402
from sockets import listening_sockets, sockets_of  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = None  # from the command line
# Until the service serves: scripts/run first checks the packages and
# builds (nothing to do in a built tree).
READY_SECONDS = 240
STOP_SECONDS = 60


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (state, parent,
    group, session, ...), or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


class Process:
    """A process by its pid, told apart from a later one given the same pid."""

    def __init__(self, pid, name):
        self.pid, self.name = pid, name
        fields = stat_fields(pid)
        self.started = fields[19] if fields else None

    def alive(self):
        fields = stat_fields(self.pid)  # a zombie has ended
        return bool(fields) and fields[19] == self.started and fields[0] not in "ZX"

    def signal(self, sig):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def __str__(self):
        return "%s (pid %d)" % (self.name, self.pid)


def children(process):
    """The processes `process` started that have not ended."""
    try:
        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
            pids = [int(pid) for pid in f.read().split()]
    except OSError:
        return []
    found = []
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                child = Process(pid, f.read().strip())
        except OSError:
            continue
        if child.alive():
            found.append(child)
    return found


def processes_naming(text):
    """The processes, not ended, whose command line contains `text`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if any(text in arg for arg in argv):
            p = Process(int(name), argv[0])
            if p.alive():
                found.append(p)
    return found


def mapped_files(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    except OSError:
        return set()


def sysv_segments(key, attached=False):
    """Ids of the System V segments with `key` (decimal in /proc/sysvipc/shm),
    or (id, attach count) pairs."""
    with open("/proc/sysvipc/shm") as f:
        next(f)
        return [(fields[1], int(fields[6])) if attached else fields[1]
                for fields in (line.split() for line in f) if int(fields[0]) == key]


def port_is_free(port):
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno == errno.EAFNOSUPPORT:
                continue
            return False
    return True


def free_port(seed):
    # Below the usual ephemeral range, where no outgoing connection takes it.
    # Each harness's rows start at its own place (port_of_row): harnesses
    # that CTest starts together have pids a few apart.
    for i in range(1000):
        port = 20000 + (seed + i) % 12000
        if port_is_free(port):
            return port
    raise AssertionError("no free TCP port from %d" % (20000 + seed % 12000))


def port_of_row(row):
    """A free TCP port for a run of this process's row `row` (0 to 7), from
    a place no other harness process starts from."""
    return free_port(8 * os.getpid() + row)


def keys_of_row(row):
    """The NML key base of a run of this process's row `row` (0 to 7); its
    RTAPI key is 4 more."""
    return 0x60000000 + 64 * os.getpid() + 8 * row


def signal_group(sig):
    def stop(run):
        os.killpg(run.script.pid, sig)
    return stop


def kill_script_then_service(run):
    run.script.kill()
    run.script.wait(timeout=STOP_SECONDS)
    run.service.signal(signal.SIGTERM)


# (what is done, how, whether scripts/run is there to end the simulator
# itself, the signals scripts/run starts with ignored)
STOPS = [
    ("Ctrl-C: SIGINT to the process group", signal_group(signal.SIGINT), True, ()),
    ("SIGTERM to the process group", signal_group(signal.SIGTERM), True, ()),
    ("Ctrl-\\: SIGQUIT to the process group", signal_group(signal.SIGQUIT), True, ()),
    ("a hang-up: SIGHUP to the process group", signal_group(signal.SIGHUP), True, ()),
    ("Ctrl-C, the run started with SIGTERM ignored", signal_group(signal.SIGINT), True,
     (signal.SIGTERM,)),
    ("SIGKILL to scripts/run, then SIGTERM to the service", kill_script_then_service, False, ()),
]


class Run:
    """scripts/run in a session of its own, with a port, NML keys, an RTAPI
    key and a run folder of its own."""

    def __init__(self, test, row, key_base=None, run_dir=None, rtapi_key=None, path=None,
                 stdout=None, close_stdout=False, build=None, env=None, pass_fds=(),
                 ignored=()):
        """`key_base` and `rtapi_key` (another run's) and `run_dir` (a
        folder name in the run's own folder, or another run's folder)
        replace the run's own; `path` goes ahead of PATH; `build` replaces
        the suite's build folder; `env` adds variables. Standard output
        goes to `stdout` when given (standard error alone to the output
        file then), or is closed. The script inherits `pass_fds` too, and
        starts with the signals `ignored` ignored."""
        self.test = test
        own_keys = keys_of_row(row)
        self.key_base = key_base or own_keys
        self.own_buffers = key_base is None
        self.nml_files = ["/dev/shm/nml.%d" % (self.key_base + i) for i in (1, 2, 3)]
        self.rtapi_key = rtapi_key or own_keys + 4
        self.own_block = rtapi_key is None
        self.port = port_of_row(row)
        self.dir = tempfile.mkdtemp(prefix="run-test-")
        self.run_dir = os.path.join(self.dir, run_dir or "run")
        self.output = os.path.join(self.dir, "output")
        self.output_has_stdout = stdout is None and not close_stdout
        self.sim = self.service = None
        self.watchers = []  # the simulator's children
        env = dict(os.environ, PORT=str(self.port), NML_KEY_BASE=str(self.key_base),
                   RTAPI_KEY=str(self.rtapi_key), RUN_DIR=self.run_dir, BUILD_DIR=build or BUILD,
                   **(env or {}))
        if path:
            env["PATH"] = path + os.pathsep + env.get("PATH", "")
        def prepare():
            # A tool that a test ends by SIGQUIT leaves no core file.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            if close_stdout:
                os.close(1)
        with open(self.output, "w") as out:
            self.script = subprocess.Popen(
                [os.path.join(ROOT, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                stdout=out if stdout is None else stdout,
                stderr=subprocess.STDOUT if stdout is None else out, start_new_session=True,
                pass_fds=pass_fds, preexec_fn=prepare)
        self.script_process = Process(self.script.pid, "scripts/run")

    def read_output(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def left(self):
        """Those of its processes that still run, whatever their parents
        are now: those it knows, and any other whose command line names
        its folder (the simulator, the watcher and the service do)."""
        known = [p for p in [self.script_process, self.sim, self.service] + self.watchers if p]
        return [p for p in known if p.alive()] + [
            p for p in processes_naming(self.dir) if p.pid not in {k.pid for k in known}]

    def sim_state(self):
        """The simulator's state line from its control socket, without the
        cycle count."""
        with SimControl(os.path.join(self.run_dir, "sim.sock")) as sim:
            return re.sub(r" cycle=\d+", "", sim.check("state"))

    def sim_messages(self):
        """The lines controller-sim wrote on its standard error."""
        try:
            with open(os.path.join(self.run_dir, "controller-sim.log"), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    @staticmethod
    def wait_until(done, seconds):
        """True once done() is; False at the deadline."""
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def wait_until_ready(self):
        """Until the service listens on its port and has mapped the three
        buffers and the RTAPI block the simulator made, and, when its
        standard output is the output file, the script has said so."""
        def ready():
            if self.script.poll() is not None:
                self.test.fail("scripts/run ended with status %d before the service served:\n%s"
                               % (self.script.returncode, self.read_output()))
            if not self.sim:
                m = re.search(r"^controller-sim is running \(pid (\d+)\)", self.read_output(),
                              re.M)
                self.sim = m and Process(int(m.group(1)), "controller-sim")
            if not self.service:
                self.service = next((p for p in children(self.script_process)
                                     if p.name == "EngineService"), None)
            if not self.sim or not self.service:
                return False
            self.watchers = children(self.sim)
            mapped = mapped_files(self.service.pid)
            return (listening_sockets(self.port) & sockets_of(self.service.pid) and
                    all(f in mapped for f in self.nml_files) and
                    any(f.startswith("/SYSV%08x" % self.rtapi_key) for f in mapped) and
                    (not self.output_has_stdout or
                     "EngineService log:\n" in self.read_output()))
        if not self.wait_until(ready, READY_SECONDS):
            self.test.fail("no service listening on port %d with the simulator's buffers and "
                           "block mapped within %d s:\n%s"
                           % (self.port, READY_SECONDS, self.read_output()))

    def leftover_memory(self):
        """Its buffers' files (when the keys are its own) and its block."""
        return ([f for f in self.nml_files if self.own_buffers and os.path.exists(f)] +
                ["System V segment %d with key 0x%x" % (int(i), self.rtapi_key)
                 for i in sysv_segments(self.rtapi_key) if self.own_block])

    def clean_up(self):
        """Ends what is still running and removes what is left."""
        if self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
        self.script.wait(timeout=STOP_SECONDS)
        for p in self.left():
            p.signal(signal.SIGKILL)
        self.wait_until(lambda: not self.left(), STOP_SECONDS)
        for f in self.nml_files:
            if self.own_buffers and os.path.exists(f):
                os.unlink(f)
        if self.own_block and sysv_segments(self.rtapi_key):
            subprocess.run(["ipcrm", "-M", str(self.rtapi_key)], timeout=60)
        shutil.rmtree(self.dir)


class RunTest(unittest.TestCase):
    def assert_ended(self, run, how, script_stops_sim=True):
        """scripts/run ends, the simulator before it when it stops it, and
        nothing of the run is left."""
        try:
            run.script.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("scripts/run still runs %d s after %s:\n%s"
                      % (STOP_SECONDS, how, run.read_output()))
        if script_stops_sim:
            self.assertEqual([str(p) for p in run.left()
                              if os.path.basename(p.name) == "controller-sim"], [],
                             "scripts/run ended before the simulator")
        if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
            self.fail("still running %d s after %s: %s"
                      % (STOP_SECONDS, how, ", ".join(map(str, run.left()))))
        self.assertEqual(run.leftover_memory(), [],
                         "left after %s; scripts/run's output:\n%s" % (how, run.read_output()))

    def ended_without(self, run, programs):
        """Waits until scripts/run ends, failing should it start one of
        `programs`; its output."""
        deadline = time.monotonic() + READY_SECONDS
        while run.script.poll() is None:
            started = [str(p) for p in children(run.script_process) if p.name in programs]
            if started:
                self.fail("scripts/run started %s:\n%s" % (started[0], run.read_output()))
            if time.monotonic() > deadline:
                self.fail("scripts/run still runs after %d s:\n%s"
                          % (READY_SECONDS, run.read_output()))
            time.sleep(0.01)
        return run.read_output()

    def check_refused(self, run, line):
        """scripts/run ends with status 1 and the line, having started
        nothing: no service, listener, buffers or block of its own."""
        output = self.ended_without(run, ("EngineService", "controller-sim"))
        self.assertEqual(run.script.returncode, 1, output)
        said = [l for l in output.splitlines() if l.startswith("scripts/run:")]
        self.assertEqual(len(said), 1, output)
        self.assertRegex(said[0], "^scripts/run: %s$" % line)
        self.assertEqual(listening_sockets(run.port), set(), "a listener on port %d" % run.port)
        self.assertEqual(run.leftover_memory(), [], output)


class StoppedRun(RunTest):
    def test_a_stopped_run_leaves_nothing_behind(self):
        for row, (how, stop, script_stops_sim, ignored) in enumerate(STOPS):
            with self.subTest(stop=how):
                run = Run(self, row, ignored=ignored)
                try:
                    run.wait_until_ready()
                    stop(run)
                    self.assert_ended(run, how, script_stops_sim)
                finally:
                    run.clean_up()


def wait_for_child(run, *names):
    """Looks, without a pause, for a child of scripts/run called one of
    `names` (once it has started that program); None when the script has
    ended or the deadline has passed."""
    deadline = time.monotonic() + READY_SECONDS
    while run.script.poll() is None and time.monotonic() < deadline:
        for p in children(run.script_process):
            if p.name in names:
                return p
    return None


# (the signal to the group, the child of scripts/run at whose start it is
# sent, tries, the script's exit status): the simulator's start is followed
# by the wait until it is ready, and no service is started; the service's
# start by the script's bookkeeping of it, and the service ends by the
# SIGTERM the script sends it.
MOMENTS = [
    (signal.SIGINT, "EngineService", 5, 128 + signal.SIGTERM),
    (signal.SIGTERM, "EngineService", 3, 128 + signal.SIGTERM),
    (signal.SIGINT, "controller-sim", 3, 128 + signal.SIGINT),
    (signal.SIGTERM, "controller-sim", 3, 128 + signal.SIGTERM),
    (signal.SIGQUIT, "EngineService", 3, 128 + signal.SIGTERM),
    (signal.SIGQUIT, "controller-sim", 3, 128 + signal.SIGQUIT),
]


class StopAtAnyMoment(RunTest):
    def test_a_stop_as_a_process_of_the_run_starts_is_not_lost(self):
        for sig, name, tries, status in MOMENTS:
            for attempt in range(tries):
                with self.subTest(signal=sig.name, start_of=name, attempt=attempt):
                    run = Run(self, 3)
                    try:
                        if not wait_for_child(run, name):
                            self.fail("no %s started by scripts/run:\n%s"
                                      % (name, run.read_output()))
                        os.killpg(run.script.pid, sig)
                        self.assert_ended(run, "%s to the group as %s started" % (sig.name, name))
                        self.assertEqual(run.script.returncode, status, run.read_output())
                    finally:
                        run.clean_up()


def signals_in(mask):
    """The signals of a /proc status line's mask."""
    return {sig for sig in signal.Signals if mask >> (sig - 1) & 1}


def signal_mask(pid, *fields):
    """The signals in the /proc status lines `fields` of process `pid`
    ("SigIgn", "SigPnd"...), together."""
    mask = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.split(":")[0] in fields:
                mask |= int(line.split()[1], 16)
    return signals_in(mask)


def signals_pending(pid):
    """The signals pending for process `pid` (its own and its threads')."""
    return signal_mask(pid, "SigPnd", "ShdPnd")


# Loaded by the launcher's interpreter (PYTHONPATH): a process forked from
# it that hands a descriptor over, as the simulator's side does with its
# watcher's pidfd just before its exec, stops itself there, for the test to
# continue. From then on the launcher may stop it.
HOLD_BEFORE_THE_EXEC = """import os, signal, socket
_launcher = os.getpid()
_send_fds = socket.send_fds
def _send_fds_and_hold(*args, **kwargs):
    sent = _send_fds(*args, **kwargs)
    if os.getpid() != _launcher:
        os.kill(os.getpid(), signal.SIGSTOP)
    return sent
socket.send_fds = _send_fds_and_hold
"""
# (the stop to the group, the script's status: Popen's, negative for a
# signal that ended it, the signals the script starts with ignored)
HELD_STOPS = [
    (signal.SIGINT, 128 + signal.SIGINT, ()),
    (signal.SIGQUIT, 128 + signal.SIGQUIT, ()),
    (signal.SIGTERM, 128 + signal.SIGTERM, ()),
    (signal.SIGHUP, -signal.SIGHUP, ()),
    (signal.SIGINT, 128 + signal.SIGINT, (signal.SIGTERM,)),
]


class StopBeforeTheSimulatorsExec(RunTest):
    """The launcher's stop of a simulator's side that it holds the
    watcher's pidfd of but that has not exec'd controller-sim yet: it must
    take effect, not be ignored and leave a simulator that starts after the
    run was stopped and is killed 10 s later, leaving what it made."""

    def test_a_stop_before_the_exec_ends_the_simulators_side_there(self):
        seam = tempfile.mkdtemp(prefix="run-test-seam-")
        self.addCleanup(shutil.rmtree, seam)
        with open(os.path.join(seam, "sitecustomize.py"), "w") as f:
            f.write(HOLD_BEFORE_THE_EXEC)
        for sig, status, ignored in HELD_STOPS:
            with self.subTest(signal=sig.name, ignored=[s.name for s in ignored]):
                run = Run(self, 2, env={"PYTHONPATH": seam}, ignored=ignored)
                held = None
                try:
                    def held_child():
                        return next((p for p in children(run.script_process)
                                     if (stat_fields(p.pid) or "Z")[0] == "T"), None)
                    if not run.wait_until(lambda: held_child() or run.script.poll() is not None,
                                          READY_SECONDS) or not held_child():
                        self.fail("no simulator's side held before its exec:\n%s"
                                  % run.read_output())
                    held = held_child()
                    os.killpg(run.script.pid, sig)
                    # The launcher's SIGTERM must wait there, to end it as
                    # it goes on; one that is ignored is dropped, and the
                    # launcher's SIGKILL 10 s later ends the side instead.
                    run.wait_until(lambda: not held.alive() or
                                   signal.SIGTERM in signals_pending(held.pid), STOP_SECONDS)
                    self.assertTrue(held.alive() and signal.SIGTERM in signals_pending(held.pid),
                                    "the launcher's SIGTERM to the simulator's side before its "
                                    "exec was lost")
                    held.signal(signal.SIGCONT)
                    self.assert_ended(run, "%s to the group before the simulator's exec" % sig.name)
                    self.assertEqual(run.script.returncode, status, run.read_output())
                    self.assertEqual([l for l in run.sim_messages()
                                      if l.startswith("controller-sim: running")], [],
                                     "a simulator started after the stop")
                finally:
                    if held:
                        held.signal(signal.SIGCONT)
                    run.clean_up()


# A build tool that takes the signal and ends well all the same: it marks
# its start, and waits (bounded) for the signal.
STOPPED_BUILD = """#!/bin/sh
trap 'exit 0' INT TERM QUIT
: >"$0.started"
i=0
while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
"""


class StopDuringTheBuild(RunTest):
    def test_a_stop_that_the_build_tool_takes_ends_the_run_before_it_starts(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                tools = tempfile.mkdtemp(prefix="run-test-tools-")
                cmake = os.path.join(tools, "cmake")
                with open(cmake, "w") as f:
                    f.write(STOPPED_BUILD)
                os.chmod(cmake, 0o755)
                run = Run(self, 3, path=tools)
                try:
                    if not run.wait_until(lambda: os.path.exists(cmake + ".started") or
                                          run.script.poll() is not None, READY_SECONDS):
                        self.fail("no build started:\n%s" % run.read_output())
                    os.killpg(run.script.pid, sig)
                    self.assert_ended(run, "%s to the group during the build" % sig.name)
                    self.assertEqual(run.script.returncode, 128 + sig, run.read_output())
                    self.assertFalse(os.path.exists(run.run_dir), "the run went on")
                finally:
                    run.clean_up()
                    shutil.rmtree(tools)


# (case, whether the failing run has the NML keys of a live run, its run
# folder): a control socket's path holds at most 107 bytes.
FAILED_STARTS = [
    ("the NML keys of a live run", True, None),
    ("a run folder too long for the control socket", False, "d" * 100 + "/run"),
]


class FailedStart(RunTest):
    def test_a_simulator_that_cannot_start_gets_no_service(self):
        for how, shares_keys, run_dir in FAILED_STARTS:
            with self.subTest(case=how):
                runs = []
                try:
                    live = None
                    if shares_keys:
                        live = Run(self, 4)
                        runs.append(live)
                        live.wait_until_ready()
                        state = live.sim_state()
                    run = Run(self, 5, key_base=live and live.key_base, run_dir=run_dir)
                    runs.append(run)
                    self.check_failed_start(run)
                    if live:
                        self.assertEqual(live.sim_state(), state, "the live run's simulator")
                        self.assertEqual([f for f in live.nml_files if not os.path.exists(f)], [],
                                         "the live run's buffers are gone")
                        self.assertTrue(sysv_segments(live.rtapi_key), "the live run's block")
                        os.killpg(live.script.pid, signal.SIGINT)
                        self.assert_ended(live, "Ctrl-C to the live run")
                finally:
                    for r in reversed(runs):
                        r.clean_up()

    def check_failed_start(self, run):
        output = self.ended_without(run, ("EngineService",))
        self.assertNotEqual(run.script.returncode, 0, output)
        self.assertNotIn("controller-sim is running", output)
        messages = run.sim_messages()
        self.assertNotEqual(messages, [], "controller-sim said nothing")
        for line in messages:
            self.assertIn(line + "\n", output, "the simulator's reason")
        self.assertEqual(listening_sockets(run.port), set(), "a listener on port %d" % run.port)
        if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
            self.fail("still running: %s" % ", ".join(map(str, run.left())))
        self.assertEqual(run.leftover_memory(), [], output)


def files_of(folder):
    """{name: (inode, bytes)} of what is in `folder` (bytes of regular
    files only)."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        data = None
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                data = f.read()
        found[name] = (st.st_ino, data)
    return found


def kill_script(run):
    run.script.kill()
    run.script.wait(timeout=STOP_SECONDS)


def kill_whole_run(run):
    os.killpg(run.script.pid, signal.SIGKILL)
    run.script.wait(timeout=STOP_SECONDS)
    for p in run.left():
        p.signal(signal.SIGKILL)
    if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
        run.test.fail("still running after SIGKILL: %s" % ", ".join(map(str, run.left())))


def folder_in_use(live):
    return (r"the run folder %s is in use by a live run \(port %d, controller-sim pid %d, "
            r"EngineService pid %d\); give this run a RUN_DIR of its own"
            % (re.escape(live.run_dir), live.port, live.sim.pid, live.service.pid))


def key_in_use(live):
    block = sysv_segments(live.rtapi_key)[0]
    return (r"RTAPI_KEY %d is in use: its System V block \(id %s\) is attached by "
            r"(?=.*controller-sim \(pid %d\))(?=.*EngineService \(pid %d\)).*; "
            r"give this run an RTAPI_KEY of its own"
            % (live.rtapi_key, block, live.sim.pid, live.service.pid))


LIVE_ROW = 4
# (case, what befalls the first run before the second starts, what the
# second shares with it, the line that refuses the second; None: it serves).
# The run folder's lock is held by what of the run lives longest, the
# simulator, and let go only once all of the run has ended.
SECOND_RUNS = [
    ("the folder of a live run", None, lambda live: {"run_dir": live.run_dir}, folder_in_use),
    ("the folder of a live run whose script was killed", kill_script,
     lambda live: {"run_dir": live.run_dir}, folder_in_use),
    ("the RTAPI key of a live run", None, lambda live: {"rtapi_key": live.rtapi_key}, key_in_use),
    ("the folder, keys and block of a run that was killed whole", kill_whole_run,
     lambda live: {"run_dir": live.run_dir, "row": LIVE_ROW}, None),
]


class SecondRun(RunTest):
    def test_a_second_run_is_refused_what_a_live_run_holds(self):
        for how, befall, shared, refusal in SECOND_RUNS:
            with self.subTest(case=how):
                runs = []
                try:
                    live = Run(self, LIVE_ROW)
                    runs.append(live)
                    live.wait_until_ready()
                    if befall:
                        befall(live)
                    files, state = files_of(live.run_dir), None
                    if refusal:
                        state = live.sim_state()
                        blocks = sysv_segments(live.rtapi_key, attached=True)
                        line = refusal(live)
                    overrides = dict({"row": 5}, **shared(live))
                    second = Run(self, overrides.pop("row"), **overrides)
                    runs.append(second)
                    if not refusal:
                        second.wait_until_ready()
                        os.killpg(second.script.pid, signal.SIGINT)
                        self.assert_ended(second, "Ctrl-C to the run after the killed one")
                        continue
                    self.check_refused(second, line)
                    self.assertEqual(files_of(live.run_dir), files,
                                     "the live run's files are not the same files and bytes")
                    self.assertEqual(live.sim_state(), state, "the live run's simulator")
                    self.assertEqual(sysv_segments(live.rtapi_key, attached=True), blocks,
                                     "the live run's block and its attachments")
                    if befall is kill_script:
                        live.service.signal(signal.SIGTERM)
                        self.assert_ended(live, "SIGTERM to the service", False)
                    else:
                        os.killpg(live.script.pid, signal.SIGINT)
                        self.assert_ended(live, "Ctrl-C to the live run")
                finally:
                    for r in reversed(runs):
                        r.clean_up()

def unwritable_folders(tmp):
    """(case, the run folder, the line): root may write anywhere but in
    sysfs; another user may not write in a folder without write permission."""
    under_file = os.path.join(tmp, "file", "run")
    with open(os.path.join(tmp, "file"), "w"):
        pass
    if os.geteuid() == 0:
        closed = "/sys/kernel"
    else:
        closed = os.path.join(tmp, "closed")
        os.mkdir(closed, 0o555)
    return [
        ("a folder under a regular file", under_file,
         "cannot make the run folder %s: Not a directory" % under_file),
        ("a folder it may not write", closed,
         "cannot write in the run folder %s: Permission denied" % closed),
        ("a folder it may not make", os.path.join(closed, "run"),
         "cannot make the run folder %s: %s" % (os.path.join(closed, "run"), os.strerror(
             errno.EPERM if os.geteuid() == 0 else errno.EACCES))),
    ]


class UnwritableFolder(RunTest):
    def test_a_folder_it_cannot_make_or_write_is_named_with_the_reason(self):
        tmp = tempfile.mkdtemp(prefix="run-test-folders-")
        try:
            for how, folder, line in unwritable_folders(tmp):
                with self.subTest(case=how):
                    before = files_of(tmp)
                    run = Run(self, 6, run_dir=folder)
                    try:
                        self.check_refused(run, re.escape(line))
                        self.assertNotIn("Traceback", run.read_output())
                        if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
                            self.fail("still running: %s" % ", ".join(map(str, run.left())))
                        self.assertEqual(files_of(tmp), before, "left in the folders")
                        self.assertFalse(os.path.lexists(os.path.join(folder, "run.lock")))
                    finally:
                        run.clean_up()
        finally:
            shutil.rmtree(tmp)


def process_at(pid):
    """A process of this test's (sleep, in a session of its own) with the
    pid `pid`, or None when it cannot be placed there (choosing the next
    pid needs root)."""
    for _ in range(100):
        if os.path.exists("/proc/%d" % pid):
            return None
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
        except OSError:
            return None
        p = subprocess.Popen(["sleep", "600"], start_new_session=True)
        if p.pid == pid:
            return p
        p.kill()  # another fork came first
        p.wait()
        time.sleep(0.01)
    return None


# (case, whether another process takes the simulator's pid once it has
# gone): scripts/run's own stop of the simulator once the service has ended,
# with its watcher gone.
WITHOUT_WATCHER = [
    ("the simulator still runs", False),
    ("another process has the simulator's pid", True),
]


class StopWithoutWatcher(RunTest):
    def test_the_script_stops_only_its_simulator_and_with_sigterm(self):
        for how, replaced in WITHOUT_WATCHER:
            with self.subTest(case=how):
                run = Run(self, 6)
                other = None
                try:
                    run.wait_until_ready()
                    for w in run.watchers:
                        w.signal(signal.SIGKILL)
                    if not run.wait_until(lambda: not any(w.alive() for w in run.watchers),
                                          STOP_SECONDS):
                        self.fail("the watcher lives on")
                    if replaced:
                        with SimControl(os.path.join(run.run_dir, "sim.sock")) as sim:
                            sim.check("quit")
                        # Its pid is free once it and the watcher (its
                        # session's other member) have been reaped.
                        pid = run.sim.pid
                        if not run.wait_until(
                                lambda: not any(os.path.exists("/proc/%d" % p.pid)
                                                for p in [run.sim] + run.watchers),
                                STOP_SECONDS):
                            self.fail("%s or its watcher not reaped" % run.sim)
                        other = process_at(pid)
                        if not other:
                            self.skipTest("cannot start a process with pid %d" % pid)
                    os.killpg(run.script.pid, signal.SIGINT)
                    if replaced:
                        try:
                            run.script.wait(timeout=STOP_SECONDS)
                        except subprocess.TimeoutExpired:
                            self.fail("scripts/run still runs %d s after Ctrl-C" % STOP_SECONDS)
                        self.assertIsNone(other.poll(), "scripts/run signalled pid %d" % pid)
                    else:
                        self.assert_ended(run, "Ctrl-C with the watcher gone")
                finally:
                    if other:
                        other.kill()
                        other.wait()
                    run.clean_up()


def main(doc):
    """A run harness's start: BUILD_DIR, then unittest's own arguments; the
    tests are those of the module run as the program."""
    global BUILD
    if len(sys.argv) < 2:
        sys.exit(doc.split("usage: ")[1])
    BUILD = os.path.abspath(sys.argv[1])
    clean_signals()
    unittest.main(module="__main__", argv=sys.argv[:1] + sys.argv[2:])


if __name__ == "__main__":
    main(__doc__)
