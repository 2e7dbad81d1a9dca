"""The ifm master driver on the USB master over the pseudo-terminal fake: port modes and
configuration, ISDU, device information, process data and pins, multi data, events,
tree values, streaming start, description."""
import json
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
import kestrix.base._Corvane as V
from peers.ifm.bench import FAST
from peers.ifm.model import tmg_raw_event

M = C.IoddMasterDriver
Mode, DioMode = M.Mode, M.DioMode
P1 = "/iolinkmaster/port[1]/"
P2 = "/iolinkmaster/port[2]/"


def adrs(model, since=0):
    return [r["adr"] for _, r in model.requests[since:]]


def mark(model):
    return len(model.requests)


class TestPortConfig:
    def test_read_operate_port(self, master):
        model = master.model
        model.points[P1 + "validation_datastorage_mode"] = 3
        model.points[P1 + "validation_vendorid"] = 310
        model.points[P1 + "validation_deviceid"] = 4711
        model.points[P1 + "pin2mode"] = 2
        start = mark(model)
        cfg = master.getPortConfig(0)
        assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                             "status"]
        assert cfg["modeCQ"] == Mode.OPERATE and cfg["modeDIO"] == DioMode.OUTPUT and cfg["status"] == "ok"
        assert (cfg["vid"], cfg["did"]) == (310, 4711) and cfg["inBytes"] is None
        assert adrs(model, start)[:3] == [P1 + "mode/getdata", P1 + "iolinkdevice/status/getdata",
                                          P1 + "validation_datastorage_mode/getdata"]
        assert adrs(model, start)[-3:] == [P1 + "validation_vendorid/getdata", P1 + "validation_deviceid/getdata",
                                           P1 + "pin2mode/getdata"]

    @pytest.mark.parametrize("mode, expected", [(0, Mode.INACTIVE), (1, Mode.SIO_INPUT), (2, Mode.SIO_OUTPUT), (7, 7)])
    def test_read_other_modes(self, master, mode, expected):
        master.model.points[P1 + "mode"] = mode
        del master.model.points[P1 + "pin2mode"]
        cfg = master.getPortConfig(0)
        assert cfg["modeCQ"] == expected and cfg["modeDIO"] == DioMode.INPUT and cfg["status"] == "ok"
        assert cfg["vid"] is None and cfg["DS"] is None
        assert master.getPortMode(0) == expected

    @pytest.mark.parametrize("status, text", [(0, "not connected"), (3, "error")])
    def test_status_text(self, master, status, text):
        master.model.points[P1 + "iolinkdevice/status"] = status
        master.model.points[P1 + "validation_datastorage_mode"] = 1
        assert master.getPortConfig(0)["status"] == text

    @pytest.mark.parametrize("insp, order", [
        (M.InspectionLevel.COMPATIBLE, ["pin2mode", "mode", "validation_vendorid", "validation_deviceid",
                                       "validation_datastorage_mode"]),
        (M.InspectionLevel.NO_CHECK, ["pin2mode", "mode", "validation_datastorage_mode", "validation_vendorid",
                                      "validation_deviceid"]),
    ])
    def test_write_order(self, master, insp, order):
        model = master.model
        start = mark(model)
        master.setPortConfig(0, Mode.OPERATE, DioMode.INPUT, dsCfg=M.DataStorageCfg.DISABLED,
                             iolVer=M.IolVersion.IOL_11, inspLevel=insp, vid=310, did=4711)
        writes = [a[len(P1):-len("/setdata")] for a in adrs(model, start) if a.endswith("/setdata")]
        assert writes == order
        assert (model.points[P1 + "validation_vendorid"], model.points[P1 + "validation_deviceid"]) == (310, 4711)

    def test_inactive_port_ignores_validation(self, master, capsys):
        model = master.model
        master.setPortConfig(0, Mode.INACTIVE, vid=1, did=2)
        assert model.points[P1 + "mode"] == 0 and model.points[P1 + "validation_vendorid"] == 0
        assert "is not active: some port config settings are ignored" in capsys.readouterr().out

    @pytest.mark.parametrize("kwargs, text", [
        ({"pinDIO": "x"}, "ifm only supports DI/DO for DIO port mode"),
        ({"pinCQ": Mode.PREOPERATE}, "ifm not supporting this port mode: PREOPERATE"),
    ])
    def test_refusals(self, master, kwargs, text):
        with pytest.raises(Tarvosk.NotSupportedError, match=text):
            master.setPortConfig(0, **kwargs)

    def test_output_pin_without_pin2_service(self, master):
        master.model.codes[P1 + "pin2mode/setdata"] = 404
        master.setPortConfig(0, pinDIO=DioMode.INPUT)
        with pytest.raises(Tarvosk.NotSupportedError, match="only supports DI for DIO port"):
            master.setPortConfig(0, pinDIO=DioMode.OUTPUT)

    def test_status_activity_and_cycle_time(self, master):
        model = master.model
        model.codes[P1 + "iolinkdevice/deviceid/getdata"] = 503
        model.points[P1 + "iolinkdevice/status"] = 1
        assert master._isPortActive(0) == (True, None, "PREOPERATE")
        model.codes[P1 + "iolinkdevice/status/getdata"] = 503
        assert master._getPortStatus(0) == V.IfmCommDriver.PortStatus.NOT_CONNECTED
        assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
        model.codes[P1 + "iolinkdevice/status/getdata"] = 404
        with pytest.raises(Tarvosk.RequestException):
            master._getPortStatus(0)
        assert master._getMasterCycleTime(1) == 2.3


