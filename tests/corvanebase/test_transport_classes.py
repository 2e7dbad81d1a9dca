"""The operations of the transport classes: their order in the class body and their kind
(static or not)."""
import pytest

import kestrix.base._CorvaneBase as cb

# Class, then its operations in definition order; "@" marks a static operation.
OPERATIONS = [
    ("TcpListenerBaseDriver", ["__init__", "_startListener", "_stopListener", "@_initCallbackIp", "_settleListener",
                               "_giveUpListener", "_endListeners", "@_fromOwnHost"]),
    ("EthBaseDriver", ["__init__", "@exist", "refreshOptions"]),
    ("HttpBaseDriver", ["__init__", "close", "isConnected", "addConnected", "removeConnected", "discover",
                        "initHttp", "getHttp", "postHttp", "deleteHttp", "_reqHttp", "_sendRcv",
                        "@_getBroadcastIP", "@_checkMacs", "@_macThreadId", "@_getMac", "_checkPing",
                        "_pingThreadId"]),
    ("UdpBaseDriver", ["__init__", "close", "initUdp", "_udpDiscover", "_processDiscoverRet",
                       "_processDiscoverData", "_clearBuffer"]),
    ("IpMasterDriver", ["__init__", "hasConnectionError", "getLostDeviceInfo", "_getWrongDeviceInfo"]),
    ("TcpMasterDriver", ["__init__", "connect", "tcpReconnect", "connected", "disconnect", "refreshOptions",
                         "_tcpWriteRead", "_tcpWriteReadLock", "_tcpWriteReadNoLock", "_tcpWriteNoLock",
                         "_tcpReadNoLock", "_reconnect", "_connect"]),
]


@pytest.mark.parametrize("name, ops", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_operations_in_definition_order(name, ops):
    body = vars(getattr(cb, name))
    found = [("@" if isinstance(v, staticmethod) else "") + k for k, v in body.items()
             if (callable(v) and not isinstance(v, type)) or isinstance(v, staticmethod)]
    found = [k for k in found if k.lstrip("@") == "__init__" or not k.lstrip("@").startswith("__")]
    assert found == ops
