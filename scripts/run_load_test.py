#!/usr/bin/python3
"""scripts/run stopped on a loaded machine, over many tries: SIGTERM or
SIGINT to its process group the moment the service's port listens, with two
busy loops per CPU beside the run; and Ctrl-C, Ctrl-\ and SIGTERM in turn
the moment the launcher has forked the simulator's side, with one per CPU.
Each try must end within the deadline, with its status, and leave nothing
behind. A shell's `wait` lost the service's end now and then on such a
machine and waited for good; a SIGTERM to the simulator's side before its
exec was now and then ignored, and the simulator, started after the stop,
killed 10 s later, left its buffers and block. The moment is down to the
scheduler, so the test tries often. It runs alone: its loops would slow
every test beside it.

usage: run_load_test.py BUILD_DIR"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
import run_test  # noqa: E402
from sockets import listening_sockets  # noqa: E402

TRIES = 25  # for each signal
SIM_START_TRIES = 45  # the three stops in turn
# The launcher's own bound on the simulator's stop is 10 s before SIGKILL.
SIM_START_STOP_SECONDS = 5
# Each loop ends by itself, should this harness be killed before it ends them.
BUSY_LOOP = ["timeout", "900", "sh", "-c", "while :; do :; done"]


def busy_loops(count):
    return [subprocess.Popen(BUSY_LOOP, start_new_session=True) for _ in range(count)]


def end(loops):
    for p in loops:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


class StopUnderLoad(run_test.RunTest):
    def wait_until_listening(self, run):
        deadline = time.monotonic() + run_test.READY_SECONDS
        while not listening_sockets(run.port):
            if run.script.poll() is not None or time.monotonic() > deadline:
                self.fail("nothing listens on port %d:\n%s" % (run.port, run.read_output()))
            time.sleep(0.002)

    def test_a_stop_on_a_loaded_machine_ends_the_run(self):
        loops = busy_loops(2 * len(os.sched_getaffinity(0)))
        try:
            for sig in (signal.SIGTERM, signal.SIGINT):
                for attempt in range(TRIES):
                    with self.subTest(signal=sig.name, attempt=attempt):
                        run = run_test.Run(self, 7)
                        try:
                            self.wait_until_listening(run)
                            os.killpg(run.script.pid, sig)
                            self.assert_ended(run, "%s to the group as the port listens" % sig.name)
                            self.assertEqual(run.script.returncode, 128 + signal.SIGTERM,
                                             run.read_output())
                        finally:
                            run.clean_up()
        finally:
            end(loops)


class StopAsTheSimulatorStartsUnderLoad(run_test.RunTest):
    def test_a_stop_as_the_simulator_starts_on_a_loaded_machine_ends_the_run(self):
        loops = busy_loops(len(os.sched_getaffinity(0)))
        stops = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
        try:
            for attempt in range(SIM_START_TRIES):
                sig = stops[attempt % len(stops)]
                with self.subTest(signal=sig.name, attempt=attempt):
                    run = run_test.Run(self, 6)
                    try:
                        # The launcher's first child: the simulator's side,
                        # forked from it and not yet exec'd, or just exec'd.
                        if not run_test.wait_for_child(run, "python3", "controller-sim"):
                            self.fail("the launcher forked no simulator:\n%s" % run.read_output())
                        os.killpg(run.script.pid, sig)
                        try:
                            run.script.wait(timeout=SIM_START_STOP_SECONDS)
                        except subprocess.TimeoutExpired:
                            self.fail("scripts/run still runs %d s after %s as the simulator "
                                      "started:\n%s" % (SIM_START_STOP_SECONDS, sig.name,
                                                        run.read_output()))
                        # A stop that came once the service had started
                        # ends it with the service's status.
                        statuses = {128 + sig}
                        if "controller-sim is running" in run.read_output():
                            statuses.add(128 + signal.SIGTERM)
                        self.assertIn(run.script.returncode, statuses, run.read_output())
                        self.assert_ended(run, "%s as the simulator started" % sig.name)
                    finally:
                        run.clean_up()
        finally:
            end(loops)


if __name__ == "__main__":
    run_test.main(__doc__)
