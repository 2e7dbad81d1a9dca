"""TMG port count, identification, master events, pin mode codes, port mode and
configuration reading and writing."""
import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, frame

T = C.TmgMasterDriver
Tarvosk = C.Tarvosk
Mode = C.IoddMasterDriver.Mode
DioMode = C.IoddMasterDriver.DioMode
DS = C.IoddMasterDriver.DataStorageCfg
Insp = C.IoddMasterDriver.InspectionLevel


def all_channels(n):
    """An all-channels PD-in reply with n records (one data byte and status 8 each)."""
    return frame(0x0A, 0xFF, bytes([2, 0x11, 8] * n))


class TestPortCount:
    @pytest.mark.parametrize("records, ports", [(8, 4), (9, 4), (2, 1)])
    def test_detected_from_all_channels_reply(self, api, capsys, records, ports):
        m = ScriptedTmg(numPorts=0)
        m.reply(all_channels(records))
        assert m._getNumPorts() is None
        assert m.sent == ["05 00 02 0A FF"]
        assert m.numPorts == ports
        assert m._status == [0] * (2 * ports)
        assert m._portModes == [None] * ports and m._dioModes == [None] * ports
        assert m._portsActivated == [False] * ports and m._inspLevels == [None] * ports
        assert "DEBUG: ttyTMG0: %d ports detected" % ports in capsys.readouterr().out

    @pytest.mark.parametrize("info, text", [({"Product Name": "BNI", "Firmware Version": "1.2"}, "BNI, fw 1.2"),
                                            ({}, ""), (None, "")])
    def test_no_records_fall_back_to_16(self, api, capsys, info, text):
        m = ScriptedTmg(numPorts=0)
        m._masterInfo = info
        m.reply(frame(0x0A, 0xFF))
        m._getNumPorts({"portDetectionFailure": "EXCEPTION"})
        assert m.numPorts == 16 and m._status == [0] * 32
        out = capsys.readouterr().out
        assert "Otherwise please report Master: %s. Setting ports to default number: 16." % text in out
        assert "16 ports detected" in out

    def test_no_records_raise_when_asked(self, api):
        m = ScriptedTmg(numPorts=0)
        m._masterInfo = {"Product Name": "BNI"}
        m.reply(frame(0x0A, 0xFF))
        with pytest.raises(Tarvosk.MasterMalfunctionException) as e:
            m._getNumPorts({"portDetectionFailure": "exception"})
        assert str(e.value) == ('ScriptedTMG: master malfunction detected: "BNI" (ttyTMG0). Please restart the '
                                'master.')
        assert m.numPorts == 0 and m._status == []

    def test_same_count_keeps_tables(self, usb):
        tables = [usb._portModes, usb._dioModes, usb._portsActivated, usb._status, usb._inspLevels]
        usb._status[1] = 8
        usb.reply(all_channels(8))
        usb._getNumPorts()
        assert [usb._portModes, usb._dioModes, usb._portsActivated, usb._status, usb._inspLevels] == tables
        assert all(a is b for a, b in zip(tables, [usb._portModes, usb._dioModes, usb._portsActivated,
                                                   usb._status, usb._inspLevels]))

    def test_read_failure_passes(self, api):
        m = ScriptedTmg(numPorts=0)
        m.reply(Tarvosk.DriverException("refused by the master"))  # the transport's failure
        with pytest.raises(Tarvosk.DriverException, match="^refused by the master$"):
            m._getNumPorts()


def mode_reply(port, raw, cycle=0x0A, vid=b"\x01\x2C", did=b"\x00\x00\x07"):
    return frame(0x0E, port, bytes([0, raw, cycle, 0, 0]) + vid + did)


