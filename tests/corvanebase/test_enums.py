"""The shared enums: members and values, the kinds of constant class, the text forms and
the text lookup, and the operations of the nested enums."""
import enum
import json

import pytest

import kestrix.base._CorvaneBase as C

M = C.IoddMasterDriver
D = C.Corvane

MEMBERS = [
    (C.SubAccMode, {"NONE": 0, "DIRECT": 1, "INDIRECT_RECORD": 2, "INDIRECT_ARRAY": 3}),
    (M.MultiDataCapabilities, {"READ": 1, "WRITE": 2, "PROCESSDATA_VALID": 4, "READ_PROCESSDATA": 9,
                               "WRITE_PROCESSDATA": 10, "READ_DIGITAL_INPUT": 17, "WRITE_DIGITAL_OUTPUT": 18,
                               "MULTI_PORT": 128}),
    (M.MultiDataWriteMode, {"MDW_ERR_RETURN": 0, "MDW_ERR_FAIL": 1}),
    (M.BaudRate, {"COM1": 0, "COM2": 1, "COM3": 2}),
    (M.Mode, {"INACTIVE": 0, "SIO_INPUT": 1, "SIO_INVERTED_INPUT": 2, "SIO_DIAGNOSTIC_INPUT": 3, "SIO_OUTPUT": 4,
              "STARTUP": 5, "PREOPERATE": 6, "PREOPERATE_FALLBACK": 7, "OPERATE": 8, "OPERATE_FALLBACK": 9,
              "FALLBACK": 10, "SIO_PARAM_INPUT": 11, "UNKNOWN": 256}),
    (M.DioMode, {"DISABLED": 0, "INPUT": 1, "OUTPUT": 2, "DIAGNOSTIC_INPUT": 3, "INVERTED_INPUT": 4}),
    (M.DataStorageCfg, {"DISABLED": 0, "ENABLED": 0x80, "UPLOAD": 0x81, "DOWNLOAD": 0x82, "UPLOAD_DOWNLOAD": 0x83}),
    (M.DataStorageCmd, {"UPLOAD": 1, "DOWNLOAD": 2, "CLEAR": 3}),
    (M.IolVersion, {"IOL_10": 0x10, "IOL_11": 0x11}),
    (M.InspectionLevel, {"NO_CHECK": 0, "COMPATIBLE": 1, "IDENTICAL": 2, "FAMILY_COMPATIBLE": 3}),
    (D.EventInstance, {"UNKNOWN": 0, "PL": 1, "DL": 2, "AL": 3, "APPLICATION": 4}),
    (D.EventType, {"DEBUG": -1, "INFO": 0, "NOTIFICATION": 1, "WARNING": 2, "ERROR": 3, "CRITICAL": 4,
                   "ALERT": 5, "EMERGENCY": 6}),
    (D.EventMode, {"SINGLE_SHOT": 1, "DISAPPEARED": 2, "APPEARED": 3}),
    (D.EventSource, {"DEVICE": 0, "PORT": 1, "MASTER": 2, "GATEWAY": 3}),
    (C.HttpBaseDriver.ReqMode, {"REQ_GET": 0, "REQ_POST": 1, "REQ_DELETE": 2}),
]

DRV_ENUMS = [cls for cls, _ in MEMBERS if issubclass(cls, C.DrvEnum)]


@pytest.mark.parametrize("cls,members", MEMBERS, ids=[m[0].__qualname__ for m in MEMBERS])
def test_members_in_definition_order(cls, members):
    assert [(m.name, m.value) for m in cls] == list(members.items())
    assert cls(list(members.values())[-1]) is list(cls)[-1]


def test_kinds_of_constant_class():
    assert len(DRV_ENUMS) == 11 and all(issubclass(c, enum.IntEnum) for c in DRV_ENUMS)
    assert C.SubAccMode.DIRECT != 1 and C.SubAccMode(1) is C.SubAccMode.DIRECT
    assert M.MultiDataCapabilities.READ == 1 and not issubclass(M.MultiDataCapabilities, C.DrvEnum)
    assert not isinstance(C.MultiDataFunc, enum.EnumMeta)
    assert not hasattr(C.SubAccMode, "fromStr") and not hasattr(C.HttpBaseDriver.ReqMode, "fromStr")
    assert bool(D.EventType.INFO) is False and all(bool(m) for m in D.EventMode)


def test_multi_data_func_constants():
    f = C.MultiDataFunc
    values = [f.MASTER, f.DEVICE, f.RAW, f.READ, f.WRITE, f.PROCESS_DATA, f.READ_PROCESS_DATA, f.WRITE_PROCESS_DATA,
              f.DIGITAL_IO, f.READ_DIGITAL_INPUT, f.WRITE_DIGITAL_OUTPUT, f.RW_MASK]
    assert values == [0, 1, 2, 4, 8, 16, 20, 24, 32, 36, 40, 0xFC]
    assert f.READ_PROCESS_DATA & f.RW_MASK == 20 and (f.DEVICE + f.WRITE) & f.RW_MASK == 8


