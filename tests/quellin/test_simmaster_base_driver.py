"""SimBaseDriver: construction with its initial master, lookup, discovery, opening a master,
unplugged simulated devices, master removal and close; the module assembly."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin
from support.device_description import DeviceDescription

from quellin.sim_doubles import FakeSim, plug

SimBaseDriver = _Quellin.SimBaseDriver
registry = _Quellin.IoddBaseDriver.commonDrivers


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def info_lines(capsys):
    return [line.split("INFO: ", 1)[1] for line in capsys.readouterr().out.splitlines() if "INFO: " in line]


class TestModule:
    def test_classes(self):
        expected = [
            ("SimBaseDriver", _Quellin.IoddBaseDriver, "IODD simulation base driver."),
            ("SimMasterCommon", _Quellin.IoddMasterDriver, "Simulation master common"),
            ("SimMasterCore", _Quellin.SimMasterCommon, "IODD simulation master core."),
            ("SimMasterDriver", _Quellin.SimMasterCommon, "IODD simulation master."),
        ]
        for name, baseClass, doc in expected:
            cls = getattr(_Quellin, name)
            assert cls.__bases__ == (baseClass,) and cls.__doc__ == doc
            assert cls.__module__ == "kestrix.base._Quellin"
        assert _Quellin.__test__ == {}
        for name in ("Tarvosk", "MultiDataFunc", "SubAccMode", "CommonMasterDriver", "Corvane", "deque", "IntEnum"):
            assert hasattr(_Quellin, name)

    def test_namespace(self):
        names = [name for name in vars(_Quellin) if not name.startswith("__") or name == "__test__"]
        assert names[:22] == ["IntEnum", "deque", "re", "zlib", "queue", "time", "json", "threading", "struct", "os",
                              "bitstring", "Tarvosk", "MultiDataFunc", "SubAccMode", "IoddBaseDriver",
                              "CommonMasterDriver", "IoddMasterDriver", "Corvane", "SimBaseDriver", "SimMasterCommon",
                              "SimMasterCore", "SimMasterDriver"]
        assert names[-1] == "__test__" and not hasattr(_Quellin, "__version__")

    def test_order_of_definition(self):
        def operations(cls):
            return [name for name, value in vars(cls).items() if callable(value)]

        assert operations(SimBaseDriver) == [
            "__init__", "checkValid", "close", "getMaster", "discover", "discoveryBlink", "isSimMasterDriver",
            "addUnpluggedSimDevice", "getUnpluggedSimDevices", "removeUnpluggedSimDevice", "getSimMasterAddresses",
            "getSimMasterDrivers", "createSimMasterDriver", "addSimMasterDriver", "removeSimMasterDriver",
            "_checkAddress", "_deleteUnpluggedSimDevice", "driverName", "getMasterDriverType", "exist"]
        assert operations(_Quellin.SimMasterCommon) == [
            "getBaseDriverType", "getDriverType", "driverName", "multiDataCapabilities"]
        assert operations(_Quellin.SimMasterCore) == [
            "__init__", "isValid", "plugin", "pluggedin", "unplug", "hasIolink", "getDevices", "getDeviceInfo",
            "getMasterInfo", "getPortMode", "getPortConfig", "setPortConfig", "read", "write", "readProcessData",
            "writeProcessData", "transferProcessData", "getWriteProcessData", "readSioInput", "readDigitalInput",
            "writeDigitalOutput", "getWriteDigitalOutput", "writeSioOutput", "getWriteSioOutput",
            "setReadProcessData", "setReadDigitalInput", "setReadSioInput", "getStreamingSpec",
            "streamProcessDataStartCmd", "parseStreamProcessDataCmd", "streamProcessDataStopCmd", "readEvent",
            "getStatusEventAvailable", "getStatusPdInvalid", "getDataStorage", "setDataStorage",
            "hasConnectionError", "getSimDevicePorts", "getSimDevices", "getSimNewPort", "checkValid",
            "checkMasterEventMode", "_intVal", "_intBytesVal", "_writeDigitalOutput", "_getWriteDigitalOutput",
            "_useTmgEvents", "_isDsEnabled", "_isDsInvalid", "_getDsConfig", "_getSimDev", "_getSimDrv",
            "_checkActiveConnection", "_unplugSimDevice", "_pdGenStreamTimerCallback", "getIoddMasterBridge",
            "_getInfo", "__repr__"]
        # The driver's operations, grouped by parameter list: each group's first operation in this order.
        driverOps = operations(_Quellin.SimMasterDriver)
        firsts = ["__init__", "isValid", "hasIolink", "unplug", "connect", "disconnect", "setNumPorts",
                  "isWrongDevice", "read", "write", "readProcessData", "writeProcessData", "getWriteProcessData",
                  "setReadProcessData", "setReadDigitalInput", "getStatusEventAvailable", "triggerEvent",
                  "isMasterEventCode", "getMasterEventName", "dataStorageCommand", "getDataStorage",
                  "setDataStorage", "getPortMode", "setPortConfig", "getPortModes", "setPortModes",
                  "writeDigitalOutput", "readEvent", "prepareMultiData", "readMultiData", "writeMultiData",
                  "getDeviceInfo", "getDevices", "streamProcessDataStartCmd", "parseStreamProcessDataCmd",
                  "getSimDevicePorts", "getSimDevices", "createSimDevice", "addSimDevice", "removeSimDevice"]
        positions = [driverOps.index(name) for name in firsts]
        assert positions == sorted(positions) and len(driverOps) == 67

    @pytest.mark.parametrize("cls, name, doc", [
        ("SimMasterCore", "isValid", "Return True, iff sim master and its base driver is valid."),
        ("SimMasterCore", "getMasterInfo", "Retrieve sim master firmware information."),
        ("SimMasterCore", "__repr__", "Returns the object data in JSON format"),
        ("SimMasterCore", "plugin", "Plug in simulation master into world."),
        ("SimMasterCore", "unplug", "Unplug simulation master from world."),
        ("SimMasterDriver", "setNumPorts", "Change number of master ports (max. 1024)."),
    ])
    def test_documentation_texts(self, cls, name, doc):
        assert getattr(getattr(_Quellin, cls), name).__doc__ == doc

    def test_documentation_texts_with_argument_lists(self):
        assert _Quellin.SimMasterCore.getSimDevices.__doc__.startswith("Get simulation devices.\n")
        assert _Quellin.SimMasterCore.getDevices.__doc__.startswith("Get devices.\n")

    def test_shared_tables_and_types(self):
        table = _Quellin.CommonMasterDriver._isduErrors["STD"]
        assert _Quellin.SimMasterCommon.isduErrorsDef is table
        assert _Quellin.SimMasterDriver.isduErrorsDef is table
        assert SimBaseDriver.getMasterDriverType() is _Quellin.SimMasterDriver
        assert _Quellin.SimMasterDriver.getBaseDriverType() is SimBaseDriver
        assert SimBaseDriver.driverName() == "Sim" == _Quellin.SimMasterCore.driverName()
        caps = _Quellin.IoddMasterDriver.MultiDataCapabilities
        want = (caps.READ, caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.WRITE, caps.WRITE_PROCESSDATA,
                caps.WRITE_DIGITAL_OUTPUT, caps.MULTI_PORT)
        assert _Quellin.SimMasterCore.multiDataCapabilities() == want == _Quellin.SimMasterDriver.multiDataCapabilities()

    def test_device_driver_type_is_looked_up_when_asked(self, sim_class):
        assert _Quellin.SimMasterDriver.getDriverType() is sim_class

    def test_multi_data_takes_no_statistics_argument(self, conn):
        with pytest.raises(TypeError):
            conn.readMultiData([], None, None)
        assert conn.prepareMultiData(4, "g") == ([], "g")


class TestConstruction:
    def test_initial_master(self, base):
        assert base.getSimMasterAddresses() == ["sim"]
        master = base.getSimMasterDrivers("sim")
        assert master.numPorts == 16 and master.core._masterEventMode == "TMG"
        assert master.pluggedin() and not master.connected()
        assert registry.getMasterDriver("sim") is master
        assert base.isValid() and base.checkValid() is None
        assert base.getDriverInfo() == {"name": "Sim", "version": "1.8.0", "build": "0010", "date": "2025/09/05"}

    @pytest.mark.parametrize("initMaster", [None, "", False])
    def test_no_initial_master(self, make_base, initMaster):
        base = make_base({"initMaster": initMaster})
        assert base.getSimMasterDrivers() == [] and base.discover() == []

    def test_event_mode_option(self, make_base):
        base = make_base({"masterEventMode": "ifm", "initMaster": "m1"})
        assert base.getSimMasterDrivers("m1").core._masterEventMode == "IFM"

    def test_bad_event_mode_registers_nothing(self, make_base):
        with raises(ValueError, "Invalid simulation master event mode: XYZ"):
            make_base({"masterEventMode": "XYZ"})
        assert not registry.checkBaseDriverActive(SimBaseDriver)
        make_base()

    def test_one_driver_per_process(self, make_base):
        first = make_base()
        with raises(Tarvosk.DriverException, "Sim already active."):
            make_base()
        first.close()
        assert make_base().getSimMasterAddresses() == ["sim"]

    def test_failed_initial_master_closes_the_driver(self, make_base):
        serial = SimBaseDriver._masterSerial
        with raises(Tarvosk.VelmiraException, "Simulation master address has to be a string."):
            make_base({"initMaster": 7})
        assert not registry.checkBaseDriverActive(SimBaseDriver)
        assert SimBaseDriver._masterSerial == serial
        assert make_base().isValid()


class TestLookupAndDiscovery:
    def test_get_sim_master_drivers(self, base, sim):
        second = base.createSimMasterDriver("m2", 4)
        assert base.getSimMasterDrivers("sim") is sim
        assert base.getSimMasterDrivers(["sim"]) is sim
        assert base.getSimMasterDrivers(["m2", "sim"]) == [second, sim]
        assert base.getSimMasterDrivers() == [sim, second]
        assert base.getSimMasterDrivers([]) == []
        with raises(Tarvosk.VelmiraException, 'Simulation master "nope" not found.'):
            base.getSimMasterDrivers(["sim", "nope"])
        assert base.isSimMasterDriver("m2") and not base.isSimMasterDriver("nope")

    def test_create_defaults_to_the_masters_own_event_mode(self, base):
        master = base.createSimMasterDriver("m2", 4)
        assert master.core._masterEventMode == "TMG"
        assert master.numPorts == 4 and master.pluggedin() and not master.connected()
        assert base.createSimMasterDriver("m3", 2, "std").core._masterEventMode == "STD"

    def test_create_refuses_a_taken_address(self, base):
        serial = SimBaseDriver._masterSerial
        with raises(Tarvosk.VelmiraException, "Simulation master is already existing: sim"):
            base.createSimMasterDriver("sim", 4)
        assert SimBaseDriver._masterSerial == serial
        with raises(Tarvosk.VelmiraException, "Simulation master is already existing: sim"):
            base.addSimMasterDriver(base.getSimMasterDrivers("sim"))

    def test_discover(self, base, sim):
        second = base.createSimMasterDriver("m2", 4)
        one = base.discover("sim")
        assert one.address == "sim" and one.vendorId == 1557 and one.deviceId == 1
        assert [b.address for b in base.discover()] == ["sim", "m2"]
        assert base.discover("nope") == []
        stat = base._getStat("Sim")
        assert stat.discoveryAddrDuration.getStat()["count"] == 2
        assert stat.discoveryAllDuration.getStat()["count"] == 1
        assert second.getIoddMasterBridge().serial == second.core.serial

    def test_blink_and_exist(self, base):
        with raises(Tarvosk.DriverException, "Simulator does not support discovery blinking"):
            base.discoveryBlink("sim")
        found = SimBaseDriver.exist(["/nowhere"])
        assert len(found) == 4 and found[0] == "sim" and found[3] is None

    def test_get_master(self, base, sim):
        with raises(Tarvosk.CouldNotOpenMasterException, 'Simulation master "nope" not found.'):
            base.getMaster("nope")
        assert base.getMaster(sim.getIoddMasterBridge()) is sim
        assert base.getMaster("sim", {"activatePorts": "off"}, True) is sim and sim.connected()
        with raises(Tarvosk.DriverException, "Master already connected: sim"):
            base.connect("sim")
        sim.disconnect()


class TestUnpluggedDevices:
    def test_listing_follows_plug_state(self, sim):
        base = sim.baseDrv
        loose = FakeSim(sim, None)
        assert base.getUnpluggedSimDevices() == [loose.iodd]
        attached = plug(sim, 2)
        loose.plugin(sim, 5)
        assert base.getUnpluggedSimDevices() == []
        attached.unplug()
        loose.unplug()
        assert base.getUnpluggedSimDevices() == [attached.iodd, loose.iodd]

    def test_listing_is_the_callers_own(self, sim):
        base = sim.baseDrv
        loose = FakeSim(sim, None)
        listed = base.getUnpluggedSimDevices()
        listed.clear()
        assert base._simUnassignedDevices == [loose.iodd]

    def test_register_twice(self, sim):
        loose = FakeSim(sim, None)
        with raises(Tarvosk.DriverException, "Simulation device already registered"):
            sim.baseDrv.addUnpluggedSimDevice(loose)
        assert len(sim.baseDrv._simUnassignedDeviceDrivers) == len(sim.baseDrv._simUnassignedDevices) == 1

    def test_filter_by_connection(self, sim):
        base = sim.baseDrv
        assert base.getUnpluggedSimDevices(True) == [] == base.getUnpluggedSimDevices(False)
        idle, busy = FakeSim(sim, None), FakeSim(sim, None)
        busy.connect()
        assert base.getUnpluggedSimDevices(True) == [busy.iodd]
        assert base.getUnpluggedSimDevices(False) == [idle.iodd]

    def test_release(self, sim):
        base = sim.baseDrv
        dev = FakeSim(sim, None)
        dev.connect()
        with pytest.raises(Tarvosk.VelmiraException, match="^Simulation device has active connection: "):
            base.removeUnpluggedSimDevice(dev)
        assert base.getUnpluggedSimDevices() == [dev.iodd] and dev.core._valid
        base.removeUnpluggedSimDevice(dev, True)
        assert dev.disconnects == 1 and not dev.connected()
        assert base.getUnpluggedSimDevices() == [] and not dev.core._valid
        with raises(Tarvosk.DriverException, "Simulation device not found"):
            base._deleteUnpluggedSimDevice(dev)

    def test_delete_takes_the_drivers_own_entry(self, sim):
        class AlwaysEqual(DeviceDescription):
            def __eq__(self, other):
                return True

            __hash__ = object.__hash__

        first, second = FakeSim(sim, None, AlwaysEqual()), FakeSim(sim, None, AlwaysEqual())
        sim.baseDrv._deleteUnpluggedSimDevice(second)
        assert sim.baseDrv._simUnassignedDeviceDrivers == [first]
        assert sim.baseDrv._simUnassignedDevices[0] is first.iodd


class TestRemovalAndClose:
    def test_remove_master_with_devices(self, api, capsys, base, sim):
        dev = plug(sim, 3)
        sim.connect(check=True)
        with raises(Tarvosk.VelmiraException,
                    "Simulation master has attached devices: sim. Use force to remove also the devices."):
            base.removeSimMasterDriver("sim")
        assert base.getSimMasterAddresses() == ["sim"] and sim.getSimDevicePorts() == [3]
        capsys.readouterr()
        base.removeSimMasterDriver("sim", True)
        assert not dev.core._valid and not dev.pluggedin() and dev.master is None
        assert not sim.connected() and not sim.core._connected and not sim.pluggedin()
        assert base.getSimMasterAddresses() == [] and not registry.checkMasterDriver("sim")
        assert not registry.checkActiveMasterDriver("sim")
        assert not sim.isValid()
        with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
            sim.checkValid()
        assert 'Removed simulation master "sim".' in info_lines(capsys)
        assert repr(sim) == '{\n    "SimMasterDriver": "invalid"\n}'

    def test_remove_unknown_master(self, base):
        with raises(Tarvosk.VelmiraException, "Simulation master not found: nope"):
            base.removeSimMasterDriver("nope")

    def test_serial_numbers_are_not_reused(self, base):
        first = base.createSimMasterDriver("m2", 1).core.serial
        base.removeSimMasterDriver("m2")
        assert int(base.createSimMasterDriver("m3", 1).core.serial) == int(first) + 1

    def test_close_takes_everything_down(self, base, sim):
        attached = plug(sim, 1)
        attached.connect()
        loose = [FakeSim(sim, None) for _ in range(3)]  # removal shortens the list being walked
        for device in loose:
            device.connect()
        sim.connect()
        base.close()
        assert not base.isValid()
        with raises(Tarvosk.DriverException,
                    "Simulation base and its components are invalid. Please create new simulation components!"):
            base.checkValid()
        assert base._simUnassignedDeviceDrivers == [] and base._simUnassignedDevices == []
        assert all(not d.core._valid and not d.connected() for d in loose)
        assert not attached.core._valid and not attached.connected()
        assert not sim.isValid() and not sim.connected()
        assert not registry.checkBaseDriverActive(SimBaseDriver) and not registry.checkMasterDriver("sim")
        with pytest.raises(Tarvosk.DriverException):
            sim.triggerEvent(0, 1, 1, 1)

    def test_registry_removes_the_family(self, base, sim):
        plug(sim, 1)
        sim.connect()
        registry.removeBaseDriver(SimBaseDriver, True)
        assert not base.isValid() and not sim.isValid() and not sim.connected()
        assert not registry.checkMasterDriver("sim") and base.getSimMasterAddresses() == []