class TestIsduAndIdentity:
    def test_read_and_write(self, master):
        model = master.model
        model.isdu[0][16] = b"AB"
        assert master.read(0, 16) == b"AB"
        assert model.requested()[-1]["data"] == {"index": 16, "subindex": 0}
        assert master.write(1, 2, 0, b"\xab\x0c", None) == 0
        assert model.requested()[-1] == {"code": "request", "cid": 7317, "adr": P2 + "iolinkdevice/iolwriteacyclic",
                                         "data": {"index": 2, "subindex": 0, "value": "ab0c"}}
        model.refuseIsdu[(1, 2)] = 503
        assert master.write(1, 2, 0, b"\x05", None) == 503
        with pytest.raises(Tarvosk.IOLinkException) as info:
            master.read(0, 99)
        assert info.value.code == 0x8011

    def test_device_info(self, master, api, monkeypatch):
        names = {16: "vendorName", 17: "vendorText", 18: "productName"}
        monkeypatch.setattr(api, "_getIndexVar", lambda index: names.get(index), raising=False)
        model = master.model
        model.isdu[0].update({16: b"ifm\x00\x00", 18: b"KI\x00"})
        info = master.getDeviceInfo(0)
        assert info["vendorName"] == "ifm" and info["productName"] == "KI" and info["vendorText"] is None
        assert master.getDeviceInfo([0]) == [info]
        model.isdu[1].update({16: b"\xff\xfe"})
        assert master.getDeviceInfo(1) == {}  # the only non-empty read does not decode
        model.points[P1 + "mode"] = 0
        assert master.getDeviceInfo(0) == {}


class TestProcessData:
    def test_read_write_and_inactive_ports(self, master):
        model = master.model
        master._portModes[2] = Mode.INACTIVE
        got = master.readProcessData(None, None)
        assert got[0] == bytearray(b"\x0a\x1b") and got[2] == bytearray() and len(got) == 4
        assert master.readProcessData([0], None) == [bytearray(b"\x0a\x1b")]
        assert master.writeProcessData([0, 2, 1], [b"\x01", b"\x02", b"\x03"], None) == [0, 503, 0]
        assert model.points[P1 + "iolinkdevice/pdout"] == "01" and model.points[P2 + "iolinkdevice/pdout"] == "03"
        assert master.transferProcessData(0, b"\x01\x02", None) == bytearray(b"\x0a\x1b")
        assert master.getWriteProcessData(0, None) == bytearray(b"\x01\x02")

    def test_pins_and_sio(self, master):
        model = master.model
        assert master.readSioInput(0, None) == 10
        master.writeDigitalOutput(None, [1, 0, 1], None)
        assert [model.points["/iolinkmaster/port[%d]/pin2out" % p] for p in (1, 2, 3, 4)] == [1, 0, 1, 0]
        assert master.getWriteDigitalOutput(0, None) == 1
        master.writeSioOutput(0, True, None)
        assert model.points[P1 + "iolinkdevice/pdout"] == "01"
        with pytest.raises(OverflowError):
            master.writeSioOutput(0, 256, None)
        master._portModes[0] = Mode.INACTIVE
        assert master.readDigitalInput(0, None) == 0  # pins are read whatever the mode

    def test_multi_data(self, master):
        F = C.MultiDataFunc
        model = master.model
        pd, g = master.prepareMultiData(F.READ_PROCESS_DATA, "g", [0, 3])
        assert g == "g" and pd == [P1 + "iolinkdevice/pdin", "/iolinkmaster/port[4]/iolinkdevice/pdin"]
        di, _ = master.prepareMultiData(F.READ_DIGITAL_INPUT, "g", [1])
        start = mark(model)
        got = master.readMultiData([(F.READ_PROCESS_DATA, pd), (F.READ_DIGITAL_INPUT, di)], "g")
        assert got == {"processData": [bytearray(b"\x0a\x1b")] * 2, "digitalInput": 0}
        assert adrs(model, start) == ["/getdatamulti"]
        with pytest.raises(Tarvosk.DriverException, match="not supported for multi data"):
            master.prepareMultiData(F.WRITE_PROCESS_DATA, "g", [0])


