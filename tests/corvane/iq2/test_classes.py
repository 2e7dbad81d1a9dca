"""The IQ2 class statements: bases and resolution orders, the port status enum, the
ISDU and USB error tables, the static operations and the command set's names."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V


def names(cls):
    return [c.__name__ for c in cls.__mro__]


@pytest.mark.parametrize("cls, mro", [
    (V.Iq2IpBaseDriver, ["Iq2IpBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "Iq2BaseDriver",
                         "Iq2IpCommDriver", "Iq2CommDriver", "IpCommDriver", "CommDriver", "object"]),
    (V.Iq2IpMasterDriver, ["Iq2IpMasterDriver", "TcpMasterDriver", "IpMasterDriver", "Iq2MasterDriver",
                           "CommonMasterDriver", "IoddMasterDriver", "object"]),
    (V.Iq2UsbSerialMasterDriver, ["Iq2UsbSerialMasterDriver", "UsbSerialMasterDriver", "Iq2MasterDriver",
                                  "CommonMasterDriver", "IoddMasterDriver", "Iq2UsbCommDriver", "UsbCommDriver",
                                  "CommDriver", "Iq2CommDriver", "object"]),
    (V.Iq2UsbSerial, ["Iq2UsbSerial", "UsbSerial", "CommonDrv", "Corvane", "object"]),
    (V.Iq2Ip, ["Iq2Ip", "CommonDrv", "Corvane", "object"]),
])
def test_resolution_orders(cls, mro):
    assert names(cls) == mro
    assert cls.__module__ == "kestrix.base._Corvane"


def test_port_status_enum():
    ps = V.Iq2CommDriver.PortStatus
    assert ps.__qualname__ == "Iq2CommDriver.PortStatus" and not hasattr(V, "PortStatus")
    assert ps(2) is ps.OPERATE and ps.COMM_ERROR == 3 and ps.fromStr("preoperate") is ps.PREOPERATE
    assert [m.active() for m in ps] == [False, True, True, False]
    with pytest.raises(ValueError):
        ps(4)


def test_check_update_events_resolves_by_base_order():
    assert V.Iq2IpBaseDriver._checkUpdateEvents is V.Iq2CommDriver._checkUpdateEvents
    assert V.Iq2UsbSerialMasterDriver._checkUpdateEvents is V.CommDriver._checkUpdateEvents


def test_isdu_error_table():
    table = V.Iq2MasterDriver.isduErrorsDef
    assert list(table) == [0x1000, 0x1100, 0x5600, 0x5700, 0x7E00, 0x7F00, 0x7F01]
    assert table is not V.IoddMasterDriver.isduErrorsDef
    assert table[0x7E00] is V.IoddMasterDriver._isduErrors["IQ2"][0x7E00]
    assert "descr" in table[0x1000] and "descr" not in table[0x7F01]


def test_usb_error_table():
    errors = V.Iq2UsbSerialMasterDriver._errors
    assert len(errors) == 34 and list(errors)[0] == 0x1201 and list(errors)[-1] == 0x1804
    assert errors[0x1602] == errors[0x1702] == "wrong data length" and 0x1206 not in errors


def test_static_operations():
    assert V.Iq2IpBaseDriver.driverName() == V.Iq2IpMasterDriver.driverName() == "IQ2-IP"
    assert V.Iq2UsbSerialBaseDriver.driverName() == V.Iq2UsbSerialMasterDriver.driverName() == "IQ2-USB"
    assert V.Iq2IpBaseDriver.driverName.__doc__ == V.Iq2UsbSerialBaseDriver.driverName.__doc__ == "Returns driver name"
    assert V.Iq2IpMasterDriver.getDriverType() is V.Iq2Ip and V.Iq2Ip.getMasterDriverType() is V.Iq2IpMasterDriver
    assert V.Iq2UsbSerial.getBaseDriverType() is V.Iq2UsbSerialBaseDriver
    assert V.Iq2IpMasterDriver.getMinEventCheckPeriod() == 1.0
    assert (V.Iq2UsbSerialMasterDriver.getMinEventCheckPeriod(),
            V.Iq2UsbSerialMasterDriver.getDefaultEventCheckPeriod()) == (0.15, 0.25)
    assert V.Iq2MasterDriver.multiDataCapabilities() == ()
    assert V.Iq2IpMasterDriver.Iq2MasterCommands is V.Iq2MasterDriver.Iq2MasterCommands
    assert V.driverlist[3] is V.Iq2UsbSerial and V.driverlist[-1] is V.Iq2Ip


def test_master_event_table():
    table = V.Iq2MasterDriver.getMasterEventDef()
    assert table is V.CommonMasterDriver._masterEvents["STD"] is V.Iq2MasterDriver.getMasterEventDef()
    assert V.Iq2MasterDriver.isMasterEventCode(0x1800) and not V.Iq2MasterDriver.isMasterEventCode(0x1801)
    assert V.Iq2MasterDriver.getMasterEventName(0x1801) == ""
    assert V.Iq2MasterDriver.getMasterEventName(0xFF22) == "No Device communication (COMLOST)"


def test_operation_order_of_master_driver():
    ops = [k for k in V.Iq2MasterDriver.__dict__ if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert ops[:4] == ["isduErrorsDef", "Iq2MasterCommands", "__init__", "getMasterInfo"]
    assert ops.index("read") < ops.index("prepareMultiData") < ops.index("write") < ops.index("readEvent")
    assert ops[-4:] == ["isMasterEventCode", "getMasterEventName", "getMasterEventDef", "multiDataCapabilities"]