class TestDeviceInfo:
    @pytest.fixture
    def descr(self, api):
        api._getIndexVar = lambda index: {16: "v", 18: "p", 21: "s", 25: "x"}.get(index)
        api._getErrorText = lambda code: "device error 0x%04X" % code
        return api

    def test_one_port(self, usb, descr):
        usb.reply(mode_reply(2, 12), frame(0x09, 2, b"\x05ACME\x00"), frame(0x09, 2, b"\x02X1"),
                  frame(0x09, 2, b"\x02\xFF\xFE"))
        info = usb.getDeviceInfo(2)
        assert info == {"vendorName": "ACME", "productName": "X1", "serialNumber": None}
        assert usb.sent[1:] == ["08 00 02 02 02 10 00 00", "08 00 02 02 02 12 00 00", "08 00 02 02 02 15 00 00"]

    def test_list_of_one_gives_mapping_and_all_ports_give_list(self, usb, descr):
        usb.reply(mode_reply(1, 12), frame(0x09, 1, b"\x02AB"), frame(0x09, 1, b"\x00"), frame(0x09, 1, b"\x00"))
        assert usb.getDeviceInfo([1]) == {"vendorName": "AB", "productName": "", "serialNumber": ""}
        usb.reply(mode_reply(0, 12), frame(0x09, 0, b"\x02AB"), frame(0x09, 0, b"\x00"), frame(0x09, 0, b"\x00"),
                  mode_reply(1, 0), mode_reply(2, 3), mode_reply(3, 12, did=b""))
        assert usb.getDeviceInfo(None) == [{"vendorName": "AB", "productName": "", "serialNumber": ""}, {}, {}, {}]

    def test_single_index_and_failures(self, usb, descr, capsys):
        usb.reply(mode_reply(0, 12), frame(0x09, 0, b"\x04AB\x00\x00"))
        assert usb.getDeviceInfo(0, 18) == {"productName": "AB"}
        usb.reply(mode_reply(0, 12), frame(0x03, 0, b"\x80\x11"), frame(0x09, 0, b"\x00"), frame(0x09, 0, b"\x00"))
        assert usb.getDeviceInfo(0) == {}
        assert "ttyTMG0, port 0: read device info index 16: device error 0x8011" in capsys.readouterr().out

    def test_read_level_lines_go_to_given_logger(self, usb, descr, capsys):
        logger = Tarvosk.Logger(11, "X")
        usb.reply(mode_reply(0, 12), frame(0x09, 0, b"\x01A"))
        usb.getDeviceInfo(0, [16], logger)
        assert "reading index 16" in capsys.readouterr().out

    def test_mode_read_failure_passes(self, usb, descr):
        usb.reply(frame(0x0E, 1, b""))
        with pytest.raises(Tarvosk.DriverException, match="Invalid port data"):
            usb.getDeviceInfo(0)


class Dev:
    def __init__(self, wrong, alive):
        self.wrong, self.alive = wrong, alive

    def _checkInspectionLevelWrongDev(self):
        return self.wrong

    def _checkLostDev(self):
        return self.alive


@pytest.mark.parametrize("wrong, alive, result", [("wrong id", True, "wrong id"), (False, False, True),
                                                  (None, True, False), (0, 1, False)])
def test_is_wrong_device(usb, wrong, alive, result):
    assert usb.isWrongDevice(Dev(wrong, alive)) == result


class TestEvents:
    def test_master_event_lookups(self):
        assert T.isMasterEventCode(27) and not T.isMasterEventCode(28) and not T.isMasterEventCode(0x1800)
        assert T.getMasterEventDef() is C.CommonMasterDriver._masterEvents["TMG"]
        ex = C.IoddMasterDriver.getMasterEventNameEx
        for code in (27, 16, 999):
            for mode in (None, C.Corvane.EventMode.APPEARED):
                assert T.getMasterEventName(code, mode) == ex(T.getMasterEventDef(), code, mode)
        # A code outside the table has the empty name, not none.
        assert T.getMasterEventName(999) == ""

    @pytest.mark.parametrize("port, result", [(2, (2, "e", False)), (4, (0, "e", True)), (7, (3, "e", True)),
                                              (None, (None, "e", False))])
    def test_dio_channel_mapping(self, usb, port, result):
        assert usb._processDioEvent(port, "e") == result


