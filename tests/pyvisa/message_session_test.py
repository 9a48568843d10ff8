"""PyVISA, unchanged, on our VISA library: what a message-based USB session does from
open_resource to close."""

import os
import re
import tempfile
import time
import unittest
import warnings

import bench
from bench import RESOURCE, IDENTITY, READING, SHORT_TIMEOUT_MS, BenchTestCase
from bench import constants, pyvisa, VisaIOError

StatusCode = constants.StatusCode


class Discovery(BenchTestCase):
    def test_list_resources_by_expression(self):
        serial_pattern = "?*::" + RESOURCE.split("::")[3] + "::INSTR"
        cases = [
            ("?*::INSTR", True),  # PyVISA's default
            ("?*", True),
            ("USB?*INSTR", True),
            (RESOURCE.lower(), True),  # a whole name, any case
            (serial_pattern, True),
            ("GPIB?*", False),
            ("USB0::0x0000::?*", False),
        ]
        for expression, listed in cases:
            with self.subTest(expression=expression):
                found = self.rm.list_resources(expression)
                self.assertEqual(RESOURCE in found, listed, found)
                self.assertEqual(len(set(found)), len(found), "each once")

    def test_an_expression_of_unsupported_operators_is_refused(self):
        with self.assertRaises(VisaIOError) as raised:
            self.rm.list_resources("USB[0-9]::?*")
        self.assertEqual(raised.exception.error_code, StatusCode.error_invalid_expression)

    def test_resource_info_parses_every_spelling_of_the_name(self):
        vendor, product, serial = RESOURCE.split("::")[1:4]
        spellings = [
            RESOURCE,
            RESOURCE.lower(),
            RESOURCE[: -len("::INSTR")],  # the class is optional
            "USB::%s::%s::%s::INSTR" % (vendor, product, serial),  # board 0 by default
            "USB0::%s::%s::%s::0::INSTR" % (vendor, product, serial),  # interface 0
        ]
        for name in spellings:
            with self.subTest(name=name):
                info = self.rm.resource_info(name)
                self.assertEqual(info.interface_type, constants.InterfaceType.usb)
                self.assertEqual(info.interface_board_number, 0)
                self.assertEqual(info.resource_class, "INSTR")
                self.assertEqual(info.resource_name.upper(), RESOURCE.upper())
                self.assertIsNone(info.alias)
                basic = self.rm.resource_info(name, extended=False)
                self.assertEqual((basic.interface_type, basic.interface_board_number),
                                 (constants.InterfaceType.usb, 0))

    def test_resource_info_of_the_names_of_every_bus(self):
        kinds = constants.InterfaceType
        cases = [
            ("TCPIP::[fe80::1%eth0]::hislip0", kinds.tcpip, 0, "INSTR",
             "TCPIP0::[fe80::1%eth0]::hislip0::INSTR"),
            ("tcpip2::scope.lab::5025::SOCKET", kinds.tcpip, 2, "SOCKET",
             "TCPIP2::scope.lab::5025::SOCKET"),
            ("ASRL/dev/ttyUSB0", kinds.asrl, 0, "INSTR", "ASRL/dev/ttyUSB0::INSTR"),
            ("ASRL3::INSTR", kinds.asrl, 3, "INSTR", "ASRL3::INSTR"),
            ("GPIB::12::3", kinds.gpib, 0, "INSTR", "GPIB0::12::3::INSTR"),
            ("GPIB-VXI1::9", kinds.gpib_vxi, 1, "INSTR", "GPIB-VXI1::9::INSTR"),
            ("VXI::MEMACC", kinds.vxi, 0, "MEMACC", "VXI0::MEMACC"),
        ]
        for name, kind, board, resource_class, expanded in cases:
            with self.subTest(name=name):
                info = self.rm.resource_info(name)
                self.assertEqual((info.interface_type, info.interface_board_number), (kind, board))
                self.assertEqual(info.resource_class, resource_class)
                self.assertEqual(info.resource_name, expanded)
                self.assertIsNone(info.alias)

    def test_resource_info_refuses_what_is_no_name(self):
        for name in ["", "not a name", "USB0::0x5A5A"]:
            with self.subTest(name=name):
                with self.assertRaises(VisaIOError) as raised:
                    self.rm.visalib.parse_resource_extended(self.rm.session, name)
                self.assertEqual(raised.exception.error_code,
                                 StatusCode.error_invalid_resource_name)

    def test_list_resources_info(self):
        infos = self.rm.list_resources_info()
        self.assertIn(RESOURCE, infos)
        self.assertEqual(infos[RESOURCE].resource_class, "INSTR")


