"""PyVISA, unchanged, on the USBTMC backend in the qemu guest, against the emulated instrument
(tests/usb-guest/) on a real kernel USB stack. That instrument answers *IDN?, ECHO? <text>
and LONG? <n> (n bytes of letters ending in a line feed); it is a USB488.2 interface with an
interrupt-IN endpoint whose capabilities offer the trigger and the remote/local requests
(TRIGGERS? and REMOTE? say what arrived). Its twin without a serial offers none of them."""

import os
import string
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import bench  # noqa: E402
from bench import RESOURCE, IDENTITY, SHORT_TIMEOUT_MS, BenchTestCase  # noqa: E402
from bench import constants, VisaIOError  # noqa: E402

StatusCode = constants.StatusCode


def letters(length):
    """What LONG? <length> answers."""
    pattern = string.ascii_uppercase * (length // 26 + 1)
    return (pattern[: length - 1] + "\n").encode()


class EmulatedInstrument(bench.RecoveryChecks, BenchTestCase):
    def setUp(self):
        super().setUp()
        # The emulated instrument takes a command up to its line feed, a carriage return and
        # all, so PyVISA's default "\r\n" would make every command unknown to it.
        self.inst.write_termination = "\n"
        self.inst.read_termination = "\n"

    def test_listed_and_described_as_its_descriptors_say(self):
        self.assertIn(RESOURCE, self.rm.list_resources())
        inst = self.inst
        vendor, product, serial = RESOURCE.split("::")[1:4]
        expected = {
            "manufacturer_id": int(vendor, 16),
            "model_code": int(product, 16),
            "serial_number": serial,
            "manufacturer_name": "BenchTalk",
            "model_name": "USBTMC guest instrument",
            "usb_protocol": 1,
            "interface_number": 0,
            "resource_name": RESOURCE,
        }
        for name, value in expected.items():
            with self.subTest(attribute=name):
                self.assertEqual(getattr(inst, name), value)
        self.assertGreater(inst.maximum_interrupt_size, 0)

    def test_query_and_each_termination(self):
        for write_termination, read_termination, answer in [
            ("\n", "\n", IDENTITY),
            ("", "\n", IDENTITY),
            ("\n", None, IDENTITY + "\n"),
        ]:
            with self.subTest(write=write_termination, read=read_termination):
                self.inst.write_termination = write_termination
                self.inst.read_termination = read_termination
                self.assertEqual(self.inst.query("*IDN?"), answer)

    def test_termination_character_stops_a_read_and_keeps_the_rest(self):
        self.inst.write_raw(b"ECHO? first\x0Bsecond\n")
        self.inst.read_termination = "\x0B"
        self.assertEqual(self.inst.read_raw(), b"first\x0B")
        self.inst.read_termination = None
        self.assertEqual(self.inst.read_raw(), b"second\n")

    def test_long_answers_in_any_chunk_size(self):
        answer = letters(1500)
        for chunk in [1, 7, 64, 511, 512, 1500, 20 * 1024]:
            with self.subTest(chunk=chunk):
                self.inst.write("LONG? 1500")
                self.assertEqual(self.inst.read_raw(chunk), answer)
        self.inst.write("LONG? 1500")
        self.assertEqual(self.inst.read_bytes(10), answer[:10])
        self.assertEqual(self.inst.read_bytes(1490, chunk_size=100), answer[10:])

    def test_what_the_capabilities_offer_reaches_the_instrument(self):
        triggers = int(self.inst.query("TRIGGERS?"))
        self.inst.assert_trigger()
        self.assertEqual(int(self.inst.query("TRIGGERS?")), triggers + 1)
        self.inst.control_ren(constants.RENLineOperation.asrt)
        self.assertEqual(self.inst.query("REMOTE?"), "REN=1 LLO=0")
        self.inst.control_ren(constants.RENLineOperation.deassert)
        self.inst.write("*IDN?")
        # The instrument takes a moment to have its answer, as a real one does.
        stb = 0
        for _ in range(50):
            stb = self.inst.read_stb()
            if stb & 0x10:
                break
        self.assertEqual(stb & 0x10, 0x10, "MAV while the answer waits")
        self.assertEqual(self.inst.read(), IDENTITY)
        self.assertEqual(self.inst.read_stb() & 0x10, 0)

    def test_what_the_capabilities_do_not_offer_is_refused(self):
        plain = [name for name in self.rm.list_resources()
                 if name.startswith("USB0::0x1209::") and name != RESOURCE]
        self.assertEqual(len(plain), 1, self.rm.list_resources())
        other = self.rm.open_resource(plain[0], write_termination="\n", read_termination="\n")
        for request in [other.assert_trigger,
                        lambda: other.control_ren(constants.RENLineOperation.asrt)]:
            with self.assertRaises(VisaIOError) as raised:
                request()
            self.assertEqual(raised.exception.error_code,
                             StatusCode.error_nonsupported_operation)
        self.assertEqual(other.query("*IDN?"), "BenchTalk,USBTMC guest instrument,0,1.0")
        other.close()
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)

    def test_two_sessions_share_the_device_and_its_locks(self):
        other = self.open(write_termination="\n", read_termination="\n",
                          timeout=SHORT_TIMEOUT_MS)
        self.assertEqual(other.query("*IDN?"), IDENTITY)
        self.inst.lock_excl()
        with self.assertRaises(VisaIOError) as raised:
            other.write("*IDN?")
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_locked)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)
        self.inst.unlock()
        self.assertEqual(other.query("*IDN?"), IDENTITY)
        other.close()
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY, "the device stays open for the first")

    def test_lock_flush_and_close(self):
        self.inst.lock_excl()
        self.assertEqual(self.inst.lock_state, constants.AccessModes.exclusive_lock)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)
        self.inst.unlock()
        self.inst.write("LONG? 1500")
        self.assertEqual(self.inst.read_bytes(5), b"ABCDE")
        self.inst.flush(constants.BufferOperation.discard_read_buffer)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)
        session = self.inst.session
        self.inst.close()
        with self.assertRaises(VisaIOError):
            self.rm.visalib.read(session, 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
