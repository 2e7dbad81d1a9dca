"""The REST IP master driver against fake REST masters: construction with and without
connect, command sets by MAC, connect/disconnect rules, a failing connect that leaves
nothing behind, port configuration, ISDU, process data with its read-once cache, data
storage, multi data, events and streaming."""
import base64
import re
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C
from peers.rest import FakeRestMaster, BALLUFF_MAC, SICK_MAC

M = C.IoddMasterDriver
registry = C.IoddBaseDriver.commonDrivers


def setup_fake(fake, ports=("IOLINK_AUTOSTART", "IOLINK_AUTOSTART", "DIGITAL_INPUT", "DEACTIVATED")):
    fake.store["masters/1/capabilities"] = {"numberOfPorts": len(ports)}
    for i, mode in enumerate(ports, 1):
        fake.setup_port(i, mode=mode)


def opts(**kw):
    return {"REST-IP": dict({"eventCheckPeriod": 0}, **kw)}


@pytest.fixture
def connected(base, fake):
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(), connect=True)
    yield m
    if m.connected():
        m.disconnect(force=True)


def cleanup(m):
    if m.connected():
        m.disconnect(force=True)


# ---- construction and connection ----

@pytest.mark.parametrize("mac, kind", [
    (BALLUFF_MAC, "BalluffRestMasterCommands"), ("00:19:31:0A:0B:0C", "BalluffRestMasterCommands"),
    (SICK_MAC, "SickRestMasterCommands"), ("00:02:01:12:34:56", "RestMasterCommands"),
    ("00:19:31", "RestMasterCommands"),
])
def test_command_set_by_mac(base, mac, kind):
    with FakeRestMaster("127.0.20.3", mac=mac) as fake:
        setup_fake(fake)
        m = base.getMaster(fake.target, opts())
        assert type(m.commands) is getattr(C.RestMasterDriver, kind)
        assert not m.connected() and m.numPorts == 0
        assert registry.getMasterDriver(fake.target) is m if hasattr(registry, "getMasterDriver") else True
        assert not fake.requests(path="/iolink/v1/masters/1/capabilities")
        assert fake.target not in base._connected


def test_connect_disconnect_reconnect(base, fake):
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(eventCheckPeriod=0.2), connect=True)
    try:
        assert m.connected() and m.numPorts == 4 and fake.target in base._connected
        assert m._portModes[:3] == [M.Mode.OPERATE, M.Mode.OPERATE, M.Mode.SIO_INPUT]
        assert m._portsActivated == [True, True, False, False]
        assert m._cqIqInStates == [[None] * 4] * 3
        assert m._eventTimer is not None and m._eventCheckPeriod == 1.0
        assert C.RestIpMasterDriver.getMinEventCheckPeriod() == 1.0
        with pytest.raises(Tarvosk.DriverException, match="Master %s already connected." % fake.target):
            m.connect()
        m.disconnect()
        assert not m.connected() and m._eventTimer is None and fake.target not in base._connected
        with pytest.raises(Tarvosk.DriverException, match="Master %s already disconnected." % fake.target):
            m.disconnect()
        m.disconnect(removeDriverOrigin=True)    # not in the connected list: skipped
        fake.clear_requests()
        m.connect(opts())
        assert not fake.requests(path="/iolink/v1/masters/1/capabilities") and m.connected()
    finally:
        cleanup(m)


def test_first_connect_reads_events_once_without_timer(base, fake):
    setup_fake(fake)
    fake.add_event(port=1)
    m = base.getMaster(fake.target, opts(), connect=True)
    try:
        assert [r.query for r in fake.requests(path="/iolink/v1/gateway/events")] == ["bottom=1"]
        assert base._lastEvent[fake.target] is not None
    finally:
        cleanup(m)


@pytest.mark.parametrize("fault", ["events", "malfunction"])
def test_failed_connect_leaves_nothing(base, fake, fault):
    setup_fake(fake)
    if fault == "events":
        fake.inject("/iolink/v1/gateway/events", 500, b"down")
        exc = Tarvosk.DriverException
    else:
        fake.store["masters/1/capabilities"] = {"numberOfPorts": 0}
        exc = Tarvosk.MasterMalfunctionException
    with pytest.raises(exc):
        base.getMaster(fake.target, opts(), connect=True)
    assert fake.target not in base._connected
    assert not [t for t in threading.enumerate() if t.name.startswith("EventTimer")]
    assert not registry.checkActiveMasterDriver(fake.target) if hasattr(registry, "checkActiveMasterDriver") else True
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(), connect=True)   # a later construction works
    cleanup(m)


