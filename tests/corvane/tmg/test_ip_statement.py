"""The class statements of TMG over IP and of the Balluff master: bases, nesting, members."""
import pytest

import kestrix.base._Corvane as C

B = C.BalluffMasterDriver


def members(cls):
    return [n for n, v in vars(cls).items()
            if (not n.startswith("__") or n in ("__init__", "__repr__")) and not isinstance(v, (dict, str))]


@pytest.mark.parametrize("cls, names", [
    (C.TmgIpBaseDriver, "__init__ close setTimeout getMaster discover _processDiscoverRet _processDiscoverData "
     "discoveryBlink getMasterInfo readEvent getStatusEventAvailable refreshOptions _processStream "
     "_checkAndStopStreaming _streamProcessDataStopCmd _sendTMG _sendTMGnoLock _sendTMGdata _recvTMG _processTMG "
     "_processTMGmsg _checkUpdateEvents driverName getMasterDriverType isMasterEventCode getMasterEventName "
     "_getMasterInfo"),
    (C.TmgIpMasterDriver, "TmgIpMasterCommands __init__ connect connected disconnect getMasterInfo getDataStorage "
     "setDataStorage readEvent getStatusEventAvailable disableEventChecking enableEventChecking getIoddMasterBridge "
     "streamProcessDataStopCmd clearStreamBuffer getStreamBuffer _activatePorts _setDataStorageChunk _hasData "
     "_checkRefreshConnection _sendConnectCmd _processTMGmsg _processTMG _sendTMGdata _recvTMG __repr__ driverName "
     "getBaseDriverType getDriverType"),
    (C.TmgIpMasterDriver.TmgIpMasterCommands, "__init__ factoryReset setRTC"),
    (C.TmgIp, "__init__ connected disconnect connect read write setWriteProcessDataValid _updateTimeout __repr__ "
     "getBaseDriverType getMasterDriverType"),
    (B, "BalluffMasterCommandsV1 BalluffMasterCommandsV2 __init__ getDriverInfo getMasterWebServerInfo "
     "getMasterInfo _getHtml _postHtmlRaw _postHtml _getJson _findLineData driverName"),
    (B.BalluffMasterCommandsV1, "configNames login logout reboot getLog clearLog getStatus"),
    (B.BalluffMasterCommandsV2, "getRTC"),
])
def test_members_in_definition_order(cls, names):
    assert members(cls) == names.split()


def test_bases_and_docs():
    assert C.TmgIpCommDriver.__mro__[1:4] == (C.TmgCommDriver, C.IpCommDriver, C.CommDriver)
    assert [k.__name__ for k in C.TmgIpBaseDriver.__mro__[:6]] == [
        "TmgIpBaseDriver", "HttpBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "TmgIpCommDriver"]
    assert C.TmgIpMasterDriver.__bases__ == (C.IpMasterDriver, C.TmgMasterDriver)
    assert B.BalluffMasterCommandsV2.__bases__ == (B.BalluffMasterCommandsV1,)
    assert B.BalluffMasterCommandsV1.__bases__ == (C.TmgIpMasterDriver.TmgIpMasterCommands,)
    assert B.BalluffMasterCommandsV1.__qualname__ == "BalluffMasterDriver.BalluffMasterCommandsV1"
    assert B.BalluffMasterCommandsV1.__doc__ == ("Balluff V1 master commands additionally to\n        "
                                                 ":class:`kestrix.Corvane.TmgIpMasterDriver.TmgIpMasterCommands`."
                                                 "\n        ")
    docs = {C.TmgIpBaseDriver: "TMG IP base driver.", C.TmgIpMasterDriver: "TMG IP master.", C.TmgIp: "TMG IP driver.",
            B: "Balluff webserver master.", B.BalluffMasterCommandsV2: "Balluff V2 master commands additionally to V1.",
            C.TmgIpMasterDriver.TmgIpMasterCommands: "TMG-IP master commands."}
    for cls, doc in docs.items():
        assert cls.__doc__ == doc
    assert B.driverName() == "Balluff" and C.TmgIpMasterDriver.driverName() == "TMG-IP"
    assert C.TmgIpBaseDriver.driverName() == "TMG-IP"
    assert C.TmgIpBaseDriver.driverName.__doc__ == B.driverName.__doc__ == "Returns driver name"
    assert C.TmgIpMasterDriver.TmgIpMasterCommands.factoryReset.__doc__ is None
    assert C.TmgIpMasterDriver.TmgIpMasterCommands.setRTC.__doc__ == "Set real time clock to the current date and time."
