"""The instrument the PyVISA tests talk to, and how to reach it.

BENCHTALK_PYVISA_LIBRARY names the VISA library PyVISA loads (by path, as a user would);
BENCHTALK_PYVISA_RESOURCE the instrument, which must behave as the simulated oscilloscope does:
*IDN?, MEAS:FREQ?, WAV:DATA? (a 1000-sample sine as a definite-length block), *STB?, *TRG and
FETC?, SYST:ERR?.
"""

import math
import os
import re
import time
import unittest

try:
    import pyvisa
    from pyvisa import constants
    from pyvisa.errors import VisaIOError
except ImportError as missing:  # say what to install instead of a bare traceback
    raise SystemExit("python3-pyvisa is not installed (scripts/install-packages python3-pyvisa): "
                     + str(missing))

LIBRARY = os.environ.get("BENCHTALK_PYVISA_LIBRARY", "")
RESOURCE = os.environ.get("BENCHTALK_PYVISA_RESOURCE", "USB0::0x5A5A::0x0202::OSC0001::INSTR")
IDENTITY = os.environ.get("BENCHTALK_PYVISA_IDN", "Brightbench Labs,BB-2204 Oscilloscope,OSC0001,2.10")
READING = re.compile(os.environ.get("BENCHTALK_PYVISA_READING", r"\+1\.0000[0-3]E\+03"))

# A read that is meant to time out waits this long, so the suite stays quick.
SHORT_TIMEOUT_MS = 150


def expected_waveform(points=1000):
    """What WAV:DATA? carries: one period of a full-scale sine, unsigned 8-bit."""
    return bytes(math.floor(127.5 + 127.5 * math.sin(2 * math.pi * i / points) + 0.5)
                 for i in range(points))


def block(payload):
    length = str(len(payload)).encode()
    return b"#" + str(len(length)).encode() + length + payload + b"\n"


class BenchTestCase(unittest.TestCase):
    """A resource manager on the library under test, and the instrument opened on it."""

    def setUp(self):
        if not LIBRARY:
            self.fail("BENCHTALK_PYVISA_LIBRARY names no VISA library")
        self.rm = pyvisa.ResourceManager(LIBRARY)
        self.addCleanup(self.rm.close)
        self.inst = self.open()

    def open(self, **settings):
        inst = self.rm.open_resource(RESOURCE, **settings)
        self.addCleanup(close_quietly, inst)
        return inst

    def assertTimesOut(self, call, timeout_ms=SHORT_TIMEOUT_MS):
        """The call raises VI_ERROR_TMO after about the time-out, not at once and not late."""
        start = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            call()
        waited = time.monotonic() - start
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        self.assertGreaterEqual(waited, timeout_ms / 1000 * 0.9)
        self.assertLess(waited, timeout_ms / 1000 + 1.0)


def close_quietly(inst):
    try:
        inst.close()
    except Exception:  # already closed by the test, or with its resource manager
        pass


class RecoveryChecks:
    """What every instrument session must come through: a read that times out, a device clear.
    Mixed into a BenchTestCase whose setUp sets the terminations the instrument takes."""

    def test_a_read_with_nothing_to_read_times_out_and_the_session_goes_on(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        self.assertTimesOut(self.inst.read)
        self.assertTimesOut(lambda: self.inst.read_bytes(1))
        self.inst.timeout = 2000
        self.assertEqual(self.inst.query("*IDN?").strip(), IDENTITY)

    def test_clear_drops_the_unread_answer(self):
        self.inst.write("*IDN?")
        self.inst.clear()
        self.inst.timeout = SHORT_TIMEOUT_MS
        self.assertTimesOut(self.inst.read)
        self.inst.timeout = 2000
        self.assertEqual(self.inst.query("*IDN?").strip(), IDENTITY)
