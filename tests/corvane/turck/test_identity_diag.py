"""Master identity, the small readers, port diagnostics and statistics, and the command
set TurckMasterCommands."""
import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck.master import GOM_DIAG, GOM_NAME, GOM_STAT

NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
h = bytes.fromhex
IDENTITY_ORDER = ["030006", "160042", "010042", "1E0042", "250042", "02001C", "01002D"]


def test_master_info_reads_the_mac_once_then_seven_objects_in_order(base, fake):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    first = [r for r in fake.log]
    assert first[0].reqid == 0x01 and first[0].idx == 37
    assert [r.gom.hex().upper() for r in first[1:8]] == IDENTITY_ORDER
    before = len(fake.log)
    info = m.getMasterInfo()
    assert [r.gom.hex().upper() for r in fake.log[before:]] == IDENTITY_ORDER
    assert list(info) == ["Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number", "Vendor Name",
                          "Product Name", "Product Code", "Firmware Version", "Stack Version", "Hardware-Revision",
                          "Bootloader-Revision", "Application Tag"]
    assert (info["MAC Address"], info["Vendor ID"], info["Vendor Name"], info["Product Code"]) == (
        "00:1a:2b:3c:4d:5e", None, "Turck", 6814024)
    assert (info["Firmware Version"], info["Bootloader-Revision"], info["Hardware-Revision"]) == ("1.2.0.10", "1.2.3.4", 3)


def test_failed_identity_read_keeps_the_cached_information(m, fake):
    cached = m._masterInfo
    fake.frame_fault(None, None, None, None, None, "bad_crc")
    with pytest.raises(Tarvosk.CommException):
        m.getMasterInfo()
    assert m._masterInfo is cached


def test_readers(m, fake):
    fake.objects[h("AA0001")] = h("0201")
    assert m._readGomInt(h("AA0001")) == 258 and m._readGomInt(h("AA0002")) == 0
    fake.objects[h("AA0003")] = b"abc\0de"
    assert m._readGomString(h("AA0003")) == "abc"
    fake.objects[h("010042")] = h("05000301")
    assert m.readFirmwareVer(None) == "1.3.0.5"
    assert m._readMasterTagName(None) == "my tag"
    assert m._readNetCfg() == {"address": "127.0.40.10", "mask": "255.255.255.0", "gateway": "127.0.40.1"}
    fake.objects[h("18000F")] = h("0A01A8C0 00FFFFFF".replace(" ", ""))
    assert m._readNetCfg() == {"address": "192.168.1.10", "mask": "255.255.255.0", "gateway": ""}
    fake.mac = h("0A0B")
    assert m._readMasterMac() == "0b:0a"


DIAG = [
    ("4861", dict.fromkeys(["No device", "Invalid PD in", "Error DS", "Wrong cycle time", "Wrong device"], True)),
    ("0000", dict.fromkeys(["No device", "Invalid PD in", "Error DS", "Wrong cycle time", "Wrong device"], False)),
    ("0040", {"No device": False, "Invalid PD in": False, "Error DS": False, "Wrong cycle time": False,
              "Wrong device": True}),
]


@pytest.mark.parametrize("raw,flags", DIAG)
def test_diagnostics(m, fake, raw, flags):
    fake.diag[1] = h(raw)
    got = m.commands.getDiagnostics(1)
    assert got == flags and list(got) == ["No device", "Invalid PD in", "Error DS", "Wrong cycle time", "Wrong device"]
    assert m._readDiagWrongDev(1) == flags["Wrong device"]

    class Iodd:
        port = ("m", 1)

    assert m.isWrongDevice(Iodd()) == flags["Wrong device"]
    assert fake.requests(GOM_DIAG)[-1].port == 1


def test_diagnostics_of_all_ports_and_short_objects(m, fake):
    assert len(m.commands.getDiagnostics()) == 4
    fake.diag[0] = b"\x00"
    with pytest.raises(Tarvosk.DriverException):
        m.commands.getDiagnostics(0)
    with pytest.raises(Tarvosk.DriverException):
        m._readDiagWrongDev(0)


def test_statistics(m, fake):
    before = len(fake.requests(GOM_STAT))
    stats = m.commands.getStatistics()
    assert len(stats) == 4 and len(fake.requests(GOM_STAT)) == before + 4
    s = stats[1]
    assert s["Number of sent frames"] == 200 and s["Number of sent Wakeup-Sequences"] == 208
    assert s["Number of ISDU requests pos."] == 212
    assert (s["Status DataLink"], s["Status DataStorage"]) == ("operate (0x04)", "locked (0x03)")
    assert list(s)[-2:] == ["Status DataLink", "Status DataStorage"] and len(s) == 13
    fake.stat_len = 68
    with pytest.raises(Tarvosk.DriverException, match="^Statistics object of port 0 too short: 68 bytes$"):
        m.commands.getStatistics(0)  # byte 68 is the last one read
    assert m._readStatisticsStatusDataLink(0) == 4
    fake.stat_len = 64
    with pytest.raises(Tarvosk.DriverException):
        m._readStatisticsStatusDataLink(0)


@pytest.mark.parametrize("status,preop", [(3, True), (0, False), (4, False), (9, False)])
def test_preoperate_test(m, fake, status, preop):
    raw = bytearray(fake.stats[2])
    raw[64] = status
    fake.stats[2] = bytes(raw)
    assert m._readStatisticsStatusPreop(2) is preop


def test_status_value():
    sv = C.TurckIpMasterDriver.TurckMasterCommands._statusValue
    assert sv({3: "preop"}, 3) == "preop (0x03)" and sv({10: "x"}, 10) == "x (0x0A)"
    assert sv({}, 0x0A) == "(0x0A)"


def test_config_names(m, fake):
    cmds = m.commands
    assert cmds.getNames() == ("configNames", "discoveryBlink", "getDiagnostics", "getStatistics")
    assert cmds.configNames() == {"Name": "my tag"} and cmds.configNames("") == {"Name": "my tag"}
    assert cmds.configNames("abc") is None and fake.requests(GOM_NAME, idx=72)[-1].data == b"abc\0"
    assert cmds.configNames({"NAME": "xyz"}) is None and fake.requests(GOM_NAME, idx=72)[-1].data == b"xyz\0"
    writes = len(fake.requests(GOM_NAME, idx=72))
    with pytest.raises(KeyError):
        cmds.configNames({"other": 1})
    assert len(fake.requests(GOM_NAME, idx=72)) == writes
    assert cmds.discoveryBlink() is None
    assert C.TurckIpMasterDriver.TurckMasterCommands.__doc__ == "Turck master commands.\n\n.. versionadded:: 1.7.0"
    assert not hasattr(C, "TurckMasterCommands")


def test_empty_mac_is_read_again_next_time(base, fake):
    fake.mac = b""
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    assert m._masterInfo["MAC Address"] == ""
    before = len(fake.log)
    fake.mac = bytes.fromhex("AB8967452301")
    assert m.getMasterInfo()["MAC Address"] == "01:23:45:67:89:ab"
    assert fake.log[before].reqid == 0x01 and len(fake.log) == before + 8
