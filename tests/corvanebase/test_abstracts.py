"""The abstract contract of the framework classes: every abstract operation accepts
exactly its argument list and then raises NotImplementedAbstract; a wrong argument list is
refused first with the host's TypeError."""
import inspect

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

# Class, operation, argument list after the object ("static" marks static operations).
ABSTRACT = {
    C.IoddBaseDriver: [
        ("getMaster", "target, options=None, connect=False"),
        ("discover", "address=None, options=None, match=None"),
        ("discoveryBlink", "target"),
        ("driverName", "static"), ("getMasterDriverType", "static"), ("exist", "static searchPaths=None"),
    ],
    C.IoddMasterDriver: [
        ("readEvent", "port=None, timeout=0"), ("getStatusEventAvailable", "port=None"),
        ("getStatusPdInvalid", "port"), ("disableEventChecking", ""), ("enableEventChecking", ""),
        ("getLostDeviceInfo", "port"), ("hasConnectionError", ""), ("isWrongDevice", "iodd"),
        ("getPortMode", "port, noLock=False"), ("getPortConfig", "port"),
        ("setPortConfig", "port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=0, iolVer=0, inspLevel=0, "
                          "vid=0, did=0, lastPort=True, noLock=False, check=True"),
        ("getDeviceInfo", "ports=None, identIndexes=None, logger=None"),
        ("getDevices", "maxNum=0, ports=None, options=None"),
        ("connect", "options=None, check=False, activatePorts=True"),
        ("disconnect", "options=None, force=False, removeDriverOrigin=False, check=False"),
        ("read", "port, index, subIdx=0, stat=None, iodd=None, noLock=False"),
        ("prepareMultiData", "func, globalColl, *args"), ("readMultiData", "coll, globalColl"),
        ("writeMultiData", "coll, globalColl, values, mode"),
        ("write", "port, index, subIdx, data, stat, iodd=None"),
        ("readProcessData", "ports, stat, noLock=False"), ("writeProcessData", "ports, pdOut, stat"),
        ("transferProcessData", "ports, pdOut, stat"), ("getWriteProcessData", "ports, stat"),
        ("readDigitalInput", "ports, stat"), ("writeDigitalOutput", "ports, value, stat"),
        ("getWriteDigitalOutput", "ports, stat"), ("readSioInput", "ports, stat"),
        ("writeSioOutput", "ports, value, stat"), ("getWriteSioOutput", "ports, stat"),
        ("getStreamingSpec", ""), ("streamProcessDataStartCmd", "port, sampleTimeMs=100, timedSampling=None"),
        ("parseStreamProcessDataCmd", "data, finish"), ("streamProcessDataStopCmd", ""), ("getMasterInfo", ""),
        ("dataStorageCommand", "port, cmd, iodd=None"), ("getDataStorage", "port, iodd=None"),
        ("setDataStorage", "port, vid, did, chksum, indexList, dsdata, ds0, iodd=None"),
        ("getMasterEventDef", ""), ("getMasterEventName", "code, mode=None"), ("getIoddMasterBridge", ""),
        ("_hasData", ""), ("_getWrongDeviceInfo", "port"),
        ("driverName", "static"), ("getBaseDriverType", "static"), ("getDriverType", "static"),
    ],
    C.Corvane: [
        ("connected", ""), ("hasIolink", "diag=False"), ("disconnect", "options=None, iodd=None"),
        ("connect", "options=None, iodd=None"), ("read", "index, subIdx=0, simAccessRightsCheck=True, data=None"),
        ("write", "index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True"),
        ("readProcessData", ""), ("writeProcessData", "pdOut"), ("transferProcessData", "pdOut"),
        ("getWriteProcessData", ""), ("setWriteProcessDataValid", "pdValid"), ("_updateTimeout", "minTimeout"),
        ("getBaseDriverType", "static"), ("getMasterDriverType", "static"),
    ],
    C.CommonMasterDriver: [
        ("_activatePorts", "ports=None, options=None, noLock=False"), ("_isPortActive", "port, noLock=False"),
        ("_checkAndReactivateIolinkMode", "port, portMode, dsCfg=0, outBytes=32, checkConn=False, noLock=False"),
    ],
    C.UdpBaseDriver: [("_processDiscoverRet", "data, addr"), ("_processDiscoverData", "data, addr, options=None")],
    C.CommDriver: [
        ("_processEvent", "port, ret, address, parseRawEvent, processMasterEvents=None, store=True"),
        ("_processMasterEventsState", "mode, code, instance, address, port"),
        ("_checkUpdateEvents", "address=None"),
    ],
}

CASES = [(cls, name, params) for cls, ops in ABSTRACT.items() for name, params in ops]


