"""PyVISA on any of our VISA libraries, with or without an instrument attached: the calls that
need no instrument behave the same on each."""

import unittest

import bench
from bench import LIBRARY, constants, pyvisa, VisaIOError

StatusCode = constants.StatusCode
ABSENT = "USB0::0x0000::0x0000::BENCHTALK-ABSENT::INSTR"


class AnyLibrary(unittest.TestCase):
    def setUp(self):
        self.rm = pyvisa.ResourceManager(LIBRARY)
        self.addCleanup(self.rm.close)

    def test_listing_gives_instrument_names_only(self):
        for name in self.rm.list_resources():
            # USB instruments, and the serial ports that have a device behind them.
            self.assertRegex(
                name, r"^(USB0::0x[0-9A-F]{4}::0x[0-9A-F]{4}::.+|ASRL[1-9][0-9]*|ASRL/dev/\S+)::INSTR$")
        self.assertEqual(self.rm.list_resources("NOTHING?*"), ())

    def test_names_are_parsed_without_an_instrument(self):
        info = self.rm.resource_info(ABSENT)
        self.assertEqual((info.interface_type, info.interface_board_number, info.resource_class),
                         (constants.InterfaceType.usb, 0, "INSTR"))
        with self.assertRaises(VisaIOError) as raised:
            self.rm.open_resource(ABSENT)
        self.assertEqual(raised.exception.error_code, StatusCode.error_resource_not_found)

    def test_malformed_names_are_refused_by_parse_and_open(self):
        malformed = [
            ABSENT + " ",  # a trailing blank
            ABSENT + "\t",
            "USB0::vendor::0x0000::BENCHTALK-ABSENT::INSTR",  # IDs are numbers
            "USB0::0xZZZZ::0x0000::BENCHTALK-ABSENT::INSTR",
            "USB0::0x0000::0x0000::BENCHTALK-ABSENT::abc::INSTR",  # an extra part
        ]
        calls = [
            ("viParseRsrc", lambda name: self.rm.visalib.parse_resource(self.rm.session, name)),
            ("viParseRsrcEx",
             lambda name: self.rm.visalib.parse_resource_extended(self.rm.session, name)),
            ("viOpen", self.rm.open_bare_resource),
        ]
        for name in malformed:
            for operation, call in calls:
                with self.subTest(name=name, operation=operation):
                    with self.assertRaises(VisaIOError) as raised:
                        call(name)
                    self.assertEqual(raised.exception.error_code,
                                     StatusCode.error_invalid_resource_name)

    def test_status_descriptions_and_unknown_codes(self):
        text, status = self.rm.visalib.status_description(self.rm.session, StatusCode.error_timeout)
        self.assertEqual(status, StatusCode.success)
        self.assertTrue(text.startswith("VI_ERROR_TMO: "), text)
        text, status = self.rm.visalib.status_description(self.rm.session, -1073741824 + 0x7777)
        self.assertEqual(status, StatusCode.warning_unknown_status)

    def test_a_resource_manager_has_no_instrument_attributes(self):
        with self.assertRaises(VisaIOError) as raised:
            self.rm.visalib.get_attribute(self.rm.session, constants.VI_ATTR_TMO_VALUE)
        self.assertEqual(raised.exception.error_code, StatusCode.error_nonsupported_attribute)


if __name__ == "__main__":
    unittest.main(verbosity=2)
