"""IoddMasterDriver: the default disconnect actions, the disconnect bookkeeping, reconnect
and the connect statistics."""
import json
import re
import threading
import time
from types import SimpleNamespace

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb
from support.scripted_master import (DeviceDriver, DeviceObject, Master, ScriptedMaster, drvev,  # noqa: F401
                                     event_threads, make_master, registry, wait_until)

Mode = Master.Mode
ACTIVE_DEVICES = "^Master has active connections to devices: 127.0.0.9. Use force to disconnect anyway.$"


def log_texts(capsys, head):
    return [line.split(head, 1)[1] for line in capsys.readouterr().out.splitlines() if head in line]


class TestDisconnectMaster:
    def test_master_not_active(self, make_master):
        m = make_master()
        m._connected = True
        assert m._disconnectMaster(None, False) is None and m._connected is True

    def test_without_devices(self, make_master, registry):
        m = make_master()
        m.connect()
        m._disconnectMaster(checkOnly=True)
        assert m._connected and registry.checkActiveMasterDriver(m.address)
        m._disconnectMaster()
        assert not m._connected and not registry.checkActiveMasterDriver(m.address)

    def test_registry_started_the_removal(self, make_master, registry):
        m = make_master()
        m.connect()
        m._disconnectMaster(removeDriverOrigin=True)
        assert not m._connected and registry.checkActiveMasterDriver(m.address)

    def test_devices_without_force(self, make_master, registry):
        m = make_master()
        m.connect()
        registry.addPort(m.address, 1, DeviceDriver())
        for check in (True, False):
            with pytest.raises(Tarvosk.VelmiraException, match=ACTIVE_DEVICES) as info:
                m._disconnectMaster(checkOnly=check)
            assert type(info.value) is Tarvosk.VelmiraException
        assert m._connected

    def test_forced(self, make_master, registry):
        m = make_master()
        m.connect()
        api_dev = DeviceObject()
        with_api, plain = DeviceDriver(api_dev), DeviceDriver()
        with_api.disconnect = lambda options=None: pytest.fail("disconnected through the device object already")
        api_dev.disconnect = lambda: setattr(with_api, "_connected", False)
        registry.addPort(m.address, 1, with_api)
        registry.addPort(m.address, 3, plain)
        m._disconnectMaster({"o": 1}, True, checkOnly=True)
        assert plain.disconnectCalls == [] and m._connected
        m._disconnectMaster({"o": 1}, True)
        assert plain.disconnectCalls == [{"o": 1}] and not m._connected
        assert not registry.checkActiveMasterDriver(m.address)

    def test_forced_failure_leaves_master_connected(self, make_master, registry):
        m = make_master()
        m.connect()
        drv = DeviceDriver()

        def broken(options=None):
            raise Tarvosk.CommException("device gone")

        drv.disconnect = broken
        registry.addPort(m.address, 1, drv)
        with pytest.raises(Tarvosk.CommException):
            m._disconnectMaster(None, True)
        assert m._connected


