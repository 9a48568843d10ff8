"""VXI-11 sessions (TCPIP::host::inst0::INSTR) through PyVISA unchanged, on the emulated
VXI-11 instrument (tests/lan_servers/vxi11/): write, read and query, ASCII and binary values,
termination, clear, the status byte, trigger, time-outs, exclusive locks between two resource
managers, shared locks, service requests on the queue and to a handler, the asynchronous read. The same table runs on BenchTalk's library (BENCHTALK_VXI11_BACKEND its path) and on
Debian's pyvisa-py ("@py"); where the two part, the case says which is right. Run inside a
private network namespace (scripts/in-private-network): the server takes port 111."""

import os
import subprocess
import tempfile
import threading
import time
import unittest

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

StatusCode = constants.StatusCode
BACKEND = os.environ["BENCHTALK_VXI11_BACKEND"]
SERVER = os.environ["BENCHTALK_VXI11_SERVER"]
OURS = BACKEND != "@py"
RESOURCE = "TCPIP0::127.0.0.1::inst0::INSTR"
SHORT_TIMEOUT_MS = 300
SLACK_S = 0.25


def text(key):
    """A lock's key as text: Debian's PyVISA gives it as bytes."""
    return key.decode() if isinstance(key, bytes) else key


def block_byte(index):
    """Byte `index` of a BLOCK? answer's data, as the emulated instrument makes it."""
    return ((index ^ (index >> 8) ^ (index >> 16)) * 0x9D + 7) & 0xFF


