"""Event polling of TMG-IP masters and the events they send unasked."""
import time
from collections import deque

import pytest

import kestrix.base._Corvane as C
from peers.tmg.fake_master import event_telegram

from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)
from .helpers import wait_for

REG = C.IoddBaseDriver.commonDrivers


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0), connect=True)
    yield m
    REG.removeMasterDriver(fake.host, True)


def due(base):
    base._lastEventCheckTime = time.time() - 2


def test_poll_is_throttled(master, base, fake):
    due(base)
    assert master.readEvent() == (None, None, False)
    assert fake.codes()[-1] == 0x67
    n = len(fake.requests)
    base._lastEventCheckTime = time.time() - 0.3  # a later check within the minimum time
    assert master.readEvent(timeout=5) == (None, None, False)
    assert len(fake.requests) == n
    assert time.time() - base.lastConnTime[fake.host] < 2  # the poll keeps the session


def test_unasked_events_reach_their_ports(master, base, fake):
    for channel in (3, 1):
        fake.send(event_telegram(channel, code=0x1800 + channel))

    def available():
        due(base)
        return master.getStatusEventAvailable()

    assert wait_for(lambda: available() == [False, True, False, True])
    got = [master.readEvent() for _ in range(3)]
    assert [(p, dio) for p, _, dio in got] == [(3, False), (1, False), (None, False)]
    assert got[0][1][0] == 0x1803


def test_dio_channels_come_back_as_ports(master, base):
    # channel p + numPorts is the DI/DO pin of port p
    store, order = base.events.setdefault(master.address, {}), base.eventOrder.setdefault(master.address, deque())
    for channel in (6, 4):
        store.setdefault(channel, deque()).append(("event", channel))
        order.append(channel)
    assert master.readEvent() == (2, ("event", 6), True)
    assert master.readEvent(4) == (0, ("event", 4), True)


def test_events_of_dio_pins_are_kept(master, base, fake, capsys):
    # channels 4..7 are the DIO pins of ports 0..3; channel 8 belongs to no port or pin
    for channel in (6, 4, 8, 3):
        fake.send(event_telegram(channel, code=0x100 + channel))
    due(base)  # the poll's reply comes after the events: the receiver files them all
    got = [master.readEvent() for _ in range(4)]
    assert [(p, ev and ev[0], dio) for p, ev, dio in got] == [
        (2, 0x106, True), (0, 0x104, True), (3, 0x103, False), (None, None, False)]
    out = capsys.readouterr().out
    assert "event for unknown port 8 dropped" in out and "unknown port 6" not in out


def test_suspension_nests(master, base, fake):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    due(base)
    n = len(fake.requests)
    master.readEvent()
    assert len(fake.requests) == n
    master.enableEventChecking()
    assert base._eventCheckDisabled == 0
    master.readEvent()
    assert len(fake.requests) == n + 1


def test_event_timer_polls_a_connected_master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0.1), connect=True)
    try:
        fake.send(event_telegram(1))
        due(base)
        assert wait_for(lambda: fake.count(0x67) >= 2)
    finally:
        m.disconnect()
        REG.removeMasterDriver(fake.host, True)
