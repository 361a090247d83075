#!/usr/bin/python3
"""scripts/run, the service beside the simulator, stopped the ways it gets
stopped: Ctrl-C (SIGINT to its process group), SIGTERM to its process
group, and SIGKILL to the script followed by SIGTERM to the service. The
service must end first and the simulator after it, which, closing last,
removes the three NML buffers' files (/dev/shm/nml.<key>) and the RTAPI
block (a System V segment): once the run's processes are gone, none of them
is left. Each run has a port, keys and a run folder of its own, and the
build the suite runs from; what a failed run leaves is ended and removed.

usage: run_test.py BUILD_DIR"""
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from clean_signals import clean_signals  # noqa: E402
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


def mapped_files(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    except OSError:
        return set()


def sysv_segments(key):
    """Ids of the System V segments with `key` (decimal in /proc/sysvipc/shm)."""
    with open("/proc/sysvipc/shm") as f:
        next(f)
        return [fields[1] for fields in (line.split() for line in f) if int(fields[0]) == key]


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
    for i in range(1000):
        port = 20000 + (seed + i) % 12000
        if port_is_free(port):
            return port
    raise AssertionError("no free TCP port from %d" % (20000 + seed % 12000))


def signal_group(sig):
    def stop(run):
        os.killpg(run.script.pid, sig)
    return stop


def kill_script_then_service(run):
    run.script.kill()
    run.script.wait(timeout=STOP_SECONDS)
    run.service.signal(signal.SIGTERM)


# (what is done, how, whether scripts/run is there to end the simulator itself)
STOPS = [
    ("Ctrl-C: SIGINT to the process group", signal_group(signal.SIGINT), True),
    ("SIGTERM to the process group", signal_group(signal.SIGTERM), True),
    ("SIGKILL to scripts/run, then SIGTERM to the service", kill_script_then_service, False),
]


class Run:
    """scripts/run in a session of its own, with a port, NML keys, an RTAPI
    key and a run folder of its own."""

    def __init__(self, test, row):
        self.test = test
        self.key_base = 0x60000000 + 64 * os.getpid() + 8 * row
        self.nml_files = ["/dev/shm/nml.%d" % (self.key_base + i) for i in (1, 2, 3)]
        self.rtapi_key = self.key_base + 4
        self.port = free_port(os.getpid() * 3 + row)
        self.dir = tempfile.mkdtemp(prefix="run-test-")
        self.output = os.path.join(self.dir, "output")
        self.sim = self.service = None
        self.watchers = []  # the simulator's children
        env = dict(os.environ, PORT=str(self.port), NML_KEY_BASE=str(self.key_base),
                   RTAPI_KEY=str(self.rtapi_key), RUN_DIR=os.path.join(self.dir, "run"),
                   BUILD_DIR=BUILD)
        with open(self.output, "w") as out:
            self.script = subprocess.Popen([os.path.join(ROOT, "scripts", "run")], env=env,
                                           stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, start_new_session=True)
        self.script_process = Process(self.script.pid, "scripts/run")

    def read_output(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def left(self):
        """Those of its processes that still run, whatever their parents
        are now."""
        return [p for p in [self.script_process, self.sim, self.service] + self.watchers
                if p and p.alive()]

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
        buffers and the RTAPI block the simulator made."""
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
                    any(f.startswith("/SYSV%08x" % self.rtapi_key) for f in mapped))
        if not self.wait_until(ready, READY_SECONDS):
            self.test.fail("no service listening on port %d with the simulator's buffers and "
                           "block mapped within %d s:\n%s"
                           % (self.port, READY_SECONDS, self.read_output()))

    def leftover_memory(self):
        return ([f for f in self.nml_files if os.path.exists(f)] +
                ["System V segment %d with key 0x%x" % (int(i), self.rtapi_key)
                 for i in sysv_segments(self.rtapi_key)])

    def clean_up(self):
        """Ends what is still running and removes what is left."""
        if self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
        self.script.wait(timeout=STOP_SECONDS)
        for p in self.left():
            p.signal(signal.SIGKILL)
        self.wait_until(lambda: not self.left(), STOP_SECONDS)
        for f in self.nml_files:
            if os.path.exists(f):
                os.unlink(f)
        if sysv_segments(self.rtapi_key):
            subprocess.run(["ipcrm", "-M", str(self.rtapi_key)], timeout=60)
        shutil.rmtree(self.dir)


class StoppedRun(unittest.TestCase):
    def test_a_stopped_run_leaves_nothing_behind(self):
        for row, (how, stop, script_stops_sim) in enumerate(STOPS):
            with self.subTest(stop=how):
                run = Run(self, row)
                try:
                    self.check_stop(run, how, stop, script_stops_sim)
                finally:
                    run.clean_up()

    def check_stop(self, run, how, stop, script_stops_sim):
        run.wait_until_ready()
        stop(run)
        try:
            run.script.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("scripts/run still runs %d s after %s:\n%s"
                      % (STOP_SECONDS, how, run.read_output()))
        if script_stops_sim:
            self.assertFalse(run.sim.alive(), "scripts/run ended before the simulator")
        if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
            self.fail("still running %d s after %s: %s"
                      % (STOP_SECONDS, how, ", ".join(map(str, run.left()))))
        self.assertEqual(run.leftover_memory(), [],
                         "left after %s; scripts/run's output:\n%s" % (how, run.read_output()))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("usage: ")[1])
    BUILD = os.path.abspath(sys.argv[1])
    clean_signals()
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
