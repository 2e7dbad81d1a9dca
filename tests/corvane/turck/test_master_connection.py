"""Turck master driver: construction with and without staying connected, registration,
the connection-refresh timer beside the event timer, the refresh check and failed connects."""
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
from peers.turck import FakeTurckMaster
from peers.turck.master import GOM_BLOCK
from .conftest import NET, next_host

REG = C.IoddBaseDriver.commonDrivers
REFRESH = bytes.fromhex("10000F")


def timers(name):
    return [t for t in threading.enumerate() if t.name == name and t.is_alive()]


def test_checking_construction_reads_identity_and_leaves_it_disconnected(base, fake):
    m = base.getMaster(fake.host)
    assert REG.checkMasterDriver(fake.host) and not m.connected() and m._refreshConnTimer is None
    assert m._masterInfo["Product Name"] == "TBEN-S2-4IOL"
    assert m.getCachedMasterInfo()["Firmware Version"] == "1.2.0.10"
    assert m.numPorts == 0 and fake.requests(GOM_BLOCK) == []  # no port discovery in a check
    assert fake.connections == 1
    assert isinstance(m.commands, C.TurckIpMasterDriver.TurckMasterCommands)


def test_connected_construction_runs_the_refresh_timer_only_without_event_checking(base, fake):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    assert m.connected() and m.numPorts == 4 and m.pdInLen == [None] * 4
    assert m._eventTimer is None and m._refreshConnTimer is not None
    assert m._refreshConnTimer.name == "connection timer" and timers("connection timer")
    m.updateEventSettings(None, 0.5, None, None, None)  # event checking on: the refresh timer gives way
    assert m._eventTimer is not None and m._refreshConnTimer is None
    m.updateEventSettings(None, 0, None, None, None)
    assert m._eventTimer is None and m._refreshConnTimer is not None
    m.disconnect()
    assert m._refreshConnTimer is None and not m.connected()


def test_event_checking_on_at_connect_starts_no_refresh_timer(base, fake):
    m = base.getMaster(fake.host, connect=True)
    assert m._eventTimer is not None and m._refreshConnTimer is None


