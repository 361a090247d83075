#!/usr/bin/python3
"""Talks to a running controller-sim over its control socket.

As a program:  simctl.py SOCKET COMMAND [ARG...]
  sends one command line, prints the reply; exit status 0 when the reply
  starts with "ok", 1 otherwise, 2 when the simulator cannot be reached.
  With no COMMAND, sends each line of standard input in turn.

As a program:  simctl.py --nml-config FILE KEYBASE
  writes an NML configuration for the simulator ("emc", the server of every
  buffer) and the service ("xemc") with buffer keys KEYBASE+1 to KEYBASE+3.

As a module:   from simctl import SimControl, write_nml_config
  write_nml_config("/tmp/t/sim.nml", 0x40000000 + 64 * os.getpid())
  with SimControl(path, timeout=5) as sim:
      sim.send("error Spindle fault")        # "ok"
      sim.check("publish off")               # raises SimError unless "ok..."
"""
import os
import socket
import sys
import time


def write_nml_config(path, key_base):
    """The same configuration as the C++ harness writes (sim_process.cc):
    emcCommand a coded queue, emcStatus a raw single slot, emcError a coded
    queue."""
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


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "--nml-config":
        if len(argv) != 4:
            sys.stderr.write(__doc__)
            return 2
        write_nml_config(argv[2], int(argv[3], 0))
        return 0
    try:
        sim = SimControl(argv[1], timeout=float(os.environ.get("SIMCTL_TIMEOUT", "5")))
    except OSError as e:
        sys.stderr.write("simctl: %s: %s\n" % (argv[1], e))
        return 2
    lines = [" ".join(argv[2:])] if len(argv) > 2 else [l.rstrip("\n") for l in sys.stdin]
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
