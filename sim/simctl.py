#!/usr/bin/python3
"""Talks to a running controller-sim over its control socket.

As a program:  simctl.py SOCKET COMMAND [ARG...]
  sends one command line, prints the reply; exit status 0 when the reply
  starts with "ok", 1 otherwise, 2 when the simulator cannot be reached or
  the arguments are wrong. With no COMMAND, sends each line of standard
  input in turn. Words after SOCKET are the command's, even those that
  start with "-".

As a program:  simctl.py --nml-config FILE KEYBASE
  writes an NML configuration for the simulator ("emc", the server of every
  buffer) and the service ("xemc") with buffer keys KEYBASE+1 to KEYBASE+3.

As a module:   from simctl import SimControl, write_nml_config
  write_nml_config("/tmp/t/sim.nml", 0x40000000 + 64 * os.getpid())
  with SimControl(path, timeout=5) as sim:
      sim.send("error Spindle fault")        # "ok"
      sim.check("publish off")               # raises SimError unless "ok..."
"""
import argparse
import os
import socket
import sys
import time


def write_nml_config(path, key_base):
    """The same configuration as the C++ helpers write by default
    (testing/nml_config.hh): emcCommand a coded queue, emcStatus a raw
    single slot, emcError a coded queue."""
    with open(path, "w") as f:
        f.write(
            "# buffers: name SHMEM host size coded 0 number max-procs key [queue=depth]\n"
            "B emcCommand SHMEM localhost 4096 1 0 1 16 %d queue=64\n"
            "B emcStatus SHMEM localhost 16384 0 0 2 16 %d\n"
            "B emcError SHMEM localhost 1024 1 0 3 16 %d queue=64\n"
            % (key_base + 1, key_base + 2, key_base + 3))
        for proc, modes, server in (("emc", "RWW", 1), ("xemc", "WRR", 0)):
            for buf, mode in zip(("emcCommand", "emcStatus", "emcError"), modes):
                f.write("P %s %s LOCAL localhost %s %d\n" % (proc, buf, mode, server))


class SimError(Exception):
    pass


class SimControl:
    def __init__(self, path, timeout=5.0):
        """Connects to the socket at `path`, waiting up to `timeout` seconds
        for the simulator to create it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.settimeout(timeout)
                self._sock.connect(path)
                break
            except OSError:
                self._sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.02)
        self._buf = b""

    def send(self, line):
        """Sends one command line and returns the reply line (no newline)."""
        if "\n" in line:
            raise ValueError("one line at a time")
        self._sock.sendall(line.encode() + b"\n")
        while b"\n" not in self._buf:
            chunk = self._sock.recv(4096)
            if not chunk:
                raise SimError("simulator closed the control socket")
            self._buf += chunk
        reply, self._buf = self._buf.split(b"\n", 1)
        return reply.decode(errors="replace")

    def check(self, line):
        """As send, but raises SimError unless the reply starts with "ok"."""
        reply = self.send(line)
        if not reply.startswith("ok"):
            raise SimError("%s: %s" % (line, reply))
        return reply

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="simctl.py",
        usage="%(prog)s SOCKET [COMMAND [ARG...]]\n"
              "       %(prog)s --nml-config FILE KEYBASE",
        description="Sends commands to a running controller-sim over its control "
                    "socket, or writes an NML configuration for it.",
        epilog="Exit status: 0 when every reply starts with \"ok\", 1 otherwise, "
               "2 when the simulator cannot be reached or the arguments are wrong. "
               "SIMCTL_TIMEOUT (seconds, 5) bounds the wait for the socket.")
    parser.add_argument("--nml-config", nargs=2, metavar=("FILE", "KEYBASE"),
                        help="write a configuration for the simulator (process emc) and "
                             "the service (xemc), buffer keys KEYBASE+1 to KEYBASE+3")
    parser.add_argument("socket", nargs="?", metavar="SOCKET",
                        help="the simulator's control socket (its --control)")
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND",
                        help="one command line; without it, each line of standard input")
    args = parser.parse_args(argv)
    if args.nml_config:
        if args.socket is not None:
            parser.error("--nml-config takes no SOCKET or COMMAND")
        try:
            args.key_base = int(args.nml_config[1], 0)
        except ValueError:
            parser.error("KEYBASE is not a number: %r" % args.nml_config[1])
    elif args.socket is None:
        parser.error("SOCKET or --nml-config is required")
    return args


def main(argv):
    args = parse_args(argv[1:])
    if args.nml_config:
        write_nml_config(args.nml_config[0], args.key_base)
        return 0
    try:
        sim = SimControl(args.socket, timeout=float(os.environ.get("SIMCTL_TIMEOUT", "5")))
    except OSError as e:
        sys.stderr.write("simctl: %s: %s\n" % (args.socket, e))
        return 2
    lines = [" ".join(args.command)] if args.command else [l.rstrip("\n") for l in sys.stdin]
    status = 0
    with sim:
        for line in lines:
            reply = sim.send(line)
            print(reply)
            if not reply.startswith("ok"):
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
