"""An ISDU read through each vendor driver against its loopback fake from tests/peers,
against the bare socket round trip to the same fake with the same bytes.

For every family the driver's read runs with its socket watched: each request it sends and
the bytes of the reply it takes are recorded, and so is every pause (time.sleep) it makes.
The bare side replays the recorded requests on a socket of its own to the same fake, each
after the same pause, and reads replies of the same size, nothing else. Figure:

    (driver read - the pauses it makes before its sends) / bare round trips    goal <= 2

Each fake master runs in a process of its own on a processor of its own (the driver's
process keeps the others), as a real master is a machine of its own: its work does not
compete with the driver's for the interpreter lock or for a core, on either side.

The pauses before the sends pace the master and stay; they are taken out of both sides as
they were slept (a socket and a peer thread that wake from a pause are slower than busy
ones, on both sides alike). Every other wait (a pause before a receive, a fixed wait after
a send) counts against the driver. Each side is measured as
the best of its rounds, the rounds of both sides interleaved.

    python bench/roundtrip.py [family ...]   (default: every family that is built)
"""
import contextlib
import multiprocessing
import os
import socket
import sys
import time

import benchlib

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from support.api import install_api

ROUNDS = 30  # at least; fast reads get more rounds
GOAL = 2.0


class Timeline:
    """Sends, received byte counts and pauses in the order they happen."""

    def __init__(self):
        self.events = []
        self._sleep = time.sleep

    def sleep(self, seconds):
        t0 = time.perf_counter()
        self._sleep(seconds)
        self.events.append(("sleep", (seconds, time.perf_counter() - t0)))  # asked, and as slept

    def __enter__(self):
        time.sleep = self.sleep
        return self

    def __exit__(self, *exc):
        time.sleep = self._sleep

    def clear(self):
        del self.events[:]

    def send_pause_mask(self):
        """For each pause of a recorded read, in order: whether the next thing on the wire
        is a send (a pause before a send) or not."""
        mask, pending = [], []
        for kind, _ in self.events:
            if kind == "sleep":
                pending.append(len(mask) + len(pending))
            elif kind in ("send", "recv"):
                mask.extend([kind == "send"] * len(pending))
                pending = []
        return mask + [False] * len(pending)

    def send_pauses(self, mask):
        """The time slept in the pauses that `mask` marks as pauses before a send."""
        sleeps = [value[1] for kind, value in self.events if kind == "sleep"]
        return sum(t for t, before_send in zip(sleeps, mask) if before_send)

    def exchanges(self):
        """[(pause asked for before the send, request, reply size)] of one read."""
        out, pending = [], 0.0
        for kind, value in self.events:
            if kind == "sleep":
                pending += value[0]
            elif kind == "send":
                out.append([pending, value, 0])
                pending = 0.0
            else:
                pending = 0.0
                if out:
                    out[-1][2] += value
        return [tuple(x) for x in out]


class WatchedSocket:
    """A socket whose sends and receives are noted on the timeline; the rest passes through."""

    def __init__(self, sock, timeline):
        self._sock, self._timeline = sock, timeline

    def send(self, data, *args):
        self._timeline.events.append(("send", bytes(data)))
        return self._sock.send(data, *args)

    def sendall(self, data, *args):
        self._timeline.events.append(("send", bytes(data)))
        return self._sock.sendall(data, *args)

    def sendto(self, data, *args):
        self._timeline.events.append(("send", bytes(data)))
        return self._sock.sendto(data, *args)

    def recv(self, *args):
        data = self._sock.recv(*args)
        self._timeline.events.append(("recv", len(data)))
        return data

    def recvfrom(self, *args):
        data, addr = self._sock.recvfrom(*args)
        self._timeline.events.append(("recv", len(data)))
        return data, addr

    def __getattr__(self, name):
        return getattr(self._sock, name)


def paused(seconds):
    """Sleeps as the driver did before the same send; returns the time slept."""
    if not seconds:
        return 0.0
    t0 = time.perf_counter()
    time.sleep(seconds)
    return time.perf_counter() - t0


def tcp_replay(address, exchanges):
    """The bare round trips: one connection, each request sent after the pause the driver
    made before it, its reply size read. Returns the time of the pauses."""
    sock = socket.create_connection(address, timeout=2)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def run():
        slept = 0.0
        for pause, request, size in exchanges:
            slept += paused(pause)
            sock.sendall(request)
            got = 0
            while got < size:
                chunk = sock.recv(size - got)
                if not chunk:
                    raise ConnectionError("the fake closed the connection")
                got += len(chunk)
        return slept
    return run, sock.close


