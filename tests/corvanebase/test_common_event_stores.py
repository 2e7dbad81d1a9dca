"""The event stores: the shared store step, the per-address store of network base
drivers and the per-port store of USB masters."""
import collections
import threading

import pytest

import kestrix.base._CorvaneBase as cb
from support.fake_drivers import FakeBaseDriver, FakeMasterDriver
from support.scripted_common_master import Tarvosk

EventMode = cb.Corvane.EventMode
Comm = cb.CommDriver
ADDR = "127.0.0.1"


def tmgRaw(code, master=False, mode=0xC0):
    """A TMG raw event: instance 1, the mode byte, type error, the source and the code."""
    return bytes([1, mode, 0x30, 0, 1 if master else 0, code & 0xFF, code >> 8])


def codes(queue):
    return [ev[0] for ev in queue]


@pytest.fixture
def rules(monkeypatch):
    """Records the master-event rules of the master driver core that the stores call."""
    calls = []

    def recorder(name):
        def rule(mode, code, instance, address, port, wrongDevice, lostDevice):
            calls.append((name, mode, code, instance, address, port))
            wrongDevice[port] = code == 0x1802
            lostDevice[port] = code == 0x1800
        return staticmethod(rule)

    for name in ("_processMasterTmgEventsState", "_processMasterStdEventsState"):
        monkeypatch.setattr(cb.IoddMasterDriver, name, recorder(name), raising=False)
    return calls


@pytest.fixture
def registry(monkeypatch):
    """A driver registry of the test's own, holding a 4-port master at ADDR."""
    drvman = Tarvosk.CommonDriverManager()
    monkeypatch.setattr(cb.IoddBaseDriver, "commonDrivers", drvman)
    FakeBaseDriver(drvman)
    master = FakeMasterDriver(drvman, ADDR, {"Firmware Version": "2.1"})
    master.numPorts = 4
    master.getCachedMasterInfo = lambda: master._masterInfo
    return drvman


class IpStore(cb.IpCommDriver):
    """A network base driver's event side: its lock, its connection errors and its poll."""

    def __init__(self):
        super().__init__()
        self._threadLock = threading.Lock()
        self._hasConnErr = {}
        self.polls = []
        self.pending = []  # raw TMG telegrams that the next poll brings in

    def _checkUpdateEvents(self, address=None):
        assert not self._threadLock.locked(), "the poll must run before the store lock is taken"
        self.polls.append(address)
        while self.pending:
            self._processEventTmg(self.pending.pop(0), address)


class UsbStore(cb.UsbCommDriver):
    """A USB master driver's event side: the comm mixin first, then the master driver state."""

    def __init__(self, numPorts=4):
        cb.CommDriver.__init__(self)
        self.numPorts = numPorts
        self._threadLock = threading.Lock()
        self.polls = 0

    def _checkUpdateEvents(self, address=None):
        assert not self._threadLock.locked()
        self.polls += 1


def telegram(port, raw):
    return bytes([len(raw) + 5, 0, 0x02, 0x41, port]) + raw


