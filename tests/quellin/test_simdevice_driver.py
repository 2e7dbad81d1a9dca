"""The simulated device driver Sim: construction, plug-in and unplug, connection, checks,
forwarding, identification and printing."""
import json

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin
from quellin.simdevice_common import EventMode, InspectionLevel, Mode, configure, events, isdu, raises
from support.device_description import builtin_device, sample_device

APPEARED, DISAPPEARED = EventMode.APPEARED, EventMode.DISAPPEARED
registry = _Quellin.IoddBaseDriver.commonDrivers


def unplugged_lists(base):
    return base._simUnassignedDeviceDrivers, base._simUnassignedDevices


class TestConstruction:
    def test_with_a_port_the_device_is_plugged_in(self, sim):
        drv = builtin_device().createSim(sim, 2)
        assert drv.pluggedin() and sim.core._simDeviceDrivers[2] is drv and drv.core.master is sim
        assert unplugged_lists(sim.baseDrv) == ([], [])

    def test_without_a_port_it_waits_unplugged(self, sim):
        desc = builtin_device()
        drv = desc.createSim(sim, None)
        assert drv.master is sim and not drv.core._pluggedin
        assert unplugged_lists(sim.baseDrv) == ([drv], [desc])
        builtin_device().createSim(sim, 0)
        drv.plugin()
        assert drv.port == 1 and drv.pluggedin()

    def test_without_a_master_the_only_one_is_taken(self, base):
        drv = builtin_device().createSim(None, 1, base)
        assert drv.master is base.getSimMasterDrivers("sim") and drv.port == 1
        base.createSimMasterDriver("second", 4, "TMG")
        desc = builtin_device()
        with raises("VelmiraException", "Only one simulation master allowed without specifying address."):
            _Quellin.Sim(None, 2, desc, base)
        assert unplugged_lists(base)[1] == [desc]  # registered before the plug-in failed
        desc.attach(base._simUnassignedDeviceDrivers[0])

    def test_detached_device_cannot_be_plugged_in_and_leaves_the_port_free(self, sim):
        drv = _Quellin.Sim(sim, 3, builtin_device(), None, True)
        assert not drv.core._pluggedin and unplugged_lists(sim.baseDrv) == ([], [])
        with raises("DriverException", "Simulation device not found"):
            drv.plugin()
        assert 3 not in sim.core._simDeviceDrivers and drv.master is sim and not drv.pluggedin()
        assert unplugged_lists(sim.baseDrv) == ([], [])