def test_disconnect_and_close_return_after_the_stream_thread_ended(ns, api):
    """`disconnect` with a stream running stops the stream, and it returns (and the base
    driver's close after it) only once the stream's timer thread has ended, even when a
    sample was already waiting for the master's lock, which the stop holds while it waits
    for the timer. The stop here goes on once such a sample waits (a tick holds the wire
    lock while it waits for the master's lock), so each round meets that case."""
    def streams():
        return [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer") and t.is_alive()]

    for _ in range(4):
        base = C.TurckIpBaseDriver(options={"interfaces": [NET]})
        try:
            with FakeTurckMaster(next_host()) as fake:
                m = base.getMaster(fake.host, NO_EVENTS, connect=True)
                stop = m._stopPdStreamTimer

                def stop_once_a_sample_waits():
                    deadline = time.monotonic() + 2
                    while not m._commThreadLock.locked() and time.monotonic() < deadline:
                        time.sleep(0.001)
                    stop()

                m._stopPdStreamTimer = stop_once_a_sample_waits
                m.streamProcessDataStart(0, sampleTimeMs=1)
                assert fake.peer.wait(lambda: len(m.getStreamTable().rows) >= 3, 5), "the stream sampled nothing"
                m.disconnect()
                alive = streams()
        finally:
            base.close()
            C.IoddBaseDriver.clearMasterIps()
        assert alive == [] and streams() == []


def test_second_master_for_a_registered_address_connects_nothing(base, fake):
    base.getMaster(fake.host)
    with pytest.raises(Tarvosk.DriverException):
        base.getMaster(fake.host)
    assert fake.connections == 1


def test_disconnect_of_a_disconnected_master(master):
    master.disconnect()
    with pytest.raises(Tarvosk.DriverException) as exc:
        master.disconnect()
    assert str(exc.value) == "Master %s already disconnected." % master.address


def test_unreachable_master_gives_could_not_open(base, host):
    with pytest.raises(Tarvosk.CouldNotOpenMasterException):
        base.getMaster(host, connect=True)
    assert not REG.checkMasterDriver(host)


@pytest.mark.parametrize("connect", [False, True])
def test_failed_connect_closes_the_socket_and_registers_nothing(base, host, connect):
    with FakeTurckMaster(host) as fake:
        fake.block_override = b"\x00" * 6  # no port: malfunction (only a full connect counts ports)
        if not connect:
            fake.frame_fault("bad_crc")  # the MAC read fails
        with pytest.raises(Tarvosk.DriverException) as exc:
            base.getMaster(host, {"general": {"tcpTimeout": 0.5}}, connect=connect)
        if connect:
            assert isinstance(exc.value, Tarvosk.MasterMalfunctionException)
            assert 'master malfunction detected: "TBEN-S2-4IOL"' in str(exc.value)
        assert not REG.checkMasterDriver(host)
        assert fake.peer.wait(lambda: not fake.peer._conns, 2.0)  # the driver closed its socket


def test_short_port_block_counts_no_port(base, host):
    with FakeTurckMaster(host) as fake:
        fake.block_override = b"\x00\x00\x00"
        with pytest.raises(Tarvosk.MasterMalfunctionException):
            base.getMaster(host, NO_EVENTS, connect=True)


@pytest.mark.parametrize("idle,sent", [(35.0, True), (34.99, False), (36.04, True)])
def test_refresh_check_at_35_seconds(master, fake, idle, sent):
    before = len(fake.log)
    now = time.time()
    master.lastConnTime = now - idle
    master._checkRefreshConnection()
    refreshed = fake.requests(REFRESH)
    assert bool(refreshed) == sent and len(fake.log) == before + sent
    if sent:
        assert master.lastConnTime >= now
    else:
        assert master.lastConnTime == pytest.approx(now - idle)


def test_refresh_without_socket_only_moves_the_stamp(master, fake):
    master.sock.close()
    master.sock = None
    master.lastConnTime = time.time() - 40
    master._checkRefreshConnection()
    assert fake.requests(REFRESH) == [] and time.time() - master.lastConnTime < 1


def test_refresh_before_a_stream_still_raises(master, fake):
    fake.frame_fault("bad_crc")
    master.lastConnTime = time.time() - 40
    with pytest.raises(Tarvosk.CommException):
        master._checkRefreshConnection()


def test_failed_refresh_tick_is_logged_and_the_timer_keeps_ticking(base, fake, fast_timers, api, capsys):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    timer = m._refreshConnTimer
    assert timer.interval == pytest.approx(0.15)
    fake.frame_fault("bad_crc")
    m.lastConnTime = 0
    assert fake.peer.wait(lambda: len(fake.requests(REFRESH)) >= 1, 3)
    m.lastConnTime = 0
    assert fake.peer.wait(lambda: len(fake.requests(REFRESH)) >= 2, 3)
    assert timer.is_alive()
    assert "connection refresh failed" in capsys.readouterr().out
    m.disconnect()


def test_stop_refresh_logs_once(master, capsys):
    capsys.readouterr()
    master._stopConnRefresh()
    master._stopConnRefresh()
    out = capsys.readouterr().out
    assert out.count("Stop connection refresh timer: %s" % master.address) == 1


def test_repr_is_silent_while_the_lock_is_held(base, fake):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    m._masterInfo = None
    before = len(fake.log)
    with m._threadLock:
        text = repr(m)
    assert '"masterInfo": "undefined"' in text and len(fake.log) == before
    assert '"connected": true' in text and '"portInfo": [\n            "OPERATE"' in text
    text = repr(m)  # lock free: the master information is read first
    assert '"Product Name": "TBEN-S2-4IOL"' in text
