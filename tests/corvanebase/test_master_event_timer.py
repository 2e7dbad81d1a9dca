"""IoddMasterDriver: one tick of the event-check timer (reads, failure counting, collection,
callbacks) and the rule that a failing tick never ends the timer."""
import socket

import pytest
import serial
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb
from support.scripted_master import (DeviceObject, EventMode, EventSource, drvev, event_threads,  # noqa: F401
                                     make_master, registry, wait_until)


def log(capsys):
    """(head, text) of every log line written since the last call (traceback lines left out)."""
    out = []
    for line in capsys.readouterr().out.splitlines():
        if not line.startswith("[") or "] " not in line:
            continue
        head, text = line.split("] ", 1)[1].split(": ", 1)
        out.append((head, text))
    return out


@pytest.fixture
def m(make_master):
    """A connected master whose timer is made but not started: the test runs the ticks."""
    master = make_master(debug=1)
    master.connect()
    return master


def tick(master):
    master._eventTimerCallback()
    assert master._eventTimerCbActive is False


E1, E2, E3 = drvev(counter=1), drvev(counter=2), drvev(counter=3)


class TestReads:
    def test_not_connected(self, m, capsys):
        m._connected = False
        m.events.append((1, E1, False))
        capsys.readouterr()
        tick(m)
        assert m.readCalls == [] and log(capsys) == [("DEBUG", "Event callback triggered: 127.0.0.9")]

    def test_no_event_resets_error_count(self, m, capsys):
        m._nConnErr = 2
        capsys.readouterr()
        tick(m)
        assert m._nConnErr == 0 and len(m.readCalls) == 1 and m.readCalls[0][:2] == (None, 2.0)
        assert log(capsys) == [("DEBUG", "Event callback triggered: 127.0.0.9")]

    def test_skips_tick_while_previous_runs(self, m):
        m._eventTimerCbActive = True
        m._eventTimerCallback()
        assert m.readCalls == [] and m._eventTimerCbActive is True

    @pytest.mark.parametrize("quiet", [False, True])
    def test_failures_become_warnings(self, m, capsys, quiet):
        if quiet:
            Tarvosk.CommonDriverManager.iodd._logger._logLevel = 3
        heads, counts = [], []
        for _ in range(5):
            m.events.append(Tarvosk.CommException("line down"))
            capsys.readouterr()
            tick(m)
            heads.append([h for h, text in log(capsys) if text.startswith("Failed to read event: line down")])
            counts.append(m._nConnErr)
        assert counts == [1, 2, 3, 3, 3]
        if quiet:
            assert heads == [[], [], [], ["WARNING"], ["WARNING"]]
        else:
            assert heads == [["DEBUG"], ["DEBUG"], ["DEBUG"], ["WARNING"], ["WARNING"]]
        tick(m)
        assert m._nConnErr == 0

    def test_traceback_text_at_debug_level(self, m, capsys):
        m._nConnErr = 3
        m.events.append(Tarvosk.CommException("line down"))
        capsys.readouterr()
        tick(m)
        out = capsys.readouterr().out
        assert "WARNING: Failed to read event: line downTraceback (most recent call last)" in out

    def test_connection_error_keeps_debug_level(self, m, capsys):
        m.connError = True
        m._nConnErr = 5
        m.events.append(Tarvosk.CommException("line down"))
        capsys.readouterr()
        tick(m)
        assert ("DEBUG", "Failed to read event: line down") in log(capsys) and m._nConnErr == 6

    @pytest.mark.parametrize("error", [
        urllib3.exceptions.ReadTimeoutError(None, "http://127.0.0.1/", "read timed out"),
        urllib3.exceptions.ConnectTimeoutError("connect timed out"),
        socket.timeout("timed out"),
        serial.SerialTimeoutException("write timeout"),
    ])
    def test_timeouts_are_not_counted(self, m, capsys, error):
        m._nConnErr = 3
        m.events.append(error)
        capsys.readouterr()
        tick(m)
        assert [h for h, text in log(capsys) if text.startswith("Failed to read event")] == ["DEBUG"]
        assert m._nConnErr == 3

    def test_timeouts_without_pyserial(self, m, capsys, monkeypatch):
        monkeypatch.delattr(cb, "serial")
        m._nConnErr = 3
        m.events.append(socket.timeout("timed out"))
        m.events.append(serial.SerialTimeoutException("write timeout"))
        tick(m)
        tick(m)
        heads = [h for h, text in log(capsys) if text.startswith("Failed to read event")]
        assert heads == ["DEBUG", "WARNING"] and m._nConnErr == 3

    def test_reads_on_while_events_are_available(self, m):
        m.events.extend([(1, E1, False), (2, E2, False), (1, E3, False)])
        tick(m)
        assert [c[:2] for c in m.readCalls] == [(None, 2.0), (None, 0), (None, 0)]
        assert m.getEventCollection() == [(1, E1, False), (2, E2, False), (1, E3, False)]

    def test_slow_master_reads_one_event_per_tick(self, m):
        m.slow = True
        m.events.extend([(1, E1, False), (2, E2, False)])
        tick(m)
        assert len(m.readCalls) == 1 and len(m.getEventCollection()) == 1
        tick(m)
        assert len(m.getEventCollection()) == 2

    def test_failure_of_a_following_read(self, m, capsys):
        m.events.extend([(1, E1, False), Tarvosk.CommException("gone")])
        capsys.readouterr()
        tick(m)
        assert ("WARNING", "Failed to read event: gone") in log(capsys) and m._nConnErr == 0
        assert len(m.getEventCollection(1)) == 1

    def test_log_line(self, m, capsys):
        m.events.append((1, drvev(code=16, source=EventSource.MASTER, counter=3, text="Port lost"), False))
        capsys.readouterr()
        tick(m)
        assert ("INFO", "127.0.0.9 port 1: Read event ('Port lost', 16, 'ERROR', 'APPEARED', 'MASTER', 3)") in log(
            capsys)