class TestEvents:
    EV = P1 + "iolinkdevice/iolinkevent"

    def test_poll_dedupe_and_status_cache(self, master):
        model = master.model
        model.points[self.EV] = tmg_raw_event(0x1812).hex()
        port, event, dio = master.readEvent(0)
        assert port == 0 and event is not None and dio is False
        assert master.readEvent(0) == (None, None, False)  # the same text again is no new event
        model.points[self.EV] = tmg_raw_event(0x1813).hex()
        assert master.getStatusEventAvailable(0) is True
        start = mark(model)
        assert master.getStatusEventAvailable([0, 0]) == [True, True]
        assert adrs(model, start) == []
        port, event, _ = master.readEvent()
        assert port == 0 and event is not None and master._statusEvents == {}
        assert master.getStatusEventAvailable() == [False] * 4
        assert master.getLostDeviceInfo(0) is False

    def test_timer_and_api_threads_hand_out_each_event_once(self, master):
        model = master.model
        got = []
        lock = threading.Lock()

        def poll():
            for _ in range(30):
                port, event, _ = master.readEvent(0)
                if event is not None:
                    with lock:
                        got.append(event)

        for code in (0x1812, 0x1813, 0x1814):
            model.points[self.EV] = tmg_raw_event(code).hex()
            threads = [threading.Thread(target=poll) for _ in range(2)]
            for t in threads:
                t.start()
            if master.getStatusEventAvailable(0):
                port, event, _ = master.readEvent(0)
                if event is not None:
                    got.append(event)
            for t in threads:
                t.join(10)
        assert len(got) == 3

    def test_event_table_and_capabilities(self):
        tmg = C.CommonMasterDriver._masterEvents["TMG"]
        assert all(V.IfmMasterDriver.isMasterEventCode(code) for code in tmg)
        assert V.IfmMasterDriver.getMasterEventDef() is C.CommonMasterDriver._masterEvents["IFM"]
        assert not V.IfmMasterDriver.getMasterEventName(0x7FFFFFF)
        assert M.MultiDataCapabilities.WRITE_PROCESSDATA not in V.IfmMasterDriver.multiDataCapabilities()


