#!/usr/bin/python3
"""scripts/run stopped on a loaded machine: SIGTERM or SIGINT to its process
group the moment the service's port listens, over many tries, with two busy
loops per CPU beside the run. Each try must end within the deadline, with
the service's status (143: it is sent SIGTERM), and leave nothing behind.
A shell's `wait` lost the service's end now and then on such a machine and
waited for good; the moment is down to the scheduler, so the test tries
often. It runs alone: its loops would slow every test beside it.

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


if __name__ == "__main__":
    run_test.main(__doc__)
