"""Simulated master driver: construction, master and device information by connection and
plug state, connect and disconnect with port activation and the event-check timer."""
import re
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import plug

SimMasterDriver = _Quellin.SimMasterDriver
M = _Quellin.IoddMasterDriver
Mode = M.Mode
EventType, EventMode = _Quellin.Corvane.EventType, _Quellin.Corvane.EventMode
registry = _Quellin.IoddBaseDriver.commonDrivers


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def event_timers():
    return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]


class TestConstruction:
    def test_defaults(self, api, capsys, base):
        master = SimMasterDriver(base, "m1")
        assert 'Created simulation master "m1".' in capsys.readouterr().out
        assert master.numPorts == 16 and master.core._masterEventMode == "TMG"
        assert master.isValid() and master.pluggedin() and not master.connected()
        assert registry.getMasterDriver("m1") is master
        assert master._commThreadLock is master.core._commThreadLock
        assert master.commands is M._emptyCommands
        assert not base.isSimMasterDriver("m1")  # the base driver enters what it creates itself

    def test_connected_construction(self, base):
        master = SimMasterDriver(base, "m1", {"activatePorts": "off"}, True, 2)
        assert master.connected() and registry.checkActiveMasterDriver("m1")
        assert [t.name for t in event_timers()] == ["EventTimer (Sim: m1)"]
        master.disconnect()
        assert event_timers() == []

    def test_failing_last_step_disconnects_again(self, base, monkeypatch):
        def refuse(address, drv):
            raise Tarvosk.DriverException("Master already registered for " + address)
        monkeypatch.setattr(registry, "addMasterDriver", refuse)
        with raises(Tarvosk.DriverException, "Master already registered for m1"):
            SimMasterDriver(base, "m1", None, True, 2)
        assert event_timers() == [] and not registry.checkActiveMasterDriver("m1")

    def test_too_many_ports(self, base):
        with raises(Tarvosk.VelmiraException, "Max. number of ports exceeded (max. 1024)"):
            SimMasterDriver(base, "m1", numPorts=1025)
        assert not registry.checkMasterDriver("m1")


class TestInformation:
    def test_not_connected(self, sim):
        assert sim.getMasterInfo() is None and sim.getDeviceInfo() is None
        with pytest.raises(Tarvosk.MasterNotConnectedException):
            sim.getDevices()

    def test_connected_but_unplugged(self, conn):
        conn.unplug(True)
        for call in (conn.getMasterInfo, lambda: conn.getDeviceInfo(0), conn.getDevices):
            with raises(Tarvosk.CommunicationFailedError, "Communication failed"):
                call()

    def test_master_info(self, conn):
        info = conn.getMasterInfo()
        assert info["Number Of Ports"] == 16 and info["Event Mode"] == "TMG" and info["Address"] == "sim"

    def test_device_info(self, base):
        master = base.createSimMasterDriver("m", 2)
        dev = plug(master, 0)
        master.connect(check=True)
        assert master.getDeviceInfo(0) == {16: "Kestrix", 18: "Sensor", 24: "SN-1"}
        assert master.getDeviceInfo([0]) == [master.getDeviceInfo(0)]
        assert master.getDeviceInfo() == [master.getDeviceInfo(0), {}]
        assert master.getDeviceInfo(1, logger=object()) == {}
        assert list(dev.core.identAsked[0]) == list(range(16, 25))
        master.setNumPorts(1)
        assert master.getDeviceInfo() == master.getDeviceInfo(0)


