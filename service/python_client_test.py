#!/usr/bin/python3
"""EngineService through Python's Thrift library, with code generated from
Engine.thrift: a few calls of each shape against the real program beside
controller-sim.

usage: python_client_test.py ENGINE_SERVICE CONTROLLER_SIM GEN_PY_DIR SIM_DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE, SIM, GEN_PY, SIM_DIR = (os.path.abspath(a) for a in sys.argv[1:5])
sys.path[:0] = [GEN_PY, SIM_DIR]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from clean_signals import clean_signals  # noqa: E402
from sockets import listening_sockets, sockets_of  # noqa: E402

from thrift.Thrift import TApplicationException  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from EngineThrift.Interface import EngineService  # noqa: E402
from EngineThrift.Interface.ttypes import (  # noqa: E402
    Th_EMC_TASK_MODE_ENUM, Th_EMC_TASK_STATE_ENUM)
import simctl  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(directory, nml, rtapi_key, pick_port=free_port):
    """Starts EngineService on a port from `pick_port` and waits until the
    socket listening there is its own; when another process took the port
    first, starts it again on another. (process, port, its standard output)"""
    settings = os.path.join(directory, "service.conf")
    err_path = os.path.join(directory, "stderr.log")
    for _ in range(5):
        port = pick_port()
        with open(settings, "w") as f:
            f.write("[SERVICE]\nport = %d\nnml_file = %s\nrtapi_key = %d\n"
                    % (port, nml, rtapi_key))
        os.chmod(settings, 0o600)
        out = open(os.path.join(directory, "stdout.log"), "w+")
        with open(err_path, "w") as err:
            service = subprocess.Popen([SERVICE, settings], stdout=out, stderr=err,
                                       cwd=directory)
        port_taken = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            listening = listening_sockets(port)
            if service.poll() is not None:
                with open(err_path) as err:
                    errors = err.read()
                if "Address already in use" not in errors and not listening:
                    raise RuntimeError("EngineService exited:\n" + errors)
                port_taken = True
                break
            if listening:
                if listening <= sockets_of(service.pid) - sockets_of("self"):
                    return service, port, out
                port_taken = True
                break
            time.sleep(0.02)
        service.kill()
        service.wait(timeout=60)
        out.close()
        if not port_taken:
            raise RuntimeError("EngineService did not listen on port %d" % port)
    raise RuntimeError("every port picked was taken before EngineService listened")


class PythonClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="engine-python-test.")
        cls.addClassCleanup(shutil.rmtree, cls.dir)
        key_base = 0x30000000 + 16 * (os.getpid() & 0xffffff)
        nml = os.path.join(cls.dir, "sim.nml")
        simctl.write_nml_config(nml, key_base)
        cls.commands = os.path.join(cls.dir, "commands.log")
        sock = os.path.join(cls.dir, "control.sock")
        cls.sim = subprocess.Popen(
            [SIM, "--nml", nml, "--rtapi-key", str(key_base + 4), "--log", cls.commands,
             "--control", sock])
        cls.addClassCleanup(cls.sim.wait, timeout=10)
        cls.addClassCleanup(cls.sim.terminate)
        cls.control = simctl.SimControl(sock, timeout=30)
        cls.nml, cls.rtapi_key = nml, key_base + 4
        cls.service, cls.port, cls.out = start_service(cls.dir, nml, cls.rtapi_key)
        cls.addClassCleanup(cls.service.wait, timeout=60)
        cls.addClassCleanup(cls.service.kill)
        cls.client, cls.transport = cls.connect()

    @classmethod
    def connect(cls):
        deadline = time.monotonic() + 30
        while True:
            try:
                transport = TTransport.TBufferedTransport(
                    TSocket.TSocket("127.0.0.1", cls.port))
                transport.open()
                break
            except TTransport.TTransportException:
                if time.monotonic() > deadline or cls.service.poll() is not None:
                    raise
                time.sleep(0.05)
        client = EngineService.Client(TBinaryProtocol.TBinaryProtocol(transport))
        return client, transport

    @classmethod
    def tearDownClass(cls):
        cls.transport.close()
        cls.control.close()
        cls.out.close()

    def last_command(self, expected):
        """Waits until the simulator's last command, serial removed, is `expected`."""
        deadline = time.monotonic() + 30
        last = None
        while time.monotonic() < deadline:
            with open(self.commands) as f:
                lines = f.read().splitlines()
            last = re.sub(r" serial=\d+", "", lines[-1]) if lines else None
            if last == expected:
                break
            time.sleep(0.01)
        self.assertEqual(last, expected)

    def test_calls_of_each_shape(self):
        c = self.client
        self.assertEqual(c.Th_getEngineVersion(), "23734")                 # string result
        self.assertEqual(c.Th_init(), 0)                                    # no arguments
        self.assertEqual(c.Th_convertAngularUnits(2.5), 2.5)                # double result
        self.assertEqual(c.Th_sendEstopReset(), 0)
        self.last_command("505 EMC_TASK_SET_STATE state=2")
        self.assertEqual(c.Th_sendDebug(7), 0)                              # i32
        self.last_command("22 EMC_SET_DEBUG debug=7")
        self.assertEqual(c.Th_sendJogIncr(1, 120.0, 0.5), 0)                # i32, doubles
        self.last_command("125 EMC_AXIS_INCR_JOG axis=1 incr=0.5 vel=-2")
        self.assertEqual(c.Th_sendJogCont(9, 60.0), -1)                     # refused axis
        self.assertEqual(c.Th_sendSetOptionalStop(True), 0)                 # bool
        self.last_command("517 EMC_TASK_PLAN_SET_OPTIONAL_STOP state=1")
        self.assertEqual(c.Th_sendMdiCmd("G1 X2 F100"), 0)                  # string
        self.last_command('509 EMC_TASK_PLAN_EXECUTE command="G1 X2 F100"')
        self.assertEqual(c.Th_sendAxisHomingParams(
            3, 1.0, 2.0, 3.0, 4.0, 5.0, 6, 7, 8, 9, 10, 11, 12, 13, 14), 0)  # 15 arguments
        self.last_command("112 EMC_AXIS_SET_HOMING_PARAMS coded=3,1,2,3,4,5,6,7,8,12,13,14")

    def test_records(self):
        c = self.client
        deadline = time.monotonic() + 30
        status = c.Th_updateStatus()                                        # nested record
        while status.task.state is None or status.task.state == 0:
            self.assertLess(time.monotonic(), deadline)
            status = c.Th_updateStatus()
        self.assertIn(status.task.state, Th_EMC_TASK_STATE_ENUM._VALUES_TO_NAMES)
        self.assertEqual(status.task.mode, Th_EMC_TASK_MODE_ENUM.Th_EMC_TASK_MODE_MANUAL)
        self.assertEqual(status.task.CNC_Version, "SIM-1.0")
        self.assertEqual(status.motion.analog_inputs.analog_input64, float(status.task.spare1))
        self.control.check("display Tool change")
        deadline = time.monotonic() + 30
        message = c.Th_updateError()
        while message.operator_display_string == "" and time.monotonic() < deadline:
            message = c.Th_updateError()
        self.assertEqual((message.error_string, message.operator_text_string,
                          message.operator_display_string), ("", "", "Tool change"))
        again = c.Th_updateError()
        self.assertEqual((again.error_string, again.operator_text_string,
                          again.operator_display_string), ("", "", ""))

    def test_unknown_operation_is_answered_and_the_connection_stays(self):
        client, transport = self.connect()
        try:
            prot = client._oprot
            prot.writeMessageBegin("Th_noSuchOperation", 1, 5)  # T_CALL
            prot.writeStructBegin("args")
            prot.writeFieldStop()
            prot.writeStructEnd()
            prot.writeMessageEnd()
            prot.trans.flush()
            name, kind, seqid = client._iprot.readMessageBegin()
            error = TApplicationException()
            error.read(client._iprot)
            client._iprot.readMessageEnd()
            self.assertEqual((name, kind, seqid), ("Th_noSuchOperation", 3, 5))
            self.assertEqual(error.type, TApplicationException.UNKNOWN_METHOD)
            self.assertEqual(client.Th_getEngineVersion(), "23734")
        finally:
            transport.close()

    def test_a_port_taken_before_the_service_listens_is_left_for_another(self):
        with socket.socket() as taker, tempfile.TemporaryDirectory() as directory:
            taker.bind(("127.0.0.1", 0))
            taker.listen()
            taken = taker.getsockname()[1]
            picked = []

            def pick():
                picked.append(free_port() if picked else taken)
                return picked[-1]

            service, port, out = start_service(directory, self.nml, self.rtapi_key, pick)
            try:
                self.assertEqual(picked[0], taken)
                self.assertEqual(port, picked[-1])
                self.assertNotEqual(port, taken)
                transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
                transport.open()
                try:
                    client = EngineService.Client(TBinaryProtocol.TBinaryProtocol(transport))
                    self.assertEqual(client.Th_getEngineVersion(), "23734")
                finally:
                    transport.close()
                taker.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="a connection reached the taker"):
                    taker.accept()
            finally:
                service.kill()
                service.wait(timeout=60)
                out.close()


if __name__ == "__main__":
    clean_signals()
    unittest.main(argv=sys.argv[:1], verbosity=2)
