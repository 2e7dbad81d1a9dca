"""IoddMasterDriver: event check period, collection sizes, callbacks, the set-up of the
event-check timer (it runs exactly while event checking is enabled) and the event order."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from support.scripted_master import (ScriptedMaster, drvev, event_threads, make_master, registry,  # noqa: F401
                                     wait_until)

APP_ERROR = "^Application error. Please send report to support team.$"


def lines(capsys, head):
    return [line.split(head, 1)[1] for line in capsys.readouterr().out.splitlines() if head in line]


def collected(m, port, events):
    """Puts events into a port's collection the way the event timer does."""
    with m._threadLock:
        for ev in events:
            m._eventCollections = m._eventCollections or [None] * m.numPorts
            m.eventCollectionFifo = m.eventCollectionFifo or [0] * m.numPorts
            m._eventCollections[port] = (m._eventCollections[port] or []) + [(ev, False)]
            m.eventCollectionOrder.append(port)


class TestPeriod:
    @pytest.mark.parametrize("value, stored, warned", [(0.05, 0.1, True), (0.1, 0.1, False), (2, 2, False),
                                                       (-1, -1, False), (0, 0, False)])
    def test_assign(self, make_master, capsys, value, stored, warned):
        m = make_master(debug=1)
        capsys.readouterr()
        m.eventCheckPeriod = value
        assert m.eventCheckPeriod == stored
        expected = ["Increasing event check period 0.05 to 0.1s."] if warned else []
        assert lines(capsys, "WARNING: ") == expected
        assert (m._eventTimer is not None) is (stored > 0)

    def test_same_period_restarts_timer(self, make_master, capsys):
        m = make_master(debug=1)
        with m._threadLock:
            m._setupEventTimer()
        first = m._eventTimer
        capsys.readouterr()
        m.eventCheckPeriod = 0.5
        assert m._eventTimer is not first and m._eventTimer.interval == 0.5
        assert lines(capsys, "INFO: ") == ["Stopped event checking timer: 127.0.0.9",
                                           "Starting event checking timer: 127.0.0.9"]

    def test_master_without_events(self, make_master):
        m = make_master(debug=1)
        m.getMinEventCheckPeriod = lambda: 0
        for value in (0, 1.0):
            with pytest.raises(Tarvosk.DriverException, match="^Events not supported by this master$"):
                m.eventCheckPeriod = value
            with pytest.raises(Tarvosk.DriverException, match="^Events not supported by this master$"):
                m.updateEventSettings(None, value, None, None, None)
        assert m.eventCheckPeriod == 0.5 and not m._threadLock.locked()


class TestCollectionSize:
    def test_per_port_then_all(self, make_master):
        m = make_master(debug=1)
        m.setEventCollectionSize(1, 5)
        assert m.getEventCollectionSize() == [10, 5, 10, 10] and m.getEventCollectionSize(1) == 5
        collected(m, 1, ["a", "b", "c", "d"])
        collected(m, 2, ["e"])
        collected(m, 1, ["f"])
        m.setEventCollectionSize(None, 3)
        assert m.getEventCollectionSize() == 3 and m.getEventCollectionSize(2) == 3
        assert [e for e, _ in m.getEventCollection(1)] == ["c", "d", "f"]
        assert list(m.eventCollectionOrder) == [1, 1, 2, 1]

    def test_size_zero_empties_port(self, make_master):
        m = make_master(debug=1)
        collected(m, 2, ["a", "b"])
        collected(m, 1, ["c"])
        m.setEventCollectionSize(2, 0)
        assert m.getEventCollection(2) == [] and m.getEventCollectionSize(2) == 0
        assert list(m.eventCollectionOrder) == [1]

    def test_read_position_follows_trimmed_events(self, make_master):
        m = make_master(debug=1)
        collected(m, 1, ["a", "b", "c", "d"])
        assert [m.popEventFifo(1)[1] for _ in range(3)] == ["a", "b", "c"]
        m.setEventCollectionSize(1, 2)
        assert m.popEventFifo(1)[1] == "d"
        collected(m, 1, ["e"])
        assert m.popEventFifo(1)[1] == "e"

    def test_bad_values(self, make_master):
        m = make_master(debug=1)
        with pytest.raises(ValueError):
            m.setEventCollectionSize(1, "many")
        assert m.getEventCollectionSize() == 10
        with pytest.raises(IndexError):
            m.setEventCollectionSize(7, 3)
        assert m.getEventCollectionSize() == [10, 10, 10, 10] and not m._threadLock.locked()
        m.setEventCollectionSize(1, "4")
        assert m.getEventCollectionSize(1) == 4

    def test_negative_port_refused(self, make_master):
        # -1 names no port: neither the last port's size nor its collection changes.
        m = make_master(debug=1)
        collected(m, 3, ["a", "b"])
        with pytest.raises(IndexError):
            m.setEventCollectionSize(-1, 0)
        assert m.getEventCollectionSize() == 10 and [e for e, _ in m.getEventCollection(3)] == ["a", "b"]
        assert list(m.eventCollectionOrder) == [3, 3] and not m._threadLock.locked()