def test_malfunction_text(base, fake):
    setup_fake(fake)
    fake.store["masters/1/capabilities"] = {"numberOfPorts": 0}
    with pytest.raises(Tarvosk.MasterMalfunctionException,
                       match=r'REST-IP: master malfunction detected: "Fake master" \(%s\)' % re.escape(fake.target)):
        base.getMaster(fake.target, opts(), connect=True)


def test_get_master_maps_timeouts_and_locations(base, fake):
    base.refreshOptions({"discoverTimeout": 0.2})
    fake.peer.script(("delay", 1.0))
    with pytest.raises(Tarvosk.CouldNotOpenMasterException) as ei:
        base.getMaster(fake.target)
    assert "timed out" in str(ei.value.message).lower() or "timeout" in str(ei.value.message).lower()
    with pytest.raises(Tarvosk.CouldNotOpenMasterException):
        base.getMaster("")


def test_not_a_rest_master_passes(base, fake):
    fake.store["gateway/identification"] = [1]
    with pytest.raises(Tarvosk.DriverException, match="Not a REST API master"):
        base.getMaster(fake.target)


# ---- ports ----

def test_port_config_and_mode(connected, fake):
    cfg = connected.getPortConfig(0)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    assert cfg["modeCQ"] == M.Mode.OPERATE and cfg["status"] == "ok" and cfg["iolRev"] == "1.1"
    fake.clear_requests()
    assert connected.getPortMode(0) == M.Mode.OPERATE
    assert [r.path for r in fake.requests()] == ["/iolink/v1/masters/1/ports/1/configuration"]
    for info, text in (("NOT_AVAILABLE", "not connected"), ("COMMUNICATION_LOST", "error"), ("X", "X")):
        fake.store["masters/1/ports/1/status"] = {"statusInfo": info}
        assert connected.getPortConfig(0)["status"] == text
    assert connected.getPortConfig(2)["status"] == "ok"
    assert connected._checkAndReactivateIolinkMode(0, M.Mode.OPERATE) == 0
    with pytest.raises(NotImplementedError):
        connected._getMasterCycleTime(0)
    fake.store["masters/1/ports/1/status"] = {"statusInfo": "DEVICE_ONLINE"}
    assert connected._isPortActive(0) == (True, 0x0A0B0C, "ok")
    assert connected._isPortActive(2) == (False, None, "ok")
    fake.store["masters/1/ports/4/configuration"]["mode"] = "VENDOR_MODE"      # not in the mode table
    cfg = connected.getPortConfig(3)
    assert (cfg["modeCQ"], cfg["status"]) == ("VENDOR_MODE", "ok")


@pytest.mark.parametrize("resource, reply, member", [
    ("masters/1/ports/1/status", {"status": "DEVICE_ONLINE"}, "statusInfo"),
    ("masters/1/ports/3/configuration", {"mode": "DIGITAL_INPUT"}, "iqConfiguration"),
])
def test_port_config_reply_without_required_member(connected, fake, resource, reply, member):
    fake.store[resource] = reply
    with pytest.raises(KeyError, match=member):
        connected.getPortConfig(0 if "ports/1/" in resource else 2)


def test_set_port_config(connected, fake):
    connected.setPortConfig(2, M.Mode.SIO_OUTPUT, M.DioMode.OUTPUT, lastPort=False)
    assert fake.requests("POST")[-1].body == {"mode": "DIGITAL_OUTPUT", "iqConfiguration": "DIGITAL_OUTPUT"}
    connected.setPortConfig(0, M.Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=26, did=5,
                            lastPort=False)
    body = fake.requests("POST")[-1].body
    assert body["mode"] == "IOLINK_MANUAL" and (body["vendorId"], body["deviceId"]) == (26, 5)
    with pytest.raises(Tarvosk.NotSupportedError, match="CQ mode STARTUP"):
        connected.setPortConfig(0, M.Mode.STARTUP, lastPort=False)
    with pytest.raises(Tarvosk.NotSupportedError, match="DIO mode INVERTED_INPUT"):
        connected.setPortConfig(0, M.Mode.OPERATE, M.DioMode.INVERTED_INPUT, lastPort=False)
    fake.inject("/iolink/v1/masters/1/ports/1/configuration", 400, {"code": 702, "text": "busy"})
    with pytest.raises(Tarvosk.NotSupportedError, match="One or more settings are not appliccable"):
        connected.setPortConfig(0, M.Mode.OPERATE, lastPort=False)


