import json

import pytest

import kestrix.base.Tarvosk as T


class FakeMasterDrv:
    def __init__(self, numbering):
        self.baseDrv = type("B", (), {"portNumbering": numbering})()

    @staticmethod
    def driverName():
        return "TMG-IP"


def test_master_commands_collects_public_operations():
    class Cmds(T.MasterCommands):
        def reboot(self):
            pass

        def blink(self):
            pass

        def _hidden(self):
            pass

    c = Cmds(FakeMasterDrv(0))
    assert c._commands == ("blink", "reboot") and c.getNames() == ("blink", "reboot")
    assert c.has("blink") and not c.has("has") and not c.has("_hidden")
    assert repr(c) == "<TMG-IP master commands>"
    empty = T.MasterCommands()
    assert empty._master is None and empty.getNames() == () and repr(empty) == "<master commands>"


@pytest.mark.parametrize("numbering, port, portId", [(0, 2, 2), (1, 2, 3)])
def test_iodd_dev_port_id(numbering, port, portId):
    d = T.IoddDev(FakeMasterDrv(numbering), "10.0.0.2", port, "M", "P1", {"Vendor ID": 1}, {"Device ID": 2})
    assert d.portId == portId and d.recordFieldNaming is False
    assert json.loads(repr(d))["port"] == portId
    assert T.IoddDev(None, "a", 1, "M", "P", {}, {}).portId == 1


def test_iodd_event_fields_and_order():
    ev = ("Temperature fault", 0x4000, "ERROR", "APPEARED", "DEVICE", 7, "12:00:00.000")
    e = T.IoddEvent("10.0.0.2", 1, ev, "too hot")
    assert (e.name, e.code, e.type, e.mode, e.source, e.counter, e.time) == ev
    assert list(e) == ["10.0.0.2", 1, "Temperature fault", "too hot", 0x4000, "12:00:00.000", "ERROR", "APPEARED",
                       "DEVICE", 7]
    assert e[2] == "Temperature fault" and len(e) == 10


def test_device_status_asks_master_and_driver():
    class Drv:
        invalid = True

        def getStatusPdInvalid(self):
            return self.invalid

    class Master:
        def isWrongDevice(self, iodd):
            return iodd is dev

    dev = type("Dev", (), {})()
    dev.master, dev.drv = Master(), Drv()
    s = T.DeviceStatus(dev)
    assert s.wrongDevice is True and s.pdValid is False
    dev.drv.invalid = False
    assert s.pdValid is True


def test_access_locks():
    a = T.AccessLocks(0b1010)
    assert (a.parameterAccess, a.dataStorage, a.localParameterization, a.localUserInterface) == (False, True, False, True)


def test_stream_table():
    t = T.ProcessDataStreamTable(["time", "Temp (float)", "Status (int)"])
    import prettytable

    assert isinstance(t, prettytable.PrettyTable)
    assert t.field_names == ["time", "Temp (float)", "Status (int)"]
    assert (t.names, t.types, t.isDict) == (["Temp", "Status"], ["float", "int"], True)
    t.add_row([0.0, 21.5, 1])
    t.add_row([0.1, 21.6, 1])
    assert len(t) == 2 and t.rows[1] == [0.1, 21.6, 1]
    single = T.ProcessDataStreamTable(["time", "raw"])
    assert (single.names, single.types, single.isDict) == (["raw"], [None], False)