class TestCollection:
    def test_bounded_collection(self, m):
        m.setEventCollectionSize(1, 2)
        m.events.extend([(1, E1, False), (1, E2, True)])
        tick(m)
        assert m.popEventFifo(1) == (1, E1, False)
        m.events.append((1, E3, False))
        tick(m)
        assert m.getEventCollection(1) == [(E2, True), (E3, False)]
        assert list(m.eventCollectionOrder) == [1, 1] and m.eventCollectionFifo[1] == 0
        assert m.popEventFifo(1) == (1, E2, True)

    def test_size_zero_delivers_without_storing(self, m):
        dev = DeviceObject()
        calls = []
        m.setEventCallback(None, lambda *a: calls.append(a), dev)
        m.setEventCollectionSize(None, 0)
        m.setEventCallback(1, lambda *a: None, dev)  # keeps event checking enabled
        m.events.append((1, E1, False))
        tick(m)
        assert len(calls) == 1 and m._eventCollections is None and m.eventCollectionFifo is None

    @pytest.mark.parametrize("port", [4, 7, -1])
    def test_port_out_of_range_is_logged(self, m, capsys, port):
        m.events.extend([(port, E1, False), (1, E2, False)])
        capsys.readouterr()
        tick(m)
        warnings = [text for head, text in log(capsys) if head == "WARNING"]
        assert len(warnings) == 1
        assert warnings[0].startswith("127.0.0.9: Event check failed: Event out of range: 127.0.0.9, port %d, event ("
                                      % port)
        assert m.getEventCollection() == []
        tick(m)
        assert m.getEventCollection() == [(1, E2, False)]

    def test_naming_error_is_logged(self, m, capsys, registry):
        dev = DeviceObject()

        def broken(code):
            raise KeyError(code)

        dev._getEventNameDescr = broken
        registry.addConnectedDev((m.address, 1), dev)
        m.events.append((1, drvev(source=EventSource.DEVICE), False))
        capsys.readouterr()
        tick(m)
        warnings = [text for head, text in log(capsys) if head == "WARNING"]
        assert len(warnings) == 1 and warnings[0].startswith("127.0.0.9: Event check failed: 6144")
        m.events.append((2, E2, False))
        tick(m)
        assert m.getEventCollection() == [(2, E2, False)]

    def test_failing_tick_keeps_the_timer_running(self, make_master):
        m = make_master({"eventCheckPeriod": 0.1})
        m.connect()
        m.events.append((9, E1, False))
        assert wait_until(lambda: not m.events and not m._eventTimerCbActive)
        m.events.append((2, E2, False))
        assert wait_until(lambda: m.getEventCollection() == [(2, E2, False)])
        assert m._eventTimer.is_alive() and len(event_threads()) == 1


