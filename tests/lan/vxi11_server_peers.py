"""Peers no one here wrote, on the emulated VXI-11 instrument: PyVISA with Debian's pyvisa-py,
liblxi's `lxi scpi` and `lxi discover`, and tshark's dissectors on a capture of it all.

Runs inside scripts/in-private-network: the servers listen on loopback, and the one `lxi
discover` finds sits in a network namespace of its own behind a veth pair made here, so the
broadcast GETPORT reaches nothing else. One table of cases; a case whose peer is missing is
skipped, and the whole run exits 77 when no peer is there at all."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = os.environ["BENCHTALK_VXI11_SERVER"]
IDENTITY = "BenchTalk,VXI-11 emulated instrument,{},1.0"
PEER_ADDRESS, INSTRUMENT_ADDRESS = "10.111.0.1", "10.111.0.2"
SMALL_RECV_ADDRESS = "127.0.0.2"  # a second server, telling maxRecvSize 1024
WAIT_S = 10  # reached only when something is broken

try:
    import pyvisa
    from pyvisa import constants, VisaIOError
    from pyvisa_py.protocols import rpc, vxi11
except ImportError:
    pyvisa = None

HAVE = {
    "pyvisa-py": pyvisa is not None,
    "lxi": shutil.which("lxi") is not None,
    "tshark": shutil.which("tshark") is not None,
}
if "BENCHTALK_VXI11_PEERS" in os.environ:  # a run for some of them only: a newer PyVISA's
    wanted = os.environ["BENCHTALK_VXI11_PEERS"].split(",")
    HAVE = {peer: found and peer in wanted for peer, found in HAVE.items()}


def block_byte(i):
    return ((i ^ (i >> 8) ^ (i >> 16)) * 0x9D + 7) & 0xFF


def block(n):
    return bytes(block_byte(i) for i in range(n))


def wait_for_file(path, process):
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{path} never came ({process.args})")
        time.sleep(0.005)
    return dict(line.split() for line in open(path))


class Bench:
    """The servers, the namespace behind the veth pair, the capture."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.capture = os.path.join(workdir, "vxi11.pcapng")

    def start_server(self, name, *args, wrapper=()):
        ports = os.path.join(self.workdir, name + ".ports")
        process = subprocess.Popen([*wrapper, SERVER, "--port-file", ports, *args])
        self.processes.append(process)
        return process, ports

    def __enter__(self):
        run = lambda *a: subprocess.run(a, check=True)
        # Where no veth pair can be made (no module for it), discovery's case is skipped.
        HAVE["veth"] = subprocess.run(["ip", "link", "add", "vxi11-peer", "type", "veth", "peer",
                                       "name", "vxi11-inst"]).returncode == 0
        if HAVE["veth"]:
            run("ip", "addr", "add", PEER_ADDRESS + "/24", "brd", "+", "dev", "vxi11-peer")
            run("ip", "link", "set", "vxi11-peer", "up")
        if HAVE["tshark"]:
            self.tshark = subprocess.Popen(
                ["tshark", "-q", "-i", "lo", *(["-i", "vxi11-peer"] if HAVE["veth"] else []),
                 "-w", self.capture],
                stderr=subprocess.PIPE, text=True)
            self.processes.append(self.tshark)
            for line in self.tshark.stderr:  # both interfaces named once it captures
                if "Capturing on" in line:
                    break
            threading.Thread(target=self.tshark.stderr.read, daemon=True).start()
        _, ports = self.start_server("loopback")
        wait_for_file(ports, self.processes[-1])
        _, small = self.start_server("small", "--address", SMALL_RECV_ADDRESS,
                                     "--max-recv-size", "1024")
        wait_for_file(small, self.processes[-1])
        if HAVE["veth"]:  # the instrument lxi discover finds, in its own namespace
            setup = (f"while ! ip link show vxi11-inst >/dev/null 2>&1; do sleep 0.005; done; "
                     f"ip link set lo up && "
                     f"ip addr add {INSTRUMENT_ADDRESS}/24 brd + dev vxi11-inst && "
                     f"ip link set vxi11-inst up && exec \"$0\" \"$@\"")
            process, far = self.start_server(
                "far", "--address", "0.0.0.0",
                wrapper=("unshare", "--net", "--", "sh", "-c", setup))
            # Moved only once unshare has made the namespace: before, the link would stay here
            # and the setup would wait for it for ever.
            deadline = time.monotonic() + WAIT_S
            while os.readlink(f"/proc/{process.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the instrument's namespace never came")
                time.sleep(0.005)
            run("ip", "link", "set", "vxi11-inst", "netns", str(process.pid))
            wait_for_file(far, process)
        return self

    def stop_capture(self):
        if HAVE["tshark"] and self.tshark.poll() is None:
            time.sleep(0.2)  # the last packets written before it goes
            self.tshark.terminate()
            self.tshark.wait(WAIT_S)

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                process.wait(WAIT_S)