class TestPlugging:
    def test_plugin_twice(self, sim):
        drv = builtin_device().createSim(sim, 2)
        with raises("VelmiraException", "Simulation device already plugged in: sim port 2. Unplug first."):
            drv.plugin()

    def test_unplug_and_back(self, sim):
        drv = builtin_device().createSim(sim, 2)
        drv.unplug()
        assert sim.core.pdOut[2] == bytearray(1) and drv.core._masterBak is sim and drv.master is None
        with raises("VelmiraException", "Simulation device already unplugged"):
            drv.unplug()
        drv.plugin()
        assert drv.port == 2 and drv.master is sim and sim.core.pdOut[2] == bytearray(2)
        assert drv.core._masterBak is None

    def test_move_to_another_master_takes_its_lowest_free_port(self, base, sim):
        other = base.createSimMasterDriver("other", 4, "TMG")
        builtin_device().createSim(other, 0)
        drv = builtin_device().createSim(sim, 3)
        drv.unplug()
        drv.plugin("other")
        assert drv.master is other and drv.port == 1

    def test_previous_master_gone_keeps_the_port_number(self, base, sim):
        other = base.createSimMasterDriver("other", 8, "TMG")
        drv = builtin_device().createSim(other, 5)
        drv.unplug()
        base.removeSimMasterDriver("other")
        drv.plugin()
        assert drv.master is sim and drv.port == 5

    @pytest.mark.parametrize("mode, event", [
        (Mode.INACTIVE, False), (Mode.STARTUP, False), (Mode.SIO_OUTPUT, False), (Mode.SIO_INPUT, False),
        (Mode.PREOPERATE, True), (Mode.OPERATE_FALLBACK, True), (Mode.SIO_PARAM_INPUT, True),
    ])
    def test_event_and_lengths_by_port_mode(self, sim, mode, event):
        configure(sim, 1, mode)
        sim.core._cfgPdInBytes[1] = sim.core._cfgPdOutBytes[1] = 9
        drv = sample_device().createSim(sim, 1)
        assert events(sim, 1) == ([(16, DISAPPEARED)] if event else [])
        lengths = (4, 1) if mode in (Mode.PREOPERATE, Mode.OPERATE) else (9, 9)
        assert (sim.core._cfgPdInBytes[1], sim.core._cfgPdOutBytes[1]) == lengths
        assert sim.core.pdOut[1] == bytearray(drv.core.pdOutByteLength)

    @pytest.mark.parametrize("eventMode, vid, did, code, mode", [
        ("TMG", 1234, 0x0A0B0C, 16, DISAPPEARED),
        ("TMG", 1, 0x0A0B0C, 67, APPEARED),
        ("TMG", 1, 1, 67, APPEARED),
        ("TMG", 1234, 1, 68, APPEARED),
        ("STD", 1, 1, 0x1802, APPEARED),
        ("STD", 1234, 1, 0x1803, APPEARED),
        ("IFM", 1234, 0x0A0B0C, 0x1800, DISAPPEARED),
    ])
    def test_identity_check_at_plugin(self, make_base, eventMode, vid, did, code, mode):
        master = make_base({"masterEventMode": eventMode}).getSimMasterDrivers("sim")
        configure(master, 1, Mode.OPERATE, InspectionLevel.IDENTICAL, vid, did)
        sample_device().createSim(master, 1)
        assert events(master, 1) == [(code, mode)]

    def test_no_identity_check_without_io_link(self, sim):
        configure(sim, 1, Mode.OPERATE, InspectionLevel.IDENTICAL, 1, 1)
        sim.core._iolMode[1] = 0
        sample_device().createSim(sim, 1)
        assert events(sim, 1) == [(16, DISAPPEARED)]

    def test_unplug_events(self, conn):
        quiet = builtin_device().createSim(conn, 1)
        quiet.unplug()
        drv = builtin_device().createSim(conn, 2)
        drv.connect()
        text = "Simulation device has active connection: sim port 2. Use force to unplug from master anyway."
        with raises("VelmiraException", text):
            drv.unplug()
        drv.unplug(True)
        assert events(conn, 1) == [(16, DISAPPEARED)] and events(conn, 2) == [(16, DISAPPEARED), (16, APPEARED)]
        assert drv.connected() and not drv.pluggedin()
        drv.disconnect()
        assert not registry.getPorts("sim") and not drv.connected()

    @pytest.mark.parametrize("options, defaults, zeros", [
        ({}, True, True),
        ({"Sim": {"noDefaults": True}}, False, True),
        ({"general": {"noZeroInit": True}}, True, False),
    ])
    def test_read_fill_options(self, sim, options, defaults, zeros):
        core = sample_device(driverOptions=options).createSim(sim, 1).core
        assert (core.readDefaultIfEmpty, core.readZeroIfEmpty) == (defaults, zeros)

    def test_failing_last_step_gives_the_port_free(self, sim, monkeypatch):
        desc = builtin_device()
        drv = desc.createSim(sim, None)
        configure(sim, 3, Mode.OPERATE)

        def refuse(*args):
            raise Tarvosk.DriverException("event queue broken")

        monkeypatch.setattr(sim, "triggerEvent", refuse, raising=False)
        with raises("DriverException", "event queue broken"):
            drv.plugin(None, 3)
        assert 3 not in sim.core._simDeviceDrivers and not drv.pluggedin() and drv.master is sim
        assert unplugged_lists(sim.baseDrv) == ([drv], [desc])
        monkeypatch.undo()
        drv.plugin(None, 3)
        assert drv.pluggedin() and drv.port == 3


@pytest.fixture
def dev(conn):
    """A sample device on port 1 of the connected master, connected."""
    drv = sample_device().createSim(conn, 1)
    drv.connect({})
    yield drv
    drv.disconnect()


