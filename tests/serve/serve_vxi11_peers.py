"""Peers no one here wrote, on the simulated instruments served over VXI-11 by the server:
PyVISA with Debian's pyvisa-py (and its RPC classes for the abort and interrupt channels it does
not use itself), liblxi's `lxi scpi` and `lxi discover`, and tshark's dissectors on a capture of
it all.

Runs inside scripts/in-private-network: one server listens on loopback; the one `lxi discover`
finds listens on every address of a network namespace of its own behind a veth pair made here,
so the broadcast GETPORT reaches nothing else. One table of cases; a case whose peer is missing
is skipped, and the whole run exits 77 when no peer is there at all."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = os.environ["BENCHTALK_SERVE_VXI11"]
LIBRARY = os.environ["BENCHTALK_SIMULATED_LIBRARY"]
IDENTITY = "Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,"
DMM, SCOPE = "TCPIP::127.0.0.1::inst0::INSTR", "TCPIP::127.0.0.1::inst1::INSTR"
PEER_ADDRESS, SERVER_ADDRESS = "10.112.0.1", "10.112.0.2"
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


def wait_for_file(path, process):
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{path} never came ({process.args})")
        time.sleep(0.005)


class Bench:
    """The servers, the namespace behind the veth pair, the capture."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.capture = os.path.join(workdir, "serve-vxi11.pcapng")

    def start_server(self, name, *addresses, wrapper=()):
        ready = os.path.join(self.workdir, name + ".ready")
        process = subprocess.Popen([*wrapper, SERVER, LIBRARY, ready, *addresses])
        self.processes.append(process)
        return process, ready

    def __enter__(self):
        run = lambda *a: subprocess.run(a, check=True)
        HAVE["veth"] = subprocess.run(["ip", "link", "add", "srv-peer", "type", "veth", "peer",
                                       "name", "srv-inst"]).returncode == 0
        if HAVE["veth"]:
            run("ip", "addr", "add", PEER_ADDRESS + "/24", "brd", "+", "dev", "srv-peer")
            run("ip", "link", "set", "srv-peer", "up")
        if HAVE["tshark"]:
            self.tshark = subprocess.Popen(
                ["tshark", "-q", "-i", "lo", *(["-i", "srv-peer"] if HAVE["veth"] else []),
                 "-w", self.capture],
                stderr=subprocess.PIPE, text=True)
            self.processes.append(self.tshark)
            for line in self.tshark.stderr:  # every interface named once it captures
                if "Capturing on" in line:
                    break
            threading.Thread(target=self.tshark.stderr.read, daemon=True).start()
        process, ready = self.start_server("loopback")
        wait_for_file(ready, process)
        if HAVE["veth"]:  # the bench host lxi discover finds, in its own namespace
            setup = (f"while ! ip link show srv-inst >/dev/null 2>&1; do sleep 0.005; done; "
                     f"ip link set lo up && "
                     f"ip addr add {SERVER_ADDRESS}/24 brd + dev srv-inst && "
                     f"ip link set srv-inst up && exec \"$0\" \"$@\"")
            process, ready = self.start_server(
                "far", "0.0.0.0", wrapper=("unshare", "--net", "--", "sh", "-c", setup))
            # Moved only once unshare has made the namespace: before, it would stay here.
            deadline = time.monotonic() + WAIT_S
            while os.readlink(f"/proc/{process.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the bench host's namespace never came")
                time.sleep(0.005)
            run("ip", "link", "set", "srv-inst", "netns", str(process.pid))
            wait_for_file(ready, process)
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


def open_instrument(rm, name=DMM, timeout=2000):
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
    expect(inst.query("*IDN?").startswith(IDENTITY), "identity")
    expect(inst.query("*OPC?") == "1", "a second query")
    try:  # pyvisa-py tells create_link's error as it came: 3, device not accessible
        rm.open_resource("TCPIP::127.0.0.1::inst9::INSTR")
        raise AssertionError("a name outside the catalog opened")
    except VisaIOError as error:
        expect(error.error_code == constants.StatusCode.error_resource_not_found, str(error))
    except Exception as error:  # pylint: disable=broad-except
        expect(str(error).endswith(": 3"), f"{error} instead of error 3")
    inst.close()


def pyvisa_block(rm, bench):
    inst = open_instrument(rm, SCOPE)
    inst.read_termination = None  # a block holds line feeds
    inst.write("WAV:DATA?")
    raw = inst.read_raw()
    expect(raw.startswith(b"#41000") and len(raw) == 1007, f"{len(raw)} bytes of the block")
    inst.close()