def parse(params):
    static = params.startswith("static")
    params = params[len("static"):].strip() if static else params
    return static, inspect.signature(eval("lambda %s: None" % params))


def target(cls, name, static):
    return getattr(cls, name) if static else getattr(cls.__new__(cls), name)


@pytest.mark.parametrize("cls,name,params", CASES, ids=["%s.%s" % (c.__name__, n) for c, n, _ in CASES])
def test_abstract_operation(cls, name, params):
    static, sig = parse(params)
    assert isinstance(inspect.getattr_static(cls, name), staticmethod) == static
    op = target(cls, name, static)
    named = [p for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = [p for p in named if p.default is p.empty]

    with pytest.raises(Tarvosk.NotImplementedAbstract) as err:
        op(*range(len(required)))
    assert str(err.value) == "Abstract not implemented"
    with pytest.raises(Tarvosk.NotImplementedAbstract):
        op(**{p.name: object() for p in named})
    with pytest.raises(TypeError):
        op(*range(len(required)), unknownArgument=1)
    if required:
        with pytest.raises(TypeError):
            op(*range(len(required) - 1))
    if not any(p.kind is p.VAR_POSITIONAL for p in sig.parameters.values()):
        with pytest.raises(TypeError):
            op(*range(len(named) + 1))


def test_multi_data_capabilities_is_abstract_with_the_host_error():
    with pytest.raises(NotImplementedError) as err:
        C.IoddMasterDriver.multiDataCapabilities()
    assert type(err.value) is NotImplementedError and str(err.value) == ""
    assert C.BaseMaster.multiDataCapabilities() == ()


def test_subclass_supplies_its_own():
    class Family(C.SerialBaseDriver):
        @staticmethod
        def driverName():
            return "X"

        def discover(self, address=None, options=None, match=None):
            return [address]

    drv = Family()
    assert drv.driverName() == "X" and drv.discover("a") == ["a"]
    with pytest.raises(Tarvosk.NotImplementedAbstract):
        drv.getMaster("a")


# The documentation text of the abstract data operations and of the device driver's contract.
DOCS = [
    (C.IoddMasterDriver, "prepareMultiData", "Prepare multi data entry"),
    (C.IoddMasterDriver, "readMultiData", "Read multi data collection"),
    (C.IoddMasterDriver, "writeMultiData", "Write multi data collection"),
    (C.IoddMasterDriver, "readProcessData", "Read process data in."),
    (C.IoddMasterDriver, "writeProcessData", "Write Process data out."),
    (C.IoddMasterDriver, "transferProcessData", "Transfer (read/write) process data in/out."),
    (C.IoddMasterDriver, "getWriteProcessData", "Get the written process data."),
    (C.IoddMasterDriver, "readDigitalInput", "Read digital input of pin 2"),
    (C.IoddMasterDriver, "writeDigitalOutput", "Write digital output of pin 2"),
    (C.IoddMasterDriver, "getWriteDigitalOutput", "Get digital output of pin 2"),
    (C.IoddMasterDriver, "readSioInput", "Read standard input of pin 4"),
    (C.IoddMasterDriver, "writeSioOutput", "Write standard output of pin 4"),
    (C.IoddMasterDriver, "getWriteSioOutput", "Get standard output of pin 4"),
    (C.IoddMasterDriver, "getStreamingSpec", "Get process data streaming limits."),
    (C.IoddMasterDriver, "streamProcessDataStartCmd", "Execute start process data streaming."),
    (C.IoddMasterDriver, "parseStreamProcessDataCmd", "Receive and parse stream data."),
    (C.IoddMasterDriver, "streamProcessDataStopCmd", "Execute stop process data streaming."),
    (C.IoddMasterDriver, "dataStorageCommand", "Send data storage command to master."),
    (C.IoddMasterDriver, "getDataStorage", "Read data storage buffer of master."),
    (C.IoddMasterDriver, "setDataStorage", "Write to data storage buffer of master."),
    (C.IoddMasterDriver, "multiDataCapabilities", "List of multi data capabilities"),
    (C.Corvane, "connect", "Connect device."),
    (C.Corvane, "disconnect", "Disconnect the current device."),
    (C.Corvane, "connected", "Retrieve connection state."),
    (C.Corvane, "hasIolink", "Get IO-Link mode."),
    (C.Corvane, "_updateTimeout", "Update master timeout."),
    (C.Corvane, "getBaseDriverType", "Returns base driver type."),
    (C.Corvane, "getMasterDriverType", "Returns master driver type."),
]


@pytest.mark.parametrize("cls,name,doc", DOCS, ids=["%s.%s" % (c.__name__, n) for c, n, _ in DOCS])
def test_documentation_text(cls, name, doc):
    assert getattr(cls, name).__doc__.splitlines()[0] == doc
