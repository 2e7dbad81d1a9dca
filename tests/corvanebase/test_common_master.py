"""CommonMasterDriver: construction, port state, hooks, discovery record, device listing."""
import pytest

import kestrix.base._CorvaneBase as cb
from support.scripted_common_master import ScriptedMaster, Port, Mode, Tarvosk, page1Info


@pytest.mark.parametrize("option, expected", [(None, 21), ("5", 5), (-3, 0), (0, 0), (7.9, 7)])
def test_device_check_repeats_option(option, expected):
    options = {} if option is None else {"checkDevSetPortRepeats": option}
    assert ScriptedMaster(options=options)._checkDevSetPortRepeats == expected


def test_bad_repeats_option_fails_construction():
    with pytest.raises(ValueError):
        ScriptedMaster(options={"checkDevSetPortRepeats": "many"})


def test_per_port_lists_sized_after_base_construction():
    m = ScriptedMaster(numPorts=4)
    assert m.numPorts == 4
    assert m._portsActivated == [False] * 4
    assert m._portModes == [None] * 4
    assert m._dioModes == [None] * 4
    assert m._status == [0] * 4
    assert m._inspLevels == [None] * 4
    assert m._pdByteLenSupport is False
    other = ScriptedMaster(numPorts=4, address="127.0.0.2")
    assert other._portModes is not m._portModes


@pytest.mark.parametrize("hook, args", [
    ("_activatePorts", ()),
    ("_isPortActive", (0,)),
    ("_checkAndReactivateIolinkMode", (0, Mode.OPERATE)),
])
def test_vendor_hooks_are_abstract(hook, args):
    class Bare(cb.CommonMasterDriver):
        pass

    m = Bare(None, None, {}, False, 2)
    with pytest.raises(Tarvosk.NotImplementedAbstract, match="Abstract not implemented"):
        getattr(m, hook)(*args)


def test_port_check_hook_documents_its_result():
    doc = cb.CommonMasterDriver._isPortActive.__doc__
    assert doc.startswith("Check port is active?")
    for item in ("active connection (bool)", "vendor id", "status for log"):
        assert item in doc


def test_bridge_comes_from_discovery_of_own_address():
    m = ScriptedMaster()
    m.mac = "00:11:22:33:44:55"
    assert m.getIoddMasterBridge() == ["bridge"]
    assert m.baseDrv.discoverCalls == [("127.0.0.1", {"mac": "00:11:22:33:44:55"})]


def test_read_port_modes_stores_each_mode():
    m = ScriptedMaster([Port(Mode.OPERATE), Port(Mode.INACTIVE), Port(Mode.PREOPERATE)], numPorts=3)
    m._activateReadPortModes(True)
    assert m._portModes == [Mode.OPERATE, Mode.INACTIVE, Mode.PREOPERATE]
    assert m.calls == [("getPortMode", 0, True), ("getPortMode", 1, True), ("getPortMode", 2, True)]
    empty = ScriptedMaster([], numPorts=0)
    empty._activateReadPortModes(False)
    assert empty.calls == [] and empty._portModes == []


