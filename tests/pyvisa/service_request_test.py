"""A script that starts a measurement and waits for the instrument's service request instead
of polling, through PyVISA's events unchanged: the queue (enable_event, wait_on_event,
discard_events) and a handler (install_handler with wrap_handler)."""

import threading
import unittest

import bench
from bench import constants, VisaIOError

EventType = constants.EventType
EventMechanism = constants.EventMechanism
StatusCode = constants.StatusCode
RQS = 0x40
LONG_WAIT_MS = 10000  # reached only when something is broken


class ServiceRequests(bench.BenchTestCase):
    def setUp(self):
        super().setUp()
        self.inst.write("*CLS")

    def test_a_script_waits_on_the_queue_for_operation_complete(self):
        self.inst.enable_event(EventType.service_request, EventMechanism.queue)
        self.inst.write("*ESE 1;*SRE 32")
        self.inst.write("*TRG;*OPC")
        response = self.inst.wait_on_event(EventType.service_request, LONG_WAIT_MS)
        self.assertFalse(response.timed_out)
        self.assertEqual(response.event.event_type, EventType.service_request)
        self.assertTrue(self.inst.read_stb() & RQS)
        self.assertFalse(self.inst.read_stb() & RQS, "the serial poll ended the request")
        self.assertEqual(self.inst.query("*ESR?").strip(), "1")

        timed_out = self.inst.wait_on_event(EventType.service_request, 0, capture_timeout=True)
        self.assertTrue(timed_out.timed_out)
        self.inst.write("*OPC")
        self.inst.discard_events(EventType.service_request, EventMechanism.queue)
        with self.assertRaises(VisaIOError) as raised:
            self.inst.wait_on_event(EventType.service_request, 0)
        self.assertEqual(raised.exception.error_code, StatusCode.error_timeout)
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
        self.assertTrue(seen["stb"] & RQS)
        self.assertEqual(self.inst.read().strip(), bench.IDENTITY)
        self.inst.disable_event(EventType.service_request, EventMechanism.handler)
        self.inst.uninstall_handler(EventType.service_request, handler, user_handle)


if __name__ == "__main__":
    unittest.main()
