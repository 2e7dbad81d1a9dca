"""An ISDU read through each vendor driver against its loopback fake from tests/peers,
against the bare socket round trip to the same fake with the same bytes.

For every family the driver's read runs with its socket watched: each request it sends and
the bytes of the reply it takes are recorded, and so is every pause (time.sleep) it makes.
The bare side replays the recorded requests on a socket of its own to the same fake, each
after the same pause, and reads replies of the same size, nothing else. Figure:

    (driver read - the pauses it makes before its sends) / bare round trips    goal <= 2

The pauses before the sends pace the master and stay; they are taken out of both sides as
they were slept (a socket and a peer thread that wake from a pause are slower than busy
ones, on both sides alike). Every other wait (a pause before a receive, a fixed wait after
a send) counts against the driver. Each side is measured as
the best of its rounds, the rounds of both sides interleaved.

    python bench/roundtrip.py [family ...]   (default: every family that is built)
"""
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

    def send_pauses(self):
        """The pauses after which the next thing on the wire is a send."""
        total, pending = 0.0, 0.0
        for kind, value in self.events:
            if kind == "sleep":
                pending += value[1]
            elif kind == "send":
                total, pending = total + pending, 0.0
            else:
                pending = 0.0
        return total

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


def measure(goals, label, read, bare, timeline, detail=""):
    driver, pauses, plain = [], [], []
    t0 = time.perf_counter()
    read()
    rounds = max(ROUNDS, min(1000, int(1.0 / (time.perf_counter() - t0))))  # about a second of reads
    for _ in range(rounds):
        timeline.clear()
        t0 = time.perf_counter()
        read()
        driver.append(time.perf_counter() - t0)
        pauses.append(timeline.send_pauses())
        t0 = time.perf_counter()
        slept = bare()
        plain.append(time.perf_counter() - t0 - slept)
    cost = min(d - p for d, p in zip(driver, pauses))
    b = min(plain)
    goals.check("%s: (driver - send pauses) / bare" % label, cost / b, GOAL, at_least=False,
                detail="driver %.2f ms, send pauses %.2f ms, bare %.3f ms%s"
                % (min(driver) * 1e3, min(pauses) * 1e3, b * 1e3, detail))


# ---- the families ----------------------------------------------------------------------

def iq2(goals, timeline):
    from peers.iq2.master import Iq2Model, Iq2TcpMaster
    model = Iq2Model()
    model.isdu[(0x10, 0)] = b"ACME sensor"
    base = V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
    try:
        with Iq2TcpMaster("127.0.50.200", model) as peer:
            master = base.getMaster(peer.host, {"IQ2-IP": {"eventCheckPeriod": 0, "tcpTimeout": 1.0}},
                                    connect=True)
            try:
                master.sock = WatchedSocket(master.sock, timeline)

                def read():
                    assert master.read(0, 0x10) == b"ACME sensor"
                timeline.clear()
                read()
                exchanges = timeline.exchanges()
                bare, close = tcp_replay((peer.host, 10001), exchanges)
                try:
                    measure(goals, "IQ2 TCP ISDU read", read, bare, timeline,
                            ", %d exchanges" % len(exchanges))
                finally:
                    close()
            finally:
                master.sock = master.sock._sock
                master.disconnect(force=True)
    finally:
        if base._active:
            base.close()


def turck(goals, timeline):
    from peers.turck import FakeTurckMaster
    base = V.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
    try:
        with FakeTurckMaster("127.0.40.250") as fake:
            master = base.getMaster(fake.host, {"general": {"eventCheckPeriod": 0}}, connect=True)
            try:
                master.sock = WatchedSocket(master.sock, timeline)
                expected = master.read(1, 0x10)

                def read():
                    assert master.read(1, 0x10) == expected
                timeline.clear()
                read()
                exchanges = timeline.exchanges()
                bare, close = tcp_replay((fake.host, master.port), exchanges)
                try:
                    measure(goals, "Turck TCP ISDU read", read, bare, timeline,
                            ", %d exchanges" % len(exchanges))
                finally:
                    close()
            finally:
                master.sock = master.sock._sock
                master._stopConnRefresh()
                master.disconnect(force=True, removeDriverOrigin=True)
    finally:
        base.close()
        V.IoddBaseDriver.clearMasterIps()


def rest(goals, timeline):
    from peers.rest import FakeRestMaster
    base = V.RestIpBaseDriver(options={"interfaces": "127.0.20.1"})
    try:
        with FakeRestMaster("127.0.20.200", port=0) as fake:
            fake.store["masters/1/capabilities"] = {"numberOfPorts": 2}
            for port in (1, 2):
                fake.setup_port(port)
            master = base.getMaster(fake.target, {"REST-IP": {"eventCheckPeriod": 0}}, connect=True)
            try:
                def read():
                    assert master.read(0, 16) == b"I16"
                fake.clear_requests()
                read()
                requests = [r for r in fake.peer.requests[-len(fake.requests()):]]
                bare, close = http_replay(fake.peer.address, requests)
                try:
                    measure(goals, "REST HTTP ISDU read", read, bare, timeline,
                            ", %d requests" % len(requests))
                finally:
                    close()
            finally:
                master.disconnect(force=True)
    finally:
        if base._active:
            base.close()


def tmg(goals, timeline):
    from peers.tmg import netns
    from peers.tmg.fake_master import FakeTmgMaster
    if not netns.available():
        print("%-46s needs root for a network namespace (fixed ports 1999/2000)" % "tmg")
        return
    with netns.NetNamespace():
        V.IoddBaseDriver.clearMasterIps()
        options = {"timeout": 0.2, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]}
        base = V.TmgIpBaseDriver(options=dict(options))
        try:
            with FakeTmgMaster("127.0.10.1") as fake:
                master = V.TmgIpMasterDriver(base, fake.host, dict(options, eventCheckPeriod=0), connect=True)
                try:
                    base._udp = WatchedSocket(base._udp, timeline)
                    expected = master.read(0, 0)

                    def read():
                        assert master.read(0, 0) == expected
                    timeline.clear()
                    read()
                    exchanges = timeline.exchanges()
                    bare, close = udp_replay((fake.host, 1999), exchanges)
                    try:
                        measure(goals, "TMG UDP ISDU read", read, bare, timeline,
                                ", %d exchanges" % len(exchanges))
                    finally:
                        close()
                finally:
                    base._udp = base._udp._sock
                    master.disconnect(force=True)
        finally:
            base.close()
            V.IoddBaseDriver.clearMasterIps()


FAMILIES = {  # family: (the class and the operation that show it is built, its run)
    "tmg": (("TmgIpMasterDriver", "_processTMG"), tmg),
    "turck": (("TurckIpBaseDriver", "_reqTcp"), turck),
    "iq2": (("Iq2IpMasterDriver", "_iq2sendRcvNoLock"), iq2),
    "rest": (("RestIpBaseDriver", "_sendRcv"), rest),
}


def main(argv):
    goals = benchlib.Goals("bench/roundtrip.py")
    install_api(1)
    stats = V.IoddBaseDriver.globalStat
    with Timeline() as timeline:
        for family in argv[1:] or list(FAMILIES):
            built, run = FAMILIES[family]
            if not hasattr(getattr(V, built[0], None), built[1]):
                print("%-46s not built" % family)
                continue
            run(goals, timeline)
    V.IoddBaseDriver.globalStat = stats
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
