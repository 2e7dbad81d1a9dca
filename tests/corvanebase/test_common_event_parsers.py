"""Event qualifier codecs, the TMG raw-event parser and the REST event parser."""
import datetime

import pytest

import kestrix.base._CorvaneBase as cb
from support.scripted_common_master import clock  # noqa: F401

C = cb.CommonMasterDriver
EventType, EventMode, EventSource = cb.Corvane.EventType, cb.Corvane.EventMode, cb.Corvane.EventSource
parseTmg = cb.CommDriver._parseTmgRawEvent
parseRest = cb.CommDriver._parseRestEvent


@pytest.mark.parametrize("raw, expected", [
    (0x40, EventMode.SINGLE_SHOT), (0x7F, EventMode.SINGLE_SHOT), (0x80, EventMode.DISAPPEARED),
    (0xC0, EventMode.APPEARED), (0x3F, 0), (0x1C0, EventMode.APPEARED),
])
def test_mode_from_qualifier(raw, expected):
    got = C._evModeFromRaw(raw)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("raw, expected", [
    (0x10, EventType.NOTIFICATION), (0x20, EventType.WARNING), (0xF4, EventType.ERROR), (0x4F, 0),
])
def test_type_from_qualifier(raw, expected):
    got = C._evTypeFromRaw(raw)
    assert got == expected and type(got) is type(expected)


class TestTmgRawEvent:
    @pytest.mark.parametrize("hexdata, fields", [
        ("05C030000134 12", (0x1234, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER, 5, True)),
        ("05C030000034 12", (0x1234, EventType.ERROR, EventMode.APPEARED, EventSource.DEVICE, 5, False)),
        ("0140100000 0018", (0x1800, EventType.NOTIFICATION, EventMode.SINGLE_SHOT, EventSource.DEVICE, 1, False)),
        ("007F4F00FF", (0, 0, EventMode.SINGLE_SHOT, EventSource.MASTER, 0, True)),
        ("003F2000000100000000000000000001", (2 ** 80 + 1, EventType.WARNING, 0, EventSource.DEVICE, 0, False)),
    ])
    def test_decoding(self, clock, hexdata, fields):
        counters = {}
        event, instance, isMaster, port = parseTmg(bytes.fromhex(hexdata.replace(" ", "")), 2, "127.0.0.1", counters)
        code, evtype, mode, source, inst, master = fields
        assert event == (code, evtype, mode, source, 1, 1000.0, None)
        assert (instance, isMaster, port) == (inst, master, 2)
        assert counters == {2: 1}

    def test_other_byte_sequences(self, clock):
        for raw in (bytearray.fromhex("05C0300001"), memoryview(bytes.fromhex("05C0300001")), [5, 0xC0, 0x30, 0, 1]):
            assert parseTmg(raw, 0, None, {})[0][:4] == (0, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER)

    def test_counters_per_port(self, clock):
        counters = {}
        got = [parseTmg(bytes(5), port, None, counters)[0][4] for port in (1, 1, 3)]
        assert got == [1, 2, 1] and counters == {1: 2, 3: 1}

    @pytest.mark.parametrize("raw, error", [(bytes(4), IndexError), ("05C0300001", TypeError)])
    def test_malformed_leaves_counters(self, raw, error):
        counters = {1: 4}
        with pytest.raises(error):
            parseTmg(raw, 1, None, counters)
        assert counters == {1: 4}


def restEvent(**changes):
    ev = {
        "severity": "NOTICE",
        "origin": {"portNumber": 2, "deviceAlias": "dev2"},
        "message": {"code": 0x1800, "mode": "APPEARS", "text": "No device"},
        "time": "2024-03-01T10:20:30Z",
    }
    for key, value in changes.items():
        if value is None:
            ev.pop(key)
        else:
            ev[key] = value
    return ev


class TestRestEvent:
    def test_device_event(self):
        counters = {}
        event, instance, isMaster, port = parseRest(restEvent(), 0, "127.0.0.1", counters)
        code, evtype, mode, source, counter, when, text = event
        assert (code, evtype, mode, source, counter, text) == (
            0x1800, EventType.NOTIFICATION, EventMode.APPEARED, EventSource.DEVICE, 1, "No device")
        assert when == datetime.datetime(2024, 3, 1, 10, 20, 30, tzinfo=datetime.timezone.utc)
        assert when.utcoffset() == datetime.timedelta(0)
        assert (instance, isMaster, port) == (None, False, 2)
        assert counters == {2: 1}

    @pytest.mark.parametrize("origin, source, isMaster, port", [
        ({"portNumber": 2}, EventSource.PORT, True, 2),
        ({"masterNumber": 1}, EventSource.MASTER, True, None),
        ({"gateway": True}, EventSource.GATEWAY, True, None),
        ({}, None, True, None),
        ({"portNumber": 0, "masterNumber": 1}, EventSource.MASTER, True, 0),
    ])
    def test_source_rule(self, origin, source, isMaster, port):
        counters = {}
        event, _, master, got = parseRest(restEvent(origin=origin), 5, None, counters)
        assert (event[3], master, got) == (source, isMaster, port)
        assert counters == {port: 1}

    @pytest.mark.parametrize("severity, mode, evtype, evmode", [
        ("error", "SINGLESHOT", EventType.ERROR, EventMode.SINGLE_SHOT),
        ("Warning", "DISAPPEARS", EventType.WARNING, EventMode.DISAPPEARED),
        ("NOTIFICATION", "appeared", EventType.NOTIFICATION, EventMode.APPEARED),
    ])
    def test_names(self, severity, mode, evtype, evmode):
        event = parseRest(restEvent(severity=severity, message={"code": 7, "mode": mode}), 0, None, {})[0]
        assert (event[1], event[2], event[6]) == (evtype, evmode, None)

    @pytest.mark.parametrize("rtime, expected", [
        ("PT5S", datetime.datetime.fromtimestamp(1000.0) + datetime.timedelta(seconds=5)),
        ("P1D", datetime.datetime.fromtimestamp(1000.0) + datetime.timedelta(days=1)),
        ("2024-03-01T10:20:30+02:00",
         datetime.datetime(2024, 3, 1, 10, 20, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
        ("10:20:30.5", datetime.time(10, 20, 30, 500000)),
        ("1:00:00:01.000000", datetime.datetime(1900, 1, 2, 0, 0, 1)),
        ("2:10:00:00.5", datetime.datetime(1900, 1, 3, 10, 0, 0, 500000)),
        ("yesterday", "yesterday"),
    ])
    def test_time_rules(self, clock, rtime, expected):
        assert parseRest(restEvent(time=rtime), 0, None, {})[0][5] == expected

    @pytest.mark.parametrize("event, error", [
        (restEvent(severity=None), KeyError),
        (restEvent(time=None), KeyError),
        (restEvent(message={"code": 1}), KeyError),
        (restEvent(message={"code": 1, "mode": "SOMETIMES"}), ValueError),
        (restEvent(severity="LOUD"), ValueError),
        (restEvent(time="x:10:00:00.5"), ValueError),
        (restEvent(time="1:10:00:00"), ValueError),
    ])
    def test_malformed_leaves_counters(self, event, error):
        counters = {2: 3}
        with pytest.raises(error):
            parseRest(event, 0, None, counters)
        assert counters == {2: 3}

    @pytest.mark.parametrize("rtime", ["2024-03-01Tgarbage", "PXS", "1:2:x"])
    def test_bad_iso_text(self, rtime):
        import isodate

        with pytest.raises(isodate.ISO8601Error):
            parseRest(restEvent(time=rtime), 0, None, {})