class TestCallbacks:
    def test_set_and_get(self, make_master):
        m = make_master(debug=1)
        assert m.getEventCallback(3) is None and m.getEventCallback() is None
        m.setEventCallback(None, print, "iodd")
        assert m.getEventCallback() is print and m._eventCallback == (print, "iodd")
        m.setEventCallback(1, len)
        assert m.getEventCallback(1) is len and m.getEventCallback(3) is None
        assert m._eventCallbacks == [None, (len, None), None, None]
        m.setEventCallback(1, None)
        m.setEventCallback(None, 0)
        assert m.getEventCallback(1) is None and m._eventCallback is None

    def test_not_callable(self, make_master):
        m = make_master(debug=1)
        m.setEventCallback(None, "text")
        assert m._eventCallback == ("text", None)
        with pytest.raises(TypeError, match="^Not a callable$"):
            m.setEventCallback(1, "text")
        assert m._eventCallbacks is None and not m._threadLock.locked()

    def test_update_event_settings(self, make_master):
        m = make_master(debug=1)
        with m._threadLock:
            assert m.updateEventSettings(1, None, None, None, None) is None  # takes no lock
        m.updateEventSettings(1, None, 0, None, None)
        m.updateEventSettings(None, None, 0, None, None)
        assert m._eventTimer is None
        m.updateEventSettings(2, None, None, print, "dev")
        timer = m._eventTimer
        assert timer is not None and m.getEventCallback(2) is print
        m.updateEventSettings(3, None, None, len, None)
        assert m._eventTimer is timer
        m.updateEventSettings(None, 0.2, 4, None, None)
        assert m._eventTimer is not timer and m.eventCheckPeriod == 0.2 and m.getEventCollectionSize() == 4


