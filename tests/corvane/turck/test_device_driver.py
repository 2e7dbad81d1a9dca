"""TurckIp, the device driver of one port: connect and disconnect with the registry, ISDU
read and write through the master, hasIolink, the refused PD-valid flag and __repr__."""
import json

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck.master import GOM_ISDU, GOM_STAT

NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
REG = C.IoddBaseDriver.commonDrivers


def test_needs_a_connected_master(base, fake):
    m = base.getMaster(fake.host)
    with pytest.raises(Tarvosk.MasterNotConnectedException) as exc:
        C.TurckIp(m, 0, None)
    assert str(exc.value) == "Master not connected"


def test_connect_read_write_disconnect(m, fake):
    dev = C.TurckIp(m, 1, None)
    with pytest.raises(Tarvosk.NotConnectedException):
        dev.read(0x10)
    isdu = len(fake.requests(GOM_ISDU))
    with pytest.raises(Tarvosk.NotConnectedException):
        dev.write(0x18, 0, b"A")
    assert len(fake.requests(GOM_ISDU)) == isdu
    assert dev.connect() is True and dev.connected() and m.pdInLen[1] == 2
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength) == (0x013B, 0x010203, 2)
    assert dev.read(0x10) == b"Turck\x00" and dev.write(0x18, 0, b"A") == 0
    assert fake.devices[1].params[0x18] == b"A"
    with pytest.raises(Tarvosk.DriverException) as exc:
        dev.connect()  # the port is registered already
    assert "has already active port" in str(exc.value) and dev.connected()
    dev.disconnect()
    assert not dev.connected() and dev._connectediodd is None
    with pytest.raises(Tarvosk.NotConnectedException):
        dev.read(0x10)


def test_connect_on_an_empty_port_reports_a_missing_device(m, fake):
    del fake.devices[2]
    dev = C.TurckIp(m, 2, None)
    with pytest.raises(Tarvosk.DriverException) as exc:
        dev.connect()
    assert str(exc.value).startswith("Device not found: ") and not dev.connected()
    assert dev.read.__self__ is dev
    dev2 = C.TurckIp(m, 2, None)
    fake.devices[2] = fake.devices[0]
    assert dev2.connect() is True  # nothing was registered by the failed connect


def test_index_zero_on_an_empty_port_reads_none(m, fake):
    dev = C.TurckIp(m, 3, None)
    dev.connect()
    del fake.devices[3]
    assert dev.read(0) is None


def test_update_timeout_raises_only(m):
    dev = C.TurckIp(m, 0, None)
    m.tcpTimeout = 2.0
    dev._updateTimeout(1.0)
    assert m.tcpTimeout == 2.0
    dev._updateTimeout(3.5)
    assert m.tcpTimeout == 3.5 and m.sock.gettimeout() == 3.5
    dev._updateTimeout("junk")  # never fails


@pytest.mark.parametrize("status,connected,expect", [(3, False, 1), (3, True, 1), (4, True, 2), (4, False, -1)])
def test_has_iolink(m, fake, status, connected, expect):
    raw = bytearray(fake.stats[0])
    raw[64] = status
    fake.stats[0] = bytes(raw)
    dev = C.TurckIp(m, 0, None)
    if connected:
        dev.connect()
    before = len(fake.requests(GOM_STAT))
    assert dev.hasIolink() == (2 if connected else -1) and len(fake.requests(GOM_STAT)) == before
    assert dev.hasIolink(True) == expect


def test_set_write_process_data_valid_is_refused(m):
    dev = C.TurckIp(m, 0, None)
    for flag in (True, False):
        with pytest.raises(Tarvosk.NotSupportedError) as exc:
            dev.setWriteProcessDataValid(flag)
        assert str(exc.value) == "Not supported by this master"


def test_repr(m, fake):
    dev = C.TurckIp(m, 0, None)
    m._masterInfo = None
    before = len(fake.log)
    with m._threadLock:
        locked = json.loads(repr(dev))["IoddDriver"]
    assert len(fake.log) == before and locked["masterInfo"] == "undefined" and locked["deviceInfo"] == "undefined"
    text = repr(dev)
    info = json.loads(text)["IoddDriver"]
    assert list(info) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert info["mode"] == "Mode.OPERATE" or info["mode"] == str(m._portModes[0])
    assert info["masterInfo"]["Vendor Name"] == "Turck" and info["connected"] is False
    assert info["deviceInfo"]["vendorName"] == "Turck" and info["deviceInfo"]["productName"] == "Sensor"
    reads = len(fake.log)
    repr(dev)
    assert len(fake.log) == reads  # the device identification is fetched once
    m.baseDrv._active = False
    assert json.loads(repr(dev)) == {"IoddDriver": "invalid"}
    m.baseDrv._active = True


def test_operations_passing_on_are_tied_to_their_classes(base, m, fake, monkeypatch):
    # The operations that pass a call on to the next class keep doing so for objects
    # made before the module names were bound to other classes.
    dev = C.TurckIp(m, 1, None)
    base.refreshOptions({"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}], "discoverRetries": 1})
    monkeypatch.setattr(base, "_checkMacs", lambda *a, **k: {})
    with monkeypatch.context() as mp:
        for name in ("TurckIp", "TurckIpMasterDriver", "TurckIpBaseDriver"):
            mp.setattr(C, name, type("Other", (getattr(C, name),), {}))
        assert dev.hasIolink() == -1
        assert m.readPage1(1)[1] == 2 and m.pdInLen[1] == 2
        assert base.discoverHttp() == []
    with monkeypatch.context() as mp:
        mp.setattr(C, "TurckIpMasterDriver", type("Other", (C.TurckIpMasterDriver,), {}))
        m.disconnect()
        assert not m.connected() and m._refreshConnTimer is None
        m.connect(NO_EVENTS)
        assert m.connected() and m._refreshConnTimer is not None
