#!/usr/bin/python3
"""simctl.py as a program: its usage, its answer to wrong arguments, and the
command lines it sends (to a stand-in control socket that echoes them).

usage: simctl_test.py
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from clean_signals import clean_signals  # noqa: E402

SIMCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simctl.py")


def simctl(*args, stdin="", wait="30"):
    """Runs simctl.py; `wait`: seconds it waits for the socket and each reply."""
    return subprocess.run(["/usr/bin/python3", SIMCTL, *args], input=stdin, capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, SIMCTL_TIMEOUT=wait))


class EchoSocket:
    """A control socket that answers each line with "ok <line>", or
    "error <line>" when the line starts with "bad"."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn, conn.makefile("rb") as lines:
                for line in lines:
                    text = line.rstrip(b"\n")
                    conn.sendall((b"error " if text.startswith(b"bad") else b"ok ") + text + b"\n")

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join(5)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_help_prints_the_usage(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                r = simctl(flag)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: simctl.py SOCKET"), r.stdout)
                self.assertIn("--nml-config FILE KEYBASE", r.stdout)
                self.assertEqual(r.stderr, "")

    def test_wrong_arguments_are_refused_with_a_message(self):
        nml = os.path.join(self.dir.name, "sim.nml")
        cases = [
            ((), "SOCKET or --nml-config is required"),
            (("--bogus",), "unrecognized arguments: --bogus"),
            (("-x", "sock"), "unrecognized arguments: -x"),
            (("--nml-config", nml), "expected 2 arguments"),
            (("--nml-config", nml, "ten"), "KEYBASE is not a number"),
            (("--nml-config", nml, "7", "sock"), "--nml-config takes no SOCKET"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = simctl(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: simctl.py", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(nml))

    def test_a_socket_nobody_listens_on(self):
        path = os.path.join(self.dir.name, "none.sock")
        r = simctl(path, "ping", wait="0.2")
        self.assertEqual(r.returncode, 2)
        self.assertIn("simctl: %s:" % path, r.stderr)

    def test_writes_an_nml_configuration(self):
        nml = os.path.join(self.dir.name, "sim.nml")
        r = simctl("--nml-config", nml, "0x100")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(nml) as f:
            keys = [line.split()[9] for line in f if line.startswith("B ")]
        self.assertEqual(keys, ["257", "258", "259"])

    def test_sends_the_words_after_the_socket_as_one_command(self):
        path = os.path.join(self.dir.name, "control.sock")
        echo = EchoSocket(path)
        self.addCleanup(echo.close)
        cases = [
            (("ping",), "", 0, "ok ping\n"),
            (("status-type", "-3"), "", 0, "ok status-type -3\n"),
            (("error", "--help", "-x"), "", 0, "ok error --help -x\n"),
            (("bad", "thing"), "", 1, "error bad thing\n"),
            ((), "ping\nbad one\nstate\n", 1, "ok ping\nerror bad one\nok state\n"),
        ]
        for words, stdin, status, out in cases:
            with self.subTest(words=words, stdin=stdin):
                r = simctl(path, *words, stdin=stdin)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, ""))


if __name__ == "__main__":
    clean_signals()
    unittest.main(argv=sys.argv[:1], verbosity=2)
