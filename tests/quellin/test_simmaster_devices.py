"""Simulated devices on a master's ports: creating, attaching and removing them, and the
device listing of the master (getDevices) with its options."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import FakeSim, plug
from support.device_description import DeviceDescription

Mode = _Quellin.IoddMasterDriver.Mode
registry = _Quellin.IoddBaseDriver.commonDrivers


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


class TestCreateAndAttach:
    def test_create(self, sim, sim_class):
        dev = sim.createSimDevice(2, DeviceDescription())
        assert isinstance(dev, sim_class) and dev.pluggedin() and dev.master is sim and dev.core.master is sim
        assert dev.port == dev.core.port == 2 and sim.getSimDevicePorts() == [2]
        assert sim.baseDrv.getUnpluggedSimDevices() == []

    @pytest.mark.parametrize("port, text", [
        (3, "Simulation master already connected: sim port 3"),
        (16, "Simulation master has no port 16: sim"),
        (-1, "Simulation master has no port -1: sim"),
    ])
    def test_create_refused(self, sim, sim_class, port, text):
        plug(sim, 3)
        with raises(Tarvosk.DriverException, text):
            sim.createSimDevice(port, DeviceDescription())
        assert sim.getSimDevicePorts() == [3] and sim.baseDrv.getUnpluggedSimDevices() == []

    def test_attach(self, sim):
        dev = FakeSim(sim, None)
        dev.port = 2
        assert sim.addSimDevice(dev) is None
        dev.core._pluggedin = True  # what Sim.plugin does around the attach
        assert sim.core._simDeviceDrivers[2] is dev and sim.core._simDevices[2] is dev.iodd
        other = FakeSim(sim, None)
        with raises(Tarvosk.DriverException, "Simulation device at port 2 already connected"):
            sim.addSimDevice(other, 2)
        assert sim.core._simDeviceDrivers[2] is dev

    @pytest.mark.parametrize("numbering, port, text", [
        (0, 16, "Port out of range: 16 (valid: 0..15)"),
        (0, -1, "Port out of range: -1 (valid: 0..15)"),
        (1, 16, "Port out of range: 17 (valid: 1..16)"),
    ])
    def test_attach_out_of_range(self, make_base, numbering, port, text):
        sim = make_base(portNumbering=numbering).getSimMasterDrivers("sim")
        with raises(Tarvosk.DriverException, text):
            sim.addSimDevice(FakeSim(sim, None), port)
        assert sim.getSimDevicePorts() == []


class TestRemove:
    def test_remove(self, api, capsys, conn):
        dev = plug(conn, 2, iodd=DeviceDescription("/lib/iodd/Kestrix-Sensor.xml"))
        nameless = plug(conn, 3)
        dev.connect()
        with pytest.raises(Tarvosk.VelmiraException, match="^Simulation device has active connection: sim port 2"):
            conn.removeSimDevice(dev)
        assert dev.core._valid and conn.getSimDevicePorts() == [2, 3]
        capsys.readouterr()
        conn.removeSimDevice(dev, True)
        conn.removeSimDevice(nameless)
        assert not dev.connected() and not dev.pluggedin() and not dev.core._valid and dev.master is None
        assert conn.getSimDevicePorts() == [] and conn.baseDrv.getUnpluggedSimDevices() == []
        out = capsys.readouterr().out
        assert 'Removed simulation device "Kestrix-Sensor.xml" at master "sim".' in out
        assert 'Removed simulation device "<no IODD>" at master "sim".' in out

    def test_connected_api_device_is_disconnected(self, conn):
        dev = plug(conn, 2)
        dev.connect()
        registry.addConnectedDev(("sim", 2), dev.iodd)
        try:
            conn.removeSimDevice(dev, True)
        finally:
            registry.removeConnectedDev(("sim", 2))
        assert dev.iodd.disconnects == 1 and dev.disconnects == 1

    def test_not_attached_here(self, base, sim):
        other = base.createSimMasterDriver("m2", 2)
        elsewhere, loose = plug(other, 0), FakeSim(sim, None)
        for dev in (elsewhere, loose):
            with raises(Tarvosk.VelmiraException, "Simulation device is not attached to this master"):
                sim.removeSimDevice(dev)
        assert elsewhere.core._valid

    def test_freed_port_is_offered_again(self, base):
        master = base.createSimMasterDriver("m", 2)
        first, _ = plug(master, 0), plug(master, 1)
        with raises(Tarvosk.DriverException, "Maximum number of ports exceeded: 2"):
            master.getSimNewPort()
        master.removeSimDevice(first)
        assert master.getSimNewPort() == 0


class TestListing:
    def test_unplugged_master_lists_nothing(self, conn):
        plug(conn, 1)
        conn.core._cfgPortMode[1] = Mode.INACTIVE
        conn.unplug(True)
        assert conn.core.getDevices() == []
        assert conn.core._cfgPortMode[1] is Mode.INACTIVE

    def test_default_listing_activates_ports(self, sim):
        late = plug(sim, 5)
        plug(sim, 1)
        sim.connect({"activatePorts": "off"}, check=True)
        entries = sim.getDevices(1)
        assert sim.core._cfgPortMode == [Mode.OPERATE] * 16
        assert [e[2] for e in entries] == [5, 1]
        master, address, port, name, code, ident, page1 = entries[0]
        assert (master, address, name, code) == (sim.core, "sim", "Simulator", "Quellora")
        assert ident == {16: "Kestrix", 18: "Sensor", 24: "SN-1"} and late.core.identAsked == [None]
        assert page1 == {"Vendor ID": 1557, "Device ID": 3}

    def test_filters_and_port_mode(self, sim):
        plug(sim, 1)
        active = plug(sim, 2)
        sim.connect({"activatePorts": "off"}, check=True)
        sim.core._cfgPortMode[2] = Mode.OPERATE
        entries = sim.getDevices(options={"portMode": "inactive"})
        assert [e[2] for e in entries] == [2] and sim.core._cfgPortMode[1] is Mode.INACTIVE
        assert [e[2] for e in sim.getDevices(options={"activatePorts": "off", "onlyActive": False})] == [1]
        assert [e[2] for e in sim.getDevices(options={"activatePorts": "off", "onlyActive": None})] == [1, 2]
        active.connect()
        assert [e[2] for e in sim.getDevices(options={"activatePorts": "off", "onlyActive": None,
                                                      "onlyConnected": True})] == [2]
        with pytest.raises(ValueError):
            sim.getDevices(options={"activatePorts": "off", "portMode": "nonsense"})

    def test_new_port(self, conn):
        plug(conn, 0)
        plug(conn, 3)
        conn.core._cfgPortMode[5] = Mode.INACTIVE
        assert conn.getDevices(options={"newPort": True}) == [(conn.core, "sim", 1, "Simulator", "Quellora")]
        assert conn.getDevices(ports=5, options={"newPort": True}) == [(conn.core, "sim", 5, "Simulator", "Quellora")]
        assert conn.core._cfgPortMode[5] is Mode.INACTIVE
        assert [e[2] for e in conn.getDevices(ports=3, options={"newPort": True})] == [3]
        assert len(conn.getDevices(ports=[0, 3], options={"newPort": True})) == 1
