"""PyVISA's query round trip and open on one USB instrument, through libbenchtalk-usbtmc.so
and through pyvisa-py, in alternating rounds (only one may hold the device at a time); prints
the medians and the ratios. Run by scripts/bench inside the qemu guest, on the emulated
instrument: BENCHTALK_PYVISA_LIBRARY names the backend, BENCHTALK_PYVISA_RESOURCE the device.

PyVISA's own Python costs the same on either backend; the same calls on the simulated library
(BENCHTALK_PYVISA_SIM_LIBRARY), which answers at once with no bus, measure that floor in the
same rounds, and a second ratio compares what is left above it."""

import os
import statistics
import time

import pyvisa

LIBRARY = os.environ["BENCHTALK_PYVISA_LIBRARY"]
RESOURCE = os.environ["BENCHTALK_PYVISA_RESOURCE"]
SIM_LIBRARY = os.environ.get("BENCHTALK_PYVISA_SIM_LIBRARY", "")
SIM_RESOURCE = "USB0::0x5A5A::0x0202::OSC0001::INSTR"
ROUNDS = 7
QUERIES_PER_ROUND = 50


def one_round(backend, resource):
    """The open's time and each query's, in ns, on a fresh resource manager."""
    rm = pyvisa.ResourceManager(backend)
    try:
        start = time.perf_counter_ns()
        inst = rm.open_resource(resource, write_termination="\n", read_termination="\n")
        opened = time.perf_counter_ns() - start
        inst.query("*IDN?")  # the first transfers set up the endpoints; not timed
        queries = []
        for _ in range(QUERIES_PER_ROUND):
            start = time.perf_counter_ns()
            inst.query("*IDN?")
            queries.append(time.perf_counter_ns() - start)
        inst.close()
        return opened, queries
    finally:
        rm.close()


def main():
    backends = {"ours": (LIBRARY, RESOURCE), "pyvisa-py": ("@py", RESOURCE)}
    if SIM_LIBRARY:
        backends["floor"] = (SIM_LIBRARY, SIM_RESOURCE)
    opens = {name: [] for name in backends}
    queries = {name: [] for name in backends}
    for _ in range(ROUNDS):
        for name, (backend, resource) in backends.items():
            opened, timed = one_round(backend, resource)
            opens[name].append(opened)
            queries[name].append(statistics.median(timed))
    query = {name: statistics.median(values) for name, values in queries.items()}
    opened = {name: statistics.median(values) for name, values in opens.items()}
    for name in backends:
        print("%-10s query %.3f ms, open %.3f ms (medians of %d rounds)"
              % (name, query[name] / 1e6, opened[name] / 1e6, ROUNDS))
    print("ratio %.3f  PyVISA *IDN? round trip in the USB guest, pyvisa-py / "
          "libbenchtalk-usbtmc.so (goal >= 2)" % (query["pyvisa-py"] / query["ours"]))
    print("ratio %.3f  PyVISA open_resource in the USB guest, pyvisa-py / "
          "libbenchtalk-usbtmc.so" % (opened["pyvisa-py"] / opened["ours"]))
    if "floor" in query:
        print("ratio %.3f  the same round trip above PyVISA's own cost (the simulated library's "
              "query), pyvisa-py / libbenchtalk-usbtmc.so"
              % ((query["pyvisa-py"] - query["floor"]) / (query["ours"] - query["floor"])))


if __name__ == "__main__":
    main()
