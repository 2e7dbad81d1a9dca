"""The class statements of TmgMasterDriver (with PortCommand) and TmgCommDriver, and the
tables and members of the TMG IP and USB classes that the core reads."""
import pytest

import kestrix.base._Corvane as C

T = C.TmgMasterDriver
Tarvosk = C.Tarvosk
Mode = C.IoddMasterDriver.Mode
DioMode = C.IoddMasterDriver.DioMode

OPERATIONS = """__init__ isWrongDevice getPortMode getPortConfig setPortConfig getMode getDeviceInfo read write
readProcessData writeProcessData transferProcessData getWriteProcessData readDigitalInput writeDigitalOutput
getWriteDigitalOutput readSioInput writeSioOutput getWriteSioOutput prepareMultiData readMultiData readAllPDin
writeMultiData getStreamingSpec streamProcessDataStartCmd parseStreamProcessDataCmd clearStreamBuffer
getStreamBuffer getStatusPdInvalid dataStorageCommand getDataStorage setDataStorage setWriteProcessDataValid
_isPortActive _getDioPort _checkPortRet _checkAndReactivateIolinkMode _setPortConfig _readPortModes _getNumPorts
_readProcessData _writeProcessDataAll _writeProcessData _processPdIn _readDataStorage _readDataStorageChunk
_writeDataStorage _setDataStorageChunk _setCommand _processTMGmsg _processTMG _sendTMGdata _recvTMG
_processDioEvent _parsePdPorts isMasterEventCode getMasterEventName getMasterEventDef multiDataCapabilities
_processPDret _cqToRaw _dioToRaw _modeToRaw _cqFromRaw _dioFromRaw _modeFromRaw _processDataStorageData
_crc16Xmodem _genDataStorageData _genDataStorageChunk""".split()
STATIC = set(OPERATIONS[OPERATIONS.index("isMasterEventCode"):])
HOOKS = {
    "clearStreamBuffer": ((), "Clear stream buffer."),
    "getStreamBuffer": ((), "Get stream buffer."),
    "getDataStorage": ((0,), None),
    "setDataStorage": ((0, 1, 2, 3, [], {}, 0), None),
    "_setDataStorageChunk": ((0, 0x80, b"", None), None),
    "_processTMGmsg": ((b"", 9), "Process received telegram"),
    "_processTMG": (("05000267", None), "Send, receive and process telegram"),
    "_sendTMGdata": (("05000267",), "Send telegram"),
    "_recvTMG": ((None,), "Receive next telegram"),
}


def test_class_shape():
    assert T.__bases__ == (C.CommonMasterDriver,)
    assert T.__doc__ == "TMG master communication driver."
    own = [k for k in T.__dict__ if k not in ("__module__", "__qualname__", "__doc__", "__firstlineno__",
                                               "__static_attributes__", "__dict__", "__weakref__")]
    assert own == ["PortCommand"] + OPERATIONS
    assert len(OPERATIONS) == 70
    for name in OPERATIONS:
        assert isinstance(T.__dict__[name], staticmethod) == (name in STATIC), name
    assert C.TmgCommDriver.__bases__ == (object,)
    assert C.TmgCommDriver.__doc__ == "TMG communication driver."
    assert [k for k in C.TmgCommDriver.__dict__ if not k.startswith("__")] == []


def test_port_command_enum():
    P = T.PortCommand
    assert [(m.name, int(m)) for m in P] == [("INACTIVE", 0), ("IO_LINK", 1), ("SIO_INPUT", 3), ("SIO_OUTPUT", 4),
                                             ("FALLBACK", 5), ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7),
                                             ("OPERATE", 8), ("RESTART", 9)]
    assert P.__qualname__ == "TmgMasterDriver.PortCommand"
    assert P.__doc__.splitlines() == ["Commands which are used to switch the actual state of a port via the",
                                      "        function SM_SetCommand.",
                                      "        Note that not all state changes are allowed at any time"]
    with pytest.raises(ValueError):
        P(2)
    assert P(8) is P.OPERATE and P.RESTART == 9


@pytest.mark.parametrize("hook", sorted(HOOKS))
def test_transport_hooks_are_abstract(hook):
    args, doc = HOOKS[hook]

    class Bare(T):
        pass

    m = Bare(None, "a", None, False, 0)
    with pytest.raises(Tarvosk.NotImplementedAbstract, match="Abstract not implemented"):
        getattr(m, hook)(*args)
    if doc:
        assert getattr(T, hook).__doc__ == doc


def test_role_texts():
    assert T.getWriteProcessData.__doc__ == "Get process data out written value."
    assert T.getStatusPdInvalid.__doc__ == "Returns PD invalid of sensor status."
    assert T._readProcessData.__doc__ == "port = 255 to read all ports"


def test_static_operations_work_on_class_and_object(api):
    from support.tmg_scripted import ScriptedTmg

    m = ScriptedTmg()
    assert T.isMasterEventCode(27) and m.isMasterEventCode(27)
    assert T._crc16Xmodem(b"123456789", 0) == m._crc16Xmodem(b"123456789", 0) == 0x31C3
    assert T.getMasterEventDef() is m.getMasterEventDef()


def test_pin_mode_tables():
    assert list(C.TmgIpBaseDriver._modeCQmap.items()) == [
        (None, 15), (Mode.INACTIVE, 0), (Mode.PREOPERATE, 1), (Mode.SIO_INPUT, (3, 0, "def")),
        (Mode.SIO_DIAGNOSTIC_INPUT, (3, 1)), (Mode.SIO_INVERTED_INPUT, (3, 2)), (Mode.SIO_OUTPUT, 4),
        (Mode.PREOPERATE_FALLBACK, 10), (Mode.OPERATE_FALLBACK, 11), (Mode.OPERATE, 12), (Mode.FALLBACK, 13)]
    assert list(C.TmgIpBaseDriver._modeDIOmap.items()) == [
        (None, 15), (DioMode.DISABLED, 0), (DioMode.INPUT, (3, 0, "def")), (DioMode.DIAGNOSTIC_INPUT, (3, 1)),
        (DioMode.INVERTED_INPUT, (3, 2)), (DioMode.OUTPUT, 4)]
    first = [k for k in C.TmgIpBaseDriver.__dict__ if not k.startswith("__")][:2]
    assert first == ["_modeCQmap", "_modeDIOmap"]


def test_sensor_status_members():
    S = C.TmgUsbSerialMasterDriver.SensorStatus
    assert [(m.name, int(m)) for m in S] == [("SS_LOST", 0), ("SS_CONNECTED", 1), ("SS_PREOPERATE", 2),
                                             ("SS_WRONGSENSOR", 16), ("SS_MASK", 19), ("SS_EVENTAVAILABLE", 4),
                                             ("SS_PDVALID", 8)]
    with pytest.raises(ValueError):
        S(3)