def open_instrument(rm, name="TCPIP::127.0.0.1::inst0::INSTR", timeout=2000):
    inst = rm.open_resource(name)
    inst.timeout = timeout
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    return inst


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def expect_visa_error(code, action):
    try:
        action()
    except VisaIOError as error:
        expect(error.error_code == code, f"{error} instead of {code}")
        return
    raise AssertionError(f"no error where {code} was due")


# ---- the cases -----------------------------------------------------------------------------

def pyvisa_query(rm, bench):
    inst = open_instrument(rm)
    expect(inst.query("*IDN?") == IDENTITY.format("inst0"), "identity")
    expect(inst.query("ECHO? a,b;c") == "a,b;c", "echo")
    gpib = open_instrument(rm, "TCPIP0::127.0.0.1::gpib0,5::INSTR")
    expect(gpib.query("*IDN?") == IDENTITY.format("gpib0,5"), "a GPIB device name")


def pyvisa_block(rm, bench):
    inst = open_instrument(rm)
    inst.read_termination = None  # a block holds line feeds
    inst.write("BLOCK? 100000")
    raw = inst.read_raw()
    expect(raw == b"#6100000" + block(100000) + b"\n", f"{len(raw)} bytes of the block")
    values = inst.query_binary_values("BLOCK? 3000", datatype="B", container=bytes)
    expect(values == block(3000), "binary values")


def pyvisa_write_in_pieces(rm, bench):
    # pyvisa-py splits a write at maxRecvSize, with END on the last piece only.
    inst = open_instrument(rm, f"TCPIP::{SMALL_RECV_ADDRESS}::inst0::INSTR")
    data = block(5000)
    inst.write_raw(b"DATA #45000" + data + b"\n")
    expect(inst.query("DATA?") == "5000 exact", "the block in 1024-byte writes")


def pyvisa_termination(rm, bench):
    inst = open_instrument(rm)
    inst.read_termination = ","
    inst.write("ECHO? a,b")
    expect(inst.read() == "a", "up to the term char")
    inst.read_termination = "\n"
    expect(inst.read() == "b", "the rest, kept for the next read")


def pyvisa_clear_and_status_byte(rm, bench):
    inst = open_instrument(rm, timeout=100)
    inst.write("*IDN?")
    expect(inst.read_stb() & 0x10, "MAV while an answer waits")
    inst.clear()
    expect(not inst.read_stb() & 0x10, "no MAV after the clear")
    expect_visa_error(constants.StatusCode.error_timeout, inst.read)
    inst.assert_trigger()
    expect(inst.query("TRIGGERS?") == "1", "the trigger came")


def pyvisa_busy_times_out(rm, bench):
    inst = open_instrument(rm, timeout=50)
    inst.write("BUSY 300;*IDN?")
    expect_visa_error(constants.StatusCode.error_timeout, inst.read)
    inst.timeout = WAIT_S * 1000
    expect(inst.read().startswith("BenchTalk,"), "the answer once the operation completes")