class TestConnection:
    def test_connect_reads_page_one_and_registers(self, dev, conn):
        assert list(registry.getPorts("sim")) == [1] and dev.core.connected()
        assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (1234, 0x0A0B0C, 4, 1)
        assert dev.stat.drvConnectDuration.count == 1 and dev.hasIolink() == 2

    def test_default_options_act_as_empty(self, conn):
        drv = sample_device().createSim(conn, 2)
        assert drv.connect() is True and drv.connected()
        drv.disconnect()
        assert not drv.connected() and not registry.getPorts("sim")

    @pytest.mark.parametrize("options, mode", [
        ({"activatePorts": "off"}, Mode.PREOPERATE),
        ({"activatePorts": "OFF"}, Mode.OPERATE),
        ({"portMode": "preoperate"}, Mode.PREOPERATE),
    ])
    def test_port_options(self, conn, options, mode):
        configure(conn, 2, Mode.PREOPERATE if options.get("activatePorts") else Mode.OPERATE)
        drv = sample_device().createSim(conn, 2)
        drv.connect(options)
        assert conn.core._cfgPortMode[2] == mode and drv.vendorId == 1234
        drv.disconnect()

    def test_unknown_port_mode_undoes_the_connection(self, conn):
        drv = sample_device().createSim(conn, 2)
        with pytest.raises(ValueError):
            drv.connect({"activatePorts": "off", "portMode": "fast"})
        assert not drv.connected() and not registry.getPorts("sim")

    def test_second_connect_fails_and_the_first_stays(self, dev):
        with raises("DriverException", "Master sim has already active port 1."):
            dev.connect({})
        assert dev.connected() and list(registry.getPorts("sim")) == [1]

    def test_failing_page_one_read_undoes_the_connection(self, conn, monkeypatch):
        drv = sample_device().createSim(conn, 2)
        plain = type(drv.core).read

        def broken(index, *args):
            if index == 0:
                raise Tarvosk.IOLinkException("Index not available", drv.iodd)
            return plain(drv.core, index, *args)

        monkeypatch.setattr(drv.core, "read", broken, raising=False)
        with pytest.raises(Tarvosk.DriverException, match="^Device not found: "):
            drv.connect({})
        assert not drv.connected() and not registry.getPorts("sim")
        monkeypatch.undo()
        assert drv.connect({}) and drv.connected()
        drv.disconnect()

    def test_unplugged_master_skips_page_one(self, conn):
        drv = sample_device().createSim(conn, 2)
        conn.unplug(True)
        assert drv.connect({"activatePorts": "off"}) is True and drv.getCachedPage1() is None
        drv.disconnect()
        conn.plugin()

    def test_connect_refusals(self, conn):
        drv = sample_device().createSim(conn, None)
        with raises("SimNotPluggedinException", "Simulation device or master not plugged in"):
            drv.connect()
        drv.disconnect()  # not connected: nothing happens
        conn.baseDrv.removeUnpluggedSimDevice(drv)
        with raises("DriverException", "Simulation device is invalid"):
            drv.connect()