class TestModeCodes:
    @pytest.mark.parametrize("fn, mode, raw", [(T._cqToRaw, Mode.SIO_INVERTED_INPUT, (3, 2)),
                                               (T._cqToRaw, Mode.OPERATE, (12, 0)), (T._cqToRaw, None, (15, 0)),
                                               (T._dioToRaw, DioMode.INPUT, (3, 0)),
                                               (T._cqToRaw, Mode.STARTUP, (None, 0))])
    def test_forward(self, fn, mode, raw):
        assert fn(mode) == raw

    @pytest.mark.parametrize("raw, detail, cq, dio", [
        (0, 5, Mode.INACTIVE, DioMode.DISABLED), (1, 0, Mode.PREOPERATE, Mode.UNKNOWN),
        (3, 0, Mode.SIO_INPUT, DioMode.INPUT), (3, 1, Mode.SIO_DIAGNOSTIC_INPUT, DioMode.DIAGNOSTIC_INPUT),
        (3, 2, Mode.SIO_INVERTED_INPUT, DioMode.INVERTED_INPUT), (4, 0, Mode.SIO_OUTPUT, DioMode.OUTPUT),
        (10, 0, Mode.PREOPERATE_FALLBACK, Mode.UNKNOWN), (11, 0, Mode.OPERATE_FALLBACK, Mode.UNKNOWN),
        (12, 7, Mode.OPERATE, Mode.UNKNOWN), (13, 0, Mode.FALLBACK, Mode.UNKNOWN), (15, 0, Mode.UNKNOWN, Mode.UNKNOWN),
        (2, 0, Mode.UNKNOWN, Mode.UNKNOWN), (14, 0, Mode.UNKNOWN, Mode.UNKNOWN)])
    def test_reverse(self, api, raw, detail, cq, dio):
        assert T._cqFromRaw(raw, detail, "a", 1) is cq
        assert T._dioFromRaw(raw, detail, "a", 1) is dio

    def test_warnings(self, api, capsys):
        assert T._cqFromRaw(12, 7, "a", 2) is Mode.OPERATE
        assert capsys.readouterr().out == ""
        assert T._cqFromRaw(3, 9, "a", 2) is Mode.SIO_INPUT
        assert "WARNING: a, port 2: unknown port mode detail: 3,9. Assuming mode SIO_INPUT" in capsys.readouterr().out
        T._cqFromRaw(15, 0, "a", 2)
        assert "WARNING: a, port 2: unknown port mode: 15,0" in capsys.readouterr().out

    def test_dio_channel(self, usb):
        assert usb._getDioPort(0) == 4 and usb._getDioPort(3) == 7


def config_payload(raw=0x0C, detail=0, rev=0x11, ds=0x00, insp=0, vid=0, did=0, inb=2, outb=1, size=32):
    p = bytearray(size)
    p[1], p[2], p[3], p[4], p[8] = detail, raw, rev, ds, insp
    p[9:11] = vid.to_bytes(2, "big")
    p[11:14] = did.to_bytes(3, "big")
    p[-2], p[-1] = inb, outb
    return bytes(p)