def pyvisa_locks(rm, bench):
    first, second = open_instrument(rm), open_instrument(rm)
    first.lock_excl()
    # pyvisa-py tells any failed write as VI_ERROR_IO; its serial poll maps error 11 as it is.
    expect_visa_error(constants.StatusCode.error_resource_locked, second.read_stb)
    expect_visa_error(constants.StatusCode.error_resource_locked, second.lock_excl)
    expect(first.query("*IDN?").startswith("BenchTalk,"), "the holder goes on")
    first.unlock()
    second.lock_excl()
    expect(second.query("*IDN?").startswith("BenchTalk,"), "the lock passed")
    second.unlock()


def pyvisa_rpc_service_request(rm, bench):
    # pyvisa-py 0.5.1 has no interrupt channel of its own; its RPC classes make the calls here,
    # and its unpacker reads what the server sends.
    listener = socket.create_server(("127.0.0.1", 0))
    core = vxi11.CoreClient("127.0.0.1")
    error, link, _, _ = core.create_link(1, 0, 0, "inst0")
    expect(error == 0, f"create_link: {error}")
    port = listener.getsockname()[1]
    error = core.make_call(vxi11.CREATE_INTR_CHAN, (0x7F000001, port, vxi11.DEVICE_INTR_PROG,
                                                    vxi11.DEVICE_INTR_VERS, 0),
                           core.packer.pack_device_remote_func_parms,
                           core.unpacker.unpack_device_error)
    expect(error == 0, f"create_intr_chan: {error}")
    expect(core.device_enable_srq(link, True, b"peer-handle") == 0, "device_enable_srq")
    channel, _ = listener.accept()
    channel.settimeout(WAIT_S)
    for message in (b"*SRE 16\n", b"*IDN?\n"):
        expect(core.device_write(link, 1000, 0, vxi11.OP_FLAG_END, message)[0] == 0, "write")
    record = rpc._recvrecord(channel, WAIT_S)
    unpacker = rpc.Unpacker(bytes(record))
    _, prog, vers, proc, _, _ = unpacker.unpack_callheader()
    expect((prog, vers, proc) == (vxi11.DEVICE_INTR_PROG, 1, vxi11.DEVICE_INTR_SRQ), "the call")
    expect(unpacker.unpack_opaque() == b"peer-handle", "the handle")
    unpacker.done()
    core.destroy_link(link)
    core.close()
    channel.close()
    listener.close()


def pyvisa_reassembles_fragments(rm, bench):
    inst = open_instrument(rm)
    inst.write("*IDN?")
    inst.write("SERVERFAULT fragment=16")  # the next call's reply, the read's, in 16-byte pieces
    expect(inst.read() == IDENTITY.format("inst0"), "the answer from its fragments")


def pyvisa_rpc_abort(rm, bench):
    # pyvisa-py 0.5.1 has no abort channel of its own; its RPC classes make the calls here.
    core = vxi11.CoreClient("127.0.0.1")
    error, link, abort_port, _ = core.create_link(1, 0, 0, "inst0")
    expect(error == 0, f"create_link: {error}")
    outcome = {}
    reader = threading.Thread(
        target=lambda: outcome.update(read=core.device_read(link, 100, WAIT_S * 1000, 0, 0, 0)))
    reader.start()
    abort = rpc.RawTCPClient("127.0.0.1", vxi11.DEVICE_ASYNC_PROG, vxi11.DEVICE_ASYNC_VERS,
                             abort_port)
    abort.packer, abort.unpacker = vxi11.Vxi11Packer(), vxi11.Vxi11Unpacker("")
    while reader.is_alive():  # the first abort may come before the read has begun
        error = abort.make_call(vxi11.DEVICE_ABORT, link, abort.packer.pack_int,
                                abort.unpacker.unpack_device_error)
        expect(error == 0, f"device_abort: {error}")
        reader.join(0.01)
    expect(outcome["read"][0] == vxi11.ErrorCodes.abort, f"the read ended {outcome['read']}")
    abort.close()
    core.destroy_link(link)
    core.close()