class TestTreeAndCommands:
    def test_tree_values(self, master, capsys):
        model = master.model
        stat = None
        assert master._getTlgTreeValue("pc", P1 + "powercontrol", stat) == "on"
        assert master._getTlgTreeValue("pc", P1 + "powercontrol/getdata", stat, raw=True) == 1
        model.points[P1 + "powercontrol"] = 5
        assert master._getTlgTreeValue("pc", P1 + "powercontrol", stat) is None
        assert master._setTlgTreeValue("pc", P1 + "powercontrol", stat, "OFF") is None
        assert model.points[P1 + "powercontrol"] == 0
        with pytest.raises(ValueError, match="Value not found"):
            master._setTlgTreeValue("pc", P1 + "powercontrol", stat, "half")
        start = mark(model)
        assert master._setTlgTreeValue("pc", P1 + "powercontrol", stat, "?") is None
        assert capsys.readouterr().out.endswith("pc\n  value 0 : off\n  value 1 : on\n")
        master._setTlgTreeValue("Mode", P1 + "mode", stat, "?")
        assert capsys.readouterr().out.endswith("Mode: number (min: 0, max: 65535)\n")
        assert adrs(model, start) == []
        assert master._getTlgTreeValue("dev", "/deviceinfo", stat)["fieldbustype"] == "PROFINET"

    def test_commands(self, master, capsys):
        cmds = master.commands
        assert "helpTree" in cmds._commands and "_rawGetTree" not in cmds._commands
        assert cmds.getAccessRights() == "ro"
        cmds.setAccessRights("rw")
        assert master.model.points["/iotsetup/accessrights"] == 1
        assert cmds.getStatus() == {"temperature": 41}
        ppc = cmds.getPortPowerControl()
        assert len(ppc) == 4 and cmds.getPortPowerControl(2) == ppc[2]
        assert cmds.getTreeValue("powercontrol", port=1) == "on"
        assert cmds.getTreeValueRaw("powercontrol", port=1) == 1
        assert cmds.getTreeValue("iolinkdevice", port=0)["pdin"] == "0a1b"
        with pytest.raises(Tarvosk.NotSupportedError, match='"fieldbussetup"'):
            cmds.getFieldbusSetup()
        with pytest.raises(Tarvosk.RequestException):
            cmds.getTreeValueRaw("/nothing", check=False)
        assert cmds.execTreeService("firmware/reboot") is None
        cmds.reboot()
        assert master.model.requested()[-1]["adr"] == "firmware/reboot"
        for call in (lambda: cmds.getTimerSubscriptionInfo(1), lambda: cmds.unsubscribeTimer(1)):
            start = mark(master.model)
            with pytest.raises(Tarvosk.NotSupportedError):
                call()
            assert adrs(master.model, start) == []

    def test_tags(self, master):
        cmds = master.commands
        assert cmds.configNames() == {"applicationtag": "line 1"}
        names = {"applicationtag": "a"}
        assert cmds.configNames(names, applicationtag="b") is None
        assert master.model.points["/devicetag/applicationtag"] == "b"
        hostile = 'x"},"adr":"/firmware/reboot/setdata'
        cmds.configNames({}, applicationtag=hostile)
        assert master.model.points["/devicetag/applicationtag"] == hostile
        assert not master.model.requested("/firmware/reboot/setdata")

    def test_help_tree(self, master):
        cmds = master.commands
        text = cmds.helpTree(doPrint=False)
        assert "/iolinkmaster/port[x]/mode/getdata" in text and "port[2]" not in text
        assert cmds.helpTree("?", doPrint=False) == text
        typed = cmds.helpTree("??", doPrint=False)
        assert "/iolinkmaster/port[x]/powercontrol/getdata: enum" in typed.split("\n")
        assert cmds.helpTree("???", doPrint=False) == typed
        assert cmds.helpTree(typeFilter="enum", doPrint=False).split("\n")[0] == "/deviceinfo/fieldbustype/getdata"
        assert all(a.startswith("iolinkdevice/") for a in cmds.getTree("iolinkdevice", port=True))
        assert cmds.getTree("/iolinkmaster/port[2]") == []
        with pytest.raises(Tarvosk.NotSupportedError, match='"nothing"'):
            cmds.helpTree("nothing??")


class TestStreamAndDescription:
    def test_timed_stream_start(self, master):
        assert master.streamProcessDataStartCmd(0, 100, True) == (-1, 100.0)
        assert master.streamProcessDataStartCmd(0, 100) == (-1, 100.0)
        with pytest.raises(Tarvosk.DriverException, match="^Hardware streaming not implemented yet: "):
            master.streamProcessDataStartCmd(0, 100, False)
        assert master.getStreamingSpec() == (2147483647, 1, 2147483647, 1)

    def test_repr(self, master):
        data = json.loads(repr(master))["IoddMasterDriver"]
        assert list(data) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
        assert data["portInfo"] == ["OPERATE"] * 4 and data["connected"] is True
        master._masterInfo = None
        start = mark(master.model)
        repr(master)
        repr(master)
        assert adrs(master.model, start).count("/getdatamulti") == 2  # read once, then cached
        master._masterInfo = None
        with master._threadLock:
            assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"


