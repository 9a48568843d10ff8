"""PyVISA's events, unchanged, on the USBTMC backend in the qemu guest against the emulated
instrument's service requests (bNotify1 0x81 on its interrupt-IN endpoint), on whichever road
the backend takes: over libusb, or through the kernel's usbtmc driver when it holds the device.
The queue (enable_event, wait_on_event, discard_events) and a handler (install_handler with
wrap_handler), as a measurement script uses them."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import bench  # noqa: E402
from bench import constants, VisaIOError  # noqa: E402

EventType = constants.EventType
EventMechanism = constants.EventMechanism
StatusCode = constants.StatusCode
RQS = 0x40
ESB = 0x20
MAV = 0x10
LONG_WAIT_MS = 10000  # reached only when something is broken


class EmulatedServiceRequests(bench.BenchTestCase):
    def setUp(self):
        super().setUp()
        # The emulated instrument takes a command up to its line feed, carriage return and all.
        self.inst.write_termination = "\n"
        self.inst.read_termination = "\n"
        self.inst.write("*SRE 0;*ESE 0;*CLS")
        self.addCleanup(self.inst.write, "*SRE 0;*ESE 0;*CLS")

    def test_a_script_waits_on_the_queue_for_a_slow_operation(self):
        self.inst.enable_event(EventType.service_request, EventMechanism.queue)
        self.inst.write("*ESE 1;*SRE 32")
        self.inst.write("BUSY 200;*OPC")
        response = self.inst.wait_on_event(EventType.service_request, LONG_WAIT_MS)
        self.assertFalse(response.timed_out)
        self.assertEqual(response.event.event_type, EventType.service_request)
        self.assertEqual(self.inst.read_stb(), RQS | ESB)
        self.assertEqual(self.inst.read_stb(), ESB, "the serial poll ended the request")
        self.assertEqual(self.inst.query("*ESR?").strip(), "1")

        timed_out = self.inst.wait_on_event(EventType.service_request, 0, capture_timeout=True)
        self.assertTrue(timed_out.timed_out)
        self.inst.discard_events(EventType.service_request, EventMechanism.queue)
        self.inst.disable_event(EventType.service_request, EventMechanism.queue)
        with self.assertRaises(VisaIOError) as raised:
            self.inst.wait_on_event(EventType.service_request, 0)
        self.assertEqual(raised.exception.error_code, StatusCode.error_not_enabled)

    def test_a_handler_is_called_with_the_event_and_its_user_handle(self):
        called = threading.Event()
        seen = {}

        def on_request(resource, event, user_handle):
            seen["event"] = event.event_type
            seen["user"] = user_handle
            seen["stb"] = resource.read_stb()  # a handler may call the library
            called.set()

        handler = self.inst.wrap_handler(on_request)
        user_handle = self.inst.install_handler(EventType.service_request, handler, 42)
        self.inst.enable_event(EventType.service_request, EventMechanism.handler)
        self.inst.write("*SRE 16")
        self.inst.write("*IDN?")
        self.assertTrue(called.wait(LONG_WAIT_MS / 1000))
        self.assertEqual(seen["event"], EventType.service_request)
        self.assertEqual(seen["user"].value, 42)
        self.assertEqual(seen["stb"], RQS | MAV)
        self.assertEqual(self.inst.read(), bench.IDENTITY)
        self.inst.disable_event(EventType.service_request, EventMechanism.handler)
        self.inst.uninstall_handler(EventType.service_request, handler, user_handle)


if __name__ == "__main__":
    unittest.main()