class TestDisconnectDefault:
    def test_stops_timer_and_thread(self, make_master):
        m = make_master({"eventCheckPeriod": 0.1})
        m.connect()
        assert len(event_threads()) == 1
        m.disconnect()
        assert m._eventTimer is None and event_threads() == [] and m.hookCalls == ["start", ("stop", True)]

    def test_waits_for_running_tick_without_the_lock(self, make_master):
        m = make_master({"eventCheckPeriod": 0.1})
        entered, gate = threading.Event(), threading.Event()
        plain_read = m.readEvent

        def slow_read(port=None, timeout=0):
            if m.events and not entered.is_set():
                entered.set()
                gate.wait(5)
            return plain_read(port, timeout)

        m.readEvent = slow_read
        m.events.append((1, drvev(), False))
        m.connect()
        assert entered.wait(5)
        opener = threading.Timer(0.2, gate.set)
        opener.start()
        try:
            m.disconnect()
        finally:
            opener.join()
        # The tick needed the lock for its event: it has finished before disconnect returned.
        assert m._eventTimerCbActive is False and len(m._eventCollections[1]) == 1
        assert event_threads() == []

    def test_callback_may_disconnect_its_master(self, make_master):
        m = make_master({"eventCheckPeriod": 0.1})
        done = threading.Event()
        dev = DeviceObject()

        def callback(*args):
            m.disconnect()
            done.set()

        m.setEventCallback(1, callback, dev)
        m.events.append((1, drvev(), False))
        m.connect()
        assert done.wait(5) and m._eventTimer is None and not m._connected
        assert wait_until(lambda: event_threads() == [])

    def test_port_call_leaves_timer_and_lock(self, make_master):
        m = make_master(debug=1)
        m.connect()
        timer = m._eventTimer
        with m._threadLock:
            m._disconnectDefault(1, {"disconnectPortMode": "inactive"})
        assert m._eventTimer is timer
        assert [(c["port"], c["pinCQ"]) for c in m.portConfigCalls] == [(1, Mode.INACTIVE)]

    @pytest.mark.parametrize("ports, streaming, stops", [(1, {2}, []), (None, {2}, [None]), (2, {2}, [2])])
    def test_streaming(self, make_master, capsys, ports, streaming, stops):
        m = make_master(debug=1)
        m.streaming = streaming
        capsys.readouterr()
        m._disconnectDefault(ports)
        assert m.streamStops == stops
        warned = log_texts(capsys, "WARNING: ")
        assert warned == (["127.0.0.9: Disconnecting while streaming active. Stopping it."] if stops else [])

    @pytest.mark.parametrize("options, check, ports, modes", [
        ({"disconnectPortMode": "InAcTiVe"}, False, None, [(p, Mode.INACTIVE) for p in range(4)]),
        ({"disconnectPortMode": Mode.SIO_INPUT}, False, [0, 2], [(0, Mode.SIO_INPUT), (2, Mode.SIO_INPUT)]),
        ({"disconnectPortMode": "inactive"}, True, None, []),
        (None, False, None, []),
        ({}, False, None, []),
        ({"other": 1}, False, None, []),
    ])
    def test_port_mode_option(self, make_master, options, check, ports, modes):
        m = make_master(debug=1)
        m._disconnectDefault(ports, options, check)
        assert [(c["port"], c["pinCQ"]) for c in m.portConfigCalls] == modes

    def test_default_mode_from_caller(self, make_master):
        m = make_master(debug=1)
        m._disconnectDefault(3, {"x": 1}, defMode=Mode.OPERATE)
        assert [(c["port"], c["pinCQ"]) for c in m.portConfigCalls] == [(3, Mode.OPERATE)]

    def test_port_mode_failures_are_logged(self, make_master, capsys):
        m = make_master(debug=1)
        capsys.readouterr()
        m._disconnectDefault(1, {"disconnectPortMode": "bogus"})
        m._disconnectDefault(1, {"disconnectPortMode": Tarvosk.CommException("no answer")})
        assert log_texts(capsys, "INFO: ") == ["Mode 'bogus' not defined", "no answer"]

    def test_device_object_logger(self, make_master, capsys):
        m = make_master(debug=1)
        lines = []
        dev = SimpleNamespace(_logger=SimpleNamespace(info=lambda fmt, *a: lines.append(fmt % a),
                                                      warning=lambda fmt, *a: lines.append(fmt % a)))
        m.streaming = True
        m._disconnectDefault(1, {"disconnectPortMode": "bogus"}, iodd=dev)
        assert lines == ["127.0.0.9: Disconnecting while streaming active. Stopping it.", "Mode 'bogus' not defined"]


class FakePing:
    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def ping(self, address, **kwargs):
        self.calls.append((address, kwargs))
        answer = self.answers.pop(0) if self.answers else False
        if isinstance(answer, BaseException):
            raise answer
        return SimpleNamespace(is_alive=answer)