class TestModeReading:
    def test_get_mode(self, usb):
        usb.reply(mode_reply(1, 12, cycle=0x0A))
        mode = usb.getMode(1)
        assert list(mode) == ["DeviceID", "VendorID", "MasterCycleTime", "ActualMode"]
        assert mode["ActualMode"] == "io-link" and mode["VendorID"] == 300 and mode["DeviceID"] == 7
        assert mode["MasterCycleTime"] == C.Corvane.parseCycleTime(0x0A)
        assert usb.sent == ["05 00 02 0E 01"]

    @pytest.mark.parametrize("payload, expected", [
        (bytes([0, 0, 5, 0, 0, 1, 2, 3]), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                                          "ActualMode": "inactive"}),
        (b"\x00", {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "unknown"}),
        (bytes([0, 3, 5, 0, 0, 1, 2, 3]), {"DeviceID": 3, "VendorID": 0x102, "MasterCycleTime": "none",
                                          "ActualMode": "sio_input"}),
        (bytes([0, 13, 5]), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "fallback"}),
    ])
    def test_get_mode_forms(self, usb, capsys, payload, expected):
        usb.reply(frame(0x0E, 0, payload))
        assert usb.getMode(0) == expected
        assert capsys.readouterr().out == ""

    def test_device_id_takes_every_byte_to_the_end(self, usb):
        # A datagram may carry more bytes than usual: the device ID is all of them.
        did = bytes(range(1, 13))
        usb.reply(mode_reply(1, 12, did=did))
        assert usb.getMode(1)["DeviceID"] == int.from_bytes(did, "big")

    def test_is_port_active(self, usb):
        usb.reply(mode_reply(0, 1))
        assert usb._isPortActive(0) == (True, 7, "io-link")

    def test_full_config(self, usb):
        usb.reply(frame(0x10, 1, config_payload(0xFC, rev=0x10, ds=0x81, insp=1, vid=258, did=257)),
                  frame(0x10, 5, config_payload(4)), mode_reply(1, 12))
        cfg = usb.getPortConfig(1)
        assert usb.sent == ["05 00 02 10 01", "05 00 02 10 05", "05 00 02 0E 01"]
        assert list(cfg.items()) == [("modeCQ", Mode.OPERATE), ("modeDIO", DioMode.OUTPUT), ("iolRev", "1.0"),
                                     ("DS", DS.UPLOAD), ("inspLevel", Insp.COMPATIBLE), ("vid", 258), ("did", 257),
                                     ("inBytes", 2), ("outBytes", 1), ("status", "ok")]
        assert usb._portModes[1] is Mode.OPERATE and usb._dioModes[1] is DioMode.OUTPUT
        assert usb._inspLevels[1] == (258, 257)

    @pytest.mark.parametrize("mode, status", [(mode_reply(1, 12, did=b""), "failed"),
                                              (frame(0x0E, 1, bytes([0, 12])), "failed")])
    def test_status_failed(self, usb, mode, status):
        usb.reply(frame(0x10, 1, config_payload(12)), frame(0x10, 5, config_payload(0)), mode)
        assert usb.getPortConfig(1)["status"] == status

    def test_sio_port_status_ok_and_cq_only(self, usb):
        usb.reply(frame(0x10, 2, config_payload(3, size=34, inb=7, outb=9)), frame(0x10, 6, config_payload(0)),
                  mode_reply(2, 3, did=b""))
        cfg = usb.getPortConfig(2)
        assert cfg["status"] == "ok" and (cfg["inBytes"], cfg["outBytes"]) == (7, 9)
        usb.reply(frame(0x10, 2, config_payload(12)))
        assert usb.getPortMode(2, True) is Mode.OPERATE
        assert usb.sent[-1] == "05 00 02 10 02" and usb.noLocks[-1] is True
        assert usb._dioModes[2] is DioMode.DISABLED

    @pytest.mark.parametrize("replies, text", [
        ([frame(0x10, 1, config_payload(size=31))], "Port not available"),
        ([frame(0x10, 1, config_payload()), frame(0x10, 5, b"\x00\x00")], "Port not available"),
        ([frame(0x10, 2, config_payload())], "Invalid port data. Please send report!"),
    ])
    def test_config_failures(self, usb, replies, text):
        usb.reply(*replies)
        with pytest.raises(Tarvosk.DriverException) as e:
            usb.getPortConfig(1)
        assert str(e.value) == text

    def test_read_port_modes(self):
        m = ScriptedTmg(numPorts=2)
        m.reply(frame(0x10, 0, config_payload(1)), frame(0x10, 2, config_payload(0)), mode_reply(0, 1),
                frame(0x10, 1, config_payload(12)), frame(0x10, 3, config_payload(3)), mode_reply(1, 12))
        assert m._readPortModes() is True
        assert m._portModes == [Mode.PREOPERATE, Mode.OPERATE]
        assert m._dioModes == [DioMode.DISABLED, DioMode.INPUT]
        assert m._portsActivated == [False, True]


