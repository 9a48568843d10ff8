"""The emulated HiSLIP instrument against an independent client: pyvisa-py 0.8.1 through PyVISA
1.16.2 (the peers in ../shared/peers/python), each call a row. Run in a private network
namespace; the server program is BENCHTALK_HISLIP_SERVER."""

import os
import subprocess
import sys
import unittest

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "peers", "python")
sys.path[:0] = [os.path.join(PEERS, d) for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra")]

try:
    import pyvisa
except ImportError as missing:  # the peers' folder is not on this machine
    print(f"skipped: {missing}")
    sys.exit(77)


class Server:
    def __init__(self, *words):
        self.process = subprocess.Popen(
            [os.environ["BENCHTALK_HISLIP_SERVER"], "--port", "0", *words],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def close(self):
        self.process.terminate()
        self.process.wait()


class PeerOnEmulatedServer(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.rm = pyvisa.ResourceManager("@py")
        self.addCleanup(self.rm.close)
        self.inst = self.rm.open_resource(f"TCPIP0::127.0.0.1::hislip0,{self.server.port}::INSTR")
        self.inst.timeout = 2000
        self.addCleanup(self.inst.close)

    def test_queries(self):
        rows = [
            ("*IDN?", "BenchTalk,Emulated HiSLIP,hislip0,1.0"),
            ("ECHO? hello", "hello"),
            ("*ESE 4;*ESE?", "4"),
        ]
        for command, answer in rows:
            with self.subTest(command=command):
                self.assertEqual(self.inst.query(command).strip(), answer)

    def test_block_in_pieces_of_the_clients_size(self):
        self.inst.write("BLOCK? 3000000")  # three of the client's 1 MiB messages
        raw = self.inst.read_raw()
        self.assertEqual(raw[:9], b"#73000000")
        self.assertEqual(len(raw), 9 + 3000000 + 1)

    def test_clear(self):
        # With nothing on the way: this client does not drain the synchronous channel before
        # DeviceClearComplete, so an answer already sent would reach it in place of the
        # acknowledge (our client drains it, as the handshake has it).
        self.inst.write("*CLS")
        self.inst.clear()
        self.assertEqual(self.inst.query("ECHO? after"), "after\n")

    def test_status_byte_shows_a_waiting_answer(self):
        self.assertEqual(self.inst.read_stb(), 0)
        self.inst.write("*IDN?")
        self.assertEqual(self.inst.read_stb() & 0x10, 0x10)  # MAV
        self.inst.read()

    def test_locks_and_remote_control(self):
        hislip = self.rm.visalib.sessions[self.inst.session].interface
        rows = [
            (lambda: hislip.async_lock_request(1.0), "success"),
            (lambda: hislip.async_lock_info(), 1),
            (lambda: hislip.async_lock_release(), "success"),
            (lambda: hislip.async_lock_request(1.0, "key"), "success"),
            (lambda: hislip.async_lock_release(), "success shared"),
            (lambda: hislip.async_lock_release(), "error"),
        ]
        for call, expected in rows:
            self.assertEqual(call(), expected)
        hislip.async_remote_local_control("enableAndLockoutLocal")
        self.assertEqual(self.inst.query("REMOTE?").strip(), "REN=1 LLO=1")


if __name__ == "__main__":
    unittest.main()
