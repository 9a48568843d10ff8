"""PyVISA on the guest's USB-serial adapter (/dev/ttyACM0 under the kernel's cdc_acm driver):
BenchTalk's VISA library and pyvisa-py with pyserial, one table of cases. Each row sets
something through PyVISA and reads what arrived at the adapter (its LINE? and BREAKS? queries,
which show the class requests the tty driver sent). Our library must give the row's value; the
peer's outcome is shown beside it, and where the two differ the row says which is right.

BENCHTALK_PYVISA_LIBRARY names our library.
Usage: acm_pyvisa_peer.py <resource> <identity>
"""

import os
import sys
import time
import unittest

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

LIBRARY = os.environ.get("BENCHTALK_PYVISA_LIBRARY", "")
RESOURCE, IDENTITY = sys.argv[1:3]

Parity, StopBits, Ends = constants.Parity, constants.StopBits, constants.SerialTermination
Attr = constants.ResourceAttribute


def outcome(action):
    """What a step gave: its value, the VISA status it raised, or the exception's type."""
    try:
        return action()
    except VisaIOError as error:
        return constants.StatusCode(error.error_code).name
    except Exception as error:  # pyvisa-py raises NotImplementedError for what it lacks
        return type(error).__name__


def line(inst):
    return inst.query("LINE?").strip()


def breaks(inst):
    count, length = inst.query("BREAKS?").split()[:2]
    return int(count), int(length)


def setting(**values):
    def run(inst):
        for name, value in values.items():
            setattr(inst, name, value)
        return line(inst)
    return run


def control_lines(dtr, rts):
    def run(inst):
        inst.set_visa_attribute(constants.VI_ATTR_ASRL_DTR_STATE, dtr)
        inst.set_visa_attribute(constants.VI_ATTR_ASRL_RTS_STATE, rts)
        return line(inst).split()[-2:]
    return run


def break_after_message(inst):
    before, _ = breaks(inst)
    inst.set_visa_attribute(constants.VI_ATTR_ASRL_BREAK_LEN, 100)
    inst.end_output = Ends.termination_break
    inst.write("*CLS")
    inst.end_output = Ends.none
    count, length = breaks(inst)
    return count - before, "100 ms" if 100 <= length < 600 else f"{length} ms"


def modem_lines(inst):
    inst.write("MODEM 1 1 0")
    wanted = (constants.LineState.asserted, constants.LineState.asserted,
              constants.LineState.unasserted)
    got = None
    for _ in range(200):  # the notification comes on its own endpoint
        got = (inst.get_visa_attribute(constants.VI_ATTR_ASRL_DCD_STATE),
               inst.get_visa_attribute(constants.VI_ATTR_ASRL_DSR_STATE),
               inst.get_visa_attribute(constants.VI_ATTR_ASRL_RI_STATE))
        if got == wanted:
            break
        time.sleep(0.01)
    inst.write("MODEM 0 0 0")
    return tuple(constants.LineState(state).name for state in got)


# (name, action, our library's value (the right one), why the peer's differs where it does)
ROWS = [
    ("*IDN?", lambda inst: inst.query("*IDN?").strip(), IDENTITY, ""),
    ("baud_rate 115200", setting(baud_rate=115200), "115200 8 N 1 DTR=1 RTS=1", ""),
    ("baud_rate 250000 (not a standard rate)", setting(baud_rate=250000),
     "250000 8 N 1 DTR=1 RTS=1", ""),
    ("data_bits 7, parity even", setting(data_bits=7, parity=Parity.even),
     "9600 7 E 1 DTR=1 RTS=1", ""),
    ("parity mark", setting(parity=Parity.mark), "9600 8 M 1 DTR=1 RTS=1",
     "pyvisa-py refuses mark parity, which pyserial and the driver carry"),
    ("parity space", setting(parity=Parity.space), "9600 8 S 1 DTR=1 RTS=1", ""),
    ("stop_bits two", setting(stop_bits=StopBits.two), "9600 8 N 2 DTR=1 RTS=1", ""),
    # termios has one stop-bit flag, which a UART reads as 1.5 with 5 data bits; cdc_acm sends
    # it as two either way, so both backends' 1.5 arrives as 2.
    ("5 data bits, stop_bits one_and_a_half", setting(data_bits=5,
                                                      stop_bits=StopBits.one_and_a_half),
     "9600 5 N 2 DTR=1 RTS=1", ""),
    ("DTR_STATE unasserted", control_lines(0, 1), ["DTR=0", "RTS=1"],
     "pyvisa-py refuses DTR_STATE"),
    ("RTS_STATE unasserted", control_lines(1, 0), ["DTR=1", "RTS=0"],
     "pyvisa-py refuses RTS_STATE"),
    ("END_OUT break with BREAK_LEN 100", break_after_message, (1, "100 ms"),
     "pyvisa-py refuses BREAK_LEN"),
    ("SERIAL_STATE DCD DSR as DCD/DSR/RI_STATE", modem_lines,
     ("asserted", "asserted", "unasserted"),
     "pyvisa-py reads no DCD, DSR or RI"),
]


def run_rows(manager):
    results = []
    for name, action, _, _ in ROWS:
        inst = manager.open_resource(RESOURCE, read_termination="\n", write_termination="\n",
                                     timeout=3000)
        try:
            results.append(outcome(lambda: action(inst)))
        finally:
            inst.close()
    return results


class AdapterTable(unittest.TestCase):
    def test_both_backends(self):
        ours = run_rows(pyvisa.ResourceManager(LIBRARY))
        peer = run_rows(pyvisa.ResourceManager("@py"))
        for (name, _, wanted, why), got, theirs in zip(ROWS, ours, peer):
            agreement = "agrees" if theirs == got else f"peer gives {theirs!r}: ours is right" + (
                f" ({why})" if why else "")
            print(f"{name}: ours {got!r}; {agreement}")
            with self.subTest(name):
                self.assertEqual(got, wanted)
        # The peer must at least talk to the adapter.
        self.assertEqual(peer[0], IDENTITY)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
