"""TmgIpMasterDriver: opening, session, refresh, disconnect, description, discovery record."""
import json
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk

from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

REG = C.IoddBaseDriver.commonDrivers


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS), connect=True)
    yield m
    if REG.checkMasterDriver(fake.host):
        REG.removeMasterDriver(fake.host, True)


def test_construction_without_connect_checks_once(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host)
    assert fake.codes() == [0x99, 0x67, 0x9A]
    assert not m.connected() and m.numPorts == 0
    assert m._masterInfo["Vendor ID"] == 0x0110
    assert REG.checkMasterDriver(fake.host) and not REG.checkActiveMasterDriver(fake.host)
    assert m.webVersion == 2.0 and isinstance(m.commands, C.TmgIpMasterDriver.TmgIpMasterCommands)


def test_connect_detects_ports_once(master, fake):
    assert master.connected() and master.numPorts == 4
    assert REG.checkActiveMasterDriver(fake.host)
    assert fake.count(0x9A) == 0
    with pytest.raises(Tarvosk.DriverException, match="^Master 127.0.10.1 already connected.$"):
        master.connect()
    master.disconnect()
    assert fake.count(0x9A) == 1 and not REG.checkActiveMasterDriver(fake.host)
    before = fake.count(0x0A)
    master.connect()
    assert fake.count(0x0A) == before  # the port count is kept
    master.disconnect()


def test_refused_session(base, fake):
    fake.refuse_connect = True
    with pytest.raises(Tarvosk.DriverException, match="^Failed to connect$"):
        C.TmgIpMasterDriver(base, fake.host)
    assert fake.count(0x9A) == 0 and not REG.checkMasterDriver(fake.host)


@pytest.mark.parametrize("age, refreshed", [(60.0, True), (59.9, False)])
def test_session_refresh(master, base, fake, age, refreshed):
    base.lastConnTime[fake.host] = time.time() - age
    n = fake.count(0x99)
    master._processTMG("0500029800", None)
    assert fake.count(0x99) == n + (1 if refreshed else 0)
    assert fake.codes()[-1] == 0x98


def test_refused_refresh_is_tried_again(master, base, fake):
    base.lastConnTime[fake.host] = old = time.time() - 61
    fake.refuse_connect = True
    master._processTMG("0500029800", None)
    assert base.lastConnTime[fake.host] == old
    master._processTMG("0500029800", None)
    assert fake.count(0x99) == 3


def test_refresh_while_the_wire_lock_is_held(master, base, fake):
    base.lastConnTime[fake.host] = time.time() - 61
    with master._commThreadLock:
        master._processTMG("0500029800", None, noLock=True)
    assert fake.codes()[-2:] == [0x99, 0x98]
    assert time.time() - base.lastConnTime[fake.host] < 5


def test_hook_keeps_the_port_byte_unless_asked(master, fake):
    payload, code, port = master._processTMG("0500020E01", None)
    assert port is None and payload[0] == 1  # from byte 4 on: the port first
    assert master._processTMG("0500020E01", None, retPort=True)[2] == 1
    assert master._processTMGmsg(bytes.fromhex("0500020A01"), 0x0A) == (b"\x01", 0x0A, None)
    assert master.setWriteProcessDataValid(2, True) == 2


@pytest.mark.parametrize("where", ["instance", "subclass", "class"])
def test_requests_go_through_the_exchange_hook(master, fake, monkeypatch, where):
    original = C.TmgIpMasterDriver._processTMG
    calls = []

    def hook(self, data, stat, confCode=None, **kw):
        calls.append((data, confCode, kw))
        return original(self, data, stat, confCode, **kw)

    if where == "instance":
        monkeypatch.setattr(master, "_processTMG", lambda *a, **kw: hook(master, *a, **kw), raising=False)
    elif where == "subclass":
        monkeypatch.setattr(master, "__class__", type("Sub", (C.TmgIpMasterDriver,), {"_processTMG": hook}))
    else:
        monkeypatch.setattr(C.TmgIpMasterDriver, "_processTMG", hook)
    assert master.read(0, 0) == fake.page1
    assert calls == [("0800020200000000", "09", {"iodd": None, "retPort": True, "noLock": False})]


def test_disconnect_variants(base, fake, capsys):
    m = C.TmgIpMasterDriver(base, fake.host)
    m.disconnect(removeDriverOrigin=True)  # not connected: nothing to send
    assert fake.count(0x9A) == 1
    with pytest.raises(Tarvosk.DriverException, match="^Master 127.0.10.1 already disconnected.$"):
        m.disconnect()
    m.connect(dict(OPTIONS))
    fake.rule(0x9A, "drop", times=10)
    m.disconnect()
    assert not m.connected()
    assert "TMG-IP: failed to disconnect (error timed out)" in capsys.readouterr().out
    REG.removeMasterDriver(fake.host, True)


def test_description(master, base, fake):
    text = repr(master)
    data = json.loads(text)["IoddMasterDriver"]
    assert list(data) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert data["connected"] is True and len(data["portInfo"]) == 4
    assert text.startswith('{\n    "IoddMasterDriver": {')
    master._masterInfo = None
    n = len(fake.requests)
    with master._threadLock:
        assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"
    assert len(fake.requests) == n
    master.disconnect()
    base.close()
    assert repr(master) == '{\n    "IoddMasterDriver": "invalid"\n}'


def test_discovery_record(master, fake):
    found = master.getIoddMasterBridge()
    rec = found[0] if isinstance(found, list) else found
    assert rec.address == fake.host
    master._retries = 2
    fake.rule(0x96, "drop", times=100)
    with pytest.raises(Tarvosk.DriverException) as info:
        master.getIoddMasterBridge()
    assert str(info.value) == ("Failed to get master for 127.0.10.1. Please increase connectRetries parameter "
                               "(actual: 2)")
    master.disconnect()


def test_get_master_chooses_the_plain_driver(base, fake):
    m = base.getMaster(fake.host, {"TMG-IP": dict(OPTIONS)})
    assert type(m) is C.TmgIpMasterDriver
    assert fake.codes() == [0x67, 0x99, 0x67, 0x9A]  # the vendor check first
    REG.removeMasterDriver(fake.host, True)


def test_get_master_basic_driver_skips_the_vendor_check(base, fake):
    fake.vendor_id = 888
    m = base.getMaster(fake.host, {"TMG-IP": {"useBasicDriver": True}})
    assert type(m) is C.TmgIpMasterDriver and fake.codes()[0] == 0x99
    REG.removeMasterDriver(fake.host, True)


@pytest.mark.parametrize("options, text", [
    (None, "timed out (127.0.10.7)"),
    ({"general": {"useBasicDriver": True}}, "timed out"),
])
def test_get_master_of_an_absent_master(base, options, text):
    base._sendRetries = 1
    with pytest.raises(Tarvosk.CouldNotOpenMasterException) as info:
        base.getMaster("127.0.10.7", options)
    assert str(info.value) == text