class Opening(BenchTestCase):
    def test_open_resource_gives_a_usb_instrument_with_its_attributes(self):
        inst = self.inst
        self.assertIsInstance(inst, pyvisa.resources.USBInstrument)
        vendor, product, serial = RESOURCE.split("::")[1:4]
        maker, model = IDENTITY.split(",")[:2]
        expected = {
            "interface_type": constants.InterfaceType.usb,
            "interface_number": 0,
            "resource_class": "INSTR",
            "manufacturer_id": int(vendor, 16),
            "model_code": int(product, 16),
            "serial_number": serial,
            "manufacturer_name": maker,
            "model_name": model,
            "send_end": True,
            "timeout": 2000,
            "lock_state": constants.AccessModes.no_lock,
        }
        for name, value in expected.items():
            with self.subTest(attribute=name):
                self.assertEqual(getattr(inst, name), value)
        # The attribute gives the instrument's own name, whatever spelling opened it.
        self.assertEqual(inst.resource_name, RESOURCE)
        self.assertEqual(inst.resource_info.resource_class, "INSTR")

    def test_unsupported_attributes_say_so(self):
        # Attributes of other interfaces, which a USB session does not have.
        for attribute in [constants.VI_ATTR_GPIB_PRIMARY_ADDR, constants.VI_ATTR_ASRL_BAUD]:
            with self.subTest(attribute=hex(attribute)):
                with self.assertRaises(VisaIOError) as raised:
                    self.inst.get_visa_attribute(attribute)
                self.assertEqual(raised.exception.error_code,
                                 StatusCode.error_nonsupported_attribute)
        with self.assertRaises(VisaIOError) as raised:
            self.inst.set_visa_attribute(constants.VI_ATTR_RSRC_NAME, 0)
        self.assertIn(raised.exception.error_code, (StatusCode.error_attribute_read_only,
                                                   StatusCode.error_nonsupported_attribute))

    def test_open_by_other_spellings(self):
        # PyVISA itself takes a lower-case class for an interface number, so only the rest is
        # lower case here.
        lower = RESOURCE[: -len("::INSTR")].lower() + "::INSTR"
        for name in [lower, RESOURCE.replace("::INSTR", "::0::INSTR")]:
            with self.subTest(name=name):
                inst = self.open() if name == RESOURCE else self.rm.open_resource(name)
                self.addCleanup(bench.close_quietly, inst)
                self.assertEqual(inst.query("*IDN?").strip(), IDENTITY)

    def test_open_what_is_not_there(self):
        cases = [
            ("USB0::0x5A5A::0x9999::NONE::INSTR", StatusCode.error_resource_not_found),
            ("NOPE", StatusCode.error_resource_not_found),  # an alias no one configured
            ("NO PE", StatusCode.error_invalid_resource_name),
            # Buses no transport serves yet; loopback and a closed port, should one come.
            ("TCPIP::127.0.0.1::hislip0,1::INSTR", StatusCode.error_resource_not_found),
            ("ASRL/dev/ttyBenchTalkAbsent::INSTR", StatusCode.error_resource_not_found),
        ]
        for name, error in cases:
            with self.subTest(name=name):
                with self.assertRaises(VisaIOError) as raised:
                    self.rm.open_resource(name)
                self.assertEqual(raised.exception.error_code, error)

    def test_close_ends_the_session_and_the_manager_ends_the_rest(self):
        session = self.inst.session
        self.inst.close()
        with self.assertRaises(VisaIOError) as raised:
            self.rm.visalib.read(session, 10)
        self.assertEqual(raised.exception.error_code, StatusCode.error_invalid_object)

        other = self.open()
        session = other.session
        self.rm.close()
        with self.assertRaises(VisaIOError):
            self.rm.visalib.read(session, 10)


