"""Fixtures of the Turck tests: a network namespace of the test's own (the base driver
binds the fixed discovery port 51558 on every address, the fakes serve the fixed ports
58553 and 58554), the base driver (one per process, on loopback interfaces), fake masters
on 127.0.40.N:58554 and connected master drivers."""
import itertools

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import netns
from peers.turck import FakeTurckMaster

NET = {"addr": "127.0.40.1", "netmask": "/24"}
NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
_hosts = itertools.cycle(range(2, 250))
_made = []


def next_host():
    return "127.0.40.%d" % next(_hosts)


@pytest.fixture(autouse=True)
def fresh_statistics():
    """A statistics tree of the vendor module's kind for each test, whatever other suites
    left in IoddBaseDriver.globalStat; the previous tree is restored afterwards."""
    old = C.IoddBaseDriver.globalStat
    C.IoddBaseDriver.globalStat = Tarvosk.Statistics(C.driverlist)
    yield
    C.IoddBaseDriver.globalStat = old


@pytest.fixture(autouse=True)
def track_masters(monkeypatch):
    """Every master driver a test makes is stopped (timers, socket) at the end of the test."""
    _made.clear()
    orig = C.TurckIpMasterDriver.__init__

    def init(self, *args, **kwargs):
        orig(self, *args, **kwargs)
        _made.append(self)  # a construction that fails cleans up after itself

    monkeypatch.setattr(C.TurckIpMasterDriver, "__init__", init)
    yield
    for m in _made:
        m._stopConnRefresh()
        if getattr(m, "sock", None) is not None:
            m.disconnect(force=True, removeDriverOrigin=True)
        timer = getattr(m, "_eventTimer", None)
        if timer is not None:
            timer.cancel()
    _made.clear()


@pytest.fixture
def api(api):
    """The API stand-in, which also describes ISDU indexes (`_getIndexVar`) as the outside
    API does for the identification texts."""
    api._getIndexVar = lambda index: {"name": "index%d" % index}
    return api


@pytest.fixture
def ns():
    """A network namespace of the test's own: a second test run beside this one binds the
    same fixed ports in a namespace of its own."""
    yield from netns.namespace_or_skip()


@pytest.fixture
def host(ns):
    return next_host()


@pytest.fixture
def base(ns, api):
    drv = C.TurckIpBaseDriver(options={"interfaces": [NET]})
    yield drv
    drv.close()
    C.IoddBaseDriver.clearMasterIps()


@pytest.fixture
def fake(host):
    with FakeTurckMaster(host) as m:
        yield m


@pytest.fixture
def master(base, fake):
    """A master driver connected to `fake`, event checking off."""
    return base.getMaster(fake.host, NO_EVENTS, connect=True)


@pytest.fixture
def m(master):
    """The connected master under its short name in the test modules."""
    return master


class Stat:
    """A statistics view that keeps its durations."""

    class Durations(list):
        def add(self, v):
            self.append(v)

    def __init__(self):
        self.sendReceiveDuration = Stat.Durations()


@pytest.fixture
def fast_timers(monkeypatch):
    """RepeatTimer with its interval divided by 100 (the connection timer ticks every 0.15 s)."""
    orig = Tarvosk.RepeatTimer
    made = []

    class Fast(orig):
        def __init__(self, name, interval, function, *args, **kwargs):
            super().__init__(name, interval / 100.0, function, *args, **kwargs)
            made.append(self)

    monkeypatch.setattr(Tarvosk, "RepeatTimer", Fast)
    yield made
