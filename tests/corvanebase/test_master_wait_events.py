"""IoddMasterDriver: wait events, settled by the event timer or read by getWaitEvent."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from support.scripted_master import DeviceObject, EventMode, EventSource, drvev, make_master, registry  # noqa: F401

A, D = EventMode.APPEARED, EventMode.DISAPPEARED
E1 = drvev(code=0x8C10, mode=A, source=EventSource.DEVICE, counter=1)
E2 = drvev(code=0x8C10, mode=D, source=EventSource.DEVICE, counter=2)


@pytest.fixture
def m(make_master):
    return make_master(debug=1)


class TestRegistration:
    @pytest.mark.parametrize("filter, event, matches", [
        ((None, None, None), E1, True),
        ((0x8C10, None, None), E1, True),
        ((0x8C11, None, None), E1, False),
        ((None, 3, None), E1, True),
        ((None, 3, None), E2, False),
        ((None, None, EventSource.PORT), E1, False),
        ((0x8C10, A, 0), E1, True),
        ((0x8C10, A, EventSource.DEVICE), drvev(code=0x8C10, mode=A, source=0, type=None), True),
    ])
    def test_filter(self, m, filter, event, matches):
        m.registerWaitEvent(1, *filter)
        with m._threadLock:
            ret = m._processWaitEvent(1, event, False)
        assert (m.getWaitEventRet(1) == ret) is matches
        assert (m._getWaitEvent(1) is None) is matches

    def test_lifecycle(self, m):
        assert m.getWaitEventRet(1) is None and m.getWaitEventRet([1, 2]) == [None, None]
        m.registerWaitEvent(1, 0x8C10)
        assert m._getWaitEvent(1) == (0x8C10, None, None)
        assert m.popWaitEvent(1) == (0x8C10, None, None) and m.popWaitEvent(1) is None
        with m._threadLock:
            m._processWaitEvent(1, E1, False)
        assert m.getWaitEventRet(1) is None
        m.registerWaitEvent(1)
        with m._threadLock:
            first = m._processWaitEvent(1, E1, False)
            m._processWaitEvent(1, E2, False)
        assert m.getWaitEventRet(1) == first and first[0][5] == 1
        m.registerWaitEvent(1)
        assert m.getWaitEventRet(1) is None

    def test_tuple_is_one_port_key(self, m):
        m.registerWaitEvent(1)
        m.registerWaitEvent(2)
        assert m.popWaitEvent((1, 2)) is None and m.getWaitEventRet((1, 2)) is None
        assert m.popWaitEvent([1, 2]) == [(None, None, None), (None, None, None)]

    def test_device_object_of_registration(self, m, registry):
        connected = DeviceObject({0x8C10: ("connected name", "c")})
        own = DeviceObject({0x8C10: ("own name", "o")})
        registry.addConnectedDev((m.address, 1), connected)
        m.registerWaitEvent(1, None, D, None, iodd=own)
        with m._threadLock:
            other = m._processWaitEvent(1, E1, False)
            matched = m._processWaitEvent(1, E2, False)
        assert other[0][0] == "connected name" and other[1] == "c"
        assert matched[0][0] == "own name" and m.getWaitEventRet(1) == matched

    def test_lock_required(self, m):
        m.registerWaitEvent(1)
        with pytest.raises(Tarvosk.DriverException, match="^Application error. Please send report to support"):
            m._processWaitEvent(1, E1, False)
        assert m._getWaitEvent(1) == (None, None, None)

    def test_decoding_error_keeps_registration(self, m):
        m.registerWaitEvent(1)
        with m._threadLock, pytest.raises(TypeError):
            m._processWaitEvent(1, drvev(time="later"), False)
        assert m._getWaitEvent(1) == (None, None, None) and m.getWaitEventRet(1) is None


class TestCommands:
    def test_commands_run_without_the_lock(self, m):
        seen = []

        def command(a, b):
            seen.append((a, b, m._threadLock.locked()))
            m.registerWaitEvent(3)  # operations of the master work from a command
            return a + b

        m.registerWaitEvent(1, command=command, args=(1, 2))
        m.registerWaitEvent(2, command=command, args=[3, 4])
        m.registerWaitEvent(4)
        assert m.execWaitEventCommand([1, 5, 2, 4]) == (True, [3, None, 7, None])
        assert m.execWaitEventCommand((1,)) == (True, [3])
        assert seen[0] == (1, 2, False) and m._getWaitEvent(1) == (None, None, None)

    def test_no_commands(self, m):
        assert m.execWaitEventCommand([]) == (False, [])
        m.registerWaitEvent(1, command=None, args=(1,))
        assert m.execWaitEventCommand([1]) == (False, [None])

    def test_command_errors(self, m):
        with pytest.raises(TypeError):
            m.execWaitEventCommand(1)
        m.registerWaitEvent(1, command=print, args=None)
        with pytest.raises(TypeError):
            m.execWaitEventCommand([1])
        assert not m._threadLock.locked()


class TestGetWaitEvent:
    def test_reads_for_waiting_ports_without_timer(self, m, capsys):
        m.registerWaitEvent(2, 0x8C10)
        m.events.append((2, E1, False))
        capsys.readouterr()
        assert m.getWaitEvent(2) is None
        assert [c[:2] for c in m.readCalls] == [(2, 0)]
        assert "127.0.0.9 port 2: Read event ('', 35856, 'ERROR', 'APPEARED', 'DEVICE', 1)" in capsys.readouterr().out
        assert m.getWaitEventRet(2)[0][1] == 0x8C10 and m.getEventCollection() == []

    def test_nothing_pending(self, m):
        m.registerWaitEvent(2, 0x8C10)
        assert m.getWaitEvent(2) == (0x8C10, None, None)
        assert m.getWaitEvent([1, 2]) == [None, (0x8C10, None, None)]
        assert [c[0] for c in m.readCalls] == [2, 2]

    def test_event_that_does_not_match(self, m):
        m.registerWaitEvent(2, 0x8C10, D)
        m.events.append((2, E1, False))
        assert m.getWaitEvent([2]) == [(0x8C10, D, None)] and m.getWaitEventRet(2) is None

    def test_with_timer_running_reads_nothing(self, m):
        m.registerWaitEvent(1)
        m.registerWaitEvent(2)
        with m._threadLock:
            m._setupEventTimer()
        m.events.append((1, E1, False))
        assert m.getWaitEvent([1, 2]) == [(None, None, None)] * 2 and m.readCalls == []
        assert m.getWaitEvent((1, 2)) is None

    def test_timer_settles_wait_event(self, m):
        m.connect()
        m.registerWaitEvent(1, None, A)
        m.events.extend([(1, E2, False), (1, E1, False)])
        m._eventTimerCallback()
        assert m.getWaitEvent(1) is None and m.getWaitEventRet(1)[0][5] == 1
        assert len(m.getEventCollection(1)) == 2
