"""Turck events: the ring walk and record conversion, polling with its per-port queues,
the status query, the master event table and the lost-device state of master events."""
import datetime
import os
import struct
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck.master import GOM_CLOCK, GOM_RING

M = C.TurckIpMasterDriver
EV = C.Corvane


@pytest.fixture(autouse=True)
def utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def record(stamp, port_byte, quali, code):
    return struct.pack("<I", stamp) + bytes([port_byte, quali]) + struct.pack(">H", code)


def ring(offs, num, records, tail=b""):
    return struct.pack("<HH", offs, num) + b"".join(records) + tail


NOW = datetime.datetime(2026, 1, 2, 3, 4, 5, 678000)


def entries(hist, key):
    return [(ists, ret[4:].hex()) for ists, ret in hist[key]]


@pytest.mark.parametrize("offs,num,expect", [
    (0, 4, [(True, 0), (True, 1), (True, 2), (True, 3)]),
    (2, 1, [(False, 2), (False, 3), (False, 0), (True, 1)]),
    (1, 9, [(True, 1), (True, 2), (True, 3), (True, 0)]),
])
def test_ring_walk_order_and_flags(offs, num, expect):
    recs = [record(100 + i, 0x01, 0x54, i) for i in range(4)]
    offset, hist = M._parseEventHist(NOW, struct.pack("<I", 1000), ring(offs, num, recs, b"xxxxx"))
    assert offset == int(NOW.timestamp() * 1000) - 1000
    assert [(ists, struct.unpack(">H", ret[5:7])[0]) for ists, ret in hist[0]] == expect


def test_ring_walk_port_keys_and_errors():
    recs = [record(1, 0x93, 0x54, 1), record(2, 0x00, 0x54, 2), record(3, 0x01, 0x54, 3), record(4, 0x93, 0x54, 4)]
    _, hist = M._parseEventHist(NOW, b"", ring(0, 4, recs))
    assert sorted(hist) == [-1, 0, 2] and [r[1][5:] for r in hist[2]] == [b"\x00\x01", b"\x00\x04"]
    assert M._parseEventHist(NOW, b"\x01", ring(0, 0, []))[1] == {}
    with pytest.raises(Tarvosk.DriverException):
        M._parseEventHist(NOW, b"", ring(4, 0, recs))  # write offset past the records


def test_raw_event_conversion():
    counters = {}
    ret = record(1500, 0x03, 0xF4, 0x1800)[:4] + bytes([0xF4, 0x18, 0x00])
    ev, inst, master, port = M._parseRawEvent((10_000, True, ret), 2, "a", counters)
    assert ev[0] == 0x1800 and ev[1] == EV.EventType.ERROR and ev[2] == EV.EventMode.APPEARED
    assert ev[3] == EV.EventSource.DEVICE and (inst, master, port) == (4, False, 2)
    assert ev[5] == datetime.datetime.fromtimestamp(11.5) and ev[6] is None and ev[4] == 1
    ev2 = M._parseRawEvent((10_000, False, ret[:4] + b"\x48\x00\x01"), 2, "a", counters)[0]
    assert ev2[5] == datetime.timedelta(seconds=1.5) and ev2[4] == 2 and counters == {2: 2}
    assert ev2[1] == 0 and ev2[2] == EV.EventMode.SINGLE_SHOT and ev2[3] == EV.EventSource.MASTER
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        M._parseRawEvent((1, True), 2, "a", counters)
    assert counters == {2: 2}


def push(fake, port, *codes_):
    for c in codes_:
        fake.push_event(port, 0x54, c)


def test_polling_delivers_oldest_first_then_from_the_queue(m, fake):
    push(fake, 0, 1, 2, 3, 4, 5)
    rings = len(fake.requests(GOM_RING))
    port, ev, dio = m.readEvent(None)
    assert (port, ev[0], dio) == (0, 1, False) and len(m._statusEvents[0]) == 4
    got = [m.readEvent(0)[1][0] for _ in range(4)]
    assert got == [2, 3, 4, 5] and 0 not in m._statusEvents
    assert len(fake.requests(GOM_RING)) == rings + 1
    assert m.readEvent(None, None, 2.0) == (None, None, False)
    push(fake, 0, 6)
    assert m.readEvent(None)[1][0] == 6


def test_store_queues_the_first_event_as_well(m, fake):
    push(fake, 1, 1, 2)
    assert m.readEvent(1, store=True)[1][0] == 1
    assert [m.readEvent(1)[1][0] for _ in range(2)] == [1, 2]


def test_ring_overrun_and_smaller_count_do_not_replay(m, fake):
    fake.set_ring_size(4)
    push(fake, 0, 1, 2, 3)
    assert [m.readEvent(0)[1][0] for _ in range(3)] == [1, 2, 3]
    fake.num_override = 1  # the remembered entry loses its time flag: not new again
    assert m.readEvent(0) == (None, None, False)
    fake.num_override = None
    push(fake, 0, 4)
    assert m.readEvent(0)[1][0] == 4
    push(fake, 0, 5, 6, 7, 8)  # overruns the remembered entry: the whole ring is new
    assert [m.readEvent(0)[1][0] for _ in range(4)] == [5, 6, 7, 8]
    assert m.readEvent(0) == (None, None, False)


