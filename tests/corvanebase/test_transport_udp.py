"""UDP base driver against fake UDP masters on loopback: the socket, draining, broadcast
discovery on a 127.0.0.x interface network and directed discovery."""
import socket
import threading

import pytest

import kestrix.base._CorvaneBase as cb
from peers import UdpPeer, loopback_only, netns  # noqa: F401  (fixture)
from support.transport import FakeUdpDriver, discovery_reply

pytestmark = pytest.mark.usefixtures("ns", "loopback_only")


@pytest.fixture
def ns():
    """A network namespace of the test's own. The driver's socket shares its port
    (SO_REUSEPORT), and the kernel may give a socket of another process sharing too the same
    ephemeral port: replies and broadcasts of another test run could then reach this one.
    It has a host interface besides 127.0.0.1 for a driver that looks one up."""
    for space in netns.namespace_or_skip():
        netns.add_address("lo:1", "127.0.9.254", "255.255.255.0")
        yield space

IFACE = {"addr": "127.0.0.33", "netmask": "/29"}  # 127.0.0.32 .. 127.0.0.39
BCAST = "127.0.0.39"


def answer(*masters, extra=None):
    """Handler: every request is answered by the masters (host, number)."""
    def handler(data, sender):
        return [(host, discovery_reply(n)) for host, n in masters] + (extra or [])
    return handler


@pytest.fixture
def bcast_peer():
    with UdpPeer(BCAST, handler=answer(("127.0.0.34", 34), ("127.0.0.35", 35))) as p:
        yield p


@pytest.fixture
def make_drv(api):
    made = []

    def make(port, options=None, **kw):
        d = FakeUdpDriver(port, options or {"interfaces": [IFACE]}, **kw)
        made.append(d)
        return d
    yield make
    for d in made:
        d.close()


def broadcast_off(drv):
    return drv._udp.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 0


def test_socket_setup_drain_and_close(make_drv, api, capsys):
    drv = make_drv(9)
    assert drv._udp.gettimeout() == drv._udpTimeout
    assert "FakeUdp: Using UDP socket %d" % drv._udp.fileno() in capsys.readouterr().out
    drv._clearBuffer()
    assert "clear buffer" not in capsys.readouterr().out
    with UdpPeer("127.0.0.41") as a, UdpPeer("127.0.0.42") as b:
        for p in (a, a, b):
            p.send(b"stale", ("127.0.0.1", drv.localPort))
        drv._clearBuffer()
    out = capsys.readouterr().out
    assert "FakeUdp: clear buffer 3 messages received from" in out
    assert "127.0.0.41" in out and "127.0.0.42" in out
    fd = drv._udp.fileno()
    drv.close()
    drv.close()
    assert drv._udp is None
    assert capsys.readouterr().out.count("FakeUdp: Closing UDP socket %d" % fd) == 1


def test_broadcast_discovery_finds_the_masters_of_the_interface(make_drv, bcast_peer, api, capsys):
    drv = make_drv(bcast_peer.port, timeout=2.0)  # a busy machine's replies fit in the first attempt
    res = drv._udpDiscover(b"HELLO", None, None, "any")
    assert [r.address for r in res] == ["127.0.0.34", "127.0.0.35"]
    rec = res[0]
    assert (rec.mac, rec.fwVersion, rec.vendorId, rec.deviceId, rec.name, rec.vendor, rec.productName,
            rec.productCode, rec.serial) == ("00:02:01:00:00:22", "fw34", "888", "34", "name34", "Vendor",
                                             "Product34", "Code34", "unknown")
    assert [d for d, _ in bcast_peer.requests] == [b"HELLO"]  # answered: no broadcast in later attempts
    assert drv.stats["127.0.0.34"].values["discoveryAllRepeats"] == [0]
    assert drv.streamChecks == [None]
    assert broadcast_off(drv) and drv._udp.gettimeout() == drv._udpTimeout
    assert "FakeUdp 127.0.0.39: send discovery broadcast" in capsys.readouterr().out


@pytest.mark.parametrize("address", ["127.0.0.34", ["127.0.0.34"]])
def test_directed_discovery_of_one_master_gives_its_record(make_drv, address):
    with UdpPeer("127.0.0.34", handler=answer(("127.0.0.34", 34))) as p:
        drv = make_drv(p.port)
        rec = drv._udpDiscover(b"HELLO", address)
        assert isinstance(rec, cb.IoddMasterBridge) and rec.address == "127.0.0.34"
        assert len(p.requests) == 1
        assert drv.stats["127.0.0.34"].values["discoveryAddrRepeats"] == [0]


def test_directed_discovery_without_answer_retries_then_gives_up(make_drv):
    with UdpPeer("127.0.0.34") as p:
        drv = make_drv(p.port, retries=3)
        assert drv._udpDiscover(b"HELLO", "127.0.0.34") == []
        assert len(p.requests) == 3 and drv.streamChecks == [None]