class TestDataStorage:
    DS = P1 + "datastorage/"
    ENTRIES = [(0x40, 0, b"\x01\x02\x03"), (0x41, 1, b"abcdefgh")]

    @pytest.fixture
    def nosleep(self, monkeypatch):
        import time

        calls = []
        monkeypatch.setattr(time, "sleep", calls.append)
        return calls

    def test_round_trip_in_chunks(self, master, nosleep):
        from peers.ifm.model import ds_image

        model = master.model
        image = ds_image(310, 4711, 0xCAFE, self.ENTRIES)
        model.dsBlob[0] = image
        start = mark(model)
        vid, did, chksum, indexList, dsdata, ds0 = master.getDataStorage(0)
        assert (vid, did, chksum) == (310, 4711, 0xCAFE)
        reads = [r["data"] for r in model.requested(self.DS + "getblobdata")]
        assert [(d["pos"], d["length"]) for d in reads] == [(p, min(8, len(image) - p)) for p in range(0, len(image), 8)]
        assert list(model.requested(self.DS + "getblobdata")[0]["data"]) == ["pos", "length"]
        model.dsBlob[1] = b""
        master.setDataStorage(1, vid, did, chksum, indexList, dsdata, ds0)
        assert model.dsBlob[1] == image
        assert model.requested(P2 + "datastorage/start_stream_set")[0]["data"] == {"size": len(image)}
        assert nosleep.count(1.0) == 1 and nosleep.count(0.01) == (len(image) + 7) // 8
        assert master.getDataStorage(2) == (0, 0, 0, [], {}, 0)
        assert not master._commThreadLock.locked() and master._eventCheckDisabled == 0

    @pytest.mark.parametrize("knob, error, text", [
        (404, Tarvosk.NotSupportedError,
         "^Data Storage read/write not supported by this master/firmware at .*: ifm AL1060, fw 1.2.3$"),
        (0, Tarvosk.DriverException, "chunk size 0 .* port 0$"),
    ])
    def test_chunk_size_failures_restore_state(self, master, knob, error, text):
        master.model.chunkSize = knob
        for call in (lambda: master.getDataStorage(0), lambda: master.setDataStorage(0, 1, 2, 3, [], {}, 0)):
            with pytest.raises(error, match=text):
                call()
            assert not master._commThreadLock.locked() and master._eventCheckDisabled == 0

    def test_failed_download_is_reported(self, master, nosleep, capsys):
        master.model.codes[self.DS + "stream_set"] = 500
        with pytest.raises(Tarvosk.RequestException):
            master.setDataStorage(0, 310, 4711, 1, [], {}, 0)
        assert "Data Storage download failed at chunk 0" in capsys.readouterr().out
        assert master._eventCheckDisabled == 0

    def test_upload_command(self, master):
        master.dataStorageCommand(0, M.DataStorageCmd.UPLOAD)
        assert master.model.isdu[0][2] == b"\x05"
        master.model.refuseIsdu[(0, 2)] = 503
        with pytest.raises(Tarvosk.RequestException) as info:
            master.dataStorageCommand(0, 1)
        assert info.value.code == 503
        with pytest.raises(Tarvosk.NotSupportedError, match="Data Storage command not supported by ifm masters"):
            master.dataStorageCommand(0, M.DataStorageCmd.DOWNLOAD)


class CallbackMaster(V.IfmUsbSerialMasterDriver):
    """A USB master with the two hooks of the network master, for the subscription requests."""

    _netport = 8080

    def _getSubscriptionCallback(self, callbackAddr):
        return "http://127.0.30.1:8080/cb" if callbackAddr is None else "http://127.0.30.1:8080" + callbackAddr


