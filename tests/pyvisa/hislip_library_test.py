"""PyVISA 1.16.2 on the emulated HiSLIP instrument through our library, and the same table
through pyvisa-py 0.8.1 where it can: the two must agree. A tshark capture of our session, where
tshark is installed, must show no malformed HiSLIP message. Run in a private network namespace;
BENCHTALK_HISLIP_SERVER is the server program, BENCHTALK_PYVISA_LIBRARY our library."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "peers", "python")
sys.path[:0] = [os.path.join(PEERS, d) for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra")]

try:
    import pyvisa
    from pyvisa import constants
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

OURS = os.environ["BENCHTALK_PYVISA_LIBRARY"]
BACKENDS = {"ours": OURS, "pyvisa-py": "@py"}


class Server:
    def __init__(self, *words):
        self.process = subprocess.Popen(
            [os.environ["BENCHTALK_HISLIP_SERVER"], "--port", "0", *words],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.name = f"TCPIP0::127.0.0.1::hislip0,{self.port}::INSTR"

    def close(self):
        self.process.terminate()
        self.process.wait()


def message_rows(inst):
    """What each backend answers, in order, for the same calls."""
    seen = []
    seen.append(inst.query("*IDN?"))
    seen.append(inst.query("ECHO? hello"))
    inst.write("BLOCK? 100000")
    seen.append(inst.read_raw())
    seen.append(inst.query_binary_values("BLOCK? 1000", datatype="B", container=bytes))
    seen.append(inst.query_ascii_values("ECHO? 1.5,2.5,-3"))
    inst.write("*CLS")
    inst.clear()
    seen.append(inst.read_stb())
    seen.append(inst.query("ECHO? after clear"))
    return seen


class BothBackendsAgree(unittest.TestCase):
    def test_message_rows(self):
        answers = {}
        for label, backend in BACKENDS.items():
            server = Server()
            rm = pyvisa.ResourceManager(backend)
            try:
                inst = rm.open_resource(server.name)
                inst.timeout = 2000
                answers[label] = message_rows(inst)
                inst.close()
            finally:
                rm.close()
                server.close()
        self.assertEqual(answers["ours"], answers["pyvisa-py"])
        self.assertEqual(answers["ours"][0], "BenchTalk,Emulated HiSLIP,hislip0,1.0")


class OursOnly(unittest.TestCase):
    """What pyvisa-py's HiSLIP does not offer: locks, events, the asynchronous read."""

    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.rm = pyvisa.ResourceManager(OURS)
        self.addCleanup(self.rm.close)
        self.inst = self.rm.open_resource(self.server.name)
        self.inst.timeout = 2000

    def test_attributes(self):
        rows = [
            (constants.VI_ATTR_TCPIP_IS_HISLIP, constants.VI_TRUE),
            (constants.VI_ATTR_TCPIP_HISLIP_VERSION, 0x00200000),
            (constants.VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, constants.VI_FALSE),
            (constants.VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1024),
            (constants.VI_ATTR_TCPIP_PORT, self.server.port),
            (constants.VI_ATTR_TCPIP_DEVICE_NAME, "hislip0"),
        ]
        for attribute, value in rows:
            with self.subTest(attribute=hex(attribute)):
                self.assertEqual(self.inst.get_visa_attribute(attribute), value)

    def test_termination_inside_a_message(self):
        self.inst.read_termination = ","
        self.inst.write("ECHO? a,b")
        self.assertEqual(self.inst.read(), "a")
        self.inst.read_termination = "\n"
        self.assertEqual(self.inst.read(), "b")

    def test_locks_between_sessions(self):
        other = self.rm.open_resource(self.server.name)
        other.timeout = 2000
        key = self.inst.lock(timeout=1000, requested_key="bench")
        self.assertEqual(other.lock(timeout=1000, requested_key=key), key)  # shared
        other.unlock()
        self.inst.unlock()
        self.inst.lock_excl(timeout=1000)
        with self.assertRaises(pyvisa.VisaIOError):
            other.lock_excl(timeout=100)
        self.inst.unlock()
        other.lock_excl(timeout=1000)
        other.unlock()
        other.close()

    def test_device_lock_holds_another_program_off(self):
        # pyvisa-py stands for another program on the same instrument: our exclusive lock is
        # the device's (AsyncLock), so its request fails until we unlock.
        peer_rm = pyvisa.ResourceManager("@py")
        self.addCleanup(peer_rm.close)
        peer = peer_rm.open_resource(self.server.name)
        self.addCleanup(peer.close)
        hislip = peer_rm.visalib.sessions[peer.session].interface
        self.inst.lock_excl(timeout=1000)
        self.assertEqual(hislip.async_lock_request(0.1), "failure")
        self.inst.unlock()
        self.assertEqual(hislip.async_lock_request(1.0), "success")
        with self.assertRaises(pyvisa.VisaIOError):
            self.inst.lock_excl(timeout=100)
        self.assertEqual(hislip.async_lock_release(), "success")
        self.inst.lock_excl(timeout=1000)
        self.inst.unlock()

    def test_write_cut_part_way_leaves_the_stream_whole(self):
        # Another program's lock keeps the server from reading our messages: a large write
        # stops at its time-out part-way; once the lock is gone, a clear and a query work.
        peer_rm = pyvisa.ResourceManager("@py")
        self.addCleanup(peer_rm.close)
        peer = peer_rm.open_resource(self.server.name)
        self.addCleanup(peer.close)
        hislip = peer_rm.visalib.sessions[peer.session].interface
        self.assertEqual(hislip.async_lock_request(1.0), "success")
        self.inst.timeout = 300
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            self.inst.write_raw(b"DATA #8" + b"%08d" % (64 << 20) + bytes(64 << 20))
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        self.assertEqual(hislip.async_lock_release(), "success")
        self.inst.timeout = 5000
        self.inst.clear()
        self.assertEqual(self.inst.query("ECHO? whole").strip(), "whole")

    def test_service_request_queue_and_handler(self):
        self.inst.enable_event(constants.EventType.service_request, constants.EventMechanism.queue)
        self.inst.write("*SRE 16")
        self.inst.write("*IDN?")
        self.inst.wait_on_event(constants.EventType.service_request, 2000)
        self.inst.disable_event(constants.EventType.service_request,
                                constants.EventMechanism.queue)
        self.inst.read()

        called = threading.Event()

        def handler(session, event_type, context, user_handle):
            called.set()
            return constants.StatusCode.success

        wrapped = self.inst.install_handler(constants.EventType.service_request, handler)
        self.inst.enable_event(constants.EventType.service_request,
                               constants.EventMechanism.handler)
        self.inst.write("*IDN?")
        self.assertTrue(called.wait(2))
        self.inst.disable_event(constants.EventType.service_request,
                                constants.EventMechanism.handler)
        self.inst.uninstall_handler(constants.EventType.service_request, handler, wrapped)

    def test_asynchronous_read(self):
        self.inst.enable_event(constants.EventType.io_completion, constants.EventMechanism.queue)
        self.inst.write("ECHO? later")
        visalib = self.rm.visalib
        _, job, _ = visalib.read_asynchronously(self.inst.session, 64)
        response = self.inst.wait_on_event(constants.EventType.io_completion, 2000)
        self.assertEqual(response.event.return_count, len("later\n"))
        self.inst.disable_event(constants.EventType.io_completion, constants.EventMechanism.queue)

    def test_overlapped_queries_in_order(self):
        self.inst.set_visa_attribute(constants.VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, constants.VI_TRUE)
        for word in ("one", "two", "three"):
            self.inst.write(f"ECHO? {word}")
        self.assertEqual([self.inst.read().strip() for _ in range(3)], ["one", "two", "three"])


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class CaptureOfOurSession(unittest.TestCase):
    def test_no_malformed_message(self):
        server = Server()
        self.addCleanup(server.close)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        capture = os.path.join(folder.name, "hislip.pcap")
        # Capturing starts a little after tshark says so: it is known to have started once a
        # knock on a closed port (9) shows up in its live output.
        tshark = subprocess.Popen(
            ["tshark", "-i", "lo", "-l", "-P", "-f", f"tcp port {server.port} or tcp port 9",
             "-w", capture],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        knocks = threading.Semaphore(0)

        def drain():  # its live output, read to the end so that it never waits for us
            for line in tshark.stdout:
                if "→ 9 " in line:
                    knocks.release()

        drainer = threading.Thread(target=drain)
        drainer.start()

        def knock_until_seen():
            while not knocks.acquire(timeout=0.05):
                with socket.socket() as knock:
                    knock.connect_ex(("127.0.0.1", 9))

        knock_until_seen()
        rm = pyvisa.ResourceManager(OURS)
        inst = rm.open_resource(server.name)
        inst.timeout = 2000
        message_rows(inst)
        inst.lock_excl()
        inst.unlock()
        inst.assert_trigger()
        inst.close()
        rm.close()
        # tshark writes what it has shown: once a knock after the session shows, all of the
        # session is in the file.
        while knocks.acquire(blocking=False):
            pass
        knock_until_seen()
        tshark.send_signal(signal.SIGINT)
        tshark.wait()
        drainer.join()
        decode = ["tshark", "-r", capture, "-d", f"tcp.port=={server.port},hislip"]
        shown = subprocess.run(decode + ["-Y", "hislip"], capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        shown = shown.stdout
        self.assertIn("AsyncLock", shown)
        self.assertIn("DeviceClearComplete", shown)
        bad = subprocess.run(
            decode + ["-Y", "_ws.malformed || tcp.analysis.out_of_order"
                      " || (hislip && _ws.expert.severity >= warning)"],
            capture_output=True, text=True).stdout
        self.assertEqual(bad.strip(), "", bad)


if __name__ == "__main__":
    unittest.main()
