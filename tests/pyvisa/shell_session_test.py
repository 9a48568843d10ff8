"""A scripted pyvisa-shell session on our VISA library, as a user would type it."""

import os
import re
import shutil
import subprocess
import unittest

import bench
from bench import RESOURCE, IDENTITY, LIBRARY


def run_shell(commands, timeout_s=60):
    shell = shutil.which("pyvisa-shell", path="/usr/bin:" + os.environ.get("PATH", ""))
    if shell is None:
        raise AssertionError("pyvisa-shell is missing (it comes with python3-pyvisa)")
    environment = dict(os.environ, PYVISA_LIBRARY=LIBRARY)
    done = subprocess.run([shell], input="".join(c + "\n" for c in commands), text=True,
                          capture_output=True, env=environment, timeout=timeout_s)
    return done.returncode, done.stdout + done.stderr


class ShellSession(unittest.TestCase):
    def test_a_session_from_list_to_exit(self):
        # Each command, and what its answer must hold.
        script = [
            ("list", re.escape(RESOURCE)),
            ("open " + RESOURCE, "has been opened"),
            ("termchar LF", "Done"),
            ("termchar", "Termchar read: LF write: LF"),
            ("query *IDN?", "Response: " + re.escape(IDENTITY)),
            ("write MEAS:FREQ?", None),  # says nothing when it worked
            ("read", bench.READING.pattern),
            ("timeout", "Timeout: 2000ms"),
            ("timeout 150", "Done"),
            ("timeout", "Timeout: 150ms"),
            ("read", "VI_ERROR_TMO"),
            ("query *IDN?", "Response: " + re.escape(IDENTITY)),
            ("attr timeout", "150"),
            ("attr VI_ATTR_TMO_VALUE 300", "Done"),
            ("attr VI_ATTR_TMO_VALUE", "300"),
            ("attr", r"VI_ATTR_USB_SERIAL_NUM .*" + re.escape(RESOURCE.split("::")[3])),
            ("close", "The resource has been closed"),
            ("exit", None),
        ]
        status, output = run_shell(command for command, _ in script)
        self.assertEqual(status, 0, output)
        prompts = re.split(r"\((?:visa|open)\) ", output)
        self.assertGreaterEqual(len(prompts), len(script), output)
        for (command, expected), answer in zip(script, prompts[1:]):
            with self.subTest(command=command):
                if expected is not None:
                    self.assertRegex(answer, expected)
                self.assertNotIn("Traceback", answer)

    def test_attribute_list_names_each_unsupported_attribute_as_such(self):
        status, output = run_shell(["open " + RESOURCE, "attr", "close", "exit"])
        self.assertEqual(status, 0, output)
        cells = [[cell.strip() for cell in line.split("|")[1:-1]]
                 for line in output.splitlines() if line.startswith("|")]
        values = {row[0]: row[3] for row in cells if row[0].startswith("VI_ATTR_")}
        self.assertGreater(len(values), 20, output)
        self.assertEqual(values["VI_ATTR_TMO_VALUE"], "2000")
        self.assertEqual(values["VI_ATTR_RSRC_CLASS"], "INSTR")
        for name, value in values.items():
            with self.subTest(attribute=name):
                # A value, or the standard's word that there is none: never a Python error.
                self.assertNotRegex(value, r"Error|error\b|\.\.\.$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
