"""PyVISA on serial lines: our library and pyvisa-py with pyserial (Debian's python3-pyvisa-py,
python3-serial), each on a pseudo terminal whose other side is the emulated instrument
(tests/serial/pty_instrument_server), one table of cases. Each row says what each backend does
and which is right where they disagree; the line the kernel holds is read on the pty's master
side, so a setting that never reached the line shows.

BENCHTALK_PYVISA_LIBRARY names our library, BENCHTALK_PTY_INSTRUMENT the instrument's program.
"""

import os
import subprocess
import time
import unittest

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

try:
    import pyvisa_py  # noqa: F401  (the peer backend, "@py")
    import serial  # noqa: F401
    PEER = "@py"
except ImportError:
    PEER = None

LIBRARY = os.environ.get("BENCHTALK_PYVISA_LIBRARY", "")
SERVER = os.environ.get("BENCHTALK_PTY_INSTRUMENT", "")
IDENTITY = "BenchTalk,serial instrument,0,1.0\n"
TIMEOUT_MS = 300

# termios bits, as <termios.h> on Linux has them.
CSIZE, CS8, CSTOPB, PARENB = 0o60, 0o60, 0o100, 0o400
IXON, IXOFF = 0o2000, 0o10000

Codes = constants.StatusCode
Parity, StopBits, Flow, Ends = (constants.Parity, constants.StopBits, constants.ControlFlow,
                                constants.SerialTermination)


class Pty:
    """The emulated instrument on a pty's master side, driven through its standard input."""

    def __init__(self):
        self.process = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.path = self.process.stdout.readline().strip()

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def line(self):
        return {key: int(value, 10 if key == "rate" or key in ("start", "stop") else 8)
                for key, value in (part.split("=") for part in self.ask("line").split())}

    def received(self, wanted=0):
        for _ in range(100):  # the server's thread may not have read it all yet
            text = self.ask("received")
            got = b"" if text == "-" else bytes.fromhex(text)
            if len(got) >= wanted:
                return got
            time.sleep(0.01)
        return got

    def send(self, data):
        self.ask("send " + data.hex())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=5)
        self.process.stdout.close()


def outcome(action):
    """What a step gave: its value, the VISA status it raised, or the exception's type."""
    try:
        return action()
    except VisaIOError as error:
        return Codes(error.error_code).name
    except Exception as error:  # a backend's own failure is part of what it does
        return type(error).__name__


def set_attr(inst, name, value):
    return outcome(lambda: setattr(inst, name, value) or "ok")


# Each case: what it checks, the steps (an instrument session and its pty), what our library
# gives, what pyvisa-py gives, and, where those differ, why ours is right.
def query(inst, pty):
    inst.write_raw(b"*IDN?\n")
    return inst.read_raw().decode()


def rate(value):
    return lambda inst, pty: (set_attr(inst, "baud_rate", value), inst.baud_rate,
                              pty.line()["rate"])


def stop_bits(value):
    return lambda inst, pty: (set_attr(inst, "stop_bits", value),
                              bool(pty.line()["cflag"] & CSTOPB))


def data_bits_7(inst, pty):
    return set_attr(inst, "data_bits", 7), pty.line()["cflag"] & CSIZE == CS8


def mark_parity(inst, pty):
    return set_attr(inst, "parity", Parity.mark), bool(pty.line()["cflag"] & PARENB)


def xon_then_none(inst, pty):
    on = set_attr(inst, "flow_control", Flow.xon_xoff)
    line = pty.line()["iflag"] & (IXON | IXOFF) == IXON | IXOFF
    return on, line, set_attr(inst, "flow_control", Flow.none)


def end_in_last_bit(inst, pty):
    inst.end_input = Ends.last_bit
    pty.send(b"ab\xe3cd\n")
    return outcome(lambda: bytes(inst.visalib.read(inst.session, 64)[0]))


def end_out(mode, data):
    def steps(inst, pty):
        inst.end_output = mode
        inst.send_end = True
        written = outcome(lambda: inst.write_raw(data))
        return written, pty.received(len(data))
    return steps


def silent_instrument(inst, pty):
    pty.ask("mute")
    inst.write_raw(b"*IDN?\n")
    start = time.monotonic()
    status = outcome(inst.read_raw)
    return status, (time.monotonic() - start) * 1000 < TIMEOUT_MS + 250