class TestTimersAndSmob:
    @pytest.fixture
    def cbmaster(self, bench):
        peer = bench.peer()
        m = CallbackMaster(bench.base, peer.device, dict(FAST), True)
        m.model = peer.model
        return m

    def test_request_table(self, cbmaster):
        m, model = cbmaster, cbmaster.model
        P = P1 + "iolinkdevice/pdin"
        U = "http://127.0.30.1:8080/cb"
        start = mark(model)
        m._setTimerInterval(1, 100, None)
        assert m._getTimerInterval(1, None) == 100
        m._subscribeTimer(1, None, [P], None, cid=7317)
        assert m._getTimerSubscriptionInfo(1, None, None, cid=7317) == {"subscription": False}
        m._unsubscribeTimer(1, None, None, cid=7317, check=True)  # no subscription: only the info request
        m._unsubscribeTimer(1, None, None, cid=7317)
        m._setSmobAddr("127.0.30.9", None)
        m._setSmobInterval(50, None)
        m._enableSmobPort(0, None)
        m._disableSmobPort(0, None)
        m._subscribeIolEvents(1, None, None, cid=7317)
        got = [(r["adr"], r.get("data"), r["cid"]) for _, r in model.requests[start:]]
        assert got == [
            ("/timer[1]/interval/setdata", {"newvalue": 100}, 7317),
            ("/timer[1]/interval", None, 7317),
            ("/timer[1]/counter/datachanged/subscribe", {"callback": U, "datatosend": [P]}, 7317),
            ("/timer[1]/counter/datachanged/getsubscriptioninfo", {"callback": U}, 7317),
            ("/timer[1]/counter/datachanged/getsubscriptioninfo", {"callback": U}, 7317),
            ("/timer[1]/counter/datachanged/unsubscribe", {"callback": U}, 7317),
            ("/iotsetup/smobip/setdata", {"newvalue": "127.0.30.9"}, 7317),
            ("/iotsetup/smobport/setdata", {"newvalue": 8080}, 7317),
            ("/iotsetup/smobinterval/setdata", {"newvalue": 50}, 7317),
            (P1 + "senddatatosmob/setdata", {"newvalue": 1}, 7317),
            (P1 + "senddatatosmob/setdata", {"newvalue": 0}, 7317),
            (P2 + "iolinkdevice/iolinkevent/datachanged/subscribe", {"callback": U, "datatosend": [""]}, 7317),
        ]
        assert m._timerWithIntervals == [1, 2]

    def test_windows_limits(self, master, monkeypatch):
        import platform

        monkeypatch.setattr(platform, "system", lambda: "Windows")
        assert master.getStreamingSpec() == (2147483647, 1, 2147483647, 50)


class TestTolerantRequests:
    @pytest.mark.parametrize("code, notExist, notAvail, written", [
        (404, None, Tarvosk.RequestException, False),
        (503, Tarvosk.RequestException, None, Tarvosk.RequestException),
        ((531, "80"), Tarvosk.IOLinkException, Tarvosk.IOLinkException, Tarvosk.IOLinkException),
    ])
    def test_none_codes(self, master, code, notExist, notAvail, written):
        adr = P1 + "mode"
        master.model.codes[adr + "/getdata"] = code
        master.model.codes[adr + "/setdata"] = code
        for call, expected in ((lambda: master._getTlgValueNotExist(adr + "/getdata", None), notExist),
                               (lambda: master._getTlgValueNotAvail(adr + "/getdata", None), notAvail),
                               (lambda: master._setTlgValueNotExist(adr, None, 1), written)):
            if isinstance(expected, type):
                with pytest.raises(expected):
                    call()
            else:
                assert call() is expected
        del master.model.codes[adr + "/setdata"]
        assert master._setTlgValueNotExist(adr, None, 1) is True

    def test_any_none_code(self, master):
        adr = P1 + "mode/getdata"
        master.model.codes[adr] = 500
        assert master._getTlgValueWithNoneCode(adr, None, 500) is None
        with pytest.raises(Tarvosk.RequestException):
            master._getTlgValueWithNoneCode(adr, None, 404)


class TestEventTimer:
    def test_periods(self, bench):
        m = bench.master(options={"eventCheckPeriod": 0.1})
        assert m._eventCheckPeriod == 0.15 and m._eventTimer is not None
        peer = bench.peer()
        options = dict(FAST)
        del options["eventCheckPeriod"]
        m2 = V.IfmUsbSerialMasterDriver(bench.base, peer.device, options)
        assert m2._eventCheckPeriod == 0.25

    def test_timer_polls_and_keeps_alive(self, bench):
        import time

        m = bench.master(options={"eventCheckPeriod": 0.15})
        deadline = time.monotonic() + 5
        while not m.model.requested("/deviceinfo/serialnumber/getdata") and time.monotonic() < deadline:
            time.sleep(0.02)
        keepAlive = m.model.requested("/deviceinfo/serialnumber/getdata")
        assert keepAlive  # no device ports: the timer only checks the line after 1 s idle


def test_setup_commands_and_factory_reset(master):
    cmds = master.commands
    setup = cmds.getIotSetup()
    assert setup["accessrights"] == "ro" and "smobip" not in setup  # only readable values
    with pytest.raises(Tarvosk.NotSupportedError, match='"iotsetup/security"'):
        cmds.getIotSecurity()
    cmds.factoryReset()
    assert master.model.requested()[-1]["adr"] == "firmware/factoryreset"
