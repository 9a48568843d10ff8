"""benchtalk-serve between two hosts: a bench host (a network namespace made here, the server on
its end of a veth pair, serving the simulated library) and a client host (the namespace
scripts/in-private-network gives, with two addresses on the other end: the one the allow-list
names, and one it does not).

- From the allowed address, one table of cases run by every client: our library over HiSLIP
  and VXI-11, pyvisa-py 0.8.1 (HiSLIP) and Debian's pyvisa-py (VXI-11) through PyVISA, and
  `lxi scpi`: identity, a block, a lock held by one client refusing the next, and a client
  killed while it holds the lock (the next one gets it).
- From the other address, every client and every port the server listens on is refused at
  connect time: logged with that address, and the instrument never opened.
- With no --listen, the server is on the bench host's loopback only: the client host reaches
  nothing.

Exits 77 only where no veth pair can be made. BENCHTALK_SERVE is the program,
BENCHTALK_SIMULATED_LIBRARY what it serves, BENCHTALK_VISA_LIBRARY our library."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BENCH, ALLOWED, REFUSED = "10.113.0.1", "10.113.0.2", "10.113.0.3"
BENCH_LINK, CLIENT_LINK = "veth-bench", "veth-client"
WAIT_S = 10  # reached only when something is broken
IDENTITY = "Brightbench Labs,VETH,0001,1.0"
# Binary on purpose: NUL, line feed and 0xFF inside the block.
BLOCK_TEXT = "\\x00\\n\\xff{x*3000}\\x01"
BLOCK_DATA = b"\x00\n\xff" + b"x" * 3000 + b"\x01"
BLOCK = b"#4%d" % len(BLOCK_DATA) + BLOCK_DATA + b"\n"
CONFIG = (f"instrument USB0::0x5A5A::0x00AA::VETH0001::INSTR\n"
          f"  idn {IDENTITY}\\n\n"
          f"  block BLOCK? {BLOCK_TEXT}\n")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                     "peers", "python")
PEER_PATH = os.pathsep.join(os.path.join(PEERS, d)
                            for d in ("pyvisa-1.16.2", "pyvisa-py-0.8.1", "extra"))


# ---- a client: one PyVISA resource, steps from the command line, one JSON line per step ----

def client_main(backend, resource, steps):
    import pyvisa
    from pyvisa import constants

    rm = pyvisa.ResourceManager(backend)
    inst = rm.open_resource(resource, timeout=2000, read_termination=None)
    pyvisa_py = backend == "@py"
    protocol = inst.visalib.sessions[inst.session].interface if pyvisa_py else None

    def lock(timeout_ms):
        try:
            if not pyvisa_py:
                inst.lock_excl(timeout=timeout_ms)
                return "held"
            if "hislip" in resource:  # pyvisa-py's HiSLIP locks only through its own calls
                answer = protocol.async_lock_request(timeout_ms / 1000, "")
                return "held" if answer == "success" else "refused"
            # pyvisa-py's VXI-11 viLock never waits: its protocol's call does (flag 1).
            link = inst.visalib.sessions[inst.session].link
            error = protocol.device_lock(link, 1, timeout_ms)
            return "held" if error == 0 else "refused"
        except pyvisa.VisaIOError as error:
            if error.error_code in (constants.StatusCode.error_timeout,
                                    constants.StatusCode.error_resource_locked):
                return "refused"
            raise

    for step in steps:
        if step == "identity":
            result = inst.query("*IDN?")
        elif step == "block":
            inst.write("BLOCK?")
            result = inst.read_raw().hex()
        elif step.startswith("lock"):
            result = lock(int(step[len("lock"):]))
        elif step == "wait":  # until told to go on (or killed)
            print(json.dumps("waiting"), flush=True)
            sys.stdin.readline()
            continue
        else:
            raise ValueError(step)
        print(json.dumps(result), flush=True)
    inst.close()
    rm.close()


# ---- the two hosts ---------------------------------------------------------------------------

def run(*command):
    subprocess.run(command, check=True)


class BenchHost:
    """A network namespace behind the veth pair, kept by a process that sleeps in it."""

    def __init__(self):
        if subprocess.run(["ip", "link", "add", CLIENT_LINK, "type", "veth", "peer", "name",
                           BENCH_LINK]).returncode != 0:
            print("skipped: no veth pair can be made here", file=sys.stderr)
            sys.exit(77)
        setup = (f"while ! ip link show {BENCH_LINK} >/dev/null 2>&1; do sleep 0.005; done; "
                 f"ip link set lo up && ip addr add {BENCH}/24 dev {BENCH_LINK} && "
                 f"ip link set {BENCH_LINK} up && echo ready && exec sleep infinity")
        self.keeper = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", setup],
                                       stdout=subprocess.PIPE, text=True)
        # Moved only once unshare has made the namespace: before, the link would stay here and
        # the setup would wait for it for ever.
        deadline = time.monotonic() + WAIT_S
        while os.readlink(f"/proc/{self.keeper.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
            if self.keeper.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the bench host's namespace never came")
            time.sleep(0.005)
        run("ip", "link", "set", BENCH_LINK, "netns", str(self.keeper.pid))
        if self.keeper.stdout.readline().strip() != "ready":
            raise RuntimeError("the bench host's link never came up")
        run("ip", "addr", "add", f"{ALLOWED}/24", "dev", CLIENT_LINK)
        run("ip", "addr", "add", f"{REFUSED}/24", "dev", CLIENT_LINK)
        run("ip", "link", "set", CLIENT_LINK, "up")

    def inside(self, *command):
        return ["nsenter", f"--net=/proc/{self.keeper.pid}/ns/net", *command]

    def listening(self):
        """(protocol, address, port) of every socket listening or bound on the bench host."""
        out = subprocess.run(self.inside("ss", "-Hltun"), check=True, capture_output=True,
                             text=True).stdout
        found = set()
        for line in out.splitlines():
            address, port = line.split()[4].rsplit(":", 1)
            found.add((line.split()[0], address, int(port)))
        return found

    def listening_ports(self):
        return sorted({port for protocol, _, port in self.listening() if protocol == "tcp"})

    def close(self):
        self.keeper.kill()
        self.keeper.communicate()


def speak_from(address):
    """Every connection of the client host to the bench host leaves from `address`: the
    clients themselves pick no source address."""
    run("ip", "route", "replace", f"{BENCH}/32", "dev", CLIENT_LINK, "src", address)


class Server:
    """benchtalk-serve on the bench host; its log read as it comes."""

    def __init__(self, bench, folder, *options):
        self.sim_log = os.path.join(folder, "sim.log")
        config = os.path.join(folder, "sim.conf")
        with open(config, "w") as file:
            file.write(CONFIG)
        self.process = subprocess.Popen(
            bench.inside(os.environ["BENCHTALK_SERVE"], "--library",
                         os.environ["BENCHTALK_SIMULATED_LIBRARY"], "--config", "/dev/null",
                         "--no-mdns", "--devices-file",
                         os.path.join(folder, "devices"), *options),
            env={**os.environ, "BENCHTALK_SIM_CONFIG": config, "BENCHTALK_SIM_LOG": self.sim_log},
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        self.wait_for(r"^VXI-11 served on port")
        self.wait_for(r"^HiSLIP served on port")

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end
            self.changed.notify_all()

    def wait_for(self, pattern, start=0, timeout=WAIT_S):
        """The first line from `start` on that matches, once it has come."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            index = start
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if line is None:
                        raise AssertionError(f"the server ended before /{pattern}/:\n" +
                                             self.log_text())
                    if expression.search(line):
                        return line
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no /{pattern}/ in {timeout} s:\n" + self.log_text())
                self.changed.wait(left)

    def log_text(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)

    def mark(self):
        with self.changed:
            return len(self.lines)

    def opens(self):
        """The simulated library's viOpen calls so far."""
        if not os.path.exists(self.sim_log):
            return 0
        with open(self.sim_log) as log:
            return sum(1 for line in log if line.startswith("viOpen "))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(WAIT_S)
        self.reader.join()
        self.process.stdout.close()
        return code