class TestTextForms:
    @pytest.mark.parametrize("cls", DRV_ENUMS, ids=[c.__qualname__ for c in DRV_ENUMS])
    def test_drv_enum_member_prints_its_name(self, cls):
        for member in cls:
            assert str(member) == member.name and "%s" % member == member.name
            assert "%d" % member == str(member.value) and json.dumps(member) == str(member.value)

    def test_drv_str_enum_prints_its_value(self):
        class Duration(C.DrvStrEnum):
            SHORT = "1s"
            LONG = "10s"

        assert str(Duration.LONG) == "10s" and Duration.LONG != "10s"

    def test_derived_drv_enum_keeps_the_forms(self):
        class Status(C.DrvEnum):
            OK = 0
            BAD = 5

        assert str(Status.BAD) == "BAD" and Status.BAD == 5 and Status.fromStr("bad") is Status.BAD


class TestFromStr:
    @pytest.mark.parametrize("cls,text,member", [
        (M.Mode, "operate", M.Mode.OPERATE),
        (M.Mode, "Operate", M.Mode.OPERATE),
        (M.Mode, "PREOPERATE", M.Mode.PREOPERATE),
        (M.DataStorageCfg, "disabled", M.DataStorageCfg.DISABLED),
        (M.IolVersion, "1.1", M.IolVersion.IOL_11),
        (M.IolVersion, "1.0", M.IolVersion.IOL_10),
        (M.IolVersion, "iol_11", M.IolVersion.IOL_11),
        (D.EventType, "NOTICE", D.EventType.NOTIFICATION),
        (D.EventType, "notification", D.EventType.NOTIFICATION),
        (D.EventMode, "APPEARS", D.EventMode.APPEARED),
        (D.EventMode, "DISAPPEARS", D.EventMode.DISAPPEARED),
        (D.EventMode, "SINGLESHOT", D.EventMode.SINGLE_SHOT),
        (D.EventMode, "appeared", D.EventMode.APPEARED),
    ])
    def test_found(self, cls, text, member):
        assert cls.fromStr(text) is member

    @pytest.mark.parametrize("cls,arg,message", [
        (M.Mode, "6", "Mode '6' not defined"),
        (M.Mode, "operatee", "Mode 'operatee' not defined"),
        (M.Mode, None, "Mode 'None' not defined"),
        (M.Mode, 8, "Mode '8' not defined"),
        (M.Mode, M.Mode.OPERATE, "Mode 'OPERATE' not defined"),
        (M.IolVersion, "1.2", "IolVersion '1.2' not defined"),
        (D.EventType, "notice", "EventType 'notice' not defined"),
        (D.EventMode, "appears", "EventMode 'appears' not defined"),
    ])
    def test_refused(self, cls, arg, message):
        with pytest.raises(ValueError) as err:
            cls.fromStr(arg)
        assert str(err.value) == message

    def test_from_str_goes_through_from_str_impl(self):
        assert M.Mode._fromStr("fallback") is M.Mode.FALLBACK
        with pytest.raises(ValueError, match="^DioMode 'x' not defined$"):
            M.DioMode._fromStr("x")


class TestOperations:
    @pytest.mark.parametrize("member,activated,inactive", [
        (M.Mode.OPERATE, True, False), (M.Mode.PREOPERATE, True, False), (M.Mode.OPERATE_FALLBACK, False, False),
        (M.Mode.PREOPERATE_FALLBACK, False, False), (M.Mode.INACTIVE, False, True), (M.Mode.UNKNOWN, False, False),
    ])
    def test_mode(self, member, activated, inactive):
        assert member.activated() is activated and member.inactive() is inactive

    @pytest.mark.parametrize("member,upload,upOrDown", [
        (M.DataStorageCfg.DISABLED, False, False), (M.DataStorageCfg.ENABLED, False, False),
        (M.DataStorageCfg.UPLOAD, True, True), (M.DataStorageCfg.DOWNLOAD, False, True),
        (M.DataStorageCfg.UPLOAD_DOWNLOAD, True, True),
    ])
    def test_data_storage_cfg(self, member, upload, upOrDown):
        assert member.hasUpload() is upload and member.hasUpOrDownload() is upOrDown

    def test_event_source(self):
        s = D.EventSource
        assert s.fromSimple(0) is s.DEVICE and s.fromSimple(1) is s.MASTER
        assert [m.isMaster() for m in s] == [False, True, True, True]
        assert [m.hasPort() for m in s] == [True, True, False, False]
        with pytest.raises(ValueError):
            s.fromSimple(2)

    def test_event_conversions_by_keyword(self):
        assert D.EventType.fromStr(s="NOTICE") is D.EventType.NOTIFICATION
        assert D.EventMode.fromStr(s="SINGLESHOT") is D.EventMode.SINGLE_SHOT
        assert D.EventSource.fromSimple(value=True) is D.EventSource.MASTER
        assert D.EventSource.fromSimple.__doc__ == "Get simple source (device or master)"
