"""PyVISA 1.16.2's read_raw of a 16 MiB block over HiSLIP, through pyvisa-py 0.8.1 and through
our library, in alternating rounds on one device, the HiSLIP benchmark's own (every backend a
session of its own on it); prints the medians and the ratio pyvisa-py / ours. Run by
scripts/bench inside a private network namespace: BENCHTALK_HISLIP_SERVER is the device's
program (hislip_bench_server), BENCHTALK_PYVISA_LIBRARY our library."""

import os
import statistics
import subprocess
import sys
import time

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "peers", "python")
sys.path[:0] = [os.path.join(PEERS, d) for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra")]
import pyvisa  # noqa: E402

BLOCK = 16 << 20
ROUNDS = 5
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
    # PyVISA's own chunk (20 KiB a call), then one chunk as large as the block.
    rows = {}
    for chunk in (None, BLOCK + 64):
        times = {label: [] for label in BACKENDS}
        for round_ in range(ROUNDS):
            # Each round starts with another backend, so the order biases none of them.
            order = list(sessions.items())
            order = order[round_ % len(order):] + order[:round_ % len(order)]
            for label, (_, inst) in order:
                if chunk:
                    inst.chunk_size = chunk
                start = time.perf_counter()
                inst.write("BLOCK?")
                data = inst.read_raw()
                times[label].append(time.perf_counter() - start)
                assert len(data) > BLOCK, (label, len(data))
        rows[chunk] = {label: statistics.median(samples) for label, samples in times.items()}
    for rm, inst in sessions.values():
        inst.close()
        rm.close()
    process.terminate()
    process.wait()
    for chunk, medians in rows.items():
        how = "PyVISA's 20 KiB chunks" if chunk is None else "one 16 MiB chunk"
        print(f"PyVISA read_raw of 16 MiB over HiSLIP, {how}: "
              + ", ".join(f"{label} {median * 1000:.1f} ms" for label, median in medians.items()))
        for label in [label for label in medians if label != "pyvisa-py"]:
            who = "ours" if label == "ours" else "our baseline build"
            print(f"ratio {medians['pyvisa-py'] / medians[label]:.3f}  PyVISA read_raw of 16 MiB "
                  f"over HiSLIP in {how}, pyvisa-py / {who} (goal >= 5)")


if __name__ == "__main__":
    main()
