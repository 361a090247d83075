#!/usr/bin/python3
"""scripts/run as it starts. The lines that say how to reach the service
come only once the service itself listens: a client that connects at the
first line naming the port, without a retry, is served, and a service
that cannot listen (another process holds the port) gets no such line and
no client to paste. A build with work to do under a stop: a hang-up or a
Ctrl-C that was ignored when the run started changes nothing, and the
build ends well and the service serves; a stop at a terminal ends the
build's own processes, its compilers included, before the script ends,
Ctrl-\\ as Ctrl-C does. Ctrl-\\ in the script's first moments never makes
another folder the checkout. Runs are run_test.py's.

usage: run_start_test.py BUILD_DIR"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_test  # noqa: E402
from run_test import STOP_SECONDS, Run, RunTest, children, processes_naming  # noqa: E402
from run_ending_test import EndingTest, build_to_do  # noqa: E402

PORT_LINE = re.compile(r"^EngineService listens on TCP port (\d+)")


def lines_of(fd, deadline):
    """The lines written on `fd`, as they come, until it is closed or the
    deadline has passed."""
    pending = b""
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], 0.05)[0]:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return
        pending += chunk
        *whole, pending = pending.split(b"\n")
        for line in whole:
            yield line.decode(errors="replace")


def engine_version(port):
    """Th_getEngineVersion on a connection made once, without a retry: a
    refused connection raises."""
    gen_py = os.path.join(run_test.BUILD, "rpc", "gen-py")
    if gen_py not in sys.path:
        sys.path.insert(0, gen_py)
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    from EngineThrift.Interface import EngineService
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
    transport.open()
    try:
        client = EngineService.Client(TBinaryProtocol.TBinaryProtocol(transport))
        return client.Th_getEngineVersion()
    finally:
        transport.close()


def hold_port(test, port):
    """Listeners of this process on `port`, IPv4 and IPv6, for the test's
    length."""
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_STREAM)
        test.addCleanup(s.close)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen()


class PortLine(EndingTest):
    def test_a_client_that_connects_at_the_line_is_served(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                r, w = os.pipe()
                run = Run(self, 1, stdout=w)
                os.close(w)
                try:
                    deadline = time.monotonic() + run_test.READY_SECONDS
                    matches = map(PORT_LINE.match, lines_of(r, deadline))
                    port = next((int(m.group(1)) for m in matches if m), None)
                    self.assertEqual(port, run.port, "no line naming the port:\n%s"
                                     % run.read_output())
                    try:
                        version = engine_version(port)
                    except Exception as e:  # noqa: B902 -- the refusal is the fault
                        self.fail("a client connecting at the port's line: %r" % e)
                    self.assertTrue(version, "no engine version")
                    os.killpg(run.script.pid, signal.SIGINT)
                    self.assert_ended(run, "Ctrl-C")
                finally:
                    os.close(r)
                    run.clean_up()

    def test_a_reader_gone_before_the_port_line_stops_the_service(self):
        r, w = os.pipe()
        run = Run(self, 3, stdout=w)
        os.close(w)
        try:
            # The build's line and the simulator's, then the reader goes.
            deadline = time.monotonic() + run_test.READY_SECONDS
            lines = lines_of(r, deadline)
            self.assertTrue(next(lines, "").startswith("ninja: "), run.read_output())
            self.assertTrue(next(lines, "").startswith("controller-sim is running"),
                            run.read_output())
            os.close(r)
            output = self.ended_without(run, ())
            self.assertEqual(run.script.returncode, 1, output)
            self.assertEqual(output.splitlines(),
                             ["scripts/run: cannot write to standard output: Broken pipe"], output)
            self.assert_nothing_left(run, "the reader's end")
        finally:
            run.clean_up()

    def test_a_port_another_process_holds_gets_no_line_and_no_client(self):
        run = None
        try:
            run = Run(self, 2)
            hold_port(self, run.port)
            output = self.ended_without(run, ())
            self.assertEqual(run.script.returncode, 1, output)
            self.assertRegex(output, r"(?m)^EngineService: cannot listen on port %d: .*Address "
                                     r"already in use$" % run.port)
            self.assertNotIn("listens on TCP port", output)
            self.assertNotIn("PYTHONPATH=", output)
            self.assertIn("controller-sim is running", output)
            if not run.wait_until(lambda: not run.left(), STOP_SECONDS):
                self.fail("still running: %s" % ", ".join(map(str, run.left())))
            self.assertEqual(run.leftover_memory(), [], output)
        finally:
            if run:
                run.clean_up()


# A build whose one step is a stand-in compiler that ninja runs in a
# process group of its own, as it runs every compiler: a driver that marks
# its start and waits for the compiler proper, which runs until its finish
# file appears (bounded); then the driver makes the output. Like gcc's
# driver, the driver ends at once on a stop, while the compiler proper
# takes a second more to end.
SLOW_BUILD = """cmake_minimum_required(VERSION 3.16)
project(slow NONE)
add_custom_command(OUTPUT slow COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/compile
                   ${CMAKE_CURRENT_BINARY_DIR}/slow)