class TestCallbacks:
    def test_both_callbacks_all_ports_first(self, m):
        dev = DeviceObject()
        calls = []
        m.setEventCallback(None, lambda *a: calls.append(("all", a)), dev)
        m.setEventCallback(2, lambda *a: calls.append(("port", a)), dev)
        m.events.extend([(2, E1, False), (1, E2, True)])
        tick(m)
        decoded2 = (2, 0x1800, "ERROR", "APPEARED", "PORT", 1, None)
        decoded1 = (1, 0x1800, "ERROR", "APPEARED", "PORT", 2, None)
        assert calls == [("all", decoded2), ("port", decoded2), ("all", decoded1)]
        assert dev.parseCalls[0] == (E1, 2, False, 1) and dev.parseCalls[2] == (E2, 1, True, 1)

    def test_parameter_count_decides_arguments(self, m):
        dev = DeviceObject()
        got = []

        def six(a, b, c, d, e, f):
            got.append((a, b, c, d, e, f))

        def single(event):
            got.append(event)

        m.setEventCallback(1, six, dev)
        m.setEventCallback(2, single, dev)
        dev._parseEvent = lambda drvev, port, dio, count: ({"count": count} if port == 2 else tuple(range(7)), "d")
        m.events.extend([(1, E1, False), (2, E2, False)])
        tick(m)
        assert got == [(0, 1, 2, 3, 4, 5), {"count": 1}]

    def test_disconnected_device_object_gets_nothing(self, m):
        dev = DeviceObject(connected=False)
        calls = []
        m.setEventCallback(1, lambda *a: calls.append(a), dev)
        m.events.append((1, E1, False))
        tick(m)
        assert calls == [] and dev.parseCalls == [] and len(m.getEventCollection(1)) == 1

    def test_callback_runs_without_the_lock(self, m):
        dev = DeviceObject()
        seen = []

        def callback(*args):
            seen.append((m._threadLock.locked(), len(m.getEventCollection()), m.getEventCallback(1) is callback))
            m.setEventCollectionSize(3, 2)

        m.setEventCallback(1, callback, dev)
        m.events.extend([(1, E1, False), (1, E2, False)])
        tick(m)
        assert seen == [(False, 1, True), (False, 2, True)] and m.getEventCollectionSize(3) == 2

    def test_failing_callback_is_logged_and_others_go_on(self, m, capsys):
        dev = DeviceObject()
        calls = []

        def broken(*args):
            raise RuntimeError("callback broke")

        m.setEventCallback(None, broken, dev)
        m.setEventCallback(1, lambda *a: calls.append(a[5]), dev)
        m.setEventCallback(2, lambda *a: calls.append(a[5]), None)
        m.events.extend([(1, E1, False), (2, E2, False), (1, E3, False)])
        capsys.readouterr()
        tick(m)
        assert calls == [1, 3] and len(m.getEventCollection()) == 3
        warnings = [text for head, text in log(capsys) if head == "WARNING"]
        assert warnings[0].startswith("127.0.0.9 port 1: Event callback failed: callback broke")
        # three events through the broken all-ports callback, one without a device object
        assert len([w for w in warnings if "Event callback failed" in w]) == 4
