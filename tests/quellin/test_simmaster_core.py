"""SimMasterCore: construction and identity, master information and printed form, port
configuration with the wrong-device check, device slots, plug state of the master."""
import json
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import FakeSim, plug

SimMasterCore = _Quellin.SimMasterCore
M = _Quellin.IoddMasterDriver
Mode, DS, Insp, Iol = M.Mode, M.DataStorageCfg, M.InspectionLevel, M.IolVersion
registry = _Quellin.IoddBaseDriver.commonDrivers


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


class TestConstruction:
    def test_identity_and_serial(self, base):
        serial = SimBaseDriver_serial()
        core = SimMasterCore(base, "c1")
        assert SimBaseDriver_serial() == serial + 1 and core.serial == "%.8d" % (serial + 1)
        assert (core.name, core.mac, core.vendorId, core.deviceId) == ("Simulation", None, 1557, 1)
        assert (core.vendor, core.productName, core.productCode) == ("Kestrix", "Simulator", "Quellora")
        assert core.numPorts == 0 and core._iolMode == [] and core.pdOut == []
        assert core._valid and not core._pluggedin and not core._connected
        assert core.hasConnectionError() and core._pdStreamTimer is None
        assert core.getMasterInfo() == {
            "Address": "c1", "Name": "Simulation", "Vendor ID": 1557, "Device ID": 1, "Vendor": "Kestrix",
            "Product Name": "Simulator", "Firmware Version": "1.8.0", "Product Code": "Quellora",
            "Serial Number": core.serial, "Number Of Ports": 0, "Event Mode": "TMG"}

    @pytest.mark.parametrize("address, mode, error, text", [
        ("c1", "stdx", ValueError, "Invalid simulation master event mode: stdx"),
        ("c1", None, ValueError, "Invalid simulation master event mode: None"),
        ("", "TMG", Tarvosk.VelmiraException, "Missing simulation master address."),
        (7, "TMG", Tarvosk.VelmiraException, "Simulation master address has to be a string."),
        ("sim", "TMG", Tarvosk.DriverException, 'Sim master already active for "sim"'),
    ])
    def test_refused(self, base, address, mode, error, text):
        serial = SimBaseDriver_serial()
        with raises(error, text):
            SimMasterCore(base, address, masterEventMode=mode)
        assert SimBaseDriver_serial() == serial

    def test_without_address(self, base):
        core = SimMasterCore(base)
        assert not hasattr(core, "_valid") and not hasattr(core, "_cfgPortMode") and not hasattr(core, "vendorId")

    def test_event_mode_check(self):
        assert SimMasterCore.checkMasterEventMode("tmg") is None
        assert SimMasterCore.checkMasterEventMode("Std") is None
        with raises(ValueError, "Invalid simulation master event mode: abc"):
            SimMasterCore.checkMasterEventMode("abc")


def SimBaseDriver_serial():
    return _Quellin.SimBaseDriver._masterSerial


class TestIdentity:
    def test_bridge(self, sim):
        bridge = sim.getIoddMasterBridge()
        assert (bridge.vendorId, bridge.deviceId, bridge.productCode, bridge.mac) == (1557, 1, "Quellora", None)
        assert bridge.fwVersion == "1.8.0" and bridge.serial == sim.core.serial

    def test_printed_form(self, conn):
        text = json.loads(repr(conn.core))["SimMasterCore"]
        assert text["address"] == "sim" and text["mode"] == "Simulation"
        assert text["connected"] is True and text["pluggedin"] is True
        assert text["masterInfo"]["Number Of Ports"] == 16 and text["driverInfo"]["version"] == "1.8.0"
        assert json.loads(repr(conn))["SimMasterDriver"] == text

    def test_printed_form_keeps_a_failing_master_info(self, sim, monkeypatch):
        def broken():
            raise Tarvosk.DriverException("no info")
        monkeypatch.setattr(sim.core, "getMasterInfo", broken)
        assert json.loads(sim.core._getInfo("X"))["X"]["masterInfo"] == "no info"

    def test_active_connection_check(self, sim):
        core = sim.core
        assert core._checkActiveConnection(False) is None
        core._connected = True
        assert core._checkActiveConnection(True) is None
        with raises(Tarvosk.DriverException, "Simulation master has active connection: sim. Use force to unplug anyway."):
            core._checkActiveConnection(False)
        core._connected = False