class Vxi11Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        ports = os.path.join(cls.folder.name, "ports")
        cls.server = subprocess.Popen([SERVER, "--port-file", ports])
        deadline = time.monotonic() + 10
        while not os.path.exists(ports):
            if time.monotonic() > deadline or cls.server.poll() is not None:
                raise RuntimeError("the emulated VXI-11 server did not start")
            time.sleep(0.01)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)
        cls.folder.cleanup()

    def setUp(self):
        self.rm = pyvisa.ResourceManager(BACKEND)
        self.addCleanup(self.rm.close)
        self.inst = self.open(self.rm)

    def open(self, rm, **options):
        inst = rm.open_resource(RESOURCE, read_termination="\n", write_termination="\n",
                                **options)
        self.addCleanup(inst.close)
        inst.clear()  # what an earlier case left unread
        return inst

    def test_write_read_and_query(self):
        self.assertTrue(self.inst.query("*IDN?").startswith("BenchTalk,"))
        self.inst.write("ECHO? written then read")
        self.assertEqual(self.inst.read(), "written then read")

    def test_ascii_and_binary_values(self):
        self.assertEqual(self.inst.query_ascii_values("ECHO? 1.5,2.5,-3"), [1.5, 2.5, -3.0])
        length = 100000
        values = self.inst.query_binary_values(f"BLOCK? {length}", datatype="B",
                                               container=bytes)
        self.assertEqual(values, bytes(block_byte(i) for i in range(length)))

    def test_a_write_longer_than_1024_bytes_ends_its_message(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        data = bytes(block_byte(i) for i in range(4096))
        self.inst.write_binary_values("DATA ", data, datatype="B")
        self.assertEqual(self.inst.query("DATA?"), "4096 exact")

    def test_a_large_block_in_one_read(self):
        length = 4 * 1024 * 1024
        # Binary data holds line feeds: with the term char on, VISA ends the read at the first.
        self.inst.read_termination = None
        self.inst.timeout = 20000  # the sanitizer build makes the block slowly
        self.inst.write(f"BLOCK? {length}")
        raw = self.inst.read_raw()
        header = b"#7%d" % length
        self.assertEqual(raw[: len(header)], header)
        self.assertEqual(len(raw), len(header) + length + 1)
        self.assertEqual(raw[len(header) : len(header) + 1000],
                         bytes(block_byte(i) for i in range(1000)))

    def test_read_with_a_count_keeps_the_rest(self):
        self.inst.write("ECHO? abcdefgh")
        first = self.inst.read_bytes(3)
        self.assertEqual(first, b"abc")
        self.assertEqual(self.inst.read(), "defgh")

    def test_clear_drops_the_unread_answer(self):
        self.inst.write("*IDN?")
        self.inst.clear()
        self.assertEqual(self.inst.query("ECHO? after"), "after")

    def test_status_byte_and_trigger(self):
        self.inst.write("*IDN?")
        self.assertTrue(self.inst.read_stb() & 0x10, "MAV while the answer waits")
        self.inst.read()
        self.assertFalse(self.inst.read_stb() & 0x10)
        self.inst.assert_trigger()
        self.assertEqual(self.inst.query("TRIGGERS?"), "1")

    def test_a_read_with_no_answer_times_out_within_its_time_out(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        self.inst.write("NOTHING")
        start = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            self.inst.read()
        self.assertLess(time.monotonic() - start, SHORT_TIMEOUT_MS / 1000 + SLACK_S)
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
        self.assertEqual(self.inst.query("ECHO? still there"), "still there")

    def test_an_exclusive_lock_keeps_another_program_out(self):
        other_rm = pyvisa.ResourceManager(BACKEND)
        self.addCleanup(other_rm.close)
        other = self.open(other_rm)
        self.inst.lock_excl(1000)
        try:
            other.timeout = SHORT_TIMEOUT_MS
            with self.assertRaises(VisaIOError) as raised:
                other.write("*IDN?")
            # pyvisa-py 0.5.1 reports device_write's error 11 (device locked by another link)
            # as VI_ERROR_IO; VI_ERROR_RSRC_LOCKED, ours, is what VISA gives a locked resource.
            expected = StatusCode.error_resource_locked if OURS else StatusCode.error_io
            self.assertEqual(raised.exception.error_code, expected)
            self.assertEqual(self.inst.query("ECHO? mine"), "mine")
        finally:
            self.inst.unlock()
        other.timeout = 2000
        self.assertEqual(other.query("ECHO? now yours"), "now yours")

    def test_a_shared_lock_is_joined_with_its_key_and_keeps_the_others_out(self):
        second = self.open(self.rm)
        third = self.open(self.rm)
        key = self.inst.lock(1000, requested_key="bench")
        self.addCleanup(self.inst.unlock)
        self.assertEqual(text(key), "bench")
        # pyvisa-py 0.5.1 takes every lock as the device's one exclusive lock, so the second
        # session of the same program cannot join it; VISA's shared lock is joined by its key.
        self.assertEqual(text(second.lock(1000, requested_key="bench")), "bench")
        self.addCleanup(second.unlock)
        self.assertEqual(second.query("ECHO? shared"), "shared")
        third.timeout = SHORT_TIMEOUT_MS
        with self.assertRaises(VisaIOError) as raised:
            third.write("*IDN?")
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_locked)

    @unittest.skipUnless(OURS, "pyvisa-py 0.5.1 serves no VXI-11 interrupt channel")
    def test_a_service_request_reaches_the_queue_and_a_handler(self):
        self.inst.write("*CLS")
        self.inst.enable_event(constants.EventType.service_request, constants.EventMechanism.queue)
        self.inst.write("*SRE 16")  # an answer waiting (MAV) asks for service
        self.inst.write("*IDN?")
        response = self.inst.wait_on_event(constants.EventType.service_request, 5000)
        self.assertFalse(response.timed_out)
        self.assertEqual(response.event.event_type, constants.EventType.service_request)
        self.assertTrue(self.inst.read().startswith("BenchTalk,"))
        self.inst.disable_event(constants.EventType.service_request,
                                constants.EventMechanism.queue)

        called = threading.Event()
        seen = {}

        def on_request(resource, event, user_handle):
            seen["stb"] = resource.read_stb()  # a handler may call the library
            seen["user"] = user_handle
            called.set()

        handler = self.inst.wrap_handler(on_request)
        user_handle = self.inst.install_handler(constants.EventType.service_request, handler, 7)
        self.inst.enable_event(constants.EventType.service_request,
                               constants.EventMechanism.handler)
        self.inst.write("*IDN?")
        self.assertTrue(called.wait(5))
        # The request's poll: RQS until read, and MAV while the answer waits.
        self.assertEqual(seen["stb"] & 0x50, 0x50, f"status byte {seen['stb']:#x}")
        self.assertEqual(seen["user"].value, 7)
        self.assertTrue(self.inst.read().startswith("BenchTalk,"))
        self.inst.disable_event(constants.EventType.service_request,
                                constants.EventMechanism.handler)
        self.inst.uninstall_handler(constants.EventType.service_request, handler, user_handle)
        self.inst.write("*SRE 0")

    @unittest.skipUnless(OURS, "pyvisa-py 0.5.1 has no asynchronous read")
    def test_the_asynchronous_read(self):
        self.inst.enable_event(constants.EventType.io_completion, constants.EventMechanism.queue)
        self.inst.write("ECHO? later")
        buffer, job, status = self.rm.visalib.read_asynchronously(self.inst.session, 256)
        response = self.inst.wait_on_event(constants.EventType.io_completion, 5000)
        self.assertEqual(response.event.status, StatusCode.success)
        self.assertEqual(bytes(response.event.data), b"later\n")
        self.inst.disable_event(constants.EventType.io_completion,
                                constants.EventMechanism.queue)


if not OURS:
    Vxi11Session.test_a_shared_lock_is_joined_with_its_key_and_keeps_the_others_out = (
        unittest.expectedFailure(
            Vxi11Session.test_a_shared_lock_is_joined_with_its_key_and_keeps_the_others_out))
    # pyvisa-py 0.5.1 sets END only on a piece of at most 1024 bytes, but cuts its pieces at
    # the server's maxRecvSize (1 MiB here): a longer message never ends, and the instrument
    # never answers DATA?. Ours ends every message on its last piece, as VXI-11 asks.
    Vxi11Session.test_a_write_longer_than_1024_bytes_ends_its_message = unittest.expectedFailure(
        Vxi11Session.test_a_write_longer_than_1024_bytes_ends_its_message)


if __name__ == "__main__":
    unittest.main()