class TestStoreStep:
    def store(self, events, order, counters, port, raw, hook=None, store=True, numPorts=None, parser=None):
        hooked = []
        result = Comm._processEventEx(port, raw, ADDR, events, order, counters, 10, parser or Comm._parseTmgRawEvent,
                                      hook or (lambda *args: hooked.append(args)), store, numPorts)
        return result, hooked

    def test_full_queue_drops_oldest_event_and_its_order_entry(self):
        events, order, counters = {}, collections.deque(), {}
        self.store(events, order, counters, 2, tmgRaw(100))
        for code in range(1, 12):
            self.store(events, order, counters, 1, tmgRaw(code))
        self.store(events, order, counters, 2, tmgRaw(101))
        assert codes(events[1]) == list(range(2, 12))
        assert list(order) == [2] + [1] * 10 + [2]
        assert counters == {1: 11, 2: 2}

    def test_master_event_hooked_then_stored(self):
        events, order = {}, collections.deque()
        ev, hooked = self.store(events, order, {}, 3, tmgRaw(0x1800, master=True, mode=0x80))
        assert hooked == [(EventMode.DISAPPEARED, 0x1800, 1, ADDR, 3)]
        assert list(events[3]) == [ev] and list(order) == [3]

    def test_not_stored_event_still_hooked(self):
        ev, hooked = self.store(None, None, {}, 3, tmgRaw(0x1800, master=True), store=False)
        assert ev[0] == 0x1800 and len(hooked) == 1

    def test_device_event_not_hooked(self):
        events = {}
        _, hooked = self.store(events, collections.deque(), {}, 0, tmgRaw(0x5000))
        assert hooked == [] and list(events) == [0]

    def test_port_of_parser_wins(self):
        def parser(ret, port, address, counters):
            return ((7, None, EventMode.APPEARED, None, 1, 0.0, None), None, True, 5)

        events, order = {}, collections.deque()
        ev, hooked = self.store(events, order, {}, 1, b"", parser=parser)
        assert hooked[0][-1] == 5 and list(events) == [5] and list(order) == [5]

    @pytest.mark.parametrize("result, error, text", [
        ((1, 2, 3), ValueError, "not enough values to unpack"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ])
    def test_parser_result_must_have_four_items(self, result, error, text):
        events, order = {}, collections.deque()
        with pytest.raises(error, match=text):
            self.store(events, order, {}, 1, b"", parser=lambda *args: result)
        assert events == {} and not order

    def test_failing_hook_leaves_event_unstored(self):
        def hook(*args):
            raise RuntimeError("state")

        events, order = {}, collections.deque()
        with pytest.raises(RuntimeError):
            self.store(events, order, {}, 1, tmgRaw(0x1800, master=True), hook=hook)
        assert events == {} and not order

    def test_event_without_port_kept(self):
        def parser(ret, p, address, counters):
            return ((7, None, EventMode.APPEARED, None, 1, 0.0, None), None, False, None)

        events, order = {}, collections.deque()
        result, hooked = self.store(events, order, {}, 0, b"", numPorts=4, parser=parser)
        assert result[0] == 7 and list(events) == [None] and list(order) == [None]

    @pytest.mark.parametrize("port", [4, 255, -1, True, "1", 1.0])
    def test_event_for_no_port_of_the_master_dropped(self, api, capsys, port):
        def parser(ret, p, address, counters):
            return ((7, None, EventMode.APPEARED, None, 1, 0.0, None), None, True, port)

        events, order = {}, collections.deque()
        result, hooked = self.store(events, order, {}, 0, b"", numPorts=4, parser=parser)
        assert result is None and hooked == [] and events == {} and not order
        assert "WARNING: %s: event for unknown port %s dropped" % (ADDR, port) in capsys.readouterr().out


class TestIpStore:
    def test_construction(self):
        store = IpStore()
        assert (store.events, store.eventCounters, store.eventOrder, store._eventBufferSize) == ({}, {}, {}, 10)
        assert (store._wrongDevice, store._lostDevice) == ({}, {})

    def test_connection_error_queries(self):
        store = IpStore()
        store._hasConnErr[ADDR] = True
        assert store.hasConnectionError() is store._hasConnErr
        assert store.hasConnectionError("") is store._hasConnErr
        assert store.hasConnectionError(ADDR) is True
        assert store.hasConnectionError("127.0.0.9") is False

    def test_telegrams_stored_per_address_and_port(self, registry, rules):
        store = IpStore()
        assert store._processEventTmg(telegram(3, tmgRaw(0x1802, master=True)), ADDR) is None
        assert codes(store.events[ADDR][3]) == [0x1802] and list(store.eventOrder[ADDR]) == [3]
        assert rules == [("_processMasterTmgEventsState", EventMode.APPEARED, 0x1802, 1, ADDR, 3)]
        assert store._getWrongDeviceInfo(ADDR, 3) is True and store.getLostDeviceInfo(ADDR, 3) is False
        assert store._getWrongDeviceInfo(ADDR, 1) is None and store.getLostDeviceInfo("127.0.0.9", 1) is False

    def test_standard_rule_on_request(self, registry, rules):
        store = IpStore()
        store._processEvent(0, tmgRaw(0x1800, master=True), ADDR, Comm._parseTmgRawEvent,
                            store._processIpMasterStdEventsState)
        assert rules[0][0] == "_processMasterStdEventsState"
        assert store.getLostDeviceInfo(ADDR, 0) is True

    def test_not_stored_event_creates_no_queues(self, rules):
        store = IpStore()
        ev = store._processEvent(1, tmgRaw(9), ADDR, Comm._parseTmgRawEvent, store=False)
        assert ev[0] == 9
        assert store.events == {} and store.eventOrder == {}
        assert store.eventCounters == {ADDR: {1: 1}}
        assert store._wrongDevice == {ADDR: {}} and store._lostDevice == {ADDR: {}}
        assert store._getStatusEventAvailableFromBuffer(ADDR, 1) is False

    def test_events_of_unregistered_master_not_kept(self, registry, api, capsys):
        store = IpStore()
        assert store._processEvent(1, tmgRaw(9), "127.0.0.9", Comm._parseTmgRawEvent) is None
        assert store.events == {"127.0.0.9": {}}
        assert "event for unknown port 1 dropped" in capsys.readouterr().out

    def fill(self, store, ports):
        for i, port in enumerate(ports):
            store._processEvent(port, tmgRaw(0x100 * port + i), ADDR, Comm._parseTmgRawEvent)

    @pytest.mark.parametrize("ports, asked, result, left", [
        ([2, 1], None, (2, 0x200), [1]),
        ([2, 1, 1], 1, (1, 0x101), [2, 1]),
        ([2], 1, (None, None), [2]),
        ([], 1, (None, None), []),
    ])
    def test_read_in_arrival_order(self, registry, ports, asked, result, left):
        store = IpStore()
        self.fill(store, ports)
        port, event = store._readEventBuffer(ADDR, asked)
        assert (port, event and event[0]) == result
        assert list(store.eventOrder.get(ADDR, [])) == left
        assert store.polls == [ADDR]

    def test_read_with_port_and_empty_order_looks_at_queue(self, registry):
        store = IpStore()
        self.fill(store, [1])
        store.eventOrder[ADDR].clear()
        assert store._readEventBuffer(ADDR, 1)[0] == 1

    def test_eleven_events_read_back(self, registry):
        store = IpStore()
        self.fill(store, [1] * 11)
        got = [store._readEventBuffer(ADDR)[1][0] for _ in range(10)]
        assert got == [0x100 + i for i in range(1, 11)]
        assert store._readEventBuffer(ADDR) == (None, None)
        assert not store.eventOrder[ADDR]

    def test_poll_brings_events_in_before_read(self, registry):
        store = IpStore()
        store.pending.append(telegram(2, tmgRaw(0x4000)))
        assert store._readEventBuffer(ADDR)[0] == 2
        assert store._readEventBuffer("127.0.0.9") == (None, None)

    def test_events_available(self, registry):
        store = IpStore()
        self.fill(store, [1])
        assert store._getStatusEventAvailableFromBuffer(ADDR, None, 4) == [False, True, False, False]
        assert store._getStatusEventAvailableFromBuffer(ADDR, None, 0) == []
        assert store._getStatusEventAvailableFromBuffer(ADDR, 1) is True
        assert store._getStatusEventAvailableFromBuffer("127.0.0.9", 1) is False
        assert store.polls == [ADDR, ADDR, ADDR, "127.0.0.9"]

    def test_poll_failure_passes_and_lock_is_free(self, registry):
        store = IpStore()
        store._checkUpdateEvents = lambda address=None: (_ for _ in ()).throw(RuntimeError("poll"))
        with pytest.raises(RuntimeError):
            store._readEventBuffer(ADDR)
        assert not store._threadLock.locked()

    def test_abstract_poll(self):
        store = cb.IpCommDriver()
        with pytest.raises(Tarvosk.NotImplementedAbstract):
            store._readEventBuffer(ADDR)


class TestFirmwareProbe:
    def test_registered_master_answers_from_cache(self, registry):
        store = IpStore()
        store.getMaster = lambda addr: pytest.fail("must not open a registered master")
        assert store._tryGetFwVer(ADDR) == "2.1"
        assert registry.checkMasterDriver(ADDR)

    def test_probe_master_closed_and_unregistered(self, registry):
        store = IpStore()
        opened = []

        def getMaster(addr):
            m = FakeMasterDriver(registry, addr, {"Firmware Version": "3.0"})
            m.getCachedMasterInfo = lambda: m._masterInfo
            m.connect()
            opened.append(m)
            return m

        store.getMaster = getMaster
        assert store._tryGetFwVer("127.0.0.5") == "3.0"
        assert not registry.checkMasterDriver("127.0.0.5") and not opened[0].connected()
        assert store._tryGetFwVer("127.0.0.5") == "3.0"  # the address is free again

    @pytest.mark.parametrize("message, text", [("timeout", "failed to read master (timeout)"),
                                               ("", "failed to read master")])
    def test_driver_error_becomes_text(self, registry, api, capsys, message, text):
        store = IpStore()

        def getMaster(addr):
            raise Tarvosk.DriverException(message)

        store.getMaster = getMaster
        assert store._tryGetFwVer("127.0.0.5") == "Error: " + text
        assert "WARNING: 127.0.0.5: %s\n" % text in capsys.readouterr().out

    def test_missing_version_passes_after_release(self, registry):
        store = IpStore()

        def getMaster(addr):
            m = FakeMasterDriver(registry, addr, {})
            m.getCachedMasterInfo = lambda: m._masterInfo
            return m

        store.getMaster = getMaster
        with pytest.raises(KeyError):
            store._tryGetFwVer("127.0.0.5")
        assert not registry.checkMasterDriver("127.0.0.5")


class TestUsbStore:
    def test_first_event_creates_order_queue(self, rules):
        store = UsbStore()
        assert store.eventOrder is None
        store._processEventTmg(telegram(0, tmgRaw(0x1800, master=True)))
        assert list(store.eventOrder) == [0] and codes(store.events[0]) == [0x1800]
        assert rules == [("_processMasterTmgEventsState", EventMode.APPEARED, 0x1800, 1, None, 0)]
        assert store._lostDevice == {0: True}

    def test_not_stored_event_leaves_order_alone(self, rules):
        store = UsbStore()
        store._processEvent(1, tmgRaw(0x1802, master=True), None, Comm._parseTmgRawEvent,
                            store._processUsbMasterStdEventsState, False)
        assert store.eventOrder is None and store.events == {}
        assert rules[0][0] == "_processMasterStdEventsState" and store._wrongDevice == {1: True}

    def test_uses_master_order_queue_and_bound(self):
        store = UsbStore()
        store.eventOrder = collections.deque()
        for i in range(12):
            store._processEvent(2, tmgRaw(i), None, Comm._parseTmgRawEvent)
        assert codes(store.events[2]) == list(range(2, 12)) and list(store.eventOrder) == [2] * 10

    @pytest.mark.parametrize("port", [4, 5, 255])
    def test_event_of_port_beyond_master_dropped(self, api, capsys, port):
        store = UsbStore(numPorts=2)
        store._processEventTmg(telegram(port, tmgRaw(1)))
        assert store.events == {} and "event for unknown port %d dropped" % port in capsys.readouterr().out

    @pytest.mark.parametrize("channel", [4, 6, 7])  # the DIO pins of ports 0, 2 and 3
    def test_event_of_a_dio_channel_kept(self, channel):
        store = UsbStore(numPorts=4)
        store._processEventTmg(telegram(channel, tmgRaw(1)))
        assert list(store.events) == [channel] and list(store.eventOrder) == [channel]

    def test_events_available(self):
        store = UsbStore()
        store._processEventTmg(telegram(0, tmgRaw(1)))
        assert store._getStatusEventAvailableFromBuffer() == [True, False, False, False]
        assert store._getStatusEventAvailableFromBuffer(2) is False
        assert store.polls == 2
        store.numPorts = 0
        assert store._getStatusEventAvailableFromBuffer() == []

    def test_short_telegram(self):
        with pytest.raises(IndexError):
            UsbStore()._processEventTmg(bytes(4))


def test_store_hooks_drive_the_standard_rule(registry):
    ip, usb = IpStore(), UsbStore()
    for store, hook, address in ((ip, ip._processIpMasterStdEventsState, ADDR),
                                 (usb, usb._processUsbMasterStdEventsState, None)):
        store._processEvent(1, tmgRaw(0x1802, master=True), address, Comm._parseTmgRawEvent, hook)
        store._processEvent(2, tmgRaw(0x1800, master=True), address, Comm._parseTmgRawEvent, hook, False)
    assert (ip._getWrongDeviceInfo(ADDR, 1), ip.getLostDeviceInfo(ADDR, 2)) == (True, True)
    assert (usb._wrongDevice.get(1), usb._lostDevice.get(2)) == (True, True)