class MessageIO(BenchTestCase):
    def test_query(self):
        self.inst.read_termination = "\n"
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)
        self.assertRegex(self.inst.query("MEAS:FREQ?"), READING)

    def test_write_and_read_with_each_termination(self):
        cases = [
            # write termination, read termination, what read() gives
            ("\n", "\n", IDENTITY),
            ("\r\n", "\n", IDENTITY),
            ("", "\n", IDENTITY),  # END alone ends the command
            ("\n", None, IDENTITY + "\n"),  # up to END, the line feed kept
            ("\n", "\r", IDENTITY + "\n"),  # no CR comes: END ends the read
        ]
        for write_termination, read_termination, answer in cases:
            with self.subTest(write=write_termination, read=read_termination):
                self.inst.write_termination = write_termination
                self.inst.read_termination = read_termination
                self.assertEqual(self.inst.write("*IDN?"), len("*IDN?" + write_termination))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # PyVISA's note on a missing CR
                    self.assertEqual(self.inst.read(), answer)

    def test_writes_without_end_make_one_command_with_the_write_that_ends_it(self):
        self.inst.read_termination = "\n"
        self.inst.send_end = False
        self.inst.write_raw(b"*ID")
        self.inst.send_end = True
        self.inst.write_raw(b"N?\n")
        self.assertEqual(self.inst.read(), IDENTITY)

    def test_termination_character_stops_a_read_and_keeps_the_rest(self):
        trace = bench.block(bench.expected_waveform())
        first_line_feed = trace.index(b"\n") + 1
        self.inst.read_termination = "\n"
        self.inst.write("WAV:DATA?")
        self.assertEqual(self.inst.read_raw(), trace[:first_line_feed])
        self.inst.read_termination = None
        self.assertEqual(self.inst.read_raw(), trace[first_line_feed:])

    def test_read_raw_in_small_chunks_loses_nothing(self):
        trace = bench.block(bench.expected_waveform())
        for chunk in [1, 7, 64, len(trace) - 1, len(trace), 20 * 1024]:
            with self.subTest(chunk=chunk):
                self.inst.write("WAV:DATA?")
                self.assertEqual(self.inst.read_raw(chunk), trace)

    def test_read_bytes(self):
        trace = bench.block(bench.expected_waveform())
        self.inst.write("WAV:DATA?")
        self.assertEqual(self.inst.read_bytes(6), b"#41000")
        self.assertEqual(self.inst.read_bytes(1001, chunk_size=100), trace[6:])
        self.inst.write("WAV:DATA?")
        self.assertEqual(self.inst.read_bytes(len(trace), break_on_termchar=True), trace)

    def test_query_binary_values_of_the_waveform(self):
        for read_termination in [None, "\n"]:
            with self.subTest(read_termination=read_termination):
                self.inst.read_termination = read_termination
                values = self.inst.query_binary_values("WAV:DATA?", datatype="B",
                                                       container=bytes)
                self.assertEqual(values, bench.expected_waveform())
                self.assertEqual(self.inst.query("*IDN?").strip(), IDENTITY,
                                 "nothing of the block is left behind")

    def test_raw_and_formatted_io_share_one_session(self):
        lib = self.rm.visalib
        lib.write(self.inst.session, b"*IDN?\n")
        data, status = lib.read(self.inst.session, 5)
        self.assertEqual((data, status), (IDENTITY[:5].encode(), StatusCode.success_max_count_read))
        rest, status = lib.read(self.inst.session, 1024)
        self.assertEqual((rest, status), ((IDENTITY[5:] + "\n").encode(), StatusCode.success))

    def test_write_counts_what_went_out(self):
        count, status = self.rm.visalib.write(self.inst.session, b"*IDN?\n")
        self.assertEqual((count, status), (6, StatusCode.success))
        self.inst.read()


class Timeouts(BenchTestCase):
    def test_timeout_set_and_read_back(self):
        for value, read_back in [(150, 150), (0, 0), (None, float("inf")), (2000, 2000)]:
            with self.subTest(value=value):
                self.inst.timeout = value
                self.assertEqual(self.inst.timeout, read_back)

    def test_an_immediate_timeout_does_not_wait(self):
        self.inst.timeout = 0
        start = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            self.inst.read()
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
        self.assertLess(time.monotonic() - start, 0.5)

    def test_each_session_keeps_its_own_timeout(self):
        other = self.open()
        self.inst.timeout = 300
        self.assertEqual(other.timeout, 2000)


class Recovery(bench.RecoveryChecks, BenchTestCase):
    pass


