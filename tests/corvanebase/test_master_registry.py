"""The master-address registry of discovery and the target helpers of the base driver."""
import threading

import pytest

import kestrix.base._CorvaneBase as C
from support.fake_family import FakeFamily, OtherFamily

B = C.IoddBaseDriver


@pytest.fixture
def other(family):
    drv = OtherFamily()
    yield drv
    drv.close()


class TestMasterIps:
    def test_claims(self, master_ips, family, other):
        family._registerMasterIp("127.0.0.1")
        family._registerMasterIp("127.0.0.1")
        family._registerMasterIp("127.0.0.2")
        assert master_ips == {"FAKE": ["127.0.0.1", "127.0.0.2"]}
        assert B._hasMasterIp("127.0.0.1") is True
        assert B._hasMasterIp("127.0.0.1", "FAKE") is False
        assert B._hasMasterIp("127.0.0.1", ignoreDriver="OTHER") is True
        assert B._hasMasterIp("127.0.0.3") is False
        other._registerMasterIp("127.0.0.1")
        assert B._hasMasterIp("127.0.0.1", "FAKE") is True and B._hasMasterIp("127.0.0.1", "OTHER") is True

    def test_clear_keeps_the_mapping(self, master_ips, family):
        family._registerMasterIp("127.0.0.1")
        C.HttpBaseDriver.clearMasterIps()
        assert B._masterIps is master_ips and master_ips == {} and not B._hasMasterIp("127.0.0.1")
        family._registerMasterIp("127.0.0.4")
        assert master_ips == {"FAKE": ["127.0.0.4"]}

    def test_closing_keeps_claims(self, master_ips, family):
        family._registerMasterIp("127.0.0.1")
        family.close()
        assert B._hasMasterIp("127.0.0.1")

    def test_concurrent_claims_are_not_lost(self, master_ips, family, other):
        def claim(drv, base):
            for i in range(200):
                drv._registerMasterIp("127.0.%d.%d" % (base, i))
                B._hasMasterIp("127.0.0.1")

        threads = [threading.Thread(target=claim, args=(d, n)) for n, d in enumerate([family, other, family])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(master_ips["FAKE"]) == 400 and len(master_ips["OTHER"]) == 200


class TestTargets:
    @pytest.mark.parametrize("addr,expected", [
        ("127.0.0.1", True), ("::1", True), ("fe80::1", True), (2130706433, True), (b"\x7f\x00\x00\x01", True),
        ("/dev/ttyUSB0", False), ("localhost", False), ("", False), ("127.0.0.0/8", False), (None, False),
        (-1, False), ([1], False),
    ])
    def test_is_ip_address(self, addr, expected):
        assert B.isIpAddress(addr) is expected

    def test_target_to_address(self, family):
        assert B._targetToAddress("/dev/ttyUSB0") == "/dev/ttyUSB0"
        bridge = family._genMasterBridge("127.0.0.7", "00:11", 1, 2, "n", "v", "p", "c", "1.0", "s")
        assert B._targetToAddress(bridge) == "127.0.0.7"
        none = C.IoddMasterBridge(*[None] * 11)
        assert B._targetToAddress(none) is None
        for bad in (None, 5, object()):
            with pytest.raises(TypeError):
                B._targetToAddress(bad)

    def test_gen_master_bridge(self, family):
        bridge = family._genMasterBridge("127.0.0.7", "mac", 888, 2, "n", "v", "p", "c", "1.0", "s")
        assert bridge._base is family and bridge.special is None and bridge._master is None
        full = family._genMasterBridge("a", "m", 1, 2, "n", "v", "p", "c", "f", "s", special={"x": 1}, masterDrv="M")
        assert full.special == {"x": 1} and full._master == "M" and full.serial == "s"


class TestVendorNames:
    @pytest.fixture
    def vendors(self, monkeypatch):
        loads = []
        monkeypatch.setattr(C.IoddMasterDriver, "_readVendorList", staticmethod(lambda: loads.append(1)),
                            raising=False)
        monkeypatch.setattr(C.IoddMasterDriver, "_vendors", {888: "Balluff", 5: ""})
        return loads

    @pytest.mark.parametrize("args,expected", [
        ((888,), "Balluff"), ((888, "unknown"), "Balluff"), ((1,), "vid 1"), ((1, "unknown"), "unknown"),
        ((5,), "vid 5"), (("888",), "vid 888"),
    ])
    def test_lookup(self, vendors, args, expected):
        assert B._vidToStr(*args) == expected and vendors == [1]

    def test_no_table(self, monkeypatch):
        monkeypatch.setattr(C.IoddMasterDriver, "_readVendorList", staticmethod(lambda: None), raising=False)
        monkeypatch.setattr(C.IoddMasterDriver, "_vendors", None)
        assert B._vidToStr(7) == "vid 7" and B._vidToStr(7, default="x") == "x"

    def test_load_errors_pass(self, monkeypatch):
        def fail():
            raise OSError("broken")

        monkeypatch.setattr(C.IoddMasterDriver, "_readVendorList", staticmethod(fail), raising=False)
        with pytest.raises(OSError):
            B._vidToStr(7)