def udp_replay(address, exchanges):
    """The bare round trips over UDP: each request one datagram to the fake, after the pause
    the driver made before it; datagrams are read until the reply's size has come."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(2)

    def run():
        slept = 0.0
        for pause, request, size in exchanges:
            slept += paused(pause)
            sock.sendto(request, address)
            got = 0
            while got < size:
                got += len(sock.recvfrom(2048)[0])
        return slept
    return run, sock.close


def http_replay(address, requests):
    """Bare HTTP/1.1 exchanges on one kept-alive connection, each request built from what
    the fake received (request line, headers, body); the reply is read to its length."""
    sock = socket.create_connection(address, timeout=2)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    raw = []
    for req in requests:
        head = "%s %s HTTP/1.1\r\n" % (req.method, req.path)
        head += "".join("%s: %s\r\n" % kv for kv in req.headers.items()) + "\r\n"
        raw.append(head.encode("latin-1") + req.body)

    def read_reply():
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += sock.recv(65536)

    def run():
        for r in raw:
            sock.sendall(r)
            read_reply()
        return 0.0
    return run, sock.close


def measure(goals, label, read, bare, timeline, detail="", mask=()):
    """`mask`: which of the read's pauses come before a send (from its recorded read); the
    sockets are no longer watched here, so the watch costs the driver nothing."""
    driver, pauses, plain = [], [], []
    t0 = time.perf_counter()
    read()
    rounds = max(ROUNDS, min(1000, int(1.0 / (time.perf_counter() - t0))))  # about a second of reads
    for _ in range(rounds):
        timeline.clear()
        t0 = time.perf_counter()
        read()
        driver.append(time.perf_counter() - t0)
        pauses.append(timeline.send_pauses(mask))
        t0 = time.perf_counter()
        slept = bare()
        plain.append(time.perf_counter() - t0 - slept)
    cost = min(d - p for d, p in zip(driver, pauses))
    b = min(plain)
    goals.check("%s: (driver - send pauses) / bare" % label, cost / b, GOAL, at_least=False,
                detail="driver %.2f ms, send pauses %.2f ms, bare %.3f ms%s"
                % (min(driver) * 1e3, min(pauses) * 1e3, b * 1e3, detail))


class FakeProcess:
    """A fake master from tests/peers made by `make()` in a child process (forked, so it
    may be a closure). `make` returns the fake, entered, what the driver needs to know of
    it, and optionally a mapping of commands that `ask(name)` runs in the child. The child
    serves until the context ends."""

    def __init__(self, make):
        ctx = multiprocessing.get_context("fork")
        self._conn, child = ctx.Pipe()
        self._proc = ctx.Process(target=self._serve, args=(make, child), daemon=True)

    @staticmethod
    def _serve(make, conn):
        pin_fake_cpu(os.getpid())
        made = make()
        fake, info, commands = made if len(made) == 3 else made + ({},)
        try:
            conn.send(info)
            while True:
                name = conn.recv()
                if name == "stop":
                    break
                conn.send(commands[name]())
        finally:
            fake.__exit__(None, None, None)

    def ask(self, name):
        self._conn.send(name)
        return self._conn.recv()

    def __enter__(self):
        self._proc.start()
        if not self._conn.poll(10):
            raise RuntimeError("the fake master did not start")
        self.info = self._conn.recv()
        return self

    def __exit__(self, *exc):
        self._conn.send("stop")
        self._proc.join(10)


def watched(master, name, timeline):
    """Puts the driver's socket attribute `name` under watch; returns a function that puts
    it back (once; later calls do nothing)."""
    setattr(master, name, WatchedSocket(getattr(master, name), timeline))

    def restore():
        sock = getattr(master, name)
        if isinstance(sock, WatchedSocket):
            setattr(master, name, sock._sock)
    return restore


def run_reads(goals, label, read, timeline, replay, address, restore):
    """Records one read on the watched socket, puts the socket back, then measures reads
    against the bare replay of the recorded exchanges."""
    timeline.clear()
    read()
    exchanges = timeline.exchanges()
    mask = timeline.send_pause_mask()
    restore()
    bare, close = replay(address, exchanges)
    try:
        measure(goals, label, read, bare, timeline, ", %d exchanges" % len(exchanges), mask)
    finally:
        close()


# ---- the families ----------------------------------------------------------------------

def tmg(goals, timeline):
    from peers.tmg import netns
    from peers.tmg.fake_master import FakeTmgMaster
    if not netns.available():
        print("%-46s needs root for a network namespace (fixed ports 1999/2000)" % "tmg")
        return

    def make():
        return FakeTmgMaster("127.0.10.1").__enter__(), "127.0.10.1"
    with netns.NetNamespace():
        with FakeProcess(make) as fake:
            host = fake.info
            V.IoddBaseDriver.clearMasterIps()
            options = {"timeout": 0.2, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]}
            base = V.TmgIpBaseDriver(options=dict(options))
            try:
                master = V.TmgIpMasterDriver(base, host, dict(options, eventCheckPeriod=0), connect=True)
                restore = watched(base, "_udp", timeline)
                try:
                    expected = master.read(0, 0)
                    run_reads(goals, "TMG UDP ISDU read", lambda: master.read(0, 0) == expected or fail(),
                              timeline, udp_replay, (host, 1999), restore)
                finally:
                    restore()
                    master.disconnect(force=True)
            finally:
                base.close()
                V.IoddBaseDriver.clearMasterIps()


def fail():
    raise AssertionError("the read's answer changed")


def turck(goals, timeline):
    from peers.turck import FakeTurckMaster

    def make():
        return FakeTurckMaster("127.0.40.250").__enter__(), "127.0.40.250"
    with FakeProcess(make) as fake:
        host = fake.info
        base = V.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
        try:
            master = base.getMaster(host, {"general": {"eventCheckPeriod": 0}}, connect=True)
            restore = watched(master, "sock", timeline)
            try:
                expected = master.read(1, 0x10)
                run_reads(goals, "Turck TCP ISDU read", lambda: master.read(1, 0x10) == expected or fail(),
                          timeline, tcp_replay, (host, master.port), restore)
            finally:
                restore()
                master._stopConnRefresh()
                master.disconnect(force=True, removeDriverOrigin=True)
        finally:
            base.close()
            V.IoddBaseDriver.clearMasterIps()


def iq2(goals, timeline):
    from peers.iq2.master import Iq2Model, Iq2TcpMaster

    def make():
        model = Iq2Model()
        model.isdu[(0x10, 0)] = b"ACME sensor"
        return Iq2TcpMaster("127.0.50.200", model).__enter__(), "127.0.50.200"
    with FakeProcess(make) as fake:
        host = fake.info
        base = V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
        try:
            master = base.getMaster(host, {"IQ2-IP": {"eventCheckPeriod": 0, "tcpTimeout": 1.0}}, connect=True)
            restore = watched(master, "sock", timeline)
            try:
                run_reads(goals, "IQ2 TCP ISDU read", lambda: master.read(0, 0x10) == b"ACME sensor" or fail(),
                          timeline, tcp_replay, (host, 10001), restore)
            finally:
                restore()
                master.disconnect(force=True)
        finally:
            if base._active:
                base.close()


def http_family(goals, timeline, label, make, connect):
    """A family on HTTP: the fake records the requests of one read, the bare side sends them
    again as they came, on one kept-alive connection."""
    with FakeProcess(make) as fake:
        target, address = fake.info
        read, close = connect(target)
        try:
            read()
            fake.ask("clear")
            read()
            requests = fake.ask("requests")
            bare, stop = http_replay(address, requests)
            try:
                measure(goals, label, read, bare, timeline, ", %d requests" % len(requests))
                library_floor(label, address, requests, bare)
            finally:
                stop()
        finally:
            close()


def library_floor(label, address, requests, bare):
    """For reference (no goal): the same requests through the HTTP client library alone
    (urllib3, one pool, the same kept-alive connection kind), against the bare exchanges."""
    import urllib3
    pool = urllib3.HTTPConnectionPool(*address, retries=False)
    skip = {"host", "content-length", "accept-encoding", "connection", "user-agent"}
    calls = [(r.method, r.path, r.body or None, {k: v for k, v in r.headers.items() if k.lower() not in skip})
             for r in requests]

    def library():
        for method, path, body, headers in calls:
            pool.urlopen(method, path, body=body, headers=headers).data
        return 0.0
    lib = min(benchlib.alternating([library], 200)[0] for _ in range(1))
    plain = min(benchlib.alternating([bare], 200)[0] for _ in range(1))
    pool.close()
    print("  reference: %s through urllib3 alone / bare: %.2f (no goal; %.3f ms against %.3f ms)"
          % (label.split(" ISDU")[0], lib / plain, lib * 1e3, plain * 1e3))


def http_commands(peer):
    return {"clear": lambda: peer.requests.clear(), "requests": lambda: list(peer.requests)}


def rest(goals, timeline):
    from peers.rest import FakeRestMaster
    base = V.RestIpBaseDriver(options={"interfaces": "127.0.20.1"})

    def make():
        fake = FakeRestMaster("127.0.20.200", port=0).__enter__()
        fake.store["masters/1/capabilities"] = {"numberOfPorts": 2}
        for port in (1, 2):
            fake.setup_port(port)
        return fake, (fake.target, fake.peer.address), http_commands(fake.peer)

    def connect(target):
        master = base.getMaster(target, {"REST-IP": {"eventCheckPeriod": 0}}, connect=True)
        return lambda: master.read(0, 16) == b"I16" or fail(), lambda: master.disconnect(force=True)
    try:
        http_family(goals, timeline, "REST HTTP ISDU read", make, connect)
    finally:
        if base._active:
            base.close()


def ifm(goals, timeline):
    from peers.ifm.ip import IfmHttpPeer
    from peers.ifm.model import IfmMasterModel
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    listenPort = probe.getsockname()[1]
    probe.close()
    base = V.IfmIpBaseDriver(None, {"eventListenerPort": listenPort, "timeout": 2})

    def make():
        model = IfmMasterModel()
        model.isdu[0][16] = b"ifm sensor"
        peer = IfmHttpPeer(model, "127.0.30.200")
        return peer.http, ("127.0.30.200", peer.http.address), http_commands(peer.http)

    def connect(target):
        master = base.getMaster(target, {"ifm-IP": {"eventCheckPeriod": 0}}, connect=True)
        return lambda: master.read(0, 16) == b"ifm sensor" or fail(), lambda: master.disconnect(force=True)
    try:
        http_family(goals, timeline, "ifm HTTP ISDU read", make, connect)
    finally:
        if base._active:
            base.close()


FAMILIES = {  # family: (the class and the operation that show it is built, its run)
    "tmg": (("TmgIpMasterDriver", "_processTMG"), tmg),
    "turck": (("TurckIpBaseDriver", "_reqTcp"), turck),
    "iq2": (("Iq2IpMasterDriver", "_iq2sendRcvNoLock"), iq2),
    "rest": (("RestIpBaseDriver", "_sendRcv"), rest),
    "ifm": (("IfmIpBaseDriver", "_sendRcv"), ifm),
}


FAKE_CPU = None  # the processor of the fake masters, chosen by main()


def pin_fake_cpu(pid):
    """A fake master gets a processor of its own and the driver's process the others, as a
    real master is a machine of its own: otherwise the scheduler now and then puts both on
    one core, and the figures of a run depend on where the two processes landed."""
    if FAKE_CPU is not None:
        os.sched_setaffinity(pid, {FAKE_CPU})


def main(argv):
    global FAKE_CPU
    from peers.tmg import netns
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) > 1:
        FAKE_CPU = cpus[-1]
        os.sched_setaffinity(0, set(cpus[:-1]))
    goals = benchlib.Goals("bench/roundtrip.py")
    install_api(1)
    stats = V.IoddBaseDriver.globalStat
    with Timeline() as timeline:
        for family in argv[1:] or list(FAMILIES):
            built, run = FAMILIES[family]
            if not hasattr(getattr(V, built[0], None), built[1]):
                print("%-46s not built" % family)
                continue
            # Where it may, a family with fixed ports (Turck's UDP 51558, IQ2's 10001) runs in a
            # network namespace of its own, so that they meet nothing else on the machine. The
            # HTTP families look for the host's interfaces and stay outside.
            isolate = family in ("turck", "iq2") and netns.available()
            with netns.NetNamespace() if isolate else contextlib.nullcontext():
                run(goals, timeline)
    V.IoddBaseDriver.globalStat = stats
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