def test_identical_entries_are_delivered_once_each(m, fake):
    fake.push_event(0, 0x54, 7, stamp=50)
    assert m.readEvent(0)[1][0] == 7
    fake.push_event(0, 0x54, 7, stamp=50)
    fake.push_event(0, 0x54, 8, stamp=60)
    got = []
    while True:
        port, ev, _ = m.readEvent(0)
        if ev is None:
            break
        got.append(ev[0])
    assert got == [8]


def test_other_ports_wait_in_the_master(m, fake):
    push(fake, 1, 11, 12)
    push(fake, 3, 31)
    assert m.readEvent(None)[:2][0] == 1
    assert [m.readEvent(None)[0] for _ in range(2)] == [1, 3]


def test_status_query_polls_activated_ports_only(m, fake):
    Mode = C.IoddMasterDriver.Mode
    m._portModes[1] = Mode.INACTIVE
    push(fake, 3, 1, 2)
    m._statusEvents[0] = [(0, True, record(1, 1, 0x54, 9)[:4] + b"\x54\x00\x09")]
    rings = len(fake.requests(GOM_RING))
    assert m.getStatusEventAvailable() == [True, False, False, True]
    assert len(fake.requests(GOM_RING)) == rings + 2 and len(m._statusEvents[3]) == 2
    assert m.getStatusEventAvailable(3) is True and m.getStatusEventAvailable([2, 2]) == [False, False]


def test_master_events_set_the_lost_device_state(m, fake, base):
    fake.push_event(2, 0xC8 | 0x30, 0xFF22)  # appeared, master side
    port, ev, _ = m.readEvent(None)
    assert (port, ev[0], ev[3]) == (2, 0xFF22, EV.EventSource.MASTER)
    assert m.getLostDeviceInfo(2) is True and base.getLostDeviceInfo(m.address, 2) is True
    fake.push_event(2, 0x88 | 0x30, 0xFF21)
    m.readEvent(None)
    assert base.getLostDeviceInfo(m.address, 2) is False


def test_concurrent_pollers_lose_and_repeat_nothing(m, fake):
    fake.set_ring_size(64)
    push(fake, 0, *range(1, 41))
    fake.reply_delay = 0.002
    got = []
    lock = threading.Lock()

    def run():
        while True:
            port, ev, _ = m.readEvent(0)
            if ev is None:
                return
            with lock:
                got.append(ev[0])

    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(got) == list(range(1, 41))


def test_event_timer_polls_the_history(base, fake):
    m = base.getMaster(fake.host, connect=True)  # event checking on
    push(fake, 1, 0x1800)
    assert fake.peer.wait(lambda: 1 in m._lastEvent, 5)
    assert m.getStatusEventAvailable(1) is False  # answered from the base driver's buffer, which Turck never fills


def test_master_event_codes_and_names(m):
    for code in (0xC123, 0xC000, 0xDFFF, 0xFF21, 0xFF91, 2):
        assert m.isMasterEventCode(code) is True
    for code in (0xE000, 0x1800):
        assert m.isMasterEventCode(code) is False
    assert m.getMasterEventName(0xFF22) == "Device communication lost - connect device"
    assert m.getMasterEventName(0xD012) == "ISDU read error with index 18"
    assert m.getMasterEventName(0xC100) == "ISDU write error with index 256"
    assert M.getMasterEventDef() is M.getMasterEventDef() is M._masterEventsOwn
    own = M._masterEventsOwn
    assert own[1] == {(0xC000, 0xF000): "ISDU write error with index %s", (0xD000, 0xF000): "ISDU read error with index %s"}
    assert m.disableEventChecking() is None and m.enableEventChecking() is None


@pytest.mark.parametrize("code,mode,lost", [(0xFF22, "DISAPPEARED", True), (0xFF21, "APPEARED", False),
                                            (0xFF23, "APPEARED", "kept")])
def test_lost_device_rule(code, mode, lost):
    wrong, lostd = {1: "w"}, {1: "kept"}
    assert M._processMasterEventsState(getattr(EV.EventMode, mode), code, 0, "a", 1, wrong, lostd) is None
    assert lostd[1] == lost and wrong == {1: "w"}


def test_active_events(m, fake):
    fake.active_events = b"\x00\x00"
    assert m._readEventsActive() == []
    fake.active_events = b"\x00\x00" + bytes([0x54, 0x82, 0x50, 0x00]) + bytes([0x48, 0x01, 0xFF, 0x22])
    assert m._readEventsActive() == [2, 4, 0, 1, 1, 0x5000, 1, 0, 1, 0, 1, 0xFF22]