def test_repeated_answer_makes_one_record(make_drv, api, capsys):
    with UdpPeer("127.0.0.34", handler=answer(("127.0.0.34", 34), ("127.0.0.34", 34))) as p:
        drv = make_drv(p.port)
        res = drv._udpDiscover(b"HELLO", ["127.0.0.34", "127.0.0.36"])
        assert [r.address for r in res] == ["127.0.0.34"]
        assert len(drv.stats["127.0.0.34"].values["discoveryAddrDuration"]) == 2
    assert "FakeUdp discover again: 127.0.0.34, Vendor Product34 (Code34), fw fw34 (ignoring it)" in \
        capsys.readouterr().out


def test_undecodable_reply_is_ignored(make_drv):
    with UdpPeer("127.0.0.34", handler=lambda d, s: [b"JUNK", discovery_reply(34)]) as p:
        drv = make_drv(p.port, retries=1)
        rec = drv._udpDiscover(b"HELLO", "127.0.0.34")
        assert rec.address == "127.0.0.34"
        assert list(drv.stats) == ["127.0.0.34"]


@pytest.mark.parametrize("events, requests", [(4, 1), (5, 2)])
def test_payloadless_datagrams(make_drv, events, requests):
    """Four payload-less datagrams are passed over; the fifth, flagged as reply, ends the attempt."""
    first = []

    def handler(data, sender):
        if not first:
            first.append(1)
            return [b"EVENT"] * events + [discovery_reply(34)]
        return None
    with UdpPeer("127.0.0.34", handler=handler) as p:
        drv = make_drv(p.port)
        assert drv._udpDiscover(b"HELLO", "127.0.0.34").address == "127.0.0.34"
        assert p.wait(lambda: len(p.requests) >= requests) and len(p.requests) == requests


def test_address_check(make_drv, api, capsys):
    drv = make_drv(9, retries=1)
    assert drv._udpDiscover(b"HELLO", "localhost") == []
    assert "send discovery" not in capsys.readouterr().out
    drv._udpDiscover(b"HELLO", "localhost", {"addrCheck": False})
    assert "FakeUdp localhost: send discovery request" in capsys.readouterr().out


def test_failed_directed_send_drops_the_target(make_drv, api, capsys):
    drv = make_drv(9, retries=3)
    assert drv._udpDiscover(b"HELLO", "::1") == []
    assert capsys.readouterr().out.count("FakeUdp ::1: send discovery failed: ") == 1


def test_directed_discovery_takes_replies_only_from_its_targets(make_drv):
    with UdpPeer("127.0.0.34", handler=answer(("127.0.0.52", 52), ("127.0.0.34", 34))) as p:
        drv = make_drv(p.port, retries=1)
        assert drv._udpDiscover(b"HELLO", "127.0.0.34").address == "127.0.0.34"
        res = drv._udpDiscover(b"HELLO", ["127.0.0.34", IFACE])
        assert [r.address for r in res] == ["127.0.0.34"]
        assert "127.0.0.52" not in drv.stats


def test_broadcast_discovery_takes_replies_from_anywhere(make_drv):
    with UdpPeer(BCAST, handler=answer(("127.0.0.52", 52))) as p:
        drv = make_drv(p.port, retries=2)
        res = drv._udpDiscover(b"HELLO")
        assert [r.address for r in res] == ["127.0.0.52"]
        assert len(p.requests) == 2  # the reply settles no interface: broadcast again


def test_nothing_to_send(make_drv):
    drv = make_drv(9, {"interfaces": []})
    drv._addresses = []
    assert drv._udpDiscover(b"HELLO") == []
    drv._discoverRetries = 0
    assert drv._udpDiscover(b"HELLO", "127.0.0.34") == []
    assert drv.streamChecks == [None, None]


@pytest.mark.parametrize("reply, error", [(b"MASTER|a|b|c", ValueError), (b"MASTER|" + b"|" * 8, ValueError)])
def test_bad_decoded_reply_ends_the_discovery(make_drv, reply, error):
    with UdpPeer("127.0.0.34", handler=lambda d, s: reply) as p:
        drv = make_drv(p.port)
        with pytest.raises(error):
            drv._udpDiscover(b"HELLO", "127.0.0.34")
        assert not drv._threadLock.locked() and drv.streamChecks == []


def test_a_peer_that_never_falls_silent_does_not_hold_the_driver(make_drv):
    """Receiving and draining are bounded in count and time."""
    stop = threading.Event()
    with UdpPeer("127.0.0.34", handler=answer(("127.0.0.34", 34))) as p:
        drv = make_drv(p.port, retries=1, timeout=0.2)

        def flood():
            while not stop.wait(0.01):
                p.send(discovery_reply(34), ("127.0.0.1", drv.localPort))
        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            results = []
            worker = threading.Thread(target=lambda: results.append(drv._udpDiscover(b"HELLO", [IFACE])))
            worker.start()
            worker.join(20)
            drainer = threading.Thread(target=drv._clearBuffer)
            drainer.start()
            drainer.join(20)
            assert results and not drainer.is_alive()
        finally:
            stop.set()
            flooder.join()
            worker.join()
            drainer.join()
