"""Peers no one here wrote, on the simulated instruments served over VXI-11 by the server:
PyVISA with Debian's pyvisa-py (and its RPC classes for the abort and interrupt channels it does
not use itself), liblxi's `lxi scpi` and `lxi discover`, and tshark's dissectors on a capture of
it all.

Runs inside scripts/in-private-network: one server listens on loopback; the one `lxi discover`
finds listens on every address of a network namespace of its own behind a veth pair made here,
so the broadcast GETPORT reaches nothing else. One table of cases; a case whose peer is missing
is skipped, and the whole run exits 77 when no peer is there at all."""

import os
import signal
import subprocess
import sys

# The fixture the VXI-11 peer tests share lives with the client's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lan"))
from vxi11_peer_fixture import (PeerBench, WAIT_S, constants, expect,  # noqa: E402
                                expect_visa_error, lxi_discover, lxi_scpi, open_instrument,
                                pyvisa_locks, pyvisa_rpc_abort, pyvisa_rpc_service_request,
                                run_cases, tshark_reads_every_packet, VisaIOError, vxi11)

SERVER = os.environ["BENCHTALK_SERVE_VXI11"]
LIBRARY = os.environ["BENCHTALK_SIMULATED_LIBRARY"]
IDENTITY = "Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,"
DMM, SCOPE = "TCPIP::127.0.0.1::inst0::INSTR", "TCPIP::127.0.0.1::inst1::INSTR"
PEER_ADDRESS, SERVER_ADDRESS = "10.112.0.1", "10.112.0.2"


def make_bench(workdir):
    return PeerBench(
        workdir, lambda ready, *addresses: [SERVER, LIBRARY, ready, *addresses],
        near=[("loopback", ())], far_args=("0.0.0.0",), veth=("srv-peer", "srv-inst"),
        peer_address=PEER_ADDRESS, far_address=SERVER_ADDRESS)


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


CASES = [
    # name, the peers it needs, the case
    ("pyvisa-py query, a name outside the catalog", ("pyvisa-py",), pyvisa_query),
    ("pyvisa-py read_raw of a block", ("pyvisa-py",), pyvisa_block),
    ("pyvisa-py termination character", ("pyvisa-py",), pyvisa_termination),
    ("pyvisa-py clear, status byte, trigger", ("pyvisa-py",), pyvisa_clear_status_trigger),
    ("pyvisa-py exclusive locks between links", ("pyvisa-py",), pyvisa_locks(IDENTITY)),
    ("pyvisa-py client killed holding the lock", ("pyvisa-py",), pyvisa_killed_holder),
    ("pyvisa-py's RPC: service request on the interrupt channel", ("pyvisa-py",),
     pyvisa_rpc_service_request),
    ("pyvisa-py's RPC: device_abort ends a read in progress", ("pyvisa-py",), pyvisa_rpc_abort),
    ("lxi scpi *IDN?", ("lxi",), lxi_scpi(IDENTITY)),
    ("lxi discover by broadcast over a veth pair", ("lxi", "veth"),
     lxi_discover("BB-3400")),
    ("tshark: every packet of the above dissected, none malformed", ("tshark",),
     tshark_reads_every_packet(rpc_frames_only=True)),  # last: it reads the capture of the cases before it
]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, make_bench))