class DeviceControl(BenchTestCase):
    def setUp(self):
        super().setUp()
        self.inst.read_termination = "\n"
        self.inst.write("*CLS")

    def test_read_stb_follows_the_instrument(self):
        self.assertEqual(self.inst.read_stb(), 0)
        self.inst.write("*IDN?")
        self.assertEqual(self.inst.read_stb() & 0x10, 0x10, "MAV: an answer waits")
        self.inst.read()
        self.assertEqual(self.inst.read_stb(), 0)
        self.inst.write("BOGUS?")
        self.assertEqual(self.inst.read_stb(), 0x04, "an error is queued")
        self.assertIn("-113", self.inst.query("SYST:ERR?"))
        self.assertEqual(self.inst.stb, 0)

    def test_assert_trigger_takes_the_reading_fetch_answers(self):
        self.inst.timeout = SHORT_TIMEOUT_MS
        self.inst.write("FETC?")
        self.assertTimesOut(self.inst.read)
        self.assertIn("-230", self.inst.query("SYST:ERR?"))
        self.inst.assert_trigger()
        reading = self.inst.query("FETC?")
        self.assertRegex(reading, READING)
        self.assertEqual(self.inst.query("FETC?"), reading)

    def test_flush_discards_the_rest_of_an_answer(self):
        BufferOperation = constants.BufferOperation
        # VI_IO_IN_BUF alone would leave what the device has not sent yet; VI_READ_BUF reads on
        # to the message's end.
        for mask in [BufferOperation.discard_read_buffer,
                     BufferOperation.discard_read_buffer | BufferOperation.discard_receive_buffer]:
            with self.subTest(mask=mask):
                self.inst.write("WAV:DATA?")
                self.assertEqual(self.inst.read_bytes(6), b"#41000")
                self.inst.flush(mask)
                self.assertEqual(self.inst.query("*IDN?"), IDENTITY)

    def test_flush_of_the_write_side_and_of_nothing(self):
        BufferOperation = constants.BufferOperation
        for mask in [BufferOperation.flush_write_buffer, BufferOperation.flush_transmit_buffer,
                     BufferOperation.discard_write_buffer, BufferOperation.discard_transmit_buffer,
                     BufferOperation.discard_read_buffer_no_io]:
            with self.subTest(mask=mask):
                self.inst.flush(mask)
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)

    def test_status_description(self):
        text, status = self.rm.visalib.status_description(self.inst.session,
                                                          StatusCode.error_timeout)
        self.assertEqual(status, StatusCode.success)
        self.assertIn("VI_ERROR_TMO", text)


class Locking(BenchTestCase):
    def setUp(self):
        super().setUp()
        self.other = self.open(timeout=SHORT_TIMEOUT_MS)
        self.other.read_termination = "\n"

    def assertLockedOut(self, call):
        with self.assertRaises(VisaIOError) as raised:
            call()
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_locked)

    def test_exclusive_lock_keeps_other_sessions_out_until_unlocked(self):
        self.inst.lock_excl()
        self.assertEqual(self.inst.lock_state, constants.AccessModes.exclusive_lock)
        self.assertEqual(self.inst.query("*IDN?").strip(), IDENTITY, "the holder goes on")
        self.assertLockedOut(lambda: self.other.write("*IDN?"))
        self.assertLockedOut(self.other.read)
        start = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            self.other.lock_excl(timeout=SHORT_TIMEOUT_MS)
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
        self.assertGreaterEqual(time.monotonic() - start, SHORT_TIMEOUT_MS / 1000 * 0.9)
        self.inst.unlock()
        self.assertEqual(self.inst.lock_state, constants.AccessModes.no_lock)
        self.assertEqual(self.other.query("*IDN?"), IDENTITY)

    def test_shared_lock_admits_the_sessions_with_its_key(self):
        key = self.inst.lock()
        self.assertTrue(key)
        self.assertEqual(self.inst.lock_state, constants.AccessModes.shared_lock)
        third = self.open(timeout=SHORT_TIMEOUT_MS)
        self.assertLockedOut(lambda: third.write("*IDN?"))
        self.assertEqual(self.other.lock(requested_key=key), key)
        self.assertEqual(self.other.query("*IDN?"), IDENTITY)
        with self.assertRaises(VisaIOError):
            third.lock(timeout=SHORT_TIMEOUT_MS, requested_key="not-the-key")
        self.other.unlock()
        self.inst.unlock()
        third.read_termination = "\n"
        self.assertEqual(third.query("*IDN?"), IDENTITY)

    def test_locks_nest_and_unlocking_too_often_is_an_error(self):
        self.inst.lock_excl()
        self.inst.lock_excl()
        self.inst.unlock()
        self.assertLockedOut(lambda: self.other.write("*IDN?"))
        self.inst.unlock()
        with self.assertRaises(VisaIOError) as raised:
            self.inst.unlock()
        self.assertEqual(raised.exception.error_code, StatusCode.error_session_not_locked)

    def test_lock_context_and_closing_release_the_lock(self):
        with self.inst.lock_context():
            self.assertLockedOut(lambda: self.other.write("*IDN?"))
        self.other.write("*IDN?")
        self.other.read()
        self.inst.lock_excl()
        self.inst.close()
        self.assertEqual(self.other.query("*IDN?"), IDENTITY)

    def test_open_with_a_lock_waits_out_its_open_timeout(self):
        self.inst.lock_excl()
        start = time.monotonic()
        with self.assertRaises(VisaIOError) as raised:
            self.rm.open_resource(RESOURCE, access_mode=constants.AccessModes.exclusive_lock,
                                  open_timeout=SHORT_TIMEOUT_MS)
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_locked)
        self.assertGreaterEqual(time.monotonic() - start, SHORT_TIMEOUT_MS / 1000 * 0.9)
        self.inst.unlock()
        locked = self.open(access_mode=constants.AccessModes.exclusive_lock)
        self.assertEqual(locked.lock_state, constants.AccessModes.exclusive_lock)


