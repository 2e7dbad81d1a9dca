"""IoddMasterDriver: reading the event collections, the event log line, the decoding of
events (names, texts, time texts) and the naming of master events from their tables."""
import datetime
import time

import pytest

from kestrix.base import _CorvaneBase as cb
from support.scripted_master import (DeviceObject, EventMode, EventSource, EventType, Master, drvev,  # noqa: F401
                                     make_master, registry)

A, D, S = EventMode.APPEARED, EventMode.DISAPPEARED, EventMode.SINGLE_SHOT
TMG = cb.CommonMasterDriver._masterEvents["TMG"]
IFM = cb.CommonMasterDriver._masterEvents["IFM"]


@pytest.fixture
def m(make_master):
    master = make_master(debug=1)
    master.connect()
    return master


def feed(master, *events):
    """Lets the event timer read the events (port, DriverEvent, dioEvent) in one tick."""
    master.events.extend(events)
    master._eventTimerCallback()


EV = [drvev(counter=n) for n in range(6)]


class TestCollections:
    def test_nothing_collected(self, m):
        assert m.popEventFifo() == (None, None, None) and m.popEventFifo(1) == (None, None, None)
        assert m.getEventCollection() == [] and m.getEventCollection(1) == []
        assert m.clearEventCollection(1) is None and m.clearEventCollection() is None

    def test_pop_leaves_events_in_place(self, m):
        feed(m, (1, EV[1], False), (1, EV[2], True))
        assert m.popEventFifo(1) == (1, EV[1], False) and m.popEventFifo(1) == (1, EV[2], True)
        assert m.popEventFifo(1) == (1, None, None) and m.popEventFifo(2) == (2, None, None)
        assert m.getEventCollection(1) == [(EV[1], False), (EV[2], True)]

    def test_all_ports_in_arrival_order(self, m):
        feed(m, (1, EV[1], False), (2, EV[2], False), (1, EV[3], True))
        assert m.getEventCollection() == [(1, EV[1], False), (2, EV[2], False), (1, EV[3], True)]
        assert m.popEventFifo(1)[1] == EV[1]
        assert m.popEventFifo() == (1, EV[3], True)
        assert m.popEventFifo() == (2, EV[2], False)
        assert m.popEventFifo()[1:] == (None, None)

    def test_collection_is_a_copy(self, m):
        feed(m, (1, EV[1], False))
        got = m.getEventCollection(1)
        got.append("x")
        feed(m, (1, EV[2], False))
        assert got == [(EV[1], False), "x"] and m.getEventCollection(1) == [(EV[1], False), (EV[2], False)]

    def test_clear_one_port(self, m):
        feed(m, (1, EV[1], False), (2, EV[2], False), (1, EV[3], False))
        m.popEventFifo(1)
        m.popEventFifo(2)
        m.clearEventCollection(1)
        assert m.popEventFifo(1) == (1, None, None) and m.getEventCollection(1) == []
        assert m.getEventCollection() == [(2, EV[2], False)] and m.popEventFifo(2) == (2, None, None)
        feed(m, (1, EV[4], False))
        assert m.popEventFifo(1) == (1, EV[4], False)

    def test_clear_all(self, m):
        feed(m, (1, EV[1], False), (2, EV[2], False))
        m.clearEventCollection()
        assert m.popEventFifo() == (None, None, None) and m.getEventCollection() == []
        assert m._eventCollections is None and m.eventCollectionFifo is None and len(m.eventCollectionOrder) == 0

    @pytest.mark.parametrize("op", ["getEventCollection", "popEventFifo", "clearEventCollection"])
    @pytest.mark.parametrize("port", [4, -1])
    def test_port_without_slot(self, m, op, port):
        # A negative number names no port, not one counted from the end.
        feed(m, (1, EV[1], False), (3, EV[3], False))
        with pytest.raises(IndexError):
            getattr(m, op)(port)
        assert m.getEventCollection() == [(1, EV[1], False), (3, EV[3], False)] and not m._threadLock.locked()
        assert m.eventCollectionFifo == [0, 0, 0, 0]


class TestLogEvent:
    @pytest.mark.parametrize("event, description, text", [
        (("Device has been disconnected: line break", 16, "ERROR", "APPEARED", "MASTER", 3, "12:00:00.000"), None,
         "('Device has been disconnected: line break', 16, 'ERROR', 'APPEARED', 'MASTER', 3)"),
        ((16, EventType.ERROR, A, EventSource.MASTER, 3, 1.5), "", "(16, 'ERROR', 'APPEARED', 'MASTER', 3)"),
        ("plain text", "what happened", "plain text: what happened"),
        ([1, 2], None, "[1, 2]"),
        (("it's", 1, None, "A", "B", 2, "t"), "d", "(\"it's\", 1, None, 'A', 'B', 2): d"),
    ])
    def test_line(self, m, capsys, event, description, text):
        capsys.readouterr()
        assert m.logEvent(2, event, description) is None
        assert capsys.readouterr().out.split("INFO: ", 1)[1] == "127.0.0.9 port 2: Read event %s\n" % text

    def test_own_logger(self, m):
        lines = []
        logger = type("L", (), {"info": lambda self, fmt, *args: lines.append(fmt % args)})()
        m.logEvent(1, "x", None, logger)
        assert lines == ["127.0.0.9 port 1: Read event x"]


