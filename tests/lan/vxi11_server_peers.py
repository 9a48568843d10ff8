"""Peers no one here wrote, on the emulated VXI-11 instrument: PyVISA with Debian's pyvisa-py,
liblxi's `lxi scpi` and `lxi discover`, and tshark's dissectors on a capture of it all.

Runs inside scripts/in-private-network: the servers listen on loopback, and the one `lxi
discover` finds sits in a network namespace of its own behind a veth pair made here, so the
broadcast GETPORT reaches nothing else. One table of cases; a case whose peer is missing is
skipped, and the whole run exits 77 when no peer is there at all."""

import os
import sys

from vxi11_peer_fixture import (PeerBench, WAIT_S, constants, expect, expect_visa_error,
                                lxi_discover, lxi_scpi, open_instrument, pyvisa_locks,
                                pyvisa_rpc_abort, pyvisa_rpc_service_request, run_cases,
                                tshark_reads_every_packet)

SERVER = os.environ["BENCHTALK_VXI11_SERVER"]
IDENTITY = "BenchTalk,VXI-11 emulated instrument,{},1.0"
PEER_ADDRESS, INSTRUMENT_ADDRESS = "10.111.0.1", "10.111.0.2"
SMALL_RECV_ADDRESS = "127.0.0.2"  # a second server, telling maxRecvSize 1024


def block_byte(i):
    return ((i ^ (i >> 8) ^ (i >> 16)) * 0x9D + 7) & 0xFF


def block(n):
    return bytes(block_byte(i) for i in range(n))


def make_bench(workdir):
    return PeerBench(
        workdir, lambda ports, *args: [SERVER, "--port-file", ports, *args],
        near=[("loopback", ()),
              ("small", ("--address", SMALL_RECV_ADDRESS, "--max-recv-size", "1024"))],
        far_args=("--address", "0.0.0.0"), veth=("vxi11-peer", "vxi11-inst"),
        peer_address=PEER_ADDRESS, far_address=INSTRUMENT_ADDRESS)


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


def pyvisa_reassembles_fragments(rm, bench):
    inst = open_instrument(rm)
    inst.write("*IDN?")
    inst.write("SERVERFAULT fragment=16")  # the next call's reply, the read's, in 16-byte pieces
    expect(inst.read() == IDENTITY.format("inst0"), "the answer from its fragments")


CASES = [
    # name, the peers it needs, the case
    ("pyvisa-py query and device names", ("pyvisa-py",), pyvisa_query),
    ("pyvisa-py read_raw of a block", ("pyvisa-py",), pyvisa_block),
    ("pyvisa-py write split at maxRecvSize 1024", ("pyvisa-py",), pyvisa_write_in_pieces),
    ("pyvisa-py termination character", ("pyvisa-py",), pyvisa_termination),
    ("pyvisa-py clear, status byte, trigger", ("pyvisa-py",), pyvisa_clear_and_status_byte),
    ("pyvisa-py time-out while busy", ("pyvisa-py",), pyvisa_busy_times_out),
    ("pyvisa-py exclusive locks between links", ("pyvisa-py",), pyvisa_locks("BenchTalk,")),
    ("pyvisa-py's RPC: service request on the interrupt channel", ("pyvisa-py",),
     pyvisa_rpc_service_request),
    ("pyvisa-py reassembles a fragmented reply", ("pyvisa-py",), pyvisa_reassembles_fragments),
    ("pyvisa-py's RPC: device_abort ends a read in progress", ("pyvisa-py",), pyvisa_rpc_abort),
    ("lxi scpi *IDN?", ("lxi",), lxi_scpi(IDENTITY.format("inst0"))),
    ("lxi discover by broadcast over a veth pair", ("lxi", "veth"),
     lxi_discover("VXI-11 emulated instrument")),
    ("tshark: every packet of the above dissected, none malformed", ("tshark",),
     tshark_reads_every_packet()),  # last: it reads the capture of the cases before it
]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, make_bench))