class TcpScripted(ScriptedMaster, cb.TcpMasterDriver):
    def tcpReconnect(self):
        self.hookCalls.append("tcpReconnect")


class UdpBase(cb.UdpBaseDriver):
    pass


class TestReconnect:
    @pytest.fixture
    def env(self, monkeypatch):
        sleeps = []
        monkeypatch.setattr(time, "sleep", lambda secs: sleeps.append(secs))

        def install(*answers):
            fake = FakePing(answers)
            monkeypatch.setattr(cb, "icmplib", fake)
            return fake

        return SimpleNamespace(sleeps=sleeps, ping=install)

    def test_found(self, make_master, env):
        m = make_master()
        ping = env.ping(True)
        assert m.reconnect() is None
        assert ping.calls == [("127.0.0.9", {"count": 1, "timeout": 0.5, "privileged": False})] and env.sleeps == []

    @pytest.mark.parametrize("cached, product", [(None, "None"), ({"Product Name": "X"}, "X (None)"),
                                                 ({"Product Name": "M", "Product Code": "C"}, "M (C)")])
    def test_plain_master_pings_once(self, make_master, env, cached, product):
        m = make_master()
        m._masterInfo = cached
        ping = env.ping(False, True)
        with pytest.raises(Tarvosk.DriverException, match="^%s$" % re.escape("Master not found: 127.0.0.9 - " + product)):
            m.reconnect()
        assert len(ping.calls) == 1 and env.sleeps == [0.3]

    def test_empty_master_information(self, make_master, env):
        m = make_master()
        m.masterInfo = {}
        env.ping(True)
        with pytest.raises(Tarvosk.DriverException, match=r"^Master not found: 127\.0\.0\.9 - \{\}$"):
            m.reconnect()

    def test_tcp_master_reopens_its_connection(self, make_master, env):
        m = TcpScripted(make_master().baseDrv, "127.0.0.30")
        ping = env.ping(False, False, True)
        m.reconnect()
        assert len(ping.calls) == 3 and m.hookCalls == ["tcpReconnect"] and env.sleeps == [0.3, 0.3]

    @pytest.mark.parametrize("error", [TimeoutError("t"), OSError("o"), urllib3.exceptions.LocationValueError("l"),
                                       urllib3.exceptions.ConnectTimeoutError("c"),
                                       json.JSONDecodeError("bad", "x", 0)])
    def test_network_errors_end_after_third_attempt(self, make_master, env, error):
        m = TcpScripted(make_master().baseDrv, "127.0.0.30")
        m.masterInfo = error
        ping = env.ping(True, True, True, True, True)
        with pytest.raises(Tarvosk.DriverException, match="^Master not found: 127.0.0.30 - None$"):
            m.reconnect()
        assert len(ping.calls) == 3 and env.sleeps == []

    def test_udp_master_retries_after_comm_errors(self, make_master, env):
        m = make_master()
        m.baseDrv = object.__new__(UdpBase)
        comm = Tarvosk.CommException("busy")
        ping = env.ping(comm, comm, comm, comm, True)
        m.reconnect()
        assert len(ping.calls) == 5 and env.sleeps == [0.3] * 4

    def test_other_errors_pass_at_once(self, make_master, env):
        m = TcpScripted(make_master().baseDrv, "127.0.0.30")
        ping = env.ping(ValueError("bad address"))
        with pytest.raises(ValueError):
            m.reconnect()
        assert len(ping.calls) == 1


class TestConnectStat:
    def test_statistics_made_once(self, make_master, monkeypatch):
        m = make_master()
        made = []

        class Stats:
            def getMasterStatistics(self, drv):
                made.append(drv)
                return SimpleNamespace(masterConnectDuration=SimpleNamespace(samples=[], add=samples.append))

        samples = []
        monkeypatch.setattr(cb.IoddBaseDriver, "globalStat", Stats())
        m._connectStat(0.25)
        m._connectStat(0.5)
        assert made == [m] and samples == [0.25, 0.5] and not m._threadLock.locked()