def pyvisa_termination(rm, bench):
    inst = open_instrument(rm)
    inst.read_termination = ","
    inst.write("*IDN?")
    expect(inst.read() == "Brightbench Labs", "up to the term char")
    inst.read_termination = "\n"
    expect(inst.read().startswith("BB-3400"), "the rest, kept for the next read")
    inst.close()


def pyvisa_clear_status_trigger(rm, bench):
    inst = open_instrument(rm, timeout=200)
    inst.write("*IDN?")
    expect(inst.read_stb() & 0x10, "MAV while an answer waits")
    inst.clear()
    expect(not inst.read_stb() & 0x10, "no MAV after the clear")
    expect_visa_error(constants.StatusCode.error_timeout, inst.read)
    inst.assert_trigger()
    expect(inst.query("FETC?").startswith("+1.23"), "the trigger's reading")
    inst.close()


def pyvisa_locks(rm, bench):
    first, second = open_instrument(rm), open_instrument(rm)
    first.lock_excl()
    expect_visa_error(constants.StatusCode.error_resource_locked, second.read_stb)
    expect_visa_error(constants.StatusCode.error_resource_locked, second.lock_excl)
    expect(first.query("*IDN?").startswith(IDENTITY), "the holder goes on")
    first.unlock()
    second.lock_excl()
    expect(second.query("*IDN?").startswith(IDENTITY), "the lock passed")
    second.unlock()
    first.close()
    second.close()


HOLDER = """
import sys, pyvisa
inst = pyvisa.ResourceManager("@py").open_resource(sys.argv[1])
inst.lock_excl()
print("locked", flush=True)
sys.stdin.read()
"""


def pyvisa_killed_holder(rm, bench):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, DMM], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        expect(holder.stdout.readline().strip() == "locked", "the holder took the lock")
        inst = open_instrument(rm)
        expect_visa_error(constants.StatusCode.error_resource_locked, inst.lock_excl)
        holder.send_signal(signal.SIGKILL)
        holder.wait(WAIT_S)
        inst.close()
        # The kernel closes its connection; the lock goes with it. pyvisa-py's lock_excl does
        # not ask to wait for a lock, so its RPC classes ask here (flag 1, waitlock).
        core = vxi11.CoreClient("127.0.0.1")
        error, link, _, _ = core.create_link(1, 0, 0, "inst0")
        expect(error == 0, f"create_link: {error}")
        expect(core.device_lock(link, 1, WAIT_S * 1000) == 0,
               "the next client has the lock")
        expect(core.device_unlock(link) == 0, "and lets it go")
        core.destroy_link(link)
        core.close()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def pyvisa_rpc_service_request(rm, bench):
    # pyvisa-py has no interrupt channel of its own; its RPC classes make the calls here, and
    # its unpacker reads what the server sends.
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
    core.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*SRE 0\n")
    core.device_clear(link, 0, 0, 1000)
    core.destroy_link(link)
    core.close()
    channel.close()
    listener.close()


def pyvisa_rpc_abort(rm, bench):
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
    expect(IDENTITY in out, f"lxi scpi printed {out!r}")


def lxi_discover(rm, bench):
    out = subprocess.run(["lxi", "discover", "-t", "1"], check=True, capture_output=True,
                         text=True, timeout=WAIT_S).stdout
    expect(SERVER_ADDRESS in out and "BB-3400" in out, f"lxi discover printed {out!r}")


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
        # lxi's RPC library takes a reserved source port, which another dissector may claim
        # (862, TWAMP): those frames tell nothing of the server's encoding.
        if "rpc" not in protocols.split(":"):
            continue
        if "_ws.malformed" in protocols or errors:
            bad.append(f"frame {number}: {protocols}")
    expect(not bad, "malformed or erroneous packets:\n" + "\n".join(bad))
    for protocol in ("portmap", "vxi11_core", "vxi11_async", "vxi11_intr"):
        expect(protocol in seen, f"no {protocol} packet dissected in {len(lines)} frames")


CASES = [
    # name, the peers it needs, the case
    ("pyvisa-py query, a name outside the catalog", ("pyvisa-py",), pyvisa_query),
    ("pyvisa-py read_raw of a block", ("pyvisa-py",), pyvisa_block),
    ("pyvisa-py termination character", ("pyvisa-py",), pyvisa_termination),
    ("pyvisa-py clear, status byte, trigger", ("pyvisa-py",), pyvisa_clear_status_trigger),
    ("pyvisa-py exclusive locks between links", ("pyvisa-py",), pyvisa_locks),
    ("pyvisa-py client killed holding the lock", ("pyvisa-py",), pyvisa_killed_holder),
    ("pyvisa-py's RPC: service request on the interrupt channel", ("pyvisa-py",),
     pyvisa_rpc_service_request),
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