def bytes_waiting(inst, pty):
    pty.send(b"12345")
    for _ in range(100):
        if inst.bytes_in_buffer >= 5:
            break
        time.sleep(0.01)
    return inst.bytes_in_buffer


def flush_then_query(inst, pty):
    pty.send(b"junk\n")
    time.sleep(0.05)
    inst.flush(constants.BufferOperation.discard_receive_buffer)
    return query(inst, pty)


def break_on_a_pty(inst, pty):
    return set_attr(inst, "break_state", constants.LineState.asserted)


def dtr_on_a_pty(inst, pty):
    return outcome(lambda: inst.set_visa_attribute(constants.VI_ATTR_ASRL_DTR_STATE,
                                                   constants.LineState.asserted) and "ok")


def status_byte_as_a_string(inst, pty):
    set_attr(inst, "io_protocol", constants.IOProtocol.protocol4882_strs)
    inst.write_raw(b"*ESE 1;*OPC\n")
    return outcome(inst.read_stb)


def session_attributes(inst, pty):
    """The rest of what SerialInstrument exposes, each set and read back (the XON/XOFF
    characters also on the line)."""
    steps = [("discard_null", True), ("allow_transmit", False), ("allow_transmit", True),
             ("break_length", 100), ("replace_char", "\0"), ("replace_char", "?"),
             ("xon_char", "\x05"), ("xoff_char", "\x06")]
    got = []
    for name, value in steps:
        got.append((name, set_attr(inst, name, value), outcome(lambda: getattr(inst, name))))
    line = pty.line()
    return got, (line["start"], line["stop"])


def hang_up_mid_read(inst, pty):
    inst.timeout = 5000
    pty.ask("mute")
    pty.send(b"part")
    time.sleep(0.05)
    start = time.monotonic()
    import threading
    threading.Timer(0.1, lambda: pty.ask("hangup")).start()
    status = outcome(inst.read_raw)
    return status, time.monotonic() - start < 1.5


# pyvisa-py 0.5.1 sets none of them; reading most raises inside it.
_NSUP, _NIE = "error_nonsupported_attribute", "NotImplementedError"
PEER_OTHER_ATTRIBUTES = (
    [("discard_null", _NSUP, _NIE), ("allow_transmit", _NSUP, _NIE),
     ("allow_transmit", _NSUP, _NIE), ("break_length", _NSUP, _NIE),
     ("replace_char", _NSUP, _NSUP), ("replace_char", _NSUP, _NSUP), ("xon_char", _NSUP, _NSUP),
     ("xoff_char", _NSUP, _NIE)], (17, 19))