# ---- the clients -----------------------------------------------------------------------------

DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter python3-pyvisa-py is installed for


class PyvisaClient:
    """A client through PyVISA: each run of steps is a process of its own on the client host."""

    locks = True

    def __init__(self, name, backend, device, environment=None):
        self.name, self.backend, self.device = name, backend, device
        self.environment = environment or {}

    def resource(self):
        return f"TCPIP::{BENCH}::{self.device}::INSTR"

    def start(self, *steps):
        return subprocess.Popen(
            [DEBIAN_PYTHON, os.path.abspath(__file__), "client", self.backend, self.resource(),
             *steps],
            env={**os.environ, **self.environment}, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run(self, *steps):
        process = self.start(*steps)
        out, err = process.communicate(timeout=WAIT_S)
        if process.returncode != 0:
            raise AssertionError(f"{self.name}: {' '.join(steps)} failed:\n{err}")
        return [json.loads(line) for line in out.splitlines()]

    def identity(self):
        return self.run("identity")[0]

    def block(self):
        return bytes.fromhex(self.run("block")[0])

    def refused_at_connect(self):
        process = self.start("identity")
        out, err = process.communicate(timeout=WAIT_S)
        # Refused, not left to time out.
        return process.returncode != 0 and out == "" and "VI_ERROR_TMO" not in err, err

    def hold_lock(self):
        holder = self.start("lock2000", "wait")
        said = [holder.stdout.readline(), holder.stdout.readline()]
        if said != ['"held"\n', '"waiting"\n']:
            holder.kill()
            raise AssertionError(f"{self.name} took no lock: {said} {holder.communicate()}")
        return holder

    def kept_out_by_lock(self):
        return self.run("lock100") == ["refused"]

    def let_in_after_lock(self):
        return self.run("lock2000") == ["held"]


class LxiClient:
    """liblxi's `lxi scpi`: VXI-11 to inst0; it takes no lock."""

    name, device, locks = "lxi scpi", "inst0", False

    def scpi(self, *arguments, timeout_s=2):
        return subprocess.run(["lxi", "scpi", "-a", BENCH, "-t", str(timeout_s), *arguments],
                              capture_output=True, text=True, timeout=WAIT_S)

    def identity(self):
        done = self.scpi("*IDN?")
        return done.stdout if done.returncode == 0 else f"failed: {done.stderr}"

    def block(self):
        done = self.scpi("-x", "BLOCK?")
        # Printed as "0x23 0x34 ...", some to a line.
        return bytes(int(byte, 16) for byte in done.stdout.split()) if done.returncode == 0 else b""

    def refused_at_connect(self):
        done = self.scpi("*IDN?")
        return done.returncode != 0 and "Unable to connect" in done.stderr, done.stderr

    def kept_out_by_lock(self):
        done = self.scpi("*IDN?")  # VXI-11's error 11: locked by another link
        return done.returncode != 0 and "error code 11" in done.stderr

    def let_in_after_lock(self):
        return self.identity() == IDENTITY + "\n"


def the_clients(visa_library):
    peers = {"PYTHONPATH": PEER_PATH}
    clients = [
        PyvisaClient("our library, HiSLIP", visa_library, "hislip0"),
        PyvisaClient("our library, VXI-11", visa_library, "inst0"),
        PyvisaClient("pyvisa-py 0.8.1, HiSLIP", "@py", "hislip0", peers),
        PyvisaClient("Debian's pyvisa-py, VXI-11", "@py", "inst0"),
        LxiClient(),
    ]
    missing = []
    if not os.path.isdir(os.path.join(PEERS, "pyvisa-py-0.8.1")):
        missing.append("pyvisa-py 0.8.1, HiSLIP")
    if shutil.which("lxi") is None:
        missing.append("lxi scpi")
    return [c for c in clients if c.name not in missing], missing


# xid 7, CALL, RPC 2, portmapper 100000 version 2, GETPORT; no credentials, no verifier; the
# core channel's program 0x0607AF version 1 over TCP.
GETPORT = struct.pack(">10I4I", 7, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 0x0607AF, 1, 6, 0)


def getport_datagram(source):
    """Asks the bench host's portmapper over UDP, from `source`, for VXI-11's core channel;
    the socket the answer would come to."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((source, 0))
    # Connected, so that a port no one listens on comes back to it as refused.
    probe.connect((BENCH, 111))
    probe.send(GETPORT)
    return probe


def getport_answer(probe, timeout):
    """The port in the portmapper's answer, or None when none came in time."""
    probe.settimeout(timeout)
    try:
        reply = probe.recv(100)
    except socket.timeout:
        return None
    xid, kind, accepted, _, _, status, port = struct.unpack(">7I", reply)
    return port if (xid, kind, accepted, status) == (7, 1, 0, 0) else -1


# ---- the cases -------------------------------------------------------------------------------

def connection_ending(server, start):
    """The log line that will say the connection the next client opens from line `start` on
    has ended: each client here makes one (HiSLIP: one session over both channels)."""
    line = server.wait_for(r"^(hislip: \S+ opened .*, session \d+|VXI-11 client \S+ connected)$",
                           start)
    match = re.match(r"^hislip: (\S+) opened .*, session (\d+)$", line)
    if match:
        return rf"^hislip: {re.escape(match.group(1))} closed session {match.group(2)}$"
    return rf"^VXI-11 client {re.escape(line.split()[2])} gone$"


def lock_goes_to_the_next(test, server, holder, following):
    """The holder's lock keeps the following client out; killed, its lock goes with its
    connection, well before the server's client time-out would end it."""
    start = server.mark()
    process = holder.hold_lock()
    try:
        ending = connection_ending(server, start)
        test.assertTrue(following.kept_out_by_lock(), f"{following.name} got past the lock")
        after = server.mark()
    finally:
        process.kill()
        process.communicate()
    server.wait_for(ending, after, timeout=2)
    test.assertTrue(following.let_in_after_lock(),
                    f"{following.name} did not get the instrument once {holder.name} was killed")


CASES = [  # name, check, whether the client must take locks
    ("identity", lambda test, server, client, following:
        test.assertEqual(client.identity(), IDENTITY + "\n"), False),
    ("block", lambda test, server, client, following:
        test.assertEqual(client.block(), BLOCK), False),
    ("lock refuses the next client, and is released when its holder is killed",
     lock_goes_to_the_next, True),
]


class TwoHosts(unittest.TestCase):
    bench = None  # set before the tests run

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.clients, self.missing = the_clients(os.environ["BENCHTALK_VISA_LIBRARY"])

    def serve(self, *options):
        server = Server(self.bench, self.folder, *options)
        self.addCleanup(server.stop)
        return server

    def test_every_client_from_the_allowed_address(self):
        server = self.serve("--listen", BENCH, "--allow", ALLOWED)
        speak_from(ALLOWED)
        for index, client in enumerate(self.clients):
            following = self.clients[(index + 1) % len(self.clients)]
            for name, check, needs_lock in CASES:
                with self.subTest(client=client.name, case=name):
                    if needs_lock and not client.locks:
                        self.skipTest(f"{client.name} takes no lock")
                    check(self, server, client, following)
        for name in self.missing:
            with self.subTest(client=name):
                self.skipTest("not installed here")

    def test_refused_address_is_refused_at_connect(self):
        server = self.serve("--listen", BENCH, "--allow", ALLOWED)
        speak_from(REFUSED)
        opens = server.opens()
        for client in self.clients:
            with self.subTest(client=client.name):
                refused, said = client.refused_at_connect()
                self.assertTrue(refused, said)
        # Every port the server listens on, a client that knows it as well as one that asks.
        ports = self.bench.listening_ports()
        self.assertIn(4880, ports)
        self.assertIn(111, ports)
        for port in ports:
            with self.subTest(port=port):
                start = server.mark()
                # Reset at once, maybe before connect returns: a client waiting on a
                # connection merely closed would hear nothing until its own time-out.
                with self.assertRaises(ConnectionResetError):
                    with socket.create_connection((BENCH, port), timeout=WAIT_S) as probe:
                        probe.recv(1)
                server.wait_for(rf"^refused {re.escape(REFUSED)}:\d+ on port {port}: ", start)
        with getport_datagram(ALLOWED) as allowed:  # so the refused one's silence means it
            self.assertIn(getport_answer(allowed, WAIT_S), ports)
        start = server.mark()
        with getport_datagram(REFUSED) as refused:
            server.wait_for(rf"^refused {re.escape(REFUSED)}:\d+ on port 111 \(UDP\): ", start)
            self.assertIsNone(getport_answer(refused, 0.1), "the refused client was answered")
        self.assertEqual(server.opens(), opens, "an instrument was opened for a refused client")
        told = [line for line in server.log_text().splitlines() if f" {REFUSED}:" in line]
        self.assertTrue(told and all(line.startswith("refused ") for line in told),
                        "\n".join(told))

    def test_default_is_the_bench_host_alone(self):
        self.serve()
        speak_from(ALLOWED)
        listening = self.bench.listening()
        self.assertIn(("tcp", "127.0.0.1", 4880), listening)
        self.assertIn(("udp", "127.0.0.1", 111), listening)
        self.assertEqual({address for _, address, _ in listening} - {"127.0.0.1", "[::1]"}, set(),
                         listening)
        for port in self.bench.listening_ports():
            with self.subTest(port=port):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((BENCH, port), timeout=WAIT_S).close()
        with getport_datagram(ALLOWED) as probe, self.assertRaises(ConnectionRefusedError):
            getport_answer(probe, WAIT_S)
        for client in self.clients:
            with self.subTest(client=client.name):
                refused, said = client.refused_at_connect()
                self.assertTrue(refused, said)


if __name__ == "__main__":
    if sys.argv[1:2] == ["client"]:
        client_main(sys.argv[2], sys.argv[3], sys.argv[4:])
        sys.exit(0)
    TwoHosts.bench = BenchHost()
    try:
        unittest.main()
    finally:
        TwoHosts.bench.close()