def lxi_scpi(rm, bench):
    out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "-t", "2", "*IDN?"], check=True,
                         capture_output=True, text=True, timeout=WAIT_S).stdout
    expect(IDENTITY.format("inst0") in out, f"lxi scpi printed {out!r}")


def lxi_discover(rm, bench):
    out = subprocess.run(["lxi", "discover", "-t", "1"], check=True, capture_output=True,
                         text=True, timeout=WAIT_S).stdout
    expect(INSTRUMENT_ADDRESS in out and "VXI-11 emulated instrument" in out,
           f"lxi discover printed {out!r}")


def tshark_reads_every_packet(rm, bench):
    bench.stop_capture()
    ERROR_SEVERITY = 0x00800000  # the expert infos' "error" level
    lines = subprocess.run(
        ["tshark", "-n", "-r", bench.capture, "-T", "fields", "-e", "frame.number",
         "-e", "frame.protocols", "-e", "_ws.expert.severity"],
        check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()
    bad, seen = [], set()
    for line in lines:
        number, protocols, severities = (line.split("\t") + ["", ""])[:3]
        seen.update(protocols.split(":"))
        errors = [s for s in severities.split(",") if s and int(s, 0) >= ERROR_SEVERITY]
        if "_ws.malformed" in protocols or errors:
            bad.append(f"frame {number}: {protocols}")
    expect(not bad, "malformed or erroneous packets:\n" + "\n".join(bad))
    for protocol in ("portmap", "vxi11_core", "vxi11_async", "vxi11_intr"):
        expect(protocol in seen, f"no {protocol} packet dissected in {len(lines)} frames")


CASES = [
    # name, the peers it needs, the case
    ("pyvisa-py query and device names", ("pyvisa-py",), pyvisa_query),
    ("pyvisa-py read_raw of a block", ("pyvisa-py",), pyvisa_block),
    ("pyvisa-py write split at maxRecvSize 1024", ("pyvisa-py",), pyvisa_write_in_pieces),
    ("pyvisa-py termination character", ("pyvisa-py",), pyvisa_termination),
    ("pyvisa-py clear, status byte, trigger", ("pyvisa-py",), pyvisa_clear_and_status_byte),
    ("pyvisa-py time-out while busy", ("pyvisa-py",), pyvisa_busy_times_out),
    ("pyvisa-py exclusive locks between links", ("pyvisa-py",), pyvisa_locks),
    ("pyvisa-py's RPC: service request on the interrupt channel", ("pyvisa-py",),
     pyvisa_rpc_service_request),
    ("pyvisa-py reassembles a fragmented reply", ("pyvisa-py",), pyvisa_reassembles_fragments),
    ("pyvisa-py's RPC: device_abort ends a read in progress", ("pyvisa-py",), pyvisa_rpc_abort),
    ("lxi scpi *IDN?", ("lxi",), lxi_scpi),
    ("lxi discover by broadcast over a veth pair", ("lxi", "veth"), lxi_discover),
    ("tshark: every packet of the above dissected, none malformed", ("tshark",),
     tshark_reads_every_packet),  # last: it reads the capture of the cases before it
]


def main():
    if not any(HAVE.values()):
        print("no peer here: install python3-pyvisa-py, lxi-tools, tshark", file=sys.stderr)
        return 77
    failed = 0
    with tempfile.TemporaryDirectory() as workdir, Bench(workdir) as bench:
        rm = pyvisa.ResourceManager("@py") if HAVE["pyvisa-py"] else None
        for name, peers, case in CASES:
            missing = [peer for peer in peers if not HAVE[peer]]
            if missing:
                print(f"SKIP {name}: no {', '.join(missing)}")
                continue
            started = time.monotonic()
            try:
                case(rm, bench)
                print(f"ok   {name} ({time.monotonic() - started:.2f} s)")
            except Exception as error:  # every case runs, each failure is told
                failed += 1
                print(f"FAIL {name}: {type(error).__name__}: {error}")
        if rm:
            rm.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
