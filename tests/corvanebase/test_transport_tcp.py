"""TCP master driver and its request exchange against fake TCP masters on loopback:
connect, disconnect, options, reconnect and the exchange with injected faults; the IP
master mixin and the IP master commands."""
import select
import socket
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as cb
from peers import TcpPeer, loopback_only  # noqa: F401  (fixture)
from support.transport import FakeIpBaseDriver, FakeTcpMaster, pauses, registry, tcp_master_reply  # noqa: F401

pytestmark = pytest.mark.usefixtures("loopback_only")

HOST = "127.0.0.61"


@pytest.fixture
def base(api):
    b = FakeIpBaseDriver()
    yield b
    b.close()


@pytest.fixture
def peer():
    with TcpPeer(HOST, handler=tcp_master_reply) as p:
        yield p


@pytest.fixture
def make_master(base):
    made = []

    def make(port, options=None, host=HOST):
        m = FakeTcpMaster(base, host, port, options)
        made.append(m)
        return m
    yield make
    for m in made:
        if m.connected():
            m.disconnect(force=True)


@pytest.fixture
def master(make_master, peer):
    m = make_master(peer.port, {"tcpTimeout": 0.5})
    m.connect()
    return m


def wait_waiting(sock, count, timeout=5.0):
    """Waits until `count` bytes wait unread on the socket; true when they do."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if select.select([sock], [], [], 0.01)[0]:
            try:
                if len(sock.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)) >= count:
                    return True
            except BlockingIOError:
                pass
    return False


def closed_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- construction and the IP master mixin ----

def test_construction(make_master, base, api):
    m = make_master(58554)
    assert (m.sock, m.port, m.tcpTimeout, m._recvRetries) == (None, 58554, 2.0, 30)
    assert not m.connected()
    assert m._commThreadLock is base._threadLock and make_master(1)._commThreadLock is base._threadLock
    assert m._commThreadLock is not m._threadLock


def test_ip_master_queries_and_commands(make_master, base):
    m = make_master(1, host="10.9.9.9")
    base._lostDevice["10.9.9.9"] = {1: True}
    base._wrongDevice["10.9.9.9"] = {2: False}
    assert m.hasConnectionError() is False
    base._hasConnErr["10.9.9.9"] = True
    assert m.hasConnectionError() is True
    assert (m.getLostDeviceInfo(1), m.getLostDeviceInfo(3)) == (True, False)
    assert (m._getWrongDeviceInfo(2), m._getWrongDeviceInfo(3)) == (False, None)
    commands = cb.IoddMasterDriver.IpMasterCommands(m)
    assert commands.has("discoveryBlink")
    assert commands.discoveryBlink() is None and base.blinked == ["10.9.9.9"]


# ---- connect and disconnect ----

def test_connect_registers_and_runs_the_hooks(master, base, peer):
    assert master.connected() and master._connected
    assert registry.getActiveMasterDriver(HOST) is master
    assert master.calls == ["_getNumPorts", "_activatePorts", "_connectStat", ("_setupEventTimer", True)]
    with pytest.raises(Tarvosk.DriverException, match="^Master %s already connected.$" % HOST):
        master.connect()
    assert len(master.calls) == 4 and peer.accepted == 1


@pytest.mark.parametrize("kwargs, numPorts, calls", [
    ({"check": True}, 0, []),
    ({}, 8, ["_activatePorts", "_connectStat", ("_setupEventTimer", True)]),
    ({"activatePorts": False}, 0, ["_getNumPorts", "_connectStat", ("_setupEventTimer", True)]),
])
def test_connect_variants(make_master, peer, kwargs, numPorts, calls):
    m = make_master(peer.port)
    m.numPorts = numPorts
    m.connect(**kwargs)
    assert m.calls == calls and m._connected and registry.checkActiveMasterDriver(HOST)


def test_connect_to_a_silent_master_leaves_it_disconnected(make_master, peer):
    m = make_master(peer.port)
    peer.handler = lambda req: b"NOPE"
    with pytest.raises(Tarvosk.DriverException, match="^FakeTcp master not found at %s$" % HOST):
        m.connect()
    assert not m.connected() and m.sock is None and not m._connected
    assert not registry.checkActiveMasterDriver(HOST)
    peer.handler = tcp_master_reply
    m.connect()
    assert m.connected()


def test_connect_failing_after_registration_is_undone(make_master, peer):
    m = make_master(peer.port)

    def broken(dt):
        raise RuntimeError("statistics broken")
    m._connectStat = broken
    with pytest.raises(RuntimeError):
        m.connect()
    assert not m.connected() and not m._connected and not registry.checkActiveMasterDriver(HOST)


def test_connect_where_nothing_listens(make_master):
    m = make_master(closed_port())
    with pytest.raises(ConnectionRefusedError):
        m.connect()
    assert not m.connected()


def test_disconnect(master, make_master, peer):
    with pytest.raises(Tarvosk.DriverException, match="^Master 127.0.0.62 already disconnected.$"):
        make_master(1, host="127.0.0.62").disconnect()
    other = make_master(1, host="127.0.0.62")
    other.disconnect(removeDriverOrigin=True)
    assert other.calls == ["_disconnectDefault"]
    master.disconnect()
    assert not master.connected() and not master._connected and not registry.checkActiveMasterDriver(HOST)
    assert master.calls[-1] == "_disconnectDefault"
    master.connect()
    assert master.connected() and peer.wait_accepted(2)


# ---- options and reconnect ----

@pytest.mark.parametrize("value, retries", [(0, 1), (-3, 1), (2.7, 2), ("5", 5), (None, 30)])
def test_receive_retries_option(make_master, value, retries):
    assert make_master(1, {"receiveRetries": value})._recvRetries == retries


def test_bad_receive_retries_keeps_the_timeout(make_master):
    m = make_master(1)
    with pytest.raises(ValueError):
        m.refreshOptions({"receiveRetries": "many", "tcpTimeout": 9})
    assert m.tcpTimeout == 2.0


def test_timeout_option_reopens_an_open_connection(master, make_master, peer):
    master.refreshOptions({"tcpTimeout": 0.5})
    assert peer.wait_accepted(2) and master.sock.gettimeout() == 0.5
    idle = make_master(peer.port)
    idle.refreshOptions({"tcpTimeout": 0.7})
    assert idle.sock is None and idle.tcpTimeout == 0.7 and peer.accepted == 2


def test_reconnect(master, peer):
    old = master.sock
    master.tcpReconnect()
    assert master.sock is not old and peer.wait_accepted(2)
    assert master._tcpWriteRead(b"x") == b"R:x"
    peer.stop()
    with pytest.raises(ConnectionRefusedError):
        master.tcpReconnect()
    assert master.connected()
    # The failed reconnect closed the socket: the exchange fails as one with a master that is
    # gone, the socket's own error as the cause.
    with pytest.raises(Tarvosk.DriverException, match="disconnected") as failed:
        master._tcpWriteRead(b"x")
    assert isinstance(failed.value.__cause__, OSError)


def test_exchange_without_socket(make_master):
    with pytest.raises(Tarvosk.DriverException, match="^Master %s not connected.$" % HOST):
        make_master(1)._tcpWriteRead(b"x")


# ---- the exchange ----

def test_reply_and_receive_size(master, peer):
    assert master._tcpWriteRead(b"abc") == b"R:abc"
    assert master._tcpWriteRead(b"y" * 40, 16) == b"R:" + b"y" * 14
    assert master._tcpWriteRead(b"z") == b"R:z"  # the rest of the long reply was not taken as this one
    assert master.baseDrv._hasConnErr[HOST] is False


def test_split_reply_rest_is_not_the_next_answer(master, peer, api, capsys):
    peer.script(("split", 3, 0.1))
    assert master._tcpWriteRead(b"first") == b"R:f"
    assert wait_waiting(master.sock, 4)  # the rest of the split reply has come
    assert master._tcpWriteRead(b"second") == b"R:second"
    assert "FakeTcp %s: 4 stale bytes discarded" % HOST in capsys.readouterr().out


def test_late_reply_is_never_taken_for_the_next_request(master, peer, api, capsys):
    peer.script("drop", ("delay", 1.0))
    for request in (b"lost", b"slow"):
        with pytest.raises(socket.timeout):
            master._tcpWriteRead(request)
        assert master.hasConnectionError()
    assert wait_waiting(master.sock, 6)  # the late reply to b"slow" is now waiting
    assert master._tcpWriteRead(b"next") == b"R:next"
    assert not master.hasConnectionError()
    out = capsys.readouterr().out
    assert out.count("FakeTcp %s: connection error" % HOST) == 1
    assert out.count("FakeTcp %s: connection back again" % HOST) == 1
    assert "FakeTcp %s: 6 stale bytes discarded" % HOST in out


def test_closed_connection_gives_an_empty_reply(master, peer, pauses):
    master.refreshOptions({"receiveRetries": 3})
    master.baseDrv._hasConnErr[HOST] = True
    peer.script("close")
    assert master._tcpWriteRead(b"x") == b""
    assert master.baseDrv._hasConnErr[HOST] is False
    assert pauses == [0.01] * 3  # the pause before the send, then one between empty receives


def test_reply_is_awaited_on_the_socket_not_slept_for(master, peer, pauses):
    """The only pause of an exchange is the one before its send; the receive waits for the
    reply itself, also for a reply that comes late."""
    assert master._tcpWriteRead(b"abc") == b"R:abc"
    peer.script(("delay", 0.2))
    assert master._tcpWriteRead(b"late") == b"R:late"
    assert pauses == [0.01, 0.01]


def test_reset_then_reply(master, peer, api, capsys):
    peer.script("reset")
    assert master._tcpWriteRead(b"again") == b"R:again"
    out = capsys.readouterr().out
    assert out.count("FakeTcp %s connection reset - retry" % HOST) == 1
    assert out.count("FakeTcp %s broken pipe - reconnect" % HOST) == 1
    assert peer.requests.count(b"again") == 2 and peer.wait_accepted(2)


def test_resets_on_every_try_end_in_an_exception(master, peer, api, capsys, pauses):
    peer.script(*["reset"] * 10)
    with pytest.raises(ConnectionResetError):
        master._tcpWriteRead(b"x")
    assert capsys.readouterr().out.count("connection reset - retry") == 1
    assert peer.requests.count(b"x") == 10
    assert pauses.count(0.2) == 10  # a pause after every reset, the last one included


def test_exchange_takes_the_masters_lock_not_the_familys(master, base):
    got = []
    with base._threadLock:
        t = threading.Thread(target=lambda: got.append(master._tcpWriteRead(b"a")))
        t.start()
        t.join(5)
    assert got == [b"R:a"]
    with master._threadLock:
        assert master._tcpWriteRead(b"b", noLock=True) == b"R:b"
        t = threading.Thread(target=lambda: got.append(master._tcpWriteRead(b"c")))
        t.start()
        t.join(0.3)
        assert t.is_alive()  # waits for the master's lock
    t.join(5)
    assert got == [b"R:a", b"R:c"]


@pytest.mark.parametrize("hook, noLock", [("_tcpWriteReadLock", False), ("_tcpWriteReadNoLock", False),
                                            ("_tcpWriteReadNoLock", True), ("_tcpWriteNoLock", False),
                                            ("_tcpReadNoLock", False)])
@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_each_step_of_the_exchange_is_a_hook(master, monkeypatch, hook, noLock, where):
    calls = []
    real = getattr(type(master), hook)

    def spy(self, *args):
        calls.append(args)
        return real(self, *args)

    if where == "instance":
        monkeypatch.setattr(master, hook, lambda *args: spy(master, *args), raising=False)
    else:
        monkeypatch.setattr(master, "__class__", type("Replaced", (type(master),), {hook: spy}))
    assert master._tcpWriteRead(b"abc", noLock=noLock) == b"R:abc"
    assert calls and calls[0][0] in (b"abc", 1024)


def test_an_endless_stale_reply_is_cut_off_by_a_new_connection(master, peer, api, capsys):
    big = b"B" * (2 << 20)
    peer.handler = lambda req: big if req == b"big" else tcp_master_reply(req)
    assert master._tcpWriteRead(b"big") == big[:1024]
    for i in range(12):
        request = b"q%d" % i
        assert master._tcpWriteRead(request) == tcp_master_reply(request)
    assert peer.accepted == 2
    assert "FakeTcp %s: stale data without end - reconnect" % HOST in capsys.readouterr().out