class TestKnownMasters:
    @pytest.mark.parametrize("vid, did, expected", [
        (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
        (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
        (888, 5328962, ("BNI PNT-502-105-Z015", "BNI004U")),
        (888, 5329730, ("BNI PNT-508-105-Z015", "BNI005H")),
        (888, 5329989, ("BNI PNT-509-105-Z033", "BNI007M")),
    ])
    def test_table(self, vid, did, expected):
        assert cb.CommonMasterDriver._didToNameCode(vid, did) == expected

    @pytest.mark.parametrize("vid, did", [(26, 4), (999, 1)])
    def test_unknown_falls_back_to_vendor_text(self, monkeypatch, vid, did):
        monkeypatch.setattr(cb.IoddBaseDriver, "_vidToStr", staticmethod(lambda v, default="": "Vendor%d" % v))
        assert cb.CommonMasterDriver._didToNameCode(vid, did) == ("Vendor%d, did %d" % (vid, did), "")


class TestGetDevices:
    def master(self, name="TMG-IP", active=(0, 1, 2)):
        cls = type("Scripted" + name.replace("-", ""), (ScriptedMaster,), {"name": name})
        m = cls(numPorts=4)
        m._activatePorts = lambda ports=None, options=None, noLock=False: (
            m.calls.append(("activate", ports, options)) or list(active))
        m._masterInfo = {"Vendor ID": 888, "Device ID": 5329730, "Product Name": "Hub 8"}
        m.page1 = {0: (page1Info(vid=1, did=2),), 2: (page1Info(vid=3, did=4, isdu=False),)}
        return m

    def test_entries_per_device_and_warning_for_port_without(self, api, capsys):
        m = self.master()
        devices = m.getDevices(1, [0, 1, 2], {"activatePorts": "on"})
        assert devices == [
            (m, "127.0.0.1", 0, "BNI PNT-508-105-Z015", "BNI005H", m.deviceInfo, page1Info(vid=1, did=2)),
            (m, "127.0.0.1", 2, "BNI PNT-508-105-Z015", "BNI005H", {}, page1Info(vid=3, did=4, isdu=False)),
        ]
        assert m.calledNames("activate") == [("activate", [0, 1, 2], {"activatePorts": "on"})]
        # Identification only for the device with ISDU; page 1 read without raising.
        assert m.calledNames("getDeviceInfo") == [("getDeviceInfo", 0, range(16, 25))]
        assert ("readPage1", 1, True, False) in m.calls
        out = capsys.readouterr().out
        assert "DEBUG: 127.0.0.1: read device infos" in out
        assert "WARNING: 127.0.0.1 port 1: failed to read device." in out
        assert "DEBUG: 127.0.0.1 port 0: device found: Acme Sensor (1.2)" in out
        assert "DEBUG: 127.0.0.1 port 2: device found: 3 4 (None)" in out

    def test_other_drivers_name_master_by_product_name(self):
        m = self.master(name="REST-IP", active=[0])
        (entry,) = m.getDevices(options={"identIndexes": [16, 18]})
        assert entry[3:5] == ("Hub 8", "Hub 8")
        assert m.calledNames("getDeviceInfo") == [("getDeviceInfo", 0, [16, 18])]

    def test_tmg_master_missing_from_table(self, monkeypatch):
        monkeypatch.setattr(cb.IoddBaseDriver, "_vidToStr", staticmethod(lambda v, default="": "Acme"))
        m = self.master(active=[0])
        m._masterInfo = {"Vendor ID": 42, "Device ID": 7}
        assert m.getDevices()[0][3:5] == ("Acme, did 7", "")

    def test_no_active_ports(self, api, capsys):
        m = self.master(active=[])
        assert m.getDevices() == []
        assert m.calledNames("readPage1") == []
        out = capsys.readouterr().out
        assert "read device infos" in out and "WARNING" not in out

    def test_with_page1_read_from_the_device(self, api, capsys):
        class DevicePage1(ScriptedMaster):
            readPage1 = cb.IoddMasterDriver.__dict__["readPage1"]

        m = DevicePage1([Port(), Port(device=False)], numPorts=2)
        m._getStat = lambda port: None
        m._activatePorts = lambda ports=None, options=None, noLock=False: [0, 1]
        m._masterInfo = {"Vendor ID": 888, "Device ID": 5328962}
        (entry,) = m.getDevices()
        assert entry[2:5] == (0, "BNI PNT-502-105-Z015", "BNI004U")
        assert (entry[6]["Vendor ID"], entry[6]["Device ID"]) == (300, 7)
        assert "WARNING: 127.0.0.1 port 1: failed to read device." in capsys.readouterr().out

    def test_activation_failure_passes(self):
        m = self.master()

        def fail(ports=None, options=None, noLock=False):
            raise Tarvosk.MasterMalfunctionException(m)

        m._activatePorts = fail
        with pytest.raises(Tarvosk.MasterMalfunctionException):
            m.getDevices()