# ---- ISDU and device driver ----

def test_isdu(connected, fake):
    assert connected.read(0, 16) == b"I16"
    assert fake.requests()[-1].query == "format=byteArray"
    assert connected.write(0, 2, 0, b"\x05", None) == 0
    req = fake.requests()[-1]
    assert (req.path, req.body) == ("/iolink/v1/devices/master1port1/parameters/2/value", {"value": [5]})
    connected.write(3, 24, 2, b"AB", None)
    assert fake.requests()[-1].path == "/iolink/v1/devices/master1port4/parameters/24/subindices/2/value"
    path = "/iolink/v1/devices/master1port1/parameters/2/value"
    fake.inject(path, 400, {"code": 103, "text": "x"})
    assert connected.write(0, 2, 0, b"\x05", None) == 103
    fake.inject(path, 200, b"garbage")
    assert connected.write(0, 2, 0, b"\x05", None) == -1
    fake.inject(path, 200, {"code": 1, "iolinkError": {"code": 0x8023, "text": "denied"}})
    with pytest.raises(Tarvosk.IOLinkException):
        connected.write(0, 2, 0, b"\x05", None)


class Dev:
    def __init__(self, wrong, lost):
        self.wrong, self.lost = wrong, lost

    def _checkInspectionLevelWrongDev(self):
        return self.wrong

    def _checkLostDev(self):
        return self.lost


@pytest.mark.parametrize("wrong, lost, result", [(None, False, None), (False, True, False), (True, True, False),
                                                 (True, False, True)])
def test_is_wrong_device(connected, wrong, lost, result):
    assert connected.isWrongDevice(Dev(wrong, lost)) is result


def test_device_driver(base, fake):
    setup_fake(fake)
    m = base.getMaster(fake.target, opts())
    with pytest.raises(Tarvosk.MasterNotConnectedException):
        C.RestIp(m, 0, None)
    m.connect(opts())
    try:
        base._httpTimeout = 1.0
        dev = C.RestIp(m, 0, None)
        with pytest.raises(Tarvosk.NotConnectedException):
            dev.read(16)
        assert dev.connect() is True and dev.connected()
        assert base._httpTimeout > 1.0 and (dev.vendorId, dev.deviceId) == (26, 0x0A0B0C)
        raised = base._httpTimeout
        assert base._http.connection_pool_kw["timeout"] == raised   # later requests use it
        assert base._addresses  # "interfaces" kept
        dev._updateTimeout(0.5)
        assert base._httpTimeout == raised
        assert dev.read(17) == b"I17" and dev.write(16, 0, b"AB") == 0
        assert dev.setWriteProcessDataValid(0) == 0 and m._pdOutValid is False
        m.writeProcessData(1, b"\x01\x02", None)
        assert fake.requests("POST")[-1].body == {"iolink": {"valid": False, "value": [1, 2]}}
        desc = repr(dev)
        assert '"mode": "OPERATE"' in desc and '"productName": "P1"' in desc and desc.startswith('{\n    "IoddDriver"')
        dev.disconnect()
        assert not dev.connected()
        with pytest.raises(Tarvosk.NotConnectedException):
            dev.read(16)
        with pytest.raises(Tarvosk.DriverException):
            dev.disconnect()
        assert C.RestIp.getBaseDriverType() is C.RestIpBaseDriver
        assert C.RestIp.getMasterDriverType() is C.RestIpMasterDriver
    finally:
        cleanup(m)


def test_device_info(connected, fake):
    info = connected.getDeviceInfo()
    assert info[0]["productName"] == "P1" and info[2] == {} and info[3] == {}
    assert connected.getDeviceInfo(1)["productName"] == "P2"
    assert connected.getDeviceInfo([1]) == [info[1]]


