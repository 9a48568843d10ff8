"""PyVISA's query round trip and open on one USB instrument, through libbenchtalk-usbtmc.so
and through pyvisa-py, in alternating rounds (only one may hold the device at a time); prints
the medians and the ratios. Run by scripts/bench inside the qemu guest, on the emulated
instrument: BENCHTALK_PYVISA_LIBRARY names the backend, BENCHTALK_PYVISA_RESOURCE the device."""

import os
import statistics
import time

import pyvisa

LIBRARY = os.environ["BENCHTALK_PYVISA_LIBRARY"]
RESOURCE = os.environ["BENCHTALK_PYVISA_RESOURCE"]
ROUNDS = 7
QUERIES_PER_ROUND = 50


def one_round(backend):
    """The open's time and each query's, in ns, on a fresh resource manager."""
    rm = pyvisa.ResourceManager(backend)
    try:
        start = time.perf_counter_ns()
        inst = rm.open_resource(RESOURCE, write_termination="\n", read_termination="\n")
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
    backends = {"ours": LIBRARY, "pyvisa-py": "@py"}
    opens = {name: [] for name in backends}
    queries = {name: [] for name in backends}
    for _ in range(ROUNDS):
        for name, backend in backends.items():
            opened, timed = one_round(backend)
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


if __name__ == "__main__":
    main()