class TestConfigWriting:
    def test_defaults_fill_from_current_config(self, usb, monkeypatch):
        monkeypatch.setattr(usb, "_updatePortCfg", lambda *a: usb.updates.append(a), raising=False)
        usb.updates = []
        usb.reply(frame(0x10, 1, config_payload(3, rev=0x10, ds=0x80, insp=2, vid=5, did=6)),
                  frame(0x10, 5, config_payload(0)), mode_reply(1, 3), frame(0x0F, 1))
        usb.setPortConfig(1)
        assert usb.sent[-1] == ("24 00 02 0F 01 00 03 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                " 00 00 00 00 00 00 20 20")
        assert usb.updates == [(1, Mode.SIO_INPUT, None, True, False, True)]
        assert usb._inspLevels[1] == ()

    def write(self, usb, monkeypatch, *replies, **kw):
        monkeypatch.setattr(usb, "_updatePortCfg", lambda *a: None)
        usb.reply(*replies)
        usb.setPortConfig(1, **kw)
        return [s for s in usb.sent if s.startswith("24 00 02 0F")]

    @pytest.mark.parametrize("kw, fields", [
        (dict(pinCQ=Mode.OPERATE, inBytes=0, outBytes=0), "00 0C 11 00 00 00 00 00 00 00 00 00 00"),
        (dict(pinCQ=Mode.OPERATE, inBytes=0, outBytes=4, iolVer=0), "00 0C 11 00 00 00 00 00 00 00 00 00 00"),
        (dict(pinCQ=Mode.SIO_INPUT, iolVer=0), "00 03 00 00 00 00 00 00 00 00 00 00 00"),
        (dict(pinCQ=Mode.SIO_INVERTED_INPUT, dsCfg=DS.UPLOAD_DOWNLOAD, inspLevel=Insp.IDENTICAL, vid=258, did=257),
         "02 03 11 83 00 00 00 02 01 02 00 01 01"),
    ])
    def test_request_fields(self, usb, monkeypatch, kw, fields):
        replies = [frame(0x0F, 1)] + ([mode_reply(1, 12)] if kw["pinCQ"].activated() else [])
        sent = self.write(usb, monkeypatch, *replies, **kw)
        words = sent[0].split()
        assert " ".join(words[5:18]) == fields
        if kw.get("outBytes") == 4:
            assert words[-2:] == ["00", "04"]

    @pytest.mark.parametrize("rev, code", [(0x10, "10"), (0x11, "11")])
    def test_revision_from_config(self, usb, monkeypatch, rev, code):
        sent = self.write(usb, monkeypatch, frame(0x10, 1, config_payload(rev=rev)),
                          frame(0x10, 5, config_payload(0)), mode_reply(1, 3), frame(0x0F, 1), pinCQ=Mode.SIO_INPUT,
                          iolVer=None)
        assert sent[0].split()[7] == code

    def test_dio_channel_request(self, usb, monkeypatch):
        sent = self.write(usb, monkeypatch, frame(0x0F, 1), frame(0x0F, 5), pinCQ=Mode.SIO_OUTPUT,
                          pinDIO=DioMode.INVERTED_INPUT)
        assert sent[1] == "24 00 02 0F 05 02 03" + " 00" * 29

    @pytest.mark.parametrize("actual, commands", [(12, []), (0, ["07 00 02 01 01 00 00", "07 00 02 01 01 00 01"])])
    def test_revive(self, usb, monkeypatch, capsys, actual, commands):
        replies = [frame(0x0F, 1), mode_reply(1, actual)] + [frame(0x01, 1)] * len(commands)
        self.write(usb, monkeypatch, *replies, pinCQ=Mode.OPERATE, noLock=True)
        assert [s for s in usb.sent if s.startswith("07 00 02 01")] == commands
        assert set(usb.noLocks) == {True}
        assert ("ttyTMG0 port 1 IO-Link failed, try to revive" in capsys.readouterr().out) == bool(commands)

    @pytest.mark.parametrize("kw, exc", [
        (dict(pinCQ=Mode.SIO_INPUT, inspLevel=Insp.COMPATIBLE, vid=1, did=0), ValueError),
        (dict(pinCQ=Mode.STARTUP), Tarvosk.DriverException),
        (dict(pinCQ=Mode.UNKNOWN), Tarvosk.DriverException),
        (dict(pinCQ=Mode.SIO_PARAM_INPUT), Tarvosk.DriverException),
        (dict(pinCQ=Mode.SIO_INPUT, vid=0x10000), ValueError),
        (dict(pinCQ=Mode.SIO_INPUT, did=0x1000000), ValueError),
        (dict(pinCQ=Mode.SIO_INPUT, inBytes=256), ValueError),
        (dict(pinCQ=Mode.SIO_INPUT, outBytes=-1), ValueError),
    ])
    def test_refused_before_any_request(self, usb, kw, exc):
        full = dict(inBytes=2, outBytes=2, dsCfg=DS.DISABLED, iolVer=0x11, inspLevel=Insp.NO_CHECK, vid=0, did=0)
        full.update(kw)
        with pytest.raises(exc):
            usb.setPortConfig(1, **full)
        assert usb.sent == []

    def test_raw_request_defaults_and_refusals(self, usb):
        usb.reply(frame(0x0F, 1))
        usb._setPortConfig(1, None, True, 2, 3)
        assert usb.sent == ["24 00 02 0F 01 02 03" + " 00" * 29] and usb.noLocks == [True]
        usb.reply(frame(0x02, 1, b"\x05"))
        with pytest.raises(Tarvosk.DriverException, match="^Failed to set port mode.$"):
            usb._setPortConfig(1, None, False, 0, 3)
        usb.reply(frame(0x0F, 2))
        with pytest.raises(Tarvosk.DriverException, match="Invalid port data"):
            usb._setPortConfig(1, None, False, 0, 3)


class TestReactivation:
    @pytest.fixture
    def calls(self, usb, monkeypatch):
        calls = []
        monkeypatch.setattr(usb, "setPortConfig", lambda port, mode, **kw: calls.append((port, mode, kw)))
        return calls

    def test_already_io_link(self, usb, calls):
        usb.reply(mode_reply(1, 12))
        assert usb._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0
        assert calls == [] and len(usb.sent) == 1

    def test_second_check_passes(self, usb, calls, capsys):
        usb.reply(mode_reply(1, 0), mode_reply(1, 12))
        assert usb._checkAndReactivateIolinkMode(1, Mode.OPERATE, DS.UPLOAD, 4, noLock=True) == 1
        assert calls == [(1, Mode.INACTIVE, dict(lastPort=False, noLock=True)),
                         (1, Mode.OPERATE, dict(dsCfg=DS.UPLOAD, outBytes=4, lastPort=False, noLock=True))]
        assert "ttyTMG0, port 1: set port mode failed. Retrying..." in capsys.readouterr().out

    def test_both_fail_deactivate_once(self, usb, calls, capsys):
        for _ in range(2):
            usb.reply(mode_reply(1, 0), mode_reply(1, 0))
            assert usb._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0
        assert [c[1] for c in calls[:3]] == [Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE]
        assert usb._dioPorts == [1]
        assert "port 1: port activation failed. Deactivating it." in capsys.readouterr().out

    def test_check_conn_needs_cycle_time(self, usb, calls, monkeypatch):
        monkeypatch.setattr(usb, "getMode", lambda port, noLock=False: {"DeviceID": 7, "VendorID": 1,
                                                                         "MasterCycleTime": "none",
                                                                         "ActualMode": "io-link"})
        assert usb._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0
        assert calls == []
        assert usb._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=True) == 0
        assert len(calls) == 3 and usb._dioPorts == []
