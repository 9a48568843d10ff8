"""PyVISA on the benchmark's VXI-11 device (vxi11_bench starts it, then runs this in the same
private namespace): our library (argv[1]) against Debian's pyvisa-py, alternating rounds,
medians; prints the ratios, pyvisa-py / ours."""

import statistics
import sys
import time

import pyvisa

RESOURCE = "TCPIP0::127.0.0.1::inst0::INSTR"
ROUNDS = 5
QUERIES = 100
BLOCK = 16 * 1024 * 1024


def one_round(backend):
    rm = pyvisa.ResourceManager(backend)
    try:
        start = time.perf_counter()
        inst = rm.open_resource(RESOURCE, read_termination="\n", write_termination="\n")
        opened = time.perf_counter() - start
        inst.timeout = 20000
        inst.query("*IDN?")
        start = time.perf_counter()
        for _ in range(QUERIES):
            inst.query("*IDN?")
        query = (time.perf_counter() - start) / QUERIES
        inst.write("BLOCK?")
        start = time.perf_counter()
        data = inst.read_raw()
        block = time.perf_counter() - start
        if len(data) != BLOCK:
            raise SystemExit("%s: the block came with %d bytes" % (backend, len(data)))
        inst.close()
        return opened, query, block
    finally:
        rm.close()


def main():
    backends = {"ours": sys.argv[1], "pyvisa-py": "@py"}
    times = {name: ([], [], []) for name in backends}
    for _ in range(ROUNDS):
        for name, backend in backends.items():
            for kept, value in zip(times[name], one_round(backend)):
                kept.append(value)
    med = {name: [statistics.median(values) for values in kept] for name, kept in times.items()}
    for name in backends:
        print("PyVISA %-9s open %.2f ms, query %.1f us, read_raw 16 MiB %.1f ms (medians of %d)"
              % (name, med[name][0] * 1e3, med[name][1] * 1e6, med[name][2] * 1e3, ROUNDS))
    py, ours = med["pyvisa-py"], med["ours"]
    print("ratio %.3f  PyVISA read_raw of 16 MiB over VXI-11, pyvisa-py / ours (goal >= 5)"
          % (py[2] / ours[2]))
    print("ratio %.3f  PyVISA *IDN? query over VXI-11, pyvisa-py / ours (goal >= 2)"
          % (py[1] / ours[1]))
    print("ratio %.3f  PyVISA open_resource over VXI-11, pyvisa-py / ours (goal >= 10)"
          % (py[0] / ours[0]))


main()
