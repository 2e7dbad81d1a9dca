"""Iq2Ip, the device on the port of an IQ2 master over TCP: construction, connect on an
active port and on one that the master's connect activates, read and write, disconnect,
the timeout hook and the printable form."""
import json
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V

from .conftest import ip_options, registry


@pytest.fixture
def device(master):
    d = V.Iq2Ip(master, 0, None)
    yield d
    if d.connected():
        d.disconnect()


def test_construction_needs_a_connected_master(ipbase, peer):
    m = ipbase.getMaster(peer.host, ip_options())
    with pytest.raises(Tarvosk.MasterNotConnectedException, match="Master not connected"):
        V.Iq2Ip(m, 0, None)


def test_connect_read_write_disconnect(device, master, model):
    stat = device.stat
    stat.drvConnectDuration.clear()
    with pytest.raises(Tarvosk.NotConnectedException, match="not connected"):
        device.read(0x10)
    assert device.connect({"anything": 1}) is True
    assert device.connected() and registry.checkActivePorts(master.address, 0)
    assert stat.drvConnectDuration.count == 1
    assert (device.vendorId, device.deviceId, device.pdInByteLength, device.pdOutByteLength) == (0x0101, 0x203, 2, 1)
    assert device._masterCycleTimeSec == pytest.approx(0.003)
    assert device.read(0x12) == b"Sensor X"
    assert device.write(0x40, 0, b"\x01\x02") == 0 and model.isdu[(0x40, 0)] == b"\x01\x02"
    assert device.readProcessData() == b"\x12\x34"
    device.disconnect()
    assert not device.connected() and device._connectediodd is None
    with pytest.raises(Tarvosk.NotConnectedException):
        device.write(0x40, 0, b"\x01")
    with pytest.raises(Tarvosk.DriverException, match="port"):  # no longer registered
        device.disconnect()


def test_second_connect_is_refused_by_the_registry(device, master):
    device.connect()
    with pytest.raises(Tarvosk.DriverException, match="Master %s has already active port 0." % master.address):
        device.connect()


def test_connect_on_a_port_that_the_master_activated(ipbase, peer, model, sleeps):
    model.state = 0
    m = ipbase.getMaster(peer.host, ip_options(), connect=True)
    d = V.Iq2Ip(m, 0, None)
    assert d.connect() and d.read(0x10) == b"ACME"
    d.disconnect()


def test_connect_on_an_inactive_port_fails(ipbase, peer, model):
    model.state = 0
    m = ipbase.getMaster(peer.host, ip_options(activatePorts="off"), connect=True)
    d = V.Iq2Ip(m, 0, None)
    with pytest.raises(Tarvosk.DriverException, match="Device not found"):
        d.connect()
    assert not d.connected()


def test_set_write_process_data_valid_refused(device):
    for value in (True, False):
        with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
            device.setWriteProcessDataValid(value)


def test_update_timeout_only_raises(device, ipbase):
    ipbase._httpTimeout = 2.0
    device._updateTimeout(2.0)
    device._updateTimeout(1.0)
    assert ipbase._httpTimeout == 2.0
    device._updateTimeout(3.5)
    assert ipbase._httpTimeout == 3.5


class TestRepr:
    def test_fetches_missing_information(self, device, master, model):
        device.connect()
        master._masterInfo = None
        text = repr(device)
        inner = json.loads(text)["IoddDriver"]
        assert list(inner) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
        assert inner["mode"] == "OPERATE" and inner["masterInfo"]["Serial Number"] == "IQ2-0001"
        assert inner["deviceInfo"]["vendorName"] == "ACME" and inner["deviceInfo"]["serialNumber"] == "SN0001"
        n = len(model.log)
        repr(device)
        assert [c for _, c, _ in model.log[n:]] == []  # cached now

    def test_while_the_lock_is_held(self, device, master, model):
        master._masterInfo = None
        n = len(model.log)
        with master._threadLock:
            inner = json.loads(repr(device))["IoddDriver"]
        assert inner["masterInfo"] == "undefined" and inner["deviceInfo"] == "undefined"
        assert len(model.log) == n

    def test_invalid(self, device, ipbase):
        ipbase._active = False
        try:
            assert repr(device) == '{\n    "IoddDriver": "invalid"\n}'
            assert repr(device.master) == '{\n    "IoddMasterDriver": "invalid"\n}'
        finally:
            ipbase._active = True

    def test_master_driver(self, master):
        master._masterInfo = None
        inner = json.loads(repr(master))["IoddMasterDriver"]
        assert list(inner) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
        assert inner["portInfo"] == ["OPERATE"] and inner["connected"] is True
        assert inner["masterInfo"]["Stack Version"] == "2.5"


class TestDeviceInfo:
    def test_all_identification_texts(self, master):
        info = master.getDeviceInfo()
        assert info["vendorName"] == "ACME" and info["serialNumber"] == "SN0001"
        assert list(info)[0] == "vendorName" and len(info) == 9

    def test_selection_forms(self, master, model):
        assert master.getDeviceInfo([0]) == [master.getDeviceInfo(0)]
        n = len(model.log)
        assert master.getDeviceInfo(identIndexes=16) == {"vendorName": "ACME"}
        assert [d for _, c, d in model.log[n:] if c == 0x26] == [b"\x00\x10\x00"]

    def test_inactive_port_gives_an_empty_record(self, master, model):
        model.state = 0
        assert master.getDeviceInfo() == {}

    def test_failed_vendor_name_stops_the_port(self, master, model, capsys):
        model.isduErrors[(16, 0)] = 0x8011
        assert master.getDeviceInfo() == {}
        assert "%s, port 0: read device info index 16: " % master.address in capsys.readouterr().out

    def test_failed_other_index_gives_none(self, master, model):
        model.isduErrors[(17, 0)] = 0x8011
        info = master.getDeviceInfo()
        assert info["vendorText"] is None and info["productName"] == "Sensor X"

    def test_zero_bytes_and_bad_utf8(self, master, model):
        model.isdu[(0x10, 0)] = b"\x00\x00"
        model.isdu[(0x12, 0)] = b"S\xffX"
        info = master.getDeviceInfo(identIndexes=[16, 18])
        assert info == {"vendorName": "", "productName": "S\ufffdX"}

    def test_unknown_indexes_are_skipped(self, master, model, known_indexes):
        known_indexes.clear()
        n = len(model.log)
        assert master.getDeviceInfo() == {}
        assert 0x26 not in [c for _, c, _ in model.log[n:]]


def test_wrong_device_test():
    class Device:
        def __init__(self, wrong, lost):
            self.wrong, self.lost, self.asked = wrong, lost, []

        def _checkInspectionLevelWrongDev(self):
            return self.wrong

        def _checkLostDev(self):
            self.asked.append("lost")
            return self.lost

    m = V.Iq2MasterDriver
    passing = Device(False, False)
    assert m.isWrongDevice(None, passing) is False and passing.asked == []
    assert m.isWrongDevice(None, Device(True, False)) is True
    assert m.isWrongDevice(None, Device(True, True)) is False


def test_master_info_with_bad_serial_bytes(master, model):
    model.params[5] = b"SN\xfe1"
    assert master.getMasterInfo()["Serial Number"] == "SN\ufffd1"
    model.params[16] = b"\x03"
    with pytest.raises(IndexError):
        master.getMasterInfo()
    assert master._masterInfo["Serial Number"] == "SN\ufffd1"