# ---- process data ----

def test_process_data_cache(connected, fake):
    assert connected.readProcessData(0, None) == bytearray(b"\x01\x02")
    fake.clear_requests()
    assert connected.readDigitalInput(0, None) == 0
    assert connected.getStatusPdInvalid(0) is False
    assert fake.requests() == []                       # served from one reply
    assert connected.readDigitalInput(0, None) == 0
    assert len(fake.requests()) == 1                   # taken once, then asked again
    assert connected.readProcessData([2, 0], None) == [bytearray(b"\x01"), bytearray(b"\x01\x02")]
    assert connected.readSioInput(2, None) == 1
    assert connected.readSioInput(2, None) == 1        # SIO reads never come from the cache
    with pytest.raises(Tarvosk.DriverException, match=re.escape(fake.target) + " port 0: Not in SIO mode"):
        connected.readSioInput(0, None)
    connected.readProcessData(2, None)
    connected._cqIqStamps["in"][2] -= 2.0              # an old entry counts as not cached
    fake.clear_requests()
    connected.readDigitalInput(2, None)
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("reply, sio, result", [
    ({"cqValue": 1, "iqValue": 1}, False, bytearray(b"\x01")),
    ({}, True, 0),
    ({"cqValue": 2 ** 40}, True, 2 ** 40),              # an SIO read keeps the integer
    ({"cqValue": 300}, False, OverflowError),          # no room in one byte
    ({"cqValue": 2 ** 40}, False, OverflowError),
])
def test_process_data_pin_values(connected, fake, reply, sio, result):
    fake.store["devices/master1port3/processdata/getdata/value"] = reply
    read = connected.readSioInput if sio else connected.readProcessData
    if isinstance(result, type):
        with pytest.raises(result):
            read(2, None)
    else:
        assert read(2, None) == result


def test_process_data_writes(connected, fake):
    assert connected.writeProcessData(None, [b"\x01", b"\x02", b"\x01", b"\x00"], None) == [0, 0, 0, 503]
    bodies = [r.body for r in fake.requests("POST")]
    assert bodies == [{"iolink": {"valid": True, "value": [1]}}, {"iolink": {"valid": True, "value": [2]}},
                      {"cqValue": True}]
    connected.writeDigitalOutput(2, b"\x00", None)
    assert fake.requests("POST")[-1].body == {"iqValue": False}
    connected.writeDigitalOutput(2, 1, None)
    assert fake.requests("POST")[-1].body == {"iqValue": True}
    connected.writeSioOutput(2, 0, None)
    assert fake.requests("POST")[-1].body == {"cqValue": False}
    assert connected.getWriteSioOutput(2, None) == 0 and connected.getWriteDigitalOutput(2, None) == 1
    assert connected.transferProcessData(0, b"\x07", None) == bytearray(b"\x01\x02")


# ---- data storage ----

def test_data_storage(connected, fake):
    fake.store["masters/1/ports/1/datastorage"] = {"header": {"vendorId": 26, "deviceId": 258},
                                                   "content": base64.b64encode(b"\x10\x00\x00\x02AB").decode()}
    vid, did, chk, idx, data, ds0 = connected.getDataStorage(0)
    assert (vid, did, chk, idx, ds0) == (26, 258, 258, [(0x10, 0)], None) and data[0x10][0] == b"AB"
    fake.store["masters/1/ports/1/datastorage"] = {"header": {}}
    assert connected.getDataStorage(0) == (0, 0, 0, None, None, None)
    connected.setDataStorage(0, 26, 258, 99, [(0x10, 0)], {0x10: {0: b"AB"}}, None)
    assert fake.requests("POST")[-1].body == {"header": {"vendorId": 26, "deviceId": 258, "iolinkRevision": "1.1"},
                                              "content": "EAAAAkFC"}
    fake.inject("/iolink/v1/masters/1/ports/1/datastorage", 500, b"down")
    with pytest.raises(Tarvosk.DriverException):
        connected.getDataStorage(0)
    assert connected._commThreadLock.acquire(blocking=False)       # lock free after a failure
    connected._commThreadLock.release()
    assert connected.dataStorageCommand(0, M.DataStorageCmd.UPLOAD) is None
    assert fake.requests("POST")[-1].body == {"value": [5]}
    fake.inject("/iolink/v1/devices/master1port1/parameters/2/value", 400, {"code": 104, "text": "no"})
    with pytest.raises(Tarvosk.DriverException, match=r"^Data Storage command UPLOAD failed \(code 104\)$"):
        connected.dataStorageCommand(0, 1)
    fake.clear_requests()
    with pytest.raises(Tarvosk.NotSupportedError, match="Data Storage command not supported by REST masters"):
        connected.dataStorageCommand(0, M.DataStorageCmd.DOWNLOAD)
    assert fake.requests() == []


