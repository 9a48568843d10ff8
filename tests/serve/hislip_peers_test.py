"""benchtalk-serve's HiSLIP server on the simulated library, with independent clients on one
table of cases: pyvisa-py 0.8.1 through PyVISA 1.16.2 (the peers in ../shared/peers/python) and
PyVISA on our own library; then tshark's HiSLIP dissector on a capture of both, which must find
no malformed message. Run in a private network namespace: BENCHTALK_SERVE is the program,
BENCHTALK_SIMULATED_LIBRARY what it serves, BENCHTALK_PYVISA_LIBRARY our library."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "peers", "python")
sys.path[:0] = [os.path.join(PEERS, d) for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra")]

try:
    import pyvisa
    import pyvisa.ctwrapper
    from pyvisa import constants
except ImportError as missing:  # the peers' folder is not on this machine
    print(f"skipped: {missing}")
    sys.exit(77)

CLIENTS = {"pyvisa-py": "@py", "our library": os.environ["BENCHTALK_PYVISA_LIBRARY"]}
CONFIG = "".join(
    f"instrument USB0::0x5A5A::0x00AA::SRV000{i}::INSTR\n"
    f"  idn Brightbench Labs,SRV,{i},1.0\\n\n"
    "  reply TERM? left;right\\n\n"
    "  block BLOCK? {x*3000}\n"
    "  waveform WAV? 100000\n" for i in range(2))


class Server:
    """benchtalk-serve on the simulated instruments, until closed."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        config = os.path.join(self.folder.name, "sim.conf")
        with open(config, "w") as file:
            file.write(CONFIG)
        self.process = subprocess.Popen(
            [os.environ["BENCHTALK_SERVE"], "--library", os.environ["BENCHTALK_SIMULATED_LIBRARY"],
             "--listen", "0.0.0.0", "--no-mdns", "--portmapper-port", "0",
             "--devices-file", os.path.join(self.folder.name, "devices")],
            env={**os.environ, "BENCHTALK_SIM_CONFIG": config},
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            if line.startswith("HiSLIP served on port"):
                self.port = int(line.split()[-1])
                break
        else:
            raise RuntimeError("benchtalk-serve did not start")
        # Its log is read to the end, so that it never waits for us.
        self.drainer = threading.Thread(target=self.process.stdout.read)
        self.drainer.start()

    def name(self, device=0):
        return f"TCPIP::127.0.0.1::hislip{device},{self.port}::INSTR"

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        self.drainer.join()
        self.folder.cleanup()


def block(text):
    return f"#{len(str(len(text)))}{len(text)}{text}\n".encode()


def term_char(inst):
    inst.write("TERM?")
    inst.read_termination = ";"
    first = inst.read()
    inst.read_termination = None
    return first, inst.read()


def status_byte(inst):
    before = inst.read_stb() & 0x10
    inst.write("*IDN?")
    waiting = inst.read_stb() & 0x10
    inst.read()
    return before, waiting, inst.read_stb() & 0x10


def clear(inst):
    # Nothing under way: pyvisa-py does not drain the synchronous channel before
    # DeviceClearComplete, so an answer already sent would reach it in place of the
    # acknowledgement.
    inst.write("*CLS")
    inst.clear()
    return inst.query("*OPC?")


def trigger(inst):
    inst.assert_trigger()
    return inst.query("*OPC?")


def lock(inst, key=None, timeout=1000):
    """True once the lock is held, False when not to be had in time."""
    if isinstance(inst.visalib, pyvisa.ctwrapper.IVIVisaLibrary):
        try:
            if key is None:
                inst.lock_excl(timeout=timeout)
            else:
                inst.lock(timeout=timeout, requested_key=key)
            return True
        except pyvisa.VisaIOError as error:
            if error.error_code != constants.StatusCode.error_timeout:
                raise
            return False
    # pyvisa-py's HiSLIP session locks only through its protocol's own calls.
    hislip = inst.visalib.sessions[inst.session].interface
    return hislip.async_lock_request(timeout / 1000, key or "") == "success"


def unlock(inst):
    if isinstance(inst.visalib, pyvisa.ctwrapper.IVIVisaLibrary):
        inst.unlock()
    else:
        inst.visalib.sessions[inst.session].interface.async_lock_release()


def locks(inst, other):
    held = [lock(inst), lock(other, timeout=100)]
    unlock(inst)
    held += [lock(other), lock(inst, timeout=100)]
    unlock(other)
    held += [lock(inst, "bench"), lock(other, "bench")]
    shared = other.query("*IDN?")
    unlock(other)
    unlock(inst)
    return held, shared


# Name, call, answer, and the clients that cannot make the call (and why).
ROWS = [
    ("query", lambda inst, other: inst.query("*IDN?"), "Brightbench Labs,SRV,0,1.0\n", {}),
    ("two units", lambda inst, other: inst.query("*ESE 4;*ESE?"), "4\n", {}),
    ("block", lambda inst, other: (inst.write("BLOCK?"), inst.read_raw())[1], block("x" * 3000),
     {}),
    ("answer longer than a message",
     lambda inst, other: len((inst.write("WAV?"), inst.read_raw())[1]), 100000 + 9, {}),
    ("termination character", lambda inst, other: term_char(inst), ("left", "right\n"),
     {"pyvisa-py": "its HiSLIP reads take a whole message"}),
    ("status byte", lambda inst, other: status_byte(inst), (0, 0x10, 0), {}),
    ("clear", lambda inst, other: clear(inst), "1\n", {}),
    ("trigger", lambda inst, other: trigger(inst), "1\n",
     {"pyvisa-py": "it has no HiSLIP trigger"}),
    ("locks between sessions", locks,
     ([True, False, True, False, True, True], "Brightbench Labs,SRV,0,1.0\n"), {}),
]


def run_rows(test, client, server):
    backend = CLIENTS[client]
    rm = pyvisa.ResourceManager(backend)
    test.addCleanup(rm.close)
    inst = rm.open_resource(server.name(0), timeout=2000, read_termination=None)
    # Another address of this machine: another resource to the client, the same instrument.
    other = rm.open_resource(server.name(0).replace("127.0.0.1", "127.0.0.2"), timeout=2000)
    for name, call, expected, unable in ROWS:
        with test.subTest(row=name, client=client):
            if client in unable:
                test.skipTest(f"{client}: {unable[client]}")
            test.assertEqual(call(inst, other), expected)
    inst.close()
    other.close()


class PeersOnTheServer(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)

    def test_each_client_on_the_same_rows(self):
        for client in CLIENTS:
            run_rows(self, client, self.server)

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
    def test_capture_shows_no_malformed_message(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        capture = os.path.join(folder.name, "served.pcap")
        # Capturing starts a little after tshark says so: it is known to have started once a
        # knock on a closed port (9) shows up in its live output.
        tshark = subprocess.Popen(
            ["tshark", "-i", "lo", "-l", "-P", "-f",
             f"tcp port {self.server.port} or tcp port 9", "-w", capture],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        knocks = threading.Semaphore(0)

        def drain():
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
        for client in CLIENTS:
            run_rows(self, client, self.server)
        while knocks.acquire(blocking=False):
            pass
        knock_until_seen()
        tshark.send_signal(signal.SIGINT)
        tshark.wait()
        drainer.join()
        decode = ["tshark", "-r", capture, "-d", f"tcp.port=={self.server.port},hislip"]
        shown = subprocess.run(decode + ["-Y", "hislip"], capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for message in ("InitializeResponse", "AsyncLockResponse", "DeviceClearAcknowledge",
                        "AsyncStatusResponse", "DataEnd"):
            self.assertIn(message, shown.stdout)
        bad = subprocess.run(
            decode + ["-Y", "_ws.malformed || (hislip && _ws.expert.severity >= warning)"],
            capture_output=True, text=True).stdout
        self.assertEqual(bad.strip(), "", bad)


if __name__ == "__main__":
    unittest.main()