class TestPortConfig:
    def test_defaults(self, sim):
        core = sim.core
        core._cfgPortMode[2] = Mode.SIO_OUTPUT
        assert core.setPortConfig(2) == (None, 2, Insp.NO_CHECK, 0, 0)
        assert core._cfgPortMode[2] == Mode.SIO_OUTPUT and core._cfgDsMode[2] is DS.DISABLED
        assert core.getPortConfig(0) == {"modeCQ": Mode.INACTIVE, "modeDIO": M.DioMode.INPUT, "iolRev": "1.1",
                                         "DS": DS.DISABLED, "inspLevel": Insp.NO_CHECK, "vid": 0, "did": 0,
                                         "inBytes": 32, "outBytes": 32, "status": "ok"}
        assert core.getPortConfig(16) == {}
        core.setPortConfig(1, iolVer=Iol.IOL_10)
        assert core.getPortConfig("1")["iolRev"] == "1.0"

    def test_port_text_and_stored_validation(self, sim):
        core = sim.core
        assert core.setPortConfig("2", pinCQ=Mode.OPERATE)[1] == 2 and core._iolMode[2] == 2
        assert type(core.setPortConfig(True)[1]) is int
        core.setPortConfig(3, inspLevel=Insp.IDENTICAL, vid=5, did=6)
        assert core.setPortConfig(3, inspLevel=None, vid=None, did=None) == (None, 3, Insp.IDENTICAL, 5, 6)

    def test_validation_needs_ids(self, sim):
        core = sim.core
        before = [list(getattr(core, n)) for n in ("_cfgPortMode", "_cfgInspLevel", "_iolMode")]
        with raises(ValueError, 'No vendor and device ID specified along with "compatible" inspection level'):
            core.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE)
        assert [list(getattr(core, n)) for n in ("_cfgPortMode", "_cfgInspLevel", "_iolMode")] == before

    @pytest.mark.parametrize("mode, vid, did, code", [
        ("TMG", 888, 3, 67), ("TMG", 1557, 4, 68), ("TMG", 888, 4, 67), ("TMG", 1557, 3, None),
        ("STD", 888, 3, 6146), ("IFM", 1557, 4, 6147),
    ])
    def test_wrong_device_on_entering_iolink(self, base, mode, vid, did, code):
        master = base.createSimMasterDriver("m", 4, mode)
        plug(master, 2, vendorId=1557, deviceId=3)
        result = master.core.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=vid, did=did)
        assert result == (code, 2, Insp.COMPATIBLE, vid, did)

    def test_no_event_without_the_step_into_iolink(self, sim):
        core = sim.core
        plug(sim, 2, vendorId=1557)
        core.setPortConfig(2, Mode.OPERATE)
        assert core.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=888, did=3)[0] is None
        core.setPortConfig(2, Mode.INACTIVE)
        assert core.setPortConfig(2, Mode.OPERATE, vid=888, did=3)[0] is None
        assert core.setPortConfig(5, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=888, did=3)[0] is None

    def test_activated_port_takes_device_lengths(self, sim):
        core = sim.core
        plug(sim, 2, pdIn=2, pdOut=1)
        core.setPortConfig(2, Mode.PREOPERATE, inBytes=4, outBytes=4)
        assert (core._cfgPdInBytes[2], core._cfgPdOutBytes[2]) == (2, 1)
        core.setPortConfig(2, Mode.SIO_INPUT, inBytes=4, outBytes=4)
        assert (core._cfgPdInBytes[2], core._cfgPdOutBytes[2]) == (4, 4)
        core.setPortConfig(5, Mode.OPERATE, inBytes=4, outBytes=3)
        assert (core._cfgPdInBytes[5], core._cfgPdOutBytes[5]) == (4, 3)

    def test_has_iolink(self, sim):
        core = sim.core
        core.setPortConfig(1, Mode.OPERATE)
        assert core.hasIolink(1) == -1
        plug(sim, 1)
        plug(sim, 2)
        assert core.hasIolink(1) == 2 and core.hasIolink(2) == 0 and core.hasIolink("1") == -1
        core.setPortConfig(2, Mode.PREOPERATE)
        assert core.hasIolink(2) == 1
        assert core.getPortMode("2") is Mode.PREOPERATE
        with pytest.raises(IndexError):
            core.getPortMode(16)

    def test_data_storage_queries(self, sim):
        core = sim.core
        assert not core._isDsEnabled(1)
        for cfg in (DS.ENABLED, DS.UPLOAD, DS.DOWNLOAD, DS.UPLOAD_DOWNLOAD):
            core.setPortConfig(1, dsCfg=cfg)
            assert core._isDsEnabled(1) and core._getDsConfig("1") is cfg
        assert core._isDsInvalid(DS.UPLOAD_DOWNLOAD, 1) and not core._isDsInvalid(DS.ENABLED, 1)
        core.setDataStorage(1, 1, 2, 3, [], {}, 0)
        assert not core._isDsInvalid(DS.UPLOAD_DOWNLOAD, 1)
        assert core._useTmgEvents()

    def test_invalid_master_stores_nothing(self, sim):
        sim.core._valid = False
        with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
            sim.core.setPortConfig(1, Mode.OPERATE)
        assert sim.core._cfgPortMode[1] is Mode.INACTIVE