CASES = [
    ("a query", query, IDENTITY, IDENTITY, None),
    ("a standard rate reaches the line", rate(115200), ("ok", 115200, 115200),
     ("ok", 115200, 115200), None),
    ("any rate reaches the line", rate(250000), ("ok", 250000, 250000), ("ok", 250000, 250000),
     None),
    ("two stop bits", stop_bits(StopBits.two), ("ok", True), ("ok", True), None),
    ("1.5 stop bits with 8 data bits, which no UART sends", stop_bits(StopBits.one_and_a_half),
     ("error_nonsupported_attribute_state", False), ("ok", True),
     "pyserial sends 2 stop bits for 1.5 on Linux and says nothing"),
    ("7 data bits, which a pty cannot keep", data_bits_7,
     ("error_nonsupported_attribute_state", True), ("error", True),
     "both refuse (the pty driver forces 8 bits); ours with the status for a state the line "
     "cannot take, found by reading the line back, the peer with a bare VI_ERROR_SYSTEM_ERROR"),
    ("mark parity (a pty keeps no parity)", mark_parity,
     ("error_nonsupported_attribute_state", False), ("error_nonsupported_attribute_state", False),
     None),
    ("XON/XOFF, then none", xon_then_none, ("ok", True, "ok"),
     ("ok", True, "error_nonsupported_attribute_state"),
     "VI_ASRL_FLOW_NONE (0) is a valid state; the peer's range check leaves it out"),
    ("END_IN last bit ends the read at the top data bit", end_in_last_bit, b"ab\xe3",
     "error_timeout", "the peer tests bit 8 (2**bytesize), past the byte, so no read ever ends"),
    ("END_OUT last bit marks the last byte alone", end_out(Ends.last_bit, b"AB"),
     (2, b"A\xc2"), ("TypeError", b""),
     "the peer ORs the byte with ~mask, which is no byte, and sends nothing"),
    ("END_OUT termination character", end_out(Ends.termination_char, b"AB"),
     (2, b"AB\n"), (3, b"AB\n"),
     "the count is of the caller's bytes; the peer counts the character it added"),
    ("a silent instrument times out in time", silent_instrument, ("error_timeout", True),
     ("error_timeout", True), None),
    ("bytes waiting", bytes_waiting, 5, 5, None),
    ("an input flush drops what waits", flush_then_query, IDENTITY, IDENTITY, None),
    ("a break a pty cannot send", break_on_a_pty, "error_nonsupported_attribute_state",
     "error_nonsupported_attribute",
     "a serial session has the attribute; it is this line that cannot take the state"),
    ("DTR a pty does not have", dtr_on_a_pty, "error_nonsupported_attribute_state",
     "error_nonsupported_attribute",
     "a serial session has the attribute; it is this line that cannot take the state"),
    ("the status byte as *STB? with IEEE 488.2 strings", status_byte_as_a_string, 0x20,
     "error_nonsupported_operation", "VI_PROT_4882_STRS is VISA's way to *STB? on a serial line"),
    ("the session's other attributes", session_attributes,
     ([("discard_null", "ok", True), ("allow_transmit", "ok", False),
       ("allow_transmit", "ok", True), ("break_length", "ok", 100), ("replace_char", "ok", "\0"),
       ("replace_char", "error_nonsupported_attribute_state", "\0"), ("xon_char", "ok", "\x05"),
       ("xoff_char", "ok", "\x06")], (5, 6)),
     PEER_OTHER_ATTRIBUTES,
     "the peer sets none of them (NotImplementedError inside it); ours takes each, and refuses "
     "a replacement character the kernel cannot make (it reads a byte in error as NUL)"),
    ("a hang-up during a read", hang_up_mid_read, ("error_connection_lost", True),
     ("SerialException", True), "a lost line is VI_ERROR_CONN_LOST, not a backend's exception"),
]


class SerialPeers(unittest.TestCase):
    def run_cases(self, library, column):
        rm = pyvisa.ResourceManager(library)
        self.addCleanup(rm.close)
        for what, steps, *expected, _why in CASES:
            with self.subTest(case=what):
                pty = Pty()
                try:
                    inst = rm.open_resource("ASRL%s::INSTR" % pty.path)
                    try:
                        inst.timeout = TIMEOUT_MS
                        got = outcome(lambda: steps(inst, pty))
                    finally:
                        outcome(inst.close)
                finally:
                    pty.close()
                if os.environ.get("BENCHTALK_SERIAL_PEER_SHOW"):
                    print("%-12s %-55s %r" % (column, what, got))
                else:
                    self.assertEqual(got, expected[0 if column == "ours" else 1])

    def test_our_library(self):
        if not LIBRARY or not SERVER:
            self.fail("BENCHTALK_PYVISA_LIBRARY and BENCHTALK_PTY_INSTRUMENT must be set")
        self.run_cases(LIBRARY, "ours")

    @unittest.skipIf(PEER is None, "python3-pyvisa-py or python3-serial is not installed")
    def test_pyvisa_py(self):
        if not SERVER:
            self.fail("BENCHTALK_PTY_INSTRUMENT must be set")
        self.run_cases(PEER, "pyvisa-py")

    def test_non_tty_paths_are_refused(self):
        rm = pyvisa.ResourceManager(LIBRARY)
        self.addCleanup(rm.close)
        for name in ("ASRL/etc/passwd::INSTR", "ASRL/dev/null::INSTR"):
            with self.subTest(name=name):
                with self.assertRaises(VisaIOError) as raised:
                    rm.open_resource(name)
                self.assertEqual(raised.exception.error_code, Codes.error_resource_not_found)


if __name__ == "__main__":
    unittest.main(verbosity=2)