# ---- multi data ----

class VarDev:
    port = (None, 0)  # (master, port) as the API device object holds it

    def _getVarEx(self, name, subIdx):
        return ({"index": {"V16": 16, "V24": 24}[name]}, subIdx, None)

    def _readEx(self, index, subIdx, data=None):
        return "decoded %d:%s" % (index, bytes(data).decode())

    def _getWriteData(self, index, subIdx, val, doLog=True):
        return (val.encode(), None)


def test_multi_data(connected, fake):
    F = C.MultiDataFunc
    coll = None
    for idx in (16, 17, 99):
        _, coll = connected.prepareMultiData(F.READ, coll, 0, idx, 0)
    assert coll[1] == {"direction": "read", "parameters": [{"identifier": {"index": i}} for i in (16, 17, 99)]}
    ret = connected.readMultiData([], coll)
    assert ret["variable"][16] == bytearray(b"I16") and isinstance(ret["variable"][99], Tarvosk.IOLinkException)
    assert fake.requests()[-1].path == "/iolink/v1/devices/master1port1/blockparametrization"
    dev = VarDev()
    wcoll = None
    _, wcoll = connected.prepareMultiData(F.WRITE | F.DEVICE, wcoll, dev, "V16", 0)
    _, wcoll = connected.prepareMultiData(F.WRITE, wcoll, 0, 24, 2)
    assert wcoll[1]["parameters"][1] == {"identifier": {"index": 24, "subIndex": 2}, "content": {"value": None}}
    ret = connected.writeMultiData([], wcoll, {"variable": {"V16": "xy", (24, 2): b"\x01"}}, 0)
    assert ret == {"variable": {16: 0, (24, 2): 0x8011}}
    assert fake.requests()[-1].body["parameters"][0]["content"] == {"value": [120, 121]}
    sent = len(fake.requests())
    with pytest.raises(TypeError, match="a byte string is expected"):      # never bytes(5), five zero bytes
        connected.writeMultiData([], wcoll, {"variable": {"V16": "xy", (24, 2): 5}}, 0)
    assert len(fake.requests()) == sent
    with pytest.raises(Tarvosk.DriverException, match="Mixing methods not allowed"):
        connected.prepareMultiData(F.READ, wcoll, 0, 16, 0)
    with pytest.raises(Tarvosk.DriverException, match="Multi port access not supported"):
        connected.prepareMultiData(F.WRITE, wcoll, 1, 16, 0)
    with pytest.raises(Tarvosk.DriverException, match="Function not supported for multi data by this master"):
        connected.prepareMultiData(F.READ_PROCESS_DATA, None, 0, 16, 0)
    with pytest.raises(Tarvosk.DriverException, match="Is not a read multi data collection"):
        connected.readMultiData([], wcoll)
    assert C.RestMasterDriver.multiDataCapabilities() == (M.MultiDataCapabilities.READ, M.MultiDataCapabilities.WRITE)



