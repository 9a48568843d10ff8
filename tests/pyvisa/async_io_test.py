"""A script that starts a read and goes on with other work, through PyVISA unchanged: the
library's asynchronous read and write (visalib.read_asynchronously, write_asynchronously), the
completion taken from the queue (wait_on_event) or by a handler, with its attributes, and a job
ended early (visalib.terminate). Runs on any instrument that answers *IDN?."""

import threading
import unittest

import bench
from bench import constants, VisaIOError

EventType = constants.EventType
EventMechanism = constants.EventMechanism
StatusCode = constants.StatusCode
LONG_WAIT_MS = 10000  # reached only when something is broken
# Where a transport cannot cut one call, a terminated read still waits this long in the
# background before the session's next call has its turn.
TERMINATED_READ_TIMEOUT_MS = 2000


def job_number(job):
    """write_asynchronously gives the ctypes id, read_asynchronously its value."""
    return getattr(job, "value", job)


class AsynchronousIo(bench.BenchTestCase):
    def setUp(self):
        super().setUp()
        self.inst.write_termination = "\n"  # what every instrument here takes
        self.inst.read_termination = "\n"
        self.visalib = self.rm.visalib
        self.session = self.inst.session

    def completion(self):
        """The next completion's attributes, read while its context is open."""
        response = self.inst.wait_on_event(EventType.io_completion, LONG_WAIT_MS)
        event = response.event  # its context is closed when the response goes
        self.assertEqual(event.event_type, EventType.io_completion)
        seen = {"job": event.job_id, "status": event.status, "count": event.return_count,
                "operation": event.operation_name}
        if seen["operation"] == "viReadAsync":  # PyVISA keeps the buffers of reads only
            seen["data"] = event.data
        return seen

    def test_a_query_written_and_read_asynchronously(self):
        self.inst.enable_event(EventType.io_completion, EventMechanism.queue)
        job, status = self.visalib.write_asynchronously(self.session, b"*IDN?\n")
        self.assertIn(status, (StatusCode.success, StatusCode.success_synchronous))
        buffer, read_job, status = self.visalib.read_asynchronously(self.session, 1024)
        self.assertIn(status, (StatusCode.success, StatusCode.success_synchronous))

        written = self.completion()
        self.assertEqual(written["job"], job_number(job))
        self.assertEqual(written["status"], StatusCode.success)
        self.assertEqual(written["count"], len(b"*IDN?\n"))
        self.assertEqual(written["operation"], "viWriteAsync")
        read = self.completion()
        self.assertEqual(read["job"], read_job)
        self.assertEqual(read["status"], StatusCode.success)
        self.assertEqual(read["operation"], "viReadAsync")
        self.assertEqual(read["data"].decode().strip(), bench.IDENTITY)
        self.assertEqual(bytes(buffer[:read["count"]]), read["data"])
        self.inst.disable_event(EventType.io_completion, EventMechanism.queue)

    def test_a_handler_takes_the_completion(self):
        called = threading.Event()
        seen = {}

        def on_completion(resource, event, user_handle):
            seen["job"] = event.job_id
            seen["status"] = event.status
            seen["data"] = event.data
            called.set()

        handler = self.inst.wrap_handler(on_completion)
        user_handle = self.inst.install_handler(EventType.io_completion, handler, 7)
        self.inst.enable_event(EventType.io_completion, EventMechanism.handler)
        self.inst.write("*IDN?")
        _, job, _ = self.visalib.read_asynchronously(self.session, 1024)
        self.assertTrue(called.wait(LONG_WAIT_MS / 1000))
        self.assertEqual(seen["job"], job)
        self.assertEqual(seen["status"], StatusCode.success)
        self.assertEqual(seen["data"].decode().strip(), bench.IDENTITY)
        self.inst.disable_event(EventType.io_completion, EventMechanism.handler)
        self.inst.uninstall_handler(EventType.io_completion, handler, user_handle)

    def test_terminate_ends_a_read_that_waits_and_the_session_goes_on(self):
        self.inst.timeout = TERMINATED_READ_TIMEOUT_MS
        self.inst.enable_event(EventType.io_completion, EventMechanism.queue)
        buffer, job, _ = self.visalib.read_asynchronously(self.session, 256)
        self.assertEqual(self.visalib.terminate(self.session, 0, job), StatusCode.success)
        ended = self.completion()
        self.assertEqual(ended["job"], job)
        self.assertEqual(ended["status"], StatusCode.error_abort)
        self.assertEqual(ended["count"], 0)
        with self.assertRaises(VisaIOError) as raised:
            self.visalib.terminate(self.session, 0, job)
        self.assertEqual(raised.exception.error_code, constants.VI_ERROR_INV_JOB_ID)
        self.assertEqual(bytes(buffer), bytes(256), "a terminated job writes nothing")
        self.assertEqual(self.inst.query("*IDN?").strip(), bench.IDENTITY)


if __name__ == "__main__":
    unittest.main()
