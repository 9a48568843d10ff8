"""Raw-socket sessions (TCPIP::host::port::SOCKET) through PyVISA unchanged, on the emulated
raw-socket instrument: write, read and query, ASCII and binary values, termination, clear, the
status byte as an IEEE 488.2 string, the asynchronous read and the time-out. The same table runs
on BenchTalk's library (BENCHTALK_SOCKET_BACKEND set to its path) and on pyvisa-py ("@py"), so
the two are compared on the same server; where they part, the case says which is right.
Run inside a private network namespace (scripts/in-private-network)."""

import os
import subprocess
import time
import unittest

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

StatusCode = constants.StatusCode
BACKEND = os.environ["BENCHTALK_SOCKET_BACKEND"]
SERVER = os.environ["BENCHTALK_RAW_SERVER"]
OURS = BACKEND != "@py"
IDENTITY = "BenchTalk,Emulated raw socket,0,1.0"
SHORT_TIMEOUT_MS = 300
SLACK_S = 0.25


def block_byte(index):
    """Byte `index` of a BLOCK? answer's data, as the emulated instrument makes it."""
    return ((index ^ (index >> 8) ^ (index >> 16)) * 0x9D + 7) & 0xFF


class Server:
    """The emulated instrument as a process of its own; its port is its first line."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([SERVER, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


class SocketSession(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.rm = pyvisa.ResourceManager(BACKEND)
        self.addCleanup(self.rm.close)
        self.inst = self.open()

    def open(self, port=None, **options):
        name = f"TCPIP0::127.0.0.1::{port or self.server.port}::SOCKET"
        inst = self.rm.open_resource(name, read_termination="\n", write_termination="\n",
                                     **options)
        self.addCleanup(inst.close)
        return inst

    def test_write_read_and_query(self):
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)
        self.inst.write("ECHO? written then read")
        self.assertEqual(self.inst.read(), "written then read")

    def test_ascii_and_binary_values(self):
        self.assertEqual(self.inst.query_ascii_values("ECHO? 1.5,2.5,-3"), [1.5, 2.5, -3.0])
        length = 100000
        values = self.inst.query_binary_values(f"BLOCK? {length}", datatype="B",
                                               container=bytes)
        self.assertEqual(values, bytes(block_byte(i) for i in range(length)))
        # Sent the other way, the instrument checks every byte.
        data = bytes(block_byte(i) for i in range(4096))
        self.inst.write_binary_values("DATA ", data, datatype="B")
        self.assertEqual(self.inst.query("DATA?"), "4096 exact")

    def test_termination_ends_reads_and_keeps_the_rest(self):
        self.inst.read_termination = ","
        self.inst.write("*IDN?")
        self.assertEqual(self.inst.read(), "BenchTalk")
        self.assertEqual(self.inst.read(), "Emulated raw socket")
        self.inst.read_termination = "\n"
        self.assertEqual(self.inst.read(), "0,1.0")

    def test_count_ends_a_read_and_keeps_the_rest(self):
        self.inst.write("*IDN?")
        data, status = self.rm.visalib.read(self.inst.session, 5)
        self.assertEqual((data, status), (b"Bench", StatusCode.success_max_count_read))
        self.assertEqual(self.inst.read(), IDENTITY[5:])

    def test_clear_drops_what_is_held(self):
        self.inst.write("*IDN?")
        self.rm.visalib.read(self.inst.session, 5)
        self.inst.clear()
        self.assertEqual(self.inst.query("ECHO? after the clear"), "after the clear")

    def test_a_read_without_its_term_char_ends_at_its_time_out_with_what_came(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        self.inst.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, constants.VI_FALSE)
        self.inst.write("*IDN?")
        time.sleep(0.05)  # the whole answer has come
        started = time.monotonic()
        # No END on a socket: a pause is no end of message, so the read waits for its count or
        # its time-out. Both libraries agree.
        with self.assertRaises(VisaIOError) as raised:
            self.rm.visalib.read(self.inst.session, 1000)
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, SHORT_TIMEOUT_MS / 1000 - 0.005)
        self.assertLess(took, SHORT_TIMEOUT_MS / 1000 + SLACK_S)
        # What came is the caller's, and nothing of it is left behind for the next read.
        self.inst.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, constants.VI_TRUE)
        self.assertEqual(self.inst.query("ECHO? next"), "next")

    def test_an_unanswered_query_times_out_and_the_session_goes_on(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        started = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            self.inst.query("NO SUCH COMMAND")
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
        self.assertLess(time.monotonic() - started, SHORT_TIMEOUT_MS / 1000 + SLACK_S)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)

    def test_status_byte_and_trigger_as_ieee_488_2_strings(self):
        if not OURS:
            # pyvisa-py has neither on a socket (VI_ERROR_NSUP_OPER whatever VI_ATTR_IO_PROT
            # says): ours, sending *STB? and *TRG, is what the attribute asks for.
            with self.assertRaises(VisaIOError):
                self.inst.read_stb()
            return
        with self.assertRaises(VisaIOError) as raised:
            self.inst.read_stb()
        self.assertEqual(raised.exception.error_code, StatusCode.error_nonsupported_operation)
        self.inst.io_protocol = constants.IOProtocol.protocol4882_strs
        self.inst.write("*ESE 1;*SRE 32;*OPC")
        self.assertEqual(self.inst.read_stb() & 0x20, 0x20)  # ESB, from OPC
        self.inst.assert_trigger()
        self.assertEqual(self.inst.query("TRIGGERS?"), "1")

    def test_the_asynchronous_read(self):
        if not OURS:
            self.skipTest("pyvisa-py has no asynchronous read")
        self.inst.enable_event(constants.EventType.io_completion,
                               constants.EventMechanism.queue)
        self.inst.write("*IDN?")
        buffer, job, status = self.rm.visalib.read_asynchronously(self.inst.session, 256)
        response = self.inst.wait_on_event(constants.EventType.io_completion, 5000)
        event = response.event
        self.assertEqual(event.status, StatusCode.success_termination_character_read)
        self.assertEqual(bytes(event.data), (IDENTITY + "\n").encode())

    def test_attributes(self):
        # pyvisa-py gives the port as text; VI_ATTR_TCPIP_PORT is a ViUInt16, as ours gives it.
        port = self.inst.get_visa_attribute(constants.VI_ATTR_TCPIP_PORT)
        self.assertEqual(port if OURS else int(port), self.server.port)
        # Nagle's algorithm off by default, as the attribute's default says, so a query is one
        # round trip: pyvisa-py leaves it on (VI_FALSE), ours is right.
        self.assertEqual(self.inst.get_visa_attribute(constants.VI_ATTR_TCPIP_NODELAY),
                         constants.VI_TRUE if OURS else constants.VI_FALSE)
        self.inst.set_visa_attribute(constants.VI_ATTR_TCPIP_KEEPALIVE, constants.VI_TRUE)
        self.assertEqual(self.inst.get_visa_attribute(constants.VI_ATTR_TCPIP_KEEPALIVE),
                         constants.VI_TRUE)
        if OURS:
            self.assertEqual(self.inst.get_visa_attribute(constants.VI_ATTR_TCPIP_ADDR),
                             "127.0.0.1")
            self.assertEqual(self.inst.get_visa_attribute(constants.VI_ATTR_RSRC_CLASS),
                             "SOCKET")

    def test_a_refused_port_fails_at_once(self):
        started = time.monotonic()
        if not OURS:
            # pyvisa-py opens a session on a refused port and fails only at its first call:
            # ours, failing viOpen at once with VI_ERROR_RSRC_NFOUND, is right.
            inst = self.rm.open_resource("TCPIP0::127.0.0.1::1::SOCKET")
            inst.close()
            return
        with self.assertRaises(VisaIOError) as raised:
            self.rm.open_resource("TCPIP0::127.0.0.1::1::SOCKET")
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_not_found)
        self.assertLess(time.monotonic() - started, 0.5)

    def test_a_connection_reset_mid_block_is_a_lost_connection(self):
        hostile = Server("--fault", "reset")
        self.addCleanup(hostile.close)
        inst = self.open(hostile.port)
        inst.timeout = 2000
        inst.write("BLOCK? 1000000")
        started = time.monotonic()
        # pyvisa-py lets the socket's ConnectionResetError out of PyVISA's API; ours gives
        # VI_ERROR_CONN_LOST, a VISA status, which is right.
        with self.assertRaises(VisaIOError if OURS else ConnectionResetError) as raised:
            inst.read_bytes(2000000)
        self.assertLess(time.monotonic() - started, 0.5)
        if OURS:
            self.assertEqual(raised.exception.error_code, StatusCode.error_connection_lost)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)


if __name__ == "__main__":
    unittest.main()