@pytest.mark.parametrize("error, outcome", [
    ({"code": 0x8011, "text": "no index"}, ("no index", 0x8011)),
    ({"code": 0x8011, "text": ""}, (str(0x8011), 0x8011)),
    ({"code": 0x8011, "text": None}, (str(0x8011), 0x8011)),
    ({"code": 0x8011}, KeyError),      # a failed entry without "text": nothing is returned
    ({"text": "no index"}, KeyError),
])
def test_multi_data_read_failure_entries(connected, fake, error, outcome):
    F = C.MultiDataFunc
    _, coll = connected.prepareMultiData(F.READ, None, 0, 16, 0)
    _, coll = connected.prepareMultiData(F.READ, coll, 0, 17, 0)
    fake.inject("/iolink/v1/devices/master1port1/blockparametrization", 200, [
        {"identifier": {"index": 16}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                 "content": {"value": [1, 2]}}},
        {"identifier": {"index": 17}, "result": {"parameterExchangeResult": "READ_FAILED", "iolinkError": error}},
    ])
    if outcome is KeyError:
        with pytest.raises(KeyError):
            connected.readMultiData([], coll)
        return
    ret = connected.readMultiData([], coll)["variable"]
    assert ret[16] == bytearray(b"\x01\x02") and isinstance(ret[17], Tarvosk.IOLinkException)
    assert (str(ret[17]), ret[17].code) == outcome

# ---- events and streaming ----

def test_events_read_and_available(connected, fake):
    fake.add_event(port=1, text="A")
    assert connected.readEvent() == (None, None, False)     # the first poll sets the marker
    fake.add_event(port=2, text="P")
    assert connected.getStatusEventAvailable(1) is True     # read directly, put aside (store)
    port, evt, dio = connected.readEvent(1)
    assert (port, evt[6], dio) == (1, "P 1", False)
    assert connected.getStatusEventAvailable() == [False, False, False, False]
    assert connected.isMasterEventCode(0x1800) and not connected.isMasterEventCode(0x1801)
    assert connected.getMasterEventName(0x1234) == ""


def test_event_availability_keeps_put_aside_events(base, fake):
    setup_fake(fake)
    base._eventReadLastest = 5                      # no connect-time poll: nothing kept for this master yet
    m = base.getMaster(fake.target, opts(), connect=True)
    try:
        fake.add_event(port=1, text="A")
        fake.add_event(port=2, text="B")
        assert m.getStatusEventAvailable([0, 1]) == [True, True]   # one poll; B is put aside, not taken
        assert m.readEvent(0)[1][6].startswith("A")
        assert m.readEvent(1)[1][6].startswith("B")
    finally:
        cleanup(m)


def test_event_timer_delivers(base, fake):
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(eventCheckPeriod=1.0), connect=True)
    try:
        fake.add_event(port=1, text="T")
        assert fake.peer.wait(lambda: len(fake.requests(path="/iolink/v1/gateway/events")) >= 2, 5)
    finally:
        cleanup(m)


def test_timer_poll_bounded_by_period(base, fake, monkeypatch):
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(eventCheckPeriod=1.0), connect=True)
    seen = []
    real = base.readGatewayEvent

    def spy(*args, **kw):
        seen.append((threading.current_thread() is m._eventTimer, args[4]))
        return real(*args, **kw)

    monkeypatch.setattr(base, "readGatewayEvent", spy)
    try:
        m.readEvent(timeout=2.0)
        assert fake.peer.wait(lambda: any(on for on, _ in seen), 5)
    finally:
        cleanup(m)
    assert seen[0] == (False, 7.0)
    assert {t for on, t in seen if on} == {1.0}


@pytest.mark.parametrize("timed, ms, result", [
    (True, 100, (-1, 100.0)), (None, 12.34, (-1, 12.3)),
    (True, 1, Tarvosk.DriverException), (False, 100, Tarvosk.NotSupportedError),
    (None, 1, Tarvosk.NotSupportedError), (True, 70000, Tarvosk.DriverException),
])
def test_stream_start_table(connected, timed, ms, result):
    if isinstance(result, tuple):
        code, dt = connected.streamProcessDataStartCmd(0, ms, timed)
        assert code == -1 and dt == pytest.approx(result[1])
    else:
        with pytest.raises(result):
            connected.streamProcessDataStartCmd(0, ms, timed)


def test_short_timed_stream(connected):
    assert connected.getStreamingSpec() == (2147483647, 1, -1, 3)
    with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
        connected.streamProcessDataStopCmd()
    connected.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=True)
    deadline = time.monotonic() + 5
    while not connected.getStreamTable().rows and time.monotonic() < deadline:
        time.sleep(0.01)
    table = connected.streamProcessDataStop(maxNumber=3)
    assert len(table.rows) >= 1 and table.rows[0][1] == bytearray(b"\x01\x02")