class TestChecks:
    CHECKED = [("hasIolink", ()), ("read", (0,)), ("write", (67, 0, b"\1")), ("readProcessData", ()),
               ("writeProcessData", (b"\1",)), ("transferProcessData", (b"\1",)), ("getWriteProcessData", ()),
               ("setWriteProcessDataValid", (True,)), ("getStatusEventAvailable", ()), ("getStatusPdInvalid", ())]

    @pytest.mark.parametrize("op, args", CHECKED)
    def test_not_connected_comes_first(self, sim, op, args):
        drv = sample_device().createSim(sim, None)
        with raises("NotConnectedException", "not connected"):
            getattr(drv, op)(*args)

    def test_connected_but_unplugged(self, dev):
        dev.unplug(True)
        assert dev.readProcessData() == bytearray(1) and dev.getWriteProcessData() == bytearray(1)
        assert dev.writeProcessData(b"\1") == 0
        for op, args in [("transferProcessData", (b"\1",)), ("hasIolink", ()), ("read", (0,)), ("write", (67, 0, b"\1"))]:
            with raises("CommunicationFailedError", "Communication failed"):
                getattr(dev, op)(*args)
        assert dev.getDeviceInfo() is None and dev.getMasterInfo() is None

    def test_master_unplugged(self, dev, conn):
        conn.unplug(True)
        for op in ("readProcessData", "getStatusPdInvalid", "getMasterInfo", "getDeviceInfo"):
            with raises("CommunicationFailedError", "Communication failed"):
                getattr(dev, op)()
        conn.plugin()

    def test_port_without_io_link(self, dev, conn):
        configure(conn, 1, Mode.SIO_INPUT)
        with pytest.raises(Tarvosk.IOLinkException) as err:
            dev.read(0)
        assert err.value.code == 1
        assert dev.getStatusPdInvalid() is True and dev.getStatusEventAvailable() in (True, False)
        assert dev.transferProcessData(b"\1") == bytearray(4)

    def test_forwarding(self, dev, conn):
        dev.setReadProcessData([b"\0\1\2\3"], [False])
        assert dev.readProcessData() == b"\0\1\2\3" and dev.getStatusPdInvalid() is False
        assert dev.writeProcessData(b"\x2A") == 0 and dev.getWriteProcessData() == b"\x2A"
        assert dev.setWriteProcessDataValid(True) is None and conn.core.evPdOutStatus[1][1] is True
        dev.setReadDigitalInput([1])
        dev.setReadSioInput(5)
        assert dev.readDigitalInput() == 1 and dev.readSioInput() == 5
        dev.write(65, 0, (42).to_bytes(2, "big"))
        assert dev.read(65) == (42).to_bytes(2, "big") and dev.isSimDevice() is False
        assert dev.getMasterInfo()["Address"] == "sim" and dev.isValid() and dev.pluggedin()
        assert dev._updateTimeout(5) is None

    def test_event_reaches_the_device(self, dev, conn):
        dev.triggerEvent(0x8C10, _Quellin.Corvane.EventType.WARNING, APPEARED, _Quellin.Corvane.EventSource.DEVICE)
        assert dev.getStatusEventAvailable() is True
        assert dev.readEvent()[1][0] == 16  # the plug-in event came first
        port, event, dio = dev.readEvent()
        assert (port, event[0], event[2]) == (1, 0x8C10, APPEARED) and dio is False
        assert dev.getStatusEventAvailable() is False


class TestIdentification:
    def test_own_path_reads_decoded_texts(self, dev):
        info = dev.getDeviceInfo()
        assert info["vendorName"] == "" and info["productName"] == "Ulmenox DX-100"
        assert dev.matchIdentifier("ulmenox dx-100") and not dev.matchIdentifier("DX")

    def test_device_object_path(self, conn):
        drv = builtin_device(isSimDevice=True).createSim(conn, 2)
        drv.connect()
        assert drv.getDeviceInfo([16, 19]) == {"vendorName": "Kestrix UG", "productId": "simNoIODD"}
        assert drv.matchIdentifier("KESTRIX ug") and not drv.matchIdentifier("xKestrix UG")
        drv.disconnect()

    def test_single_index_and_nothing_found(self, dev):
        assert dev.core.getDeviceInfo(5) is None
        assert dev.core.getDeviceInfo(64) == {"Location": "hall A"}
        assert dev.matchIdentifier("(", 5) is False

    def test_failing_read_is_kept_by_the_error_handler(self, dev):
        info = dev.core.getDeviceInfo([70, 64])
        assert info == {"Unlock Code": None, "Location": "hall A"}
        assert dev.iodd._errorHandler.getLastError()[1] == "Access denied"

    def test_printing(self, sim):
        drv = builtin_device().createSim(None, None, sim.baseDrv)
        text = repr(drv)
        content = json.loads(text)["SimDriver"]
        assert text.startswith('{\n    "SimDriver": {\n        "address"')
        assert (content["address"], content["masterInfo"], content["port"]) == ("undefined", "undefined", "undefined")
        assert content["mode"] == "Simulation" and content["driverInfo"]["name"] == "Sim"
        drv.plugin(sim)
        core = json.loads(repr(drv.core))["SimCore"]
        assert core["address"] == "sim" and core["deviceInfo"]["productName"] == "IODD-less Simulator"
        sim.removeSimDevice(drv)
        assert json.loads(repr(drv.core)) == {"SimCore": "invalid"}
