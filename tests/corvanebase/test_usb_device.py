"""USB serial device driver on a master whose serial port is a pseudo-terminal: port
mode, page 1, registration, parameter access through the master, the shared timeout and
the JSON form."""
import json

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from peers.serial_drivers import Mode, PeerUsbSerial
from peers.serial_drivers import sleeps, usbBench, usbMaster  # noqa: F401 (fixtures)

registry = C.IoddBaseDriver.commonDrivers


@pytest.fixture
def master(usbMaster):
    return usbMaster


@pytest.fixture
def device(master):
    return PeerUsbSerial(master, 1, None)


def writes(master):
    return [r for r in master.peer.requests if r.startswith("SET")]


class TestConnect:
    @pytest.mark.parametrize("options, peerMode, sets, waits", [
        (None, 0, ["SET 1 8 -"], [0.1]),                                  # OPERATE by default
        ({}, Mode.OPERATE, [], []),                                       # already there
        ({"portMode": "preoperate"}, 0, ["SET 1 6 -"], [0.1]),
        ({"activatePorts": "On"}, 0, [], []),
        ({"activatePorts": "auto", "portMode": "nonsense"}, 0, [], []),
    ])
    def test_port_mode(self, device, sleeps, options, peerMode, sets, waits):
        device.master.peer.modes[1] = peerMode
        assert device.connect(options, "api device") is True
        assert writes(device.master) == sets and sleeps == waits
        assert registry.getPortDriver(device.master.address, 1) is device
        assert device._connectediodd == "api device" and device.vendorId == 26
        assert device.stat.drvConnectDuration.count == 1

    def test_unknown_port_mode_writes_nothing(self, device):
        with pytest.raises(ValueError, match="'nonsense' not defined"):
            device.connect({"portMode": "nonsense"})
        assert writes(device.master) == [] and not device.connected()

    def test_connect_again_reconnects(self, device):
        device.connect({"activatePorts": "off"})
        assert device.connect({"activatePorts": "off"}) is True
        assert device.stat.drvConnectDuration.count == 2
        assert registry.getPortDriver(device.master.address, 1) is device

    def test_port_already_taken(self, device, master):
        device.connect({"activatePorts": "off"})
        with pytest.raises(Tarvosk.DriverException, match=r"has already active port 1\.$"):
            PeerUsbSerial(master, 1, None).connect({"activatePorts": "off"})

    def test_disconnect(self, device):
        device.disconnect()  # not connected: nothing happens
        device.connect({"activatePorts": "off"}, "api device")
        device.disconnect()
        assert not device.connected() and device._connectediodd is None
        assert registry.getPorts(device.master.address) == {}


class TestAccess:
    def test_read_and_write_through_the_master(self, device):
        device.connect({"activatePorts": "off"})
        assert device.write(0x10, 0, b"\x12\x34") == 0
        assert device.read(0x10) == b"\x12\x34"

    def test_not_connected(self, device):
        with pytest.raises(Tarvosk.NotConnectedException, match="^not connected$"):
            device.read(0)
        device.connect({"activatePorts": "off"})
        handle, device.master.handle = device.master.handle, None  # master without its port
        try:
            assert device.connected() is False
            with pytest.raises(Tarvosk.NotConnectedException):
                device.write(0, 0, b"\x00")
        finally:
            device.master.handle = handle

    def test_timeout_only_grows(self, device, master):
        master.refreshOptions({"timeout": 2.3})
        for minTimeout, expected in [(1.0, 2.3), (3.0, 3.0), (2.5, 3.0)]:
            device._updateTimeout(minTimeout)
            assert master._timeout == expected and master.handle.timeout == expected


class TestRepr:
    def test_json_form(self, device):
        device.connect({"activatePorts": "off"})
        data = json.loads(repr(device))["IoddDriver"]
        assert list(data) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
        assert data["address"] == device.master.address and data["port"] == 1 and data["connected"] is True
        assert data["masterInfo"]["Vendor Name"] == "Pepperl+Fuchs" and data["deviceInfo"] == {"Vendor Name": "ACME"}
        assert data["driverInfo"]["name"] == "PEER-USB" and data["mode"] == "INACTIVE"
        assert repr(device).startswith('{\n    "IoddDriver": {\n        "address"')

    def test_master_lock_held(self, device, master):
        master._threadLock.acquire()
        try:
            data = json.loads(repr(device))["IoddDriver"]
        finally:
            master._threadLock.release()
        assert data["masterInfo"] == "undefined" and data["deviceInfo"] == "undefined"

    def test_master_information_error(self, device, master):
        def fail():
            raise Tarvosk.DriverException("no answer")

        master.getMasterInfo = fail
        assert json.loads(repr(device))["IoddDriver"]["masterInfo"] == "no answer"

    def test_invalid(self, device):
        device.master.baseDrv._active = False
        try:
            assert json.loads(repr(device)) == {"IoddDriver": "invalid"}
        finally:
            device.master.baseDrv._active = True