class TestConnect:
    def test_activates_inactive_ports(self, sim):
        sim.core._cfgPortMode[1] = Mode.PREOPERATE
        sim.connect(check=True)
        assert sim.core._cfgPortMode[0] is Mode.OPERATE and sim.core._cfgPortMode[1] is Mode.PREOPERATE
        assert sim.core._iolMode == [2, 1] + [2] * 14
        assert registry.checkActiveMasterDriver("sim") and event_timers() == []
        with raises(Tarvosk.DriverException, "Master already connected: sim"):
            sim.connect()

    @pytest.mark.parametrize("options, modes", [
        ({"activatePorts": "off"}, [Mode.INACTIVE, Mode.SIO_OUTPUT, Mode.OPERATE]),
        ({"activatePorts": "once"}, [Mode.OPERATE, Mode.OPERATE, Mode.OPERATE]),
        ({"activatePorts": "OFF"}, [Mode.OPERATE, Mode.OPERATE, Mode.OPERATE]),
        ({"portMode": "preoperate"}, [Mode.PREOPERATE, Mode.PREOPERATE, Mode.OPERATE]),
    ])
    def test_activation_options(self, sim, options, modes):
        sim.core._cfgPortMode[1] = Mode.SIO_OUTPUT
        sim.core._cfgPortMode[2] = Mode.OPERATE
        sim.connect(options, check=True)
        assert sim.core._cfgPortMode[:3] == modes

    def test_activate_argument_is_not_consulted(self, sim):
        sim.connect(check=True, activatePorts=False)
        assert sim.core._cfgPortMode[0] is Mode.OPERATE

    def test_unplugged_master(self, sim):
        sim.unplug()
        with raises(Tarvosk.SimNotPluggedinException, "Simulation device or master not plugged in"):
            sim.connect()
        assert not sim.connected()

    def test_failure_inside_resets_the_connection(self, base, sim):
        other = _Quellin.SimMasterDriver(base, "other")
        registry.addActiveMasterDriver("sim", other)
        try:
            with pytest.raises(Tarvosk.DriverException, match="^Active master already registered for sim"):
                sim.connect()
            assert not sim.connected() and not sim.core._connected
            assert sim.core._cfgPortMode[0] is Mode.OPERATE
        finally:
            registry.removeActiveMasterDriver("sim")
        with pytest.raises(ValueError):
            sim.connect({"portMode": "nonsense"})
        assert not sim.connected() and event_timers() == []

    def test_event_timer_serves_the_framework(self, base):
        sim = base.createSimMasterDriver("m", 4, options={"eventCheckPeriod": 0.1})
        sim.connect()
        try:
            assert [t.name for t in event_timers()] == ["EventTimer (Sim: m)"]
            sim.triggerEvent(3, 0x4000, EventType.WARNING, EventMode.APPEARED)
            deadline = time.monotonic() + 5
            while sim.getStatusEventAvailable(3) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert not sim.getStatusEventAvailable(3)
            assert [drvev[0] for drvev, dioEvent in sim.getEventCollection(3)] == [0x4000]
            sim.setNumPorts(6)
            assert len(sim._eventCollections) == 6 and sim._eventCollections[5] is None
            sim.setNumPorts(2)
            assert len(sim._eventCollections) == 2
        finally:
            sim.disconnect()
        assert event_timers() == []


class TestDisconnect:
    def test_disconnect(self, conn):
        conn.disconnect()
        assert not conn.connected() and not conn.core._connected
        assert conn.core._iolMode == [-1] * 16 and not registry.checkActiveMasterDriver("sim")
        with raises(Tarvosk.DriverException, 'Master "sim" already disconnected.'):
            conn.disconnect()
        assert conn.disconnect(removeDriverOrigin=True) is None

    def test_reconnect_restores_iolink_state(self, base):
        master = base.createSimMasterDriver("m", 2)
        plug(master, 0)
        master.connect(check=True)
        master.disconnect()
        master.connect(check=True)
        assert master.core._iolMode == [2, 2]
        assert master.read(0, 16) == b"Kestrix"

    def test_refused_while_devices_are_connected(self, conn):
        dev = plug(conn, 2)
        dev.connect()
        registry.addPort("sim", 2, dev)
        with pytest.raises(Tarvosk.VelmiraException, match="^Master has active connections to devices: "):
            conn.disconnect()
        assert conn.connected()
        conn.disconnect(force=True)
        assert not conn.connected() and not dev.connected()

    def test_disconnect_of_a_forcibly_unplugged_master(self, conn):
        conn.unplug(True)
        conn.disconnect()
        assert not conn.connected()
        conn.plugin()