class TestSlots:
    def test_lookups(self, sim):
        core = sim.core
        assert core.getSimDevices() == []
        late, early = plug(sim, 7), plug(sim, 2)
        assert core.getSimDevicePorts() == [7, 2]
        assert core.getSimDevices() == [late.iodd, early.iodd]
        assert core.getSimDevices(7) is late.iodd and core.getSimDevices("7") is late.iodd
        assert core.getSimDevices([7]) == [late.iodd] and core.getSimDevices(7, unlist=False) == [late.iodd]
        assert core.getSimDevices([7, 7]) == [late.iodd, late.iodd]
        assert core.getSimDevices(7, onlyConnected=False) == [late.iodd]
        assert core.getSimDevices(7, onlyConnected=True) == []
        with raises(Tarvosk.DriverException, "No simulation device available at port 5"):
            core.getSimDevices(5)
        assert core.getSimDevices(5, raiseException=False) == []
        assert core.getSimDevices([5, 2], raiseException=False) == [early.iodd]
        with pytest.raises(TypeError):
            core.getSimDevices((1, 2))
        assert core._getSimDrv(2) is early and core._getSimDrv(5) is None
        assert core._getSimDev(2) is early.core
        with raises(Tarvosk.DriverException, "No simulation device available at port 5"):
            core._getSimDev(5)

    def test_filters(self, sim):
        core = sim.core
        a, b = plug(sim, 0), plug(sim, 1)
        core.setPortConfig(1, Mode.OPERATE)
        b.connect()
        assert core.getSimDevices(onlyActive=False) == [a.iodd]
        assert core.getSimDevices(onlyActive=True) == [b.iodd]
        assert core.getSimDevices(onlyConnected=True, onlyActive=True) == [b.iodd]
        assert core.getSimDevicePorts(True) == [1] and core.getSimDevicePorts(False) == [0]

    def test_new_port(self, base):
        master = base.createSimMasterDriver("m", 4)
        plug(master, 0)
        plug(master, 1)
        master.connect(check=True)
        registry.addPort("m", 2, FakeSim(master, None))
        try:
            assert master.getSimNewPort() == 3
            plug(master, 3)
            with raises(Tarvosk.DriverException, "Maximum number of ports exceeded: 4"):
                master.getSimNewPort()
        finally:
            registry.removePort("m", 2, None)
        assert master.getSimNewPort() == 2

    def test_unplug_device_slot(self, sim):
        core = sim.core
        dev = plug(sim, 4)
        core.pdOut[4] = b"\x01\x02"
        core._digitalOutput[4] = 1
        core._unplugSimDevice(dev)
        assert core.getSimDevicePorts() == [] and core.getSimNewPort() == 0
        assert core.pdOut[4] == bytearray(1) and core._digitalOutput[4] == 0
        assert dev.master is None and dev.core.master is None and not dev.core._pluggedin
        with raises(Tarvosk.DriverException, "No simulation device available at port 4"):
            core._unplugSimDevice(dev)


class TestPlugState:
    def test_plug_and_unplug(self, api, capsys, sim):
        capsys.readouterr()
        with raises(Tarvosk.VelmiraException, "Simulation master already plugged in: sim"):
            sim.plugin()
        sim.unplug()
        assert not sim.pluggedin() and sim.hasConnectionError()
        with raises(Tarvosk.VelmiraException, "Simulation master already unplugged: sim"):
            sim.unplug()
        sim.plugin()
        out = capsys.readouterr().out
        assert 'Detached simulation master "sim".' in out and 'Attached simulation master "sim".' in out

    def test_no_log_without_api(self, no_api, capsys, sim):
        sim.unplug()
        sim.plugin()
        assert capsys.readouterr().out == ""

    def test_connected_master_needs_force(self, conn):
        with raises(Tarvosk.DriverException, "Simulation master has active connection: sim. Use force to unplug anyway."):
            conn.unplug()
        assert conn.pluggedin()
        conn.unplug(True)
        assert conn.connected() and conn.hasConnectionError()
        with pytest.raises(Tarvosk.CommunicationFailedError):
            conn.getPortMode(0)
        conn.plugin()
        assert conn.getPortMode(0) is Mode.OPERATE

    def test_invalid_master_cannot_plug_in(self, sim):
        sim.unplug()
        sim.core._valid = False
        with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
            sim.plugin()