def local_clock(stamp):
    return time.strftime("%H:%M:%S", time.localtime(stamp))


class TestParseEvent:
    @pytest.fixture
    def tm(self, m):
        m.isMasterEventCode = lambda code: code in TMG
        m.getMasterEventName = lambda code, mode=None: Master.getMasterEventNameEx(TMG, code, mode)
        return m

    @pytest.mark.parametrize("event, dio, iodd, name, description", [
        (drvev(code=16, source=EventSource.MASTER, text="Master says"), False, None, "Master says", ""),
        (drvev(code=16, source=EventSource.MASTER, mode=D), False, None,
         "Device has been disconnected: device is in operate", ""),
        (drvev(code=0x8C10, source=EventSource.DEVICE, text="ignored"), False, None, "", ""),
        (drvev(code=0x8C10, source=0, text="ignored"), False, DeviceObject(), "dev35856", "device event 35856"),
        (drvev(code=999, source=EventSource.PORT), False, DeviceObject(), "", ""),
        (drvev(code=999, source=EventSource.PORT), True, None, " (pin2)", ""),
        (drvev(code=26, source=EventSource.PORT), True, None,
         "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72 (pin2)", ""),
    ])
    def test_names(self, tm, event, dio, iodd, name, description):
        parsed, descr = tm._parseEvent(event, dio, iodd)
        assert (parsed[0], descr) == (name, description)
        assert parsed[1:6] == (event[0], "ERROR", str(event[2]), str(event[3]), event[4])

    @pytest.mark.parametrize("type, text", [(EventType.INFO, None), (EventType.DEBUG, "DEBUG"), (None, None),
                                            ("custom", "custom")])
    def test_type_text(self, tm, type, text):
        assert tm._parseEvent(drvev(type=type), False)[0][2] == text

    @pytest.mark.parametrize("stamp, text", [
        (datetime.timedelta(seconds=65.1234567), "0:01:05.123 after startup"),
        (datetime.timedelta(seconds=65), "0:01:05 after startup"),
        (datetime.timedelta(days=1, seconds=5), "1 day, 0:00:05 after startup"),
        (datetime.timedelta(days=3, seconds=5, microseconds=999999), "3 days, 0:00:05.999 after startup"),
        (datetime.datetime(2024, 5, 1, 12, 0, 5, 123456), "12:00:05.123"),
        (datetime.datetime(2024, 5, 1, 12, 0, 5), "12:00:05"),
        (datetime.time(0, 1, 5, 123456), "00:01:05.123 after startup"),
    ])
    def test_time_text(self, tm, stamp, text):
        assert tm._parseEvent(drvev(time=stamp), False)[0][6] == text

    @pytest.mark.parametrize("stamp, second, millis", [
        (1700000005.05, 1700000005, "050"),
        (1700000005, 1700000005, "000"),
        (1700000005.9994, 1700000005, "999"),
        (1700000005.9996, 1700000006, "000"),
        (1700000059.99999, 1700000060, "000"),
    ])
    def test_epoch_time_text(self, tm, stamp, second, millis):
        assert tm._parseEvent(drvev(time=stamp), False)[0][6] == "%s.%s" % (local_clock(second), millis)

    def test_errors_pass(self, tm):
        with pytest.raises(TypeError):
            tm._parseEvent(drvev(time="yesterday"), False)
        dev = DeviceObject()
        dev._getEventNameDescr = lambda code: ("only a name",)
        with pytest.raises(ValueError):
            tm._parseEvent(drvev(source=EventSource.DEVICE), False, dev)


MASKED = ({0xC005: "plain write error", 0x1234: "plain"},
          {(0xC000, 0xF000): "ISDU write error with index %s", (0x1000, 0xF000): "", (0xC005, 0xFFFF): "exact"})


class TestMasterEventNames:
    @pytest.mark.parametrize("mode, name", [
        (A, "Device has been disconnected: line break"),
        (S, "Device has been disconnected: line break"),
        (D, "Device has been disconnected: device is in operate"),
        (None, "Device has been disconnected: line break / device is in operate"),
    ])
    def test_three_text_record(self, mode, name):
        assert Master.getMasterEventNameEx(TMG, 16, mode) == name

    @pytest.mark.parametrize("mode", [A, D, S, None])
    def test_port_event_texts_for_every_mode(self, mode):
        assert Master.getMasterEventNameEx(IFM, 0x1600, mode) == "Overvoltage USUS error message"
        assert Master.getMasterEventNameEx(IFM, 16, mode).startswith("Device has been disconnected: ")

    @pytest.mark.parametrize("code, name", [
        (0xC007, "ISDU write error with index 7"),
        (0xC005, "exact"),
        (0x1234, "plain"),
        (0x1235, ""),
        (0x7777, ""),
    ])
    def test_pair_form(self, code, name):
        assert Master.getMasterEventNameEx(MASKED, code, A) == name

    @pytest.mark.parametrize("mode", [A, None])
    def test_plain_table(self, mode):
        assert Master.getMasterEventNameEx(TMG, 9999, mode) == ""
        assert Master.getMasterEventNameEx(cb.CommonMasterDriver._masterEvents["STD"], 0x1800, mode) == (
            "No Device communication (COMLOST)")
