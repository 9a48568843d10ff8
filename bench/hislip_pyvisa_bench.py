"""PyVISA 1.16.2's read_raw of a 16 MiB block over HiSLIP, through pyvisa-py 0.8.1 and through
our library, in alternating rounds on one device, the HiSLIP benchmark's own (every backend a
session of its own on it); prints the medians and the ratio pyvisa-py / ours. Run by
scripts/bench inside a private network namespace: BENCHTALK_HISLIP_SERVER is the device's
program (hislip_bench_server), BENCHTALK_PYVISA_LIBRARY our library.

The second VISA library PyVISA loads in one process reads a 16 MiB chunk some 10 ms slower than
the first, whichever build each is (seen with the two swapped): so ours is loaded first, and
the baseline's one-chunk row is no before/after comparison (bench/hislip_bench's rows are)."""

import ctypes
import functools
import os
import random
import statistics
import subprocess
import sys
import time

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "peers", "python")
sys.path[:0] = [os.path.join(PEERS, d) for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra")]
import pyvisa  # noqa: E402

BLOCK = 16 << 20
ROUNDS = 15
VI_SUCCESS_MAX_CNT = 0x3FFF0006
# What the library itself costs of ours' read_raw: its viRead calls alone, each chunk into one
# buffer made beforehand, timed in the same rounds (not a backend, so no ratio).
LIBRARY_ALONE = "our viRead calls alone"
BACKENDS = {"pyvisa-py": "@py", "ours": os.environ["BENCHTALK_PYVISA_LIBRARY"]}
if os.environ.get("BENCHTALK_BASELINE_LIBRARY"):
    BACKENDS["baseline"] = os.environ["BENCHTALK_BASELINE_LIBRARY"]


def two_cpus():
    """The device's CPU and the clients', as the C benchmark keeps them; none with fewer."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[:2] if len(allowed) >= 2 else [None, None]


def serve(cpu):
    def keep_to_cpu():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    process = subprocess.Popen([os.environ["BENCHTALK_HISLIP_SERVER"]], stdout=subprocess.PIPE,
                               text=True, preexec_fn=keep_to_cpu)
    return process, int(process.stdout.readline().split()[1])


def main():
    device_cpu, clients_cpu = two_cpus()
    process, port = serve(device_cpu)
    if clients_cpu is not None:
        os.sched_setaffinity(0, {clients_cpu})  # before any backend starts a thread
    sessions = {}
    for label, backend in BACKENDS.items():
        rm = pyvisa.ResourceManager(backend)
        inst = rm.open_resource(f"TCPIP0::127.0.0.1::hislip0,{port}::INSTR")
        inst.timeout = 20000
        sessions[label] = (rm, inst)
    library = ctypes.CDLL(BACKENDS["ours"])
    # A session of its own, so every run has a connection that only it uses.
    ours = sessions["ours"][0].open_resource(f"TCPIP0::127.0.0.1::hislip0,{port}::INSTR")
    ours.timeout = 20000

    def read_raw(inst):
        inst.write("BLOCK?")
        data = inst.read_raw()
        assert len(data) > BLOCK, len(data)

    def library_alone(chunk):
        buffer = ctypes.create_string_buffer(chunk)
        count = ctypes.c_uint32()

        def read():
            ours.write("BLOCK?")
            total = 0
            while True:
                status = library.viRead(ours.session, buffer, chunk, ctypes.byref(count))
                status &= 0xFFFFFFFF
                total += count.value
                if status != VI_SUCCESS_MAX_CNT:
                    break
            assert status == 0 and total > BLOCK, (hex(status), total)
        return read

    # PyVISA's own chunk (20 KiB a call), then one chunk as large as the block.
    rows = {}
    for chunk in (20 * 1024, BLOCK + 64):
        runs = {label: functools.partial(read_raw, inst) for label, (_, inst) in sessions.items()}
        runs[LIBRARY_ALONE] = library_alone(chunk)
        for _, inst in sessions.values():
            inst.chunk_size = chunk
        times = {label: [] for label in runs}
        shuffled = random.Random(chunk)
        for _ in range(ROUNDS):
            # Each round in an order of its own: what a run leaves (the heap's free blocks, the
            # caches) then favours none of the others.
            order = list(runs.items())
            shuffled.shuffle(order)
            for label, run in order:
                start = time.perf_counter()
                run()
                times[label].append(time.perf_counter() - start)
        rows[chunk] = {label: statistics.median(samples) for label, samples in times.items()}
    ours.close()
    for rm, inst in sessions.values():
        inst.close()
        rm.close()
    process.terminate()
    process.wait()
    for chunk, medians in rows.items():
        how = "PyVISA's 20 KiB chunks" if chunk < BLOCK else "one 16 MiB chunk"
        print(f"PyVISA read_raw of 16 MiB over HiSLIP, {how}: "
              + ", ".join(f"{label} {median * 1000:.1f} ms" for label, median in medians.items()))
        for label in [label for label in BACKENDS if label != "pyvisa-py"]:
            who = "ours" if label == "ours" else "our baseline build"
            print(f"ratio {medians['pyvisa-py'] / medians[label]:.3f}  PyVISA read_raw of 16 MiB "
                  f"over HiSLIP in {how}, pyvisa-py / {who} (goal >= 5)")


if __name__ == "__main__":
    main()