class RemoteControl(BenchTestCase):
    def test_ren_line_operations(self):
        RENLineOperation = constants.RENLineOperation
        for mode in [RENLineOperation.asrt, RENLineOperation.asrt_llo,
                     RENLineOperation.address_gtl, RENLineOperation.deassert_gtl,
                     RENLineOperation.deassert, RENLineOperation.asrt_address,
                     RENLineOperation.asrt_address_llo]:
            with self.subTest(mode=mode):
                self.inst.control_ren(mode)
        with self.assertRaises(VisaIOError) as raised:
            self.rm.visalib.gpib_control_ren(self.inst.session, 7)
        self.assertEqual(raised.exception.error_code, StatusCode.error_invalid_mode)
        self.inst.read_termination = "\n"
        self.assertEqual(self.inst.query("*IDN?"), IDENTITY)


class PlainUsbtmcDevice(unittest.TestCase):
    """A USBTMC device without USB488 refuses what only USB488 has, rather than pretending."""

    def test_status_byte_trigger_and_remote_are_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as config:
            config.write("instrument USB0::0x1::0x2::PLAIN::INSTR\n  usbtmc_only\n")
            config.flush()
            os.environ["BENCHTALK_SIM_CONFIG"] = config.name  # read at the manager's open
            try:
                rm = pyvisa.ResourceManager(bench.LIBRARY)
            finally:
                os.environ["BENCHTALK_SIM_CONFIG"] = ""
        self.addCleanup(rm.close)
        inst = rm.open_resource("USB0::0x1::0x2::PLAIN::INSTR")
        self.assertEqual(inst.usb_protocol, 0)
        for name, request in [
            ("read_stb", inst.read_stb),
            ("assert_trigger", inst.assert_trigger),
            ("control_ren", lambda: inst.control_ren(constants.RENLineOperation.asrt)),
        ]:
            with self.subTest(request=name):
                with self.assertRaises(VisaIOError) as raised:
                    request()
                self.assertEqual(raised.exception.error_code,
                                 StatusCode.error_nonsupported_operation)


class CallLog(unittest.TestCase):
    """The call log is a contract: one exact line per call, the new operations included."""

    def test_each_call_leaves_its_line(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "calls.log")
            os.environ["BENCHTALK_SIM_LOG"] = log
            try:
                rm = pyvisa.ResourceManager(bench.LIBRARY)
                inst = rm.open_resource(RESOURCE)
                vi = inst.session
                inst.timeout = 300
                rm.visalib.write(vi, b"*IDN?\n")
                rm.visalib.read(vi, 4)
                inst.clear()
                inst.read_stb()
                inst.lock_excl()
                inst.unlock()
                inst.close()
                rm.close()
            finally:
                del os.environ["BENCHTALK_SIM_LOG"]
            with open(log) as lines:
                logged = [line.rstrip("\n") for line in lines]

        def hexed(text):
            return text.encode().hex()

        expected = [
            "viSetAttribute vi=%d attr=%d value=300 status=VI_SUCCESS"
            % (vi, constants.VI_ATTR_TMO_VALUE),
            "viWrite vi=%d data=%s count=6 status=VI_SUCCESS" % (vi, hexed("*IDN?\n")),
            "viRead vi=%d count=4 data=%s status=VI_SUCCESS_MAX_CNT" % (vi, hexed(IDENTITY[:4])),
            "viClear vi=%d status=VI_SUCCESS" % vi,
            "viReadSTB vi=%d stb=0 status=VI_SUCCESS" % vi,
            "viLock vi=%d type=1 timeout=%d key= status=VI_SUCCESS" % (vi, 300),
            "viUnlock vi=%d status=VI_SUCCESS" % vi,
            "viClose vi=%d status=VI_SUCCESS" % vi,
        ]
        for line in expected:
            with self.subTest(line=line.split(" ")[0]):
                self.assertIn(line, logged)


if __name__ == "__main__":
    unittest.main(verbosity=2)