add_custom_target(slow_target ALL DEPENDS slow)
"""
COMPILE = """#!/bin/sh
: >"$0.started"
# Started as gcc's driver starts it, with the stop signals at their
# default actions (a shell's background command would ignore SIGINT).
env --default-signal=INT,QUIT,TERM,HUP sh "$0.proper" &
trap 'exit 130' INT TERM HUP
wait $! && : >"$1"
"""
COMPILE_PROPER = """#!/bin/sh
trap ON_STOP INT TERM HUP
i=0
while [ ! -e "${0%.proper}.finish" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
"""
SERVES = None
TAKES_A_SECOND, IGNORES = "'sleep 1; exit 130'", "''"
# (case, the signal to the group while the compiler runs, the signals the
# run starts with ignored, its status; SERVES: the build ends well and the
# service serves; what the compiler proper does with a stop). One that
# ignores it is killed 10 s after the stop.
BUILD_STOPS = [
    ("a hang-up, SIGHUP ignored at the start (nohup)", signal.SIGHUP, (signal.SIGHUP,), SERVES,
     TAKES_A_SECOND),
    ("SIGINT, ignored at the start (a background job)", signal.SIGINT, (signal.SIGINT,), SERVES,
     TAKES_A_SECOND),
    ("Ctrl-\\", signal.SIGQUIT, (), 128 + signal.SIGQUIT, TAKES_A_SECOND),
    ("Ctrl-C", signal.SIGINT, (), 128 + signal.SIGINT, TAKES_A_SECOND),
    ("SIGTERM", signal.SIGTERM, (), 128 + signal.SIGTERM, TAKES_A_SECOND),
    ("a hang-up", signal.SIGHUP, (), -signal.SIGHUP, TAKES_A_SECOND),
    ("Ctrl-C, a compiler that ignores it", signal.SIGINT, (), 128 + signal.SIGINT, IGNORES),
]


class BuildUnderAStop(EndingTest):
    def test_a_stop_during_the_build(self):
        for how, sig, ignored, status, on_stop in BUILD_STOPS:
            with self.subTest(case=how):
                build = build_to_do(self, SLOW_BUILD)
                source = os.path.join(os.path.dirname(build), "source")
                compile_script = os.path.join(source, "compile")
                proper = COMPILE_PROPER.replace("ON_STOP", on_stop)
                for path, text in ((compile_script, COMPILE), (compile_script + ".proper", proper)):
                    with open(path, "w") as f:
                        f.write(text)
                run = Run(self, 4, build=build, ignored=ignored)
                try:
                    if not run.wait_until(lambda: os.path.exists(compile_script + ".started") or
                                          run.script.poll() is not None, run_test.READY_SECONDS):
                        self.fail("no compiler started:\n%s" % run.read_output())
                    os.killpg(run.script.pid, sig)
                    if status is SERVES:
                        time.sleep(0.5)  # the build's time to take the signal, should it
                        open(compile_script + ".finish", "w").close()
                        run.wait_until_ready()
                        self.assertTrue(os.path.exists(os.path.join(build, "slow")))
                        os.killpg(run.script.pid, signal.SIGTERM)
                        self.assert_ended(run, "SIGTERM once it served")
                        self.assertEqual(run.script.returncode, 128 + signal.SIGTERM)
                        continue
                    try:
                        run.script.wait(timeout=STOP_SECONDS)
                    except subprocess.TimeoutExpired:
                        self.fail("scripts/run still runs %d s after %s" % (STOP_SECONDS, how))
                    # At once: the build's processes must have ended first.
                    self.assertEqual([str(p) for p in processes_naming(source)], [],
                                     "the build's processes outlive scripts/run")
                    output = run.read_output()
                    self.assertEqual(run.script.returncode, status, output)
                    self.assertNotIn("CMake Error", output)
                    self.assertFalse(os.path.exists(os.path.join(build, "slow")),
                                     "the build went on")
                    self.assertFalse(os.path.exists(run.run_dir), "the run went on")
                finally:
                    run.clean_up()


class FirstMoments(EndingTest):
    def test_ctrl_backslash_as_the_script_starts_never_makes_another_checkout(self):
        # From the script's start to its first step, over 50 ms.
        for step in range(21):
            delay = step * 0.0025
            with self.subTest(delay_ms=delay * 1000):
                run = Run(self, 5)
                try:
                    time.sleep(delay)
                    os.killpg(run.script.pid, signal.SIGQUIT)
                    served = None
                    deadline = time.monotonic() + run_test.READY_SECONDS
                    while run.script.poll() is None and time.monotonic() < deadline:
                        served = next((p for p in children(run.script_process)
                                       if p.name == "EngineService"), None)
                        if served:
                            break
                        time.sleep(0.01)
                    output = run.read_output()
                    self.assertNotRegex(output, r"No such file|scripts/run: line \d+",
                                        "another folder taken for the checkout")
                    if served:
                        # The stop came before the first trap, where a
                        # shell ignores it.
                        os.killpg(run.script.pid, signal.SIGINT)
                        self.assert_ended(run, "Ctrl-C once it served")
                    else:
                        # Before the shell has started, SIGQUIT's default
                        # action ends it.
                        self.assert_ended(run, "Ctrl-\\ as it started")
                        self.assertIn(run.script.returncode,
                                      (128 + signal.SIGQUIT, -signal.SIGQUIT), output)
                finally:
                    run.clean_up()


if __name__ == "__main__":
    run_test.main(__doc__)
