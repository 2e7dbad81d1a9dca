"""The TMG USB class statements: bases and lookup order, documentation texts, members in
definition order with their defaults, static operations, the nested classes and the
texts of the sensor status."""
import enum
import inspect

import pytest

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk

M = V.TmgUsbSerialMasterDriver
S = M.SensorStatus
core = V.IoddMasterDriver


@pytest.mark.parametrize("cls, bases, doc", [
    (V.TmgUsbSerialBaseDriver, ("SerialBaseDriver",), "TMG USB base driver."),
    (V.TmgUsbCommDriver, ("TmgCommDriver", "UsbCommDriver"), "TMG USB comm driver."),
    (M, ("UsbSerialMasterDriver", "TmgMasterDriver", "TmgUsbCommDriver"), "TMG USB master driver."),
    (V.TmgUsbSerial, ("UsbSerial",), "TMG USB IO-Link driver."),
])
def test_bases_and_documentation(cls, bases, doc):
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert cls.__doc__ == doc and cls.__module__ == "kestrix.base._Corvane"


def test_lookup_order_of_the_master_driver():
    assert [c.__name__ for c in M.__mro__[:-1]] == [
        "TmgUsbSerialMasterDriver", "UsbSerialMasterDriver", "TmgMasterDriver", "CommonMasterDriver",
        "IoddMasterDriver", "TmgUsbCommDriver", "TmgCommDriver", "UsbCommDriver", "CommDriver"]


def test_members_in_definition_order():
    names = [k for k in vars(M) if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert names == [
        "TmgUsbMasterCommands", "SensorStatus", "__init__", "setPortConfig", "readEvent", "getStatusEventAvailable",
        "getMasterInfo", "getDataStorage", "setDataStorage", "streamProcessDataStopCmd", "clearStreamBuffer",
        "getStreamBuffer", "getLostDeviceInfo", "_activatePorts", "_setDataStorageChunk", "_sendTMG",
        "_sendTMGnoLock", "_sendTMGdata", "_hasData", "_recvTMG", "_processTMGmsg", "_processTMG",
        "_checkUpdateEvents", "__repr__", "driverName", "getBaseDriverType", "getDriverType"]
    assert [k for k in vars(V.TmgUsbSerialBaseDriver) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "discover", "discoveryBlink", "driverName", "getMasterDriverType"]
    assert [k for k in vars(V.TmgUsbSerial) if not k.startswith("__")] == [
        "setWriteProcessDataValid", "getBaseDriverType", "getMasterDriverType"]
    assert [k for k in vars(M.TmgUsbMasterCommands) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "setTransparentMode"]


@pytest.mark.parametrize("op, params", [
    ("setPortConfig", dict(port=inspect.Parameter.empty, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                           dsCfg=core.DataStorageCfg.DISABLED, iolVer=core.IolVersion.IOL_11,
                           inspLevel=core.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False,
                           check=True)),
    ("_sendTMG", dict(bytesdata=inspect.Parameter.empty, stat=inspect.Parameter.empty, wait=0.0001)),
    ("_sendTMGnoLock", dict(bytesdata=inspect.Parameter.empty, stat=inspect.Parameter.empty, wait=0)),
    ("_sendTMGdata", dict(data=inspect.Parameter.empty, wait=0.0001)),
    ("_processTMG", dict(data=inspect.Parameter.empty, stat=inspect.Parameter.empty, confCode=None, wait=0.0001,
                         raiseErr=True, errStr=None, iodd=None, retPort=None, noLock=False)),
    ("_processTMGmsg", dict(ret=inspect.Parameter.empty, confCode=inspect.Parameter.empty, retPort=None)),
    ("_recvTMG", dict(stat=inspect.Parameter.empty, readStream=False)),
    ("readEvent", dict(port=None, timeout=0)),
    ("getMasterInfo", dict(noLock=False)),
    ("_setDataStorageChunk", dict(port=inspect.Parameter.empty, cnt=inspect.Parameter.empty,
                                  data=inspect.Parameter.empty, stat=inspect.Parameter.empty, iodd=None)),
    ("_activatePorts", dict(ports=None, options=None, noLock=False)),
])
def test_parameters_and_defaults(op, params):
    sig = inspect.signature(vars(M)[op])
    assert list(sig.parameters)[0] == "self"
    got = {name: p.default for name, p in list(sig.parameters.items())[1:]}
    assert got == params
    assert all(type(got[k]) is type(v) for k, v in params.items())
    assert vars(M)[op].__qualname__ == "TmgUsbSerialMasterDriver." + op


def test_static_operations_answer_the_triple():
    assert V.TmgUsbSerialBaseDriver.driverName() == M.driverName() == "TMG-USB"
    assert V.TmgUsbSerialBaseDriver.driverName.__doc__ == "Returns driver name"
    assert V.TmgUsbSerialBaseDriver.getMasterDriverType() is M is V.TmgUsbSerial.getMasterDriverType()
    assert M.getBaseDriverType() is V.TmgUsbSerialBaseDriver is V.TmgUsbSerial.getBaseDriverType()
    assert M.getDriverType() is V.TmgUsbSerial
    assert V.driverlist[1] is V.TmgUsbSerial


def test_nested_classes():
    assert M.TmgUsbMasterCommands.__qualname__ == "TmgUsbSerialMasterDriver.TmgUsbMasterCommands"
    assert M.TmgUsbMasterCommands.__bases__ == (Tarvosk.MasterCommands,)
    assert M.TmgUsbMasterCommands.__doc__ == "TMG-USB master commands."
    assert S.__qualname__ == "TmgUsbSerialMasterDriver.SensorStatus" and S.__doc__ == "Sensor Status"
    assert issubclass(S, enum.IntEnum)
    assert not hasattr(V, "TmgUsbMasterCommands") and not hasattr(V, "SensorStatus")


def test_command_set():
    commands = M.TmgUsbMasterCommands(None)
    assert commands.getNames() == ("setTransparentMode",) and commands.has("setTransparentMode")
    assert "Activates the transparent mode." in M.TmgUsbMasterCommands.setTransparentMode.__doc__
    for args, kwargs in [((), {}), ((1, 2, True, 3, 0, 9600, 10, 1, 2, "ab", "cd"), {})]:
        with pytest.raises(Tarvosk.DriverException, match="^Transparent-Mode yet not supported$"):
            commands.setTransparentMode(*args, **kwargs)
    with pytest.raises(TypeError):
        M.TmgUsbMasterCommands()


def test_sensor_status_members_and_texts():
    assert [(m.name, int(m)) for m in S] == [
        ("SS_LOST", 0), ("SS_CONNECTED", 1), ("SS_PREOPERATE", 2), ("SS_WRONGSENSOR", 16), ("SS_MASK", 19),
        ("SS_EVENTAVAILABLE", 4), ("SS_PDVALID", 8)]
    assert [repr(m) for m in S] == ["connection lost", "connected", "preoperate", "wrong sensor", "unknown",
                                   "unknown", "unknown"]
    assert S(19) is S.SS_MASK and S.SS_PDVALID == 8 and 9 & S.SS_PDVALID == 8
    for value in (3, 9):
        with pytest.raises(ValueError):
            S(value)


def test_event_store_mixin_alone():
    store = V.TmgUsbCommDriver()
    assert (store.events, store.eventCounters, store._wrongDevice, store._lostDevice) == ({}, {}, {}, {})
    assert store.eventOrder is None and store._eventBufferSize == 10
    with pytest.raises(Tarvosk.NotImplementedAbstract):
        store._checkUpdateEvents()
