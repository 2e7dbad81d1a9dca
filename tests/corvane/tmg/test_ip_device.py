"""TmgIp, the device driver of one port of a TMG-IP master."""
import json

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk

from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

REG = C.IoddBaseDriver.commonDrivers


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0), connect=True)
    yield m
    if REG.checkMasterDriver(fake.host):
        REG.removeMasterDriver(fake.host, True)


def test_needs_a_connected_master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host)
    with pytest.raises(Tarvosk.MasterNotConnectedException, match="^Master not connected$"):
        C.TmgIp(m, 1, None)
    REG.removeMasterDriver(fake.host, True)


def test_parameter_access(master, fake):
    dev = C.TmgIp(master, 1, None)
    n = len(fake.requests)
    with pytest.raises(Tarvosk.NotConnectedException, match="^not connected$"):
        dev.read(0x10)
    assert len(fake.requests) == n
    assert dev.connect(options={"ignored": 1}) is True
    assert REG.checkActivePorts(fake.host, 1)
    assert dev.stat.drvConnectDuration  # fed once
    dev.write(0x18, 0, b"AB", simAccessRightsCheck=False, simWriteValueCheck=False)
    assert fake.requests[-1] == bytes.fromhex("0B00020301180000024142")
    assert dev.read(0x18, simAccessRightsCheck=False, data=b"x") == b"AB"
    assert fake.requests[-1] == bytes.fromhex("0800020201180000")
    assert dev.stat.sendReceiveDuration.getStat()["count"] >= 2  # the device's statistics are fed
    with pytest.raises(Tarvosk.IOLinkException):
        dev.read(0x19)
    with pytest.raises(Tarvosk.DriverException, match="has already active port"):
        dev.connect()
    assert dev.connected()
    dev.disconnect()
    assert not dev.connected() and dev._connectediodd is None
    with pytest.raises(Tarvosk.NotConnectedException):
        dev.write(0x18, 0, b"AB")
    assert dev.setWriteProcessDataValid(False) == 1  # reaches the master also when not connected
    assert fake.requests[-1] == bytes.fromhex("07000201010007")


def test_connect_raises_the_udp_timeout_only(master, base, fake):
    base.debugEventTimer = 5
    fake.page1 = fake.page1[:1] + b"\x49" + fake.page1[2:]  # master cycle time 10 ms
    dev = C.TmgIp(master, 2, None)
    dev.connect()
    assert base._udpTimeout == pytest.approx(2.32) and base._udp.gettimeout() == pytest.approx(2.32)
    assert base.debugEventTimer == 5  # the other options stay as they are
    dev._updateTimeout(1.0)
    assert base._udpTimeout == pytest.approx(2.32)
    dev._updateTimeout(3)
    assert base._udpTimeout == 3 and base._udp.gettimeout() == 3
    dev.disconnect()


def test_description(master, base):
    dev = C.TmgIp(master, 1, None)
    dev._devIdent = {"Vendor Name": "Köln AG"}
    text = repr(dev)
    data = json.loads(text)["IoddDriver"]
    assert list(data) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert data["mode"] == str(master._portModes[1]) and data["connected"] is False
    assert "Köln AG" in text
    dev._devIdent = None
    master._masterInfo = None
    with master._threadLock:
        data = json.loads(repr(dev))["IoddDriver"]
    assert data["masterInfo"] == "undefined" and data["deviceInfo"] == "undefined"
    base.close()
    assert repr(dev) == '{\n    "IoddDriver": "invalid"\n}'


def test_triple():
    assert C.TmgIp.getBaseDriverType() is C.TmgIpBaseDriver
    assert C.TmgIp.getMasterDriverType() is C.TmgIpMasterDriver
    assert C.TmgIpMasterDriver.getDriverType() is C.TmgIp
    assert C.TmgIp.driverName() == "TMG-IP" and C.TmgIpMasterDriver.driverName() == "TMG-IP"