class TestTimerSetup:
    @pytest.mark.parametrize("sizes, callbacks, period, enabled", [
        (10, None, 0.5, True),
        (0, None, 0.5, False),
        ([0, 0, 1, 0], None, 0.5, True),
        ([0, 0, 0, 0], None, 0.5, False),
        (0, [None, (print, None), None, None], 0.5, True),
        (0, [None] * 4, 0.5, False),
        (10, None, 0, False),
        (10, None, -1, False),
    ])
    def test_enabled(self, make_master, sizes, callbacks, period, enabled):
        m = make_master(debug=1)
        m._eventCollectionSizes, m._eventCallbacks, m._eventCheckPeriod = sizes, callbacks, period
        assert bool(m._isEventCollectionEnabled()) is enabled

    def test_all_ports_callback_alone_does_not_enable(self, make_master):
        m = make_master(debug=1)
        m.setEventCollectionSize(None, 0)
        m.setEventCallback(None, print)
        assert m._eventTimer is None
        m.setEventCallback(2, print)
        assert m._eventTimer is not None

    def test_debug_timer_is_made_not_started(self, make_master):
        m = make_master(debug=1)
        with m._threadLock:
            m._setupEventTimer()
        assert m._eventTimer is not None and not m._eventTimer.is_alive()
        assert m._eventTimer.name == "EventTimer (Scripted: 127.0.0.9)" and m.hookCalls == ["start"]
        with m._threadLock:
            m._setupEventTimer()
            assert m.hookCalls == ["start"]
            m._stopEventTimer(True)
            m._stopEventTimer(True)
        assert m.hookCalls == ["start", ("stop", True)] and m._eventTimer is None

    @pytest.mark.parametrize("op", ["_setupEventTimer", "_stopEventTimer"])
    def test_lock_required(self, make_master, op):
        m = make_master(debug=1)
        with pytest.raises(Tarvosk.DriverException, match=APP_ERROR):
            getattr(m, op)()
        assert m._eventTimer is None

    def test_thread_runs_exactly_while_enabled(self, make_master):
        m = make_master({"eventCheckPeriod": 0.1})
        assert event_threads() == []
        with m._threadLock:
            m._setupEventTimer()
        assert [t.name for t in event_threads()] == ["EventTimer (Scripted: 127.0.0.9)"]
        m.setEventCollectionSize(None, 0)
        assert m._eventTimer is None and wait_until(lambda: event_threads() == [])
        m.setEventCallback(1, print, None)
        assert len(event_threads()) == 1
        m.setEventCallback(1, None)
        assert wait_until(lambda: event_threads() == [])
        m.setEventCollectionSize(3, 1)
        assert len(event_threads()) == 1
        m.eventCheckPeriod = 0
        assert m._eventTimer is None and wait_until(lambda: event_threads() == [])


class TestStopAllThreads:
    def test_streaming_stopped_then_period_zero(self, make_master):
        m = make_master(debug=1)
        with m._threadLock:
            m._setupEventTimer()
        m.streaming = True
        m.stopAllThreads()
        assert m.streamStops == [None] and m.eventCheckPeriod == 0 and m._eventTimer is None

    def test_period_zero_is_not_assigned_again(self, make_master):
        assigned = []

        class Recording(ScriptedMaster):
            eventCheckPeriod = property(ScriptedMaster.eventCheckPeriod.fget,
                                        lambda self, v: assigned.append(v) or ScriptedMaster.eventCheckPeriod.fset(self, v))

        m = Recording(make_master(debug=1).baseDrv, "127.0.0.20", {"eventCheckPeriod": 0})
        m.stopAllThreads()
        assert assigned == []

    def test_stream_stop_error_after_period_zero(self, make_master):
        m = make_master(debug=1)
        m.streaming = True

        def fails(*args):
            raise Tarvosk.DriverException("stop failed")

        m.streamProcessDataStop = fails
        with pytest.raises(Tarvosk.DriverException, match="stop failed"):
            m.stopAllThreads()
        assert m.eventCheckPeriod == 0


class TestEventOrder:
    @pytest.mark.parametrize("order, port, answer, rest", [
        ([2, 1, 2], None, 2, [1, 2]),
        ([1, 2, 2], 2, 2, [1, 2]),
    ])
    def test_remove(self, make_master, order, port, answer, rest):
        m = make_master()
        for p in order:
            m._addEventOrder(p)
        assert m._removeEventOrder(port) == answer and list(m.eventOrder) == rest

    @pytest.mark.parametrize("order, port, error", [([], None, IndexError), ([1, 2], 3, ValueError)])
    def test_nothing_to_remove(self, make_master, order, port, error):
        m = make_master()
        m.eventOrder.extend(order)
        with pytest.raises(error):
            m._removeEventOrder(port)
        assert list(m.eventOrder) == order
