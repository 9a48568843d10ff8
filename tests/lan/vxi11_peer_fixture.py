"""What the VXI-11 peer tests share, whichever server they run against: which peers are here,
the bench (servers on loopback, one more in a network namespace of its own behind a veth pair
so that a broadcast reaches nothing else, a capture of it all), the checks, the cases that ask
the same of every server, and the run of a table of cases.

Runs inside scripts/in-private-network. A test in another folder puts this one on sys.path."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

WAIT_S = 10  # reached only when something is broken

try:
    import pyvisa
    from pyvisa import constants, VisaIOError
    from pyvisa_py.protocols import rpc, vxi11
except ImportError:  # every case that needs them is skipped
    pyvisa = constants = VisaIOError = rpc = vxi11 = None

HAVE = {
    "pyvisa-py": pyvisa is not None,
    "lxi": shutil.which("lxi") is not None,
    "tshark": shutil.which("tshark") is not None,
}
if "BENCHTALK_VXI11_PEERS" in os.environ:  # a run for some of them only: a newer PyVISA's
    wanted = os.environ["BENCHTALK_VXI11_PEERS"].split(",")
    HAVE = {peer: found and peer in wanted for peer, found in HAVE.items()}


def wait_for_file(path, process):
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{path} never came ({process.args})")
        time.sleep(0.005)


class PeerBench:
    """The servers, the namespace behind the veth pair, the capture.

    command(ready_file, *args) is a server's command line; it writes ready_file once it
    listens. near lists the (name, args) of the servers on loopback; far_args are the one's in
    the namespace, at far_address, reached from peer_address on the link named veth[0]."""

    def __init__(self, workdir, command, near, far_args, veth, peer_address, far_address):
        self.workdir = workdir
        self.command = command
        self.near, self.far_args = near, far_args
        self.veth, self.peer_address, self.far_address = veth, peer_address, far_address
        self.processes = []
        self.capture = os.path.join(workdir, "vxi11.pcapng")

    def start_server(self, name, *args, wrapper=()):
        ready = os.path.join(self.workdir, name + ".ready")
        process = subprocess.Popen([*wrapper, *self.command(ready, *args)])
        self.processes.append(process)
        return process, ready

    def __enter__(self):
        run = lambda *a: subprocess.run(a, check=True)
        near_end, far_end = self.veth
        # Where no veth pair can be made (no module for it), discovery's case is skipped.
        HAVE["veth"] = subprocess.run(["ip", "link", "add", near_end, "type", "veth", "peer",
                                       "name", far_end]).returncode == 0
        if HAVE["veth"]:
            run("ip", "addr", "add", self.peer_address + "/24", "brd", "+", "dev", near_end)
            run("ip", "link", "set", near_end, "up")
        if HAVE["tshark"]:
            self.tshark = subprocess.Popen(
                ["tshark", "-q", "-i", "lo", *(["-i", near_end] if HAVE["veth"] else []),
                 "-w", self.capture],
                stderr=subprocess.PIPE, text=True)
            self.processes.append(self.tshark)
            for line in self.tshark.stderr:  # every interface named once it captures
                if "Capturing on" in line:
                    break
            threading.Thread(target=self.tshark.stderr.read, daemon=True).start()
        for name, args in self.near:
            process, ready = self.start_server(name, *args)
            wait_for_file(ready, process)
        if HAVE["veth"]:  # the server lxi discover finds, in its own namespace
            setup = (f"while ! ip link show {far_end} >/dev/null 2>&1; do sleep 0.005; done; "
                     f"ip link set lo up && "
                     f"ip addr add {self.far_address}/24 brd + dev {far_end} && "
                     f"ip link set {far_end} up && exec \"$0\" \"$@\"")
            process, ready = self.start_server(
                "far", *self.far_args, wrapper=("unshare", "--net", "--", "sh", "-c", setup))
            # Moved only once unshare has made the namespace: before, the link would stay here
            # and the setup would wait for it for ever.
            deadline = time.monotonic() + WAIT_S
            while os.readlink(f"/proc/{process.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the far server's namespace never came")
                time.sleep(0.005)
            run("ip", "link", "set", far_end, "netns", str(process.pid))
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


# ---- the cases every server answers alike --------------------------------------------------

def pyvisa_locks(identity):
    def case(rm, bench):
        first, second = open_instrument(rm), open_instrument(rm)
        first.lock_excl()
        # pyvisa-py tells any failed write as VI_ERROR_IO; its serial poll maps error 11 as it is.
        expect_visa_error(constants.StatusCode.error_resource_locked, second.read_stb)
        expect_visa_error(constants.StatusCode.error_resource_locked, second.lock_excl)
        expect(first.query("*IDN?").startswith(identity), "the holder goes on")
        first.unlock()
        second.lock_excl()
        expect(second.query("*IDN?").startswith(identity), "the lock passed")
        second.unlock()
        first.close()
        second.close()
    return case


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
    # The instrument outlives the link: the cases after this one find it as it was.
    core.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*SRE 0\n")
    core.device_clear(link, 0, 0, 1000)
    core.destroy_link(link)
    core.close()
    channel.close()
    listener.close()


def pyvisa_rpc_abort(rm, bench):
    # pyvisa-py has no abort channel of its own; its RPC classes make the calls here.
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


def lxi_scpi(identity):
    def case(rm, bench):
        out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "-t", "2", "*IDN?"], check=True,
                             capture_output=True, text=True, timeout=WAIT_S).stdout
        expect(identity in out, f"lxi scpi printed {out!r}")
    return case


def lxi_discover(model):
    def case(rm, bench):
        out = subprocess.run(["lxi", "discover", "-t", "1"], check=True, capture_output=True,
                             text=True, timeout=WAIT_S).stdout
        expect(bench.far_address in out and model in out, f"lxi discover printed {out!r}")
    return case


def tshark_reads_every_packet(rpc_frames_only=False):
    """rpc_frames_only: frames that no RPC dissector took are passed over (another dissector
    may claim a reserved source port, as lxi's RPC library takes one)."""

    def case(rm, bench):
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
            if rpc_frames_only and "rpc" not in protocols.split(":"):
                continue
            errors = [s for s in severities.split(",") if s and int(s, 0) >= ERROR_SEVERITY]
            if "_ws.malformed" in protocols or errors:
                bad.append(f"frame {number}: {protocols}")
        expect(not bad, "malformed or erroneous packets:\n" + "\n".join(bad))
        for protocol in ("portmap", "vxi11_core", "vxi11_async", "vxi11_intr"):
            expect(protocol in seen, f"no {protocol} packet dissected in {len(lines)} frames")
    return case


def run_cases(cases, make_bench):
    """cases: (name, the peers it needs, case(rm, bench)); every case runs and each failure is
    told. Returns the exit status: 77 where no peer is here at all."""
    if not any(HAVE.values()):
        print("no peer here: install python3-pyvisa-py, lxi-tools, tshark", file=sys.stderr)
        return 77
    failed = 0
    with tempfile.TemporaryDirectory() as workdir, make_bench(workdir) as bench:
        rm = pyvisa.ResourceManager("@py") if HAVE["pyvisa-py"] else None
        for name, peers, case in cases:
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
