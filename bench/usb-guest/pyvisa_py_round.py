#!/usr/bin/python3
# The peer for the guest benchmark: Debian's pyvisa-py on the same emulated instrument, timed
# inside the process so Python's start-up is not counted. Prints microseconds per iteration.
# Usage: pyvisa_py_round.py round-trip <resource> <queries> | discovery <queries>
#        pyvisa_py_round.py read-raw|read-raw-whole <library or @py> <resource> <bytes>
#   (read-raw-whole: read_raw in one chunk of the whole answer, one viRead)
import sys
import time

import pyvisa


def opened(manager, name):
    # The instrument's line ends, as BenchTalk sends and reads them.
    instrument = manager.open_resource(name, write_termination="\n", read_termination="\n")
    return instrument


def round_trip(resource, queries):
    manager = pyvisa.ResourceManager("@py")
    instrument = opened(manager, resource)
    for _ in range(max(1, queries // 10)):
        instrument.query("*IDN?")
    started = time.perf_counter()
    for _ in range(queries):
        instrument.query("*IDN?")
    elapsed = time.perf_counter() - started
    instrument.close()
    manager.close()
    return elapsed / queries


def discovery(rounds):
    # What the app does: a resource manager, the search, then open, *IDN? and close for each.
    def once():
        manager = pyvisa.ResourceManager("@py")
        for name in manager.list_resources("USB?*::INSTR"):
            instrument = opened(manager, name)
            instrument.query("*IDN?")
            instrument.close()
        manager.close()

    once()
    started = time.perf_counter()
    for _ in range(rounds):
        once()
    return (time.perf_counter() - started) / rounds


def read_raw(library, resource, size, whole=False):
    # A waveform as PyVISA users read it: the query, then read_raw in PyVISA's own chunks (or,
    # to show what those chunks cost PyVISA itself, in one).
    manager = pyvisa.ResourceManager(library)
    instrument = manager.open_resource(resource)
    instrument.timeout = 120000
    started = time.perf_counter()
    instrument.write_raw(f"BLOCK? {size}\n".encode())
    data = instrument.read_raw(size + 64 if whole else None)
    elapsed = time.perf_counter() - started
    instrument.close()
    manager.close()
    header = f"#{len(str(size))}{size}".encode()
    if len(data) != len(header) + size + 1 or not data.startswith(header):
        raise SystemExit(f"read_raw gave {len(data)} bytes")
    return elapsed


if __name__ == "__main__":
    if sys.argv[1] in ("read-raw", "read-raw-whole"):
        whole = sys.argv[1] == "read-raw-whole"
        seconds = read_raw(sys.argv[2], sys.argv[3], int(sys.argv[4]), whole)
    elif sys.argv[1] == "round-trip":
        seconds = round_trip(sys.argv[2], int(sys.argv[3]))
    else:
        seconds = discovery(int(sys.argv[2]))
    print(f"{seconds * 1e6:.1f}")
