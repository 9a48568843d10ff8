"""Aliases and configured names through Debian's PyVISA on BenchTalk's VISA library, in the
private network namespace scripts/in-private-network made: what a program that names its
instruments by alias sees. The library is BENCHTALK_VISA_LIBRARY; the configuration file is
the test's own."""

import os
import socket
import tempfile
import unittest

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

LIBRARY = os.environ["BENCHTALK_VISA_LIBRARY"]


class AliasesThroughPyvisa(unittest.TestCase):
    def setUp(self):
        # A port on loopback that takes connections, for the SOCKET resource the alias names.
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.addCleanup(self.server.close)
        self.name = "TCPIP0::127.0.0.1::%d::SOCKET" % self.server.getsockname()[1]
        config = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.addCleanup(os.unlink, config.name)
        config.write("broadcast = off\nmdns = off\n"
                     "resource = %s\n"
                     "alias Bench = %s\n"
                     "alias Meter = TCPIP0::127.0.0.1::inst0::INSTR\n" % (self.name, self.name))
        config.close()
        os.environ["BENCHTALK_VISA_CONFIG"] = config.name
        self.rm = pyvisa.ResourceManager(LIBRARY)
        self.addCleanup(self.rm.close)

    def test_an_alias_is_parsed_as_the_name_it_stands_for(self):
        for given in ("Bench", "bench", self.name.lower()):
            with self.subTest(given=given):
                info = self.rm.resource_info(given)
                self.assertEqual(info.interface_type, constants.InterfaceType.tcpip)
                self.assertEqual(info.interface_board_number, 0)
                self.assertEqual(info.resource_class, "SOCKET")
                self.assertEqual(info.resource_name, self.name)
                self.assertEqual(info.alias, "Bench" if given != "bench" else "bench")

    def test_the_list_names_the_configured_resource_and_its_alias(self):
        self.assertEqual(self.rm.list_resources("TCPIP?*"), (self.name,))
        self.assertEqual(self.rm.list_resources_info("TCPIP?*")[self.name].alias, "Bench")

    def test_an_unknown_alias_is_not_found(self):
        for call in (self.rm.resource_info, self.rm.open_resource):
            with self.subTest(call=call.__name__):
                with self.assertRaises(VisaIOError) as raised:
                    call("Nobody")
                self.assertEqual(raised.exception.error_code,
                                 constants.StatusCode.error_resource_not_found)

    def test_opening_an_alias_does_what_opening_its_name_does(self):
        def outcome(name):
            try:
                resource = self.rm.open_resource(name, open_timeout=2000)
            except VisaIOError as error:
                return error.error_code, None
            name = resource.resource_name
            resource.close()
            return constants.StatusCode.success, name

        self.assertEqual(outcome("Bench"), outcome(self.name))


if __name__ == "__main__":
    unittest.main()
