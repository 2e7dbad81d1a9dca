"""TMG-USB base driver, discovery and master driver: identity, discovery by the USB vendor
identifier, construction opened once (check mode) or connected, registration, the
printed form, and a device driver reading its parameters through the master."""
import json
import threading

import pytest

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import TmgUsbPeer

from peers.tmg_usb.bench import OPTIONS, registry
from support.descriptors import assert_none_opened_since, open_fds


class TestBaseDriver:
    def test_identity_and_single_instance(self, bench):
        assert bench.base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13", "build": "0005",
                                              "date": "2024/11/21"}
        assert bench.base.isValid()
        with pytest.raises(Tarvosk.DriverException, match=r"^TMG-USB already active\.$"):
            V.TmgUsbSerialBaseDriver()
        assert registry.getBaseDriver(V.TmgUsbSerialBaseDriver) is bench.base
        bench.base.close()
        again = V.TmgUsbSerialBaseDriver()
        try:
            assert registry.getBaseDriver(V.TmgUsbSerialBaseDriver) is again
        finally:
            again.close()

    def test_blink_not_supported(self, bench):
        with pytest.raises(Tarvosk.NotSupportedError, match="^Not supported by this master$"):
            bench.base.discoveryBlink("anything")

    def test_discovery_by_vendor_identifier(self, bench):
        a = bench.peer(pid=0x0201, serial="A1")
        b = bench.peer(pid=0x0203, serial="B2", firmware="2.5.1")
        other = bench.peer(vid=0x2630, pid=0x0201, serial="C3")
        records = bench.base.discover(options=dict(OPTIONS))
        assert [(r.address, r.serial, r.fwVersion) for r in records] == [
            (a.device, "A1", "3.2.0"), (b.device, "B2", "2.5.1")]
        assert other.requests == []
        for record in records:  # opened once to be read, closed again, registered
            assert registry.getMasterDriver(record.address) is record._master
            assert not record._master.connected()

    def test_discovery_leaves_every_line_closed(self, bench):
        bench.peer(pid=0x0201, serial="A1")
        bench.peer(pid=0x0203, serial="B2")
        bench.base.discover(options=dict(OPTIONS))
        before = open_fds()
        for _ in range(3):
            records = bench.base.discover(options=dict(OPTIONS))
            assert len(records) == 2
            assert [r._master.handle for r in records] == [None, None]
        assert_none_opened_since(before)

    def test_no_master_among_other_ports(self, bench):
        bench.peer(vid=0x0403, pid=0x6001)
        assert bench.base.discover(options=dict(OPTIONS)) == []


class TestConstruction:
    def test_check_mode_opens_once_and_closes(self, bench):
        peer = bench.peer()
        master = bench.master(peer)
        assert not master.connected() and master.handle is None
        assert registry.getMasterDriver(peer.device) is master
        assert not registry.checkActiveMasterDriver(peer.device)
        assert peer.codes() == [0x67] and master._eventTimer is None
        assert master._masterInfo["Firmware Version"] == "3.2.0" and master._masterInfo["Serial Number"] == "T1"
        assert master.numPorts == 0 and master.nextdata == b""
        assert isinstance(master.commands, V.TmgUsbSerialMasterDriver.TmgUsbMasterCommands)
        assert repr(master.commands) == "<TMG-USB master commands>"

    def test_connected_master(self, bench):
        peer = bench.peer(numPorts=4)
        master = bench.master(peer, connect=True)
        assert master.connected() and registry.getActiveMasterDriver(peer.device) is master
        assert master.numPorts == 4 and len(master._portModes) == 4
        assert (master._timeout, master._recvRetries) == (0.2, 2) and master.handle.baudrate == 115200

    def test_event_timer_of_a_connected_master(self, bench):
        master = bench.master(connect=True, eventCheckPeriod=0.5, eventCollectionSize=10)
        assert master._eventTimer.is_alive()
        master.disconnect()
        assert master._eventTimer is None and not master.connected()

    def test_master_that_does_not_answer(self, bench):
        peer = bench.peer()
        peer.silent = 99
        with pytest.raises(Tarvosk.DriverException):
            bench.master(peer)
        assert not registry.checkMasterDriver(peer.device)
        peer.silent = 0
        master = bench.master(peer)  # the address stayed free
        assert registry.getMasterDriver(peer.device) is master

    def test_second_master_driver_for_one_address(self, bench):
        master = bench.master()
        master.peer.requests.clear()
        with pytest.raises(Tarvosk.DriverException, match='already active for "%s"' % master.address):
            V.TmgUsbSerialMasterDriver(bench.base, master.address, dict(OPTIONS))
        assert master.peer.requests == []


class TestPrintedForm:
    def test_connected(self, bench):
        master = bench.master(connect=True)
        body = json.loads(repr(master))["IoddMasterDriver"]
        assert list(body) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
        assert body["masterInfo"]["Firmware Version"] == "3.2.0" and body["connected"] is True
        assert body["portInfo"] == ["OPERATE", "OPERATE"]
        assert repr(master).startswith('{\n    "IoddMasterDriver": {\n        "address"')

    def test_closed_busy_failing_and_invalid(self, bench):
        master = bench.master()
        body = json.loads(repr(master))["IoddMasterDriver"]
        assert body["masterInfo"] == "undefined" and body["portInfo"] == [] and body["connected"] is False
        master.connect(dict(OPTIONS), True)
        with master._threadLock:  # never waits for the master's lock
            assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"
        master.peer.silent = 1
        assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "timed out"
        master.disconnect(check=True)
        bench.base.close()
        assert repr(master) == '{\n    "IoddMasterDriver": "invalid"\n}'


class TestDeviceDriver:
    def test_parameters_through_the_master(self, bench):
        master = bench.master(connect=True)
        master.peer.params[(1, 0x18)] = b"tag"
        device = V.TmgUsbSerial(master, 1, None)
        assert device.connect({"activatePorts": "off"})
        try:
            assert device.read(0x18, 0) == b"tag"
            device.write(0x18, 0, b"new")
            assert master.peer.params[(1, 0x18)] == b"new"
            with pytest.raises(Tarvosk.IOLinkException):
                device.read(0x42, 0)
        finally:
            device.disconnect()

    def test_output_valid_goes_to_the_master(self, bench):
        master = bench.master(connect=True)
        device = V.TmgUsbSerial(master, 2, None)
        calls = []
        master.setWriteProcessDataValid = lambda port, valid: calls.append((port, valid)) or "done"
        assert device.setWriteProcessDataValid(False) == "done" and calls == [(2, False)]
        with pytest.raises(TypeError):
            device.setWriteProcessDataValid()


class TestReconnect:
    def test_same_port_gets_its_modes_back(self, bench):
        master = bench.master(connect=True)
        master.peer.mode[1] = 0  # the master came back with port 1 inactive
        master.peer.config[1] = bytes(32)
        master.peer.requests.clear()
        master.reconnect()  # holds the master's lock: every exchange inside runs without taking it
        assert master.connected() and 0x0F in master.peer.codes()
        assert master.getPortMode(1) == master._portModes[1]
        assert not master._threadLock.locked()
