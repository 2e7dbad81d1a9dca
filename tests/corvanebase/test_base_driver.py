"""IoddBaseDriver with a fake driver family: one driver per family class, registration and
close, driver information and printing, connect, options refresh, statistics lookup and the
placeholder-master factory."""
import gc
import json
from types import SimpleNamespace

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from support.fake_family import FakeFamily, IdleMaster, OtherFamily, closeAll, registry


class TestLifecycle:
    def test_construction(self, family):
        assert family.portNumbering == 0 and family.debugEventTimer == 0
        assert type(family._threadLock) is type(__import__("threading").Lock())
        assert family.isValid() is True
        assert registry.getBaseDriver(FakeFamily) is family

    def test_one_driver_per_family_class(self, family):
        with pytest.raises(Tarvosk.DriverException, match="^FAKE already active.$"):
            FakeFamily()
        other = OtherFamily()  # a subclass is a family of its own
        assert registry.getBaseDriver(OtherFamily) is other

    def test_close_removes_family_and_its_masters(self, family, api, capsys):
        IdleMaster(FakeFamily, "127.0.0.5")
        family.close()
        assert family.isValid() is False
        assert not registry.checkBaseDriverActive(FakeFamily)
        assert not registry.checkMasterDriver("127.0.0.5")
        assert capsys.readouterr().out.count('Closed base driver "FAKE".') == 1
        family.close()  # the family is gone: removes nothing more
        again = FakeFamily()  # a new driver of the family can be opened
        assert registry.getBaseDriver(FakeFamily) is again

    def test_close_of_unregistered_driver_only_clears_active(self, family):
        stray = OtherFamily.__new__(OtherFamily)
        stray._active = True
        stray.close()
        assert stray._active is False and registry.getBaseDriver(FakeFamily) is family

    def test_late_close_of_older_driver_keeps_current_registration(self, family):
        older = FakeFamily.__new__(FakeFamily)
        older._active = True  # e.g. dropped from a registry that was replaced
        older.close()
        assert older._active is False and registry.getBaseDriver(FakeFamily) is family

    def test_removal_by_the_registry_closes_once(self, family):
        calls = []
        family.close = lambda: (calls.append(1), C.IoddBaseDriver.close(family))
        registry.removeBaseDriver(FakeFamily)
        assert calls == [1] and family._active is False

    @pytest.mark.parametrize("active,closes", [(True, 1), (False, 0)])
    def test_dropped_active_driver_closes_itself(self, active, closes):
        calls = []

        class Recording(C.IoddBaseDriver):
            def close(self):
                calls.append(1)

        obj = Recording()
        obj._active = active
        del obj
        gc.collect()
        assert len(calls) == closes

    def test_del_without_active_flag_is_silent(self):
        class Bare(C.IoddBaseDriver):
            pass

        obj = Bare()
        C.IoddBaseDriver.__del__(obj)  # constructor never set _active: nothing to close


class TestIdentity:
    def test_driver_info_and_version(self, family):
        assert family.getDriverInfo() == {"name": "FAKE", "version": "1.2.3", "build": "42", "date": "2024/05/01"}
        assert list(family.getDriverInfo()) == ["name", "version", "build", "date"]
        assert family.getDriverVersion() == "1.2.3"

    def test_repr_of_active_family(self):
        drv = FakeFamily(version=None)
        try:
            text = repr(drv)
            assert json.loads(text) == {"IoddBaseDriver": {"libaryName": "FAKE", "driverInfo": {
                "name": "FAKE", "version": None, "build": "42", "date": "2024/05/01"}}}
            assert text.startswith('{\n    "IoddBaseDriver": {\n        "libaryName": "FAKE",')
            assert drv.getDriverVersion() is None
        finally:
            drv.close()

    def test_repr_of_closed_family(self, family):
        family.close()
        assert repr(family) == '{\n    "IoddBaseDriver": "invalid"\n}'

    def test_module_versions(self):
        lines = C.IoddBaseDriver.getModuleVersions().splitlines()
        assert [line.split(" = ")[0] for line in lines] == ["psutil", "bitstring", "urllib3", "getmac", "icmplib"]


class TestOperations:
    def test_connect_is_get_master_with_connect(self, family):
        assert family.connect("127.0.0.9") == ("master", "127.0.0.9", None, True)
        assert family.connect(target="127.0.0.9", options={"a": 1}) == ("master", "127.0.0.9", {"a": 1}, True)
        assert family.masterCalls == [("127.0.0.9", None, True), ("127.0.0.9", {"a": 1}, True)]

    def test_refresh_options(self, family):
        family.refreshOptions(None)
        family.refreshOptions({})
        assert family.debugEventTimer == 0
        family.refreshOptions({"debugEventTimer": 1})
        assert family.debugEventTimer == 1
        family.refreshOptions({})
        assert family.debugEventTimer == 1
        family.refreshOptions({"other": 2})
        assert family.debugEventTimer == 0

    def test_constructor_options_reach_refresh(self):
        drv = FakeFamily(options={"debugEventTimer": 3}, portNumbering=1)
        try:
            assert drv.debugEventTimer == 3 and drv.portNumbering == 1
        finally:
            drv.close()

    def test_statistics_lookup(self, family, monkeypatch):
        calls = []
        stat = SimpleNamespace(getMasterStatistics=lambda *a: calls.append(("master",) + a) or "mview",
                               getDevStatistics=lambda *a: calls.append(("dev",) + a) or "dview")
        monkeypatch.setattr(C.IoddBaseDriver, "globalStat", stat)
        assert family._getStat("127.0.0.1") == "mview"
        assert family._getStat("127.0.0.1", 0) == "dview"
        assert family._getStat(address="127.0.0.1", port=2) == "dview"
        assert calls == [("master", family, "127.0.0.1"), ("dev", family, 0, "127.0.0.1"),
                         ("dev", family, 2, "127.0.0.1")]


class TestBaseMasterFactory:
    def test_factory_keeps_an_existing_placeholder(self, monkeypatch):
        keep = object()
        monkeypatch.setattr(C.IoddBaseDriver, "_basemaster", keep)
        assert C.SerialBaseDriver.getBaseMaster() is keep


@pytest.mark.parametrize("name,doc", [
    ("__init__", "Constructor."), ("getDriverInfo", "Get driver information."),
    ("getDriverVersion", "Get driver version."), ("getMaster", "Get master at the specified target."),
    ("connect", "Connect to the specified master."), ("discover", "Discover masters."),
    ("discoveryBlink", "Activate discovery blinking for the specified master."),
    ("refreshOptions", "Refresh driver options."), ("isValid", "Return True, iff valid."),
    ("close", "Close base driver."), ("getOptions", "Get driver options"), ("_getStat", "Get statistics"),
    ("__repr__", "Returns the object data in JSON format"), ("driverName", "Returns driver name"),
    ("exist", "Returns driver location path."), ("optionsCopy", "Copy options"),
    ("getDriverOptions", "Get driver options (from multiple options)."), ("updateDriverOptions", "Update driver options."),
])
def test_documentation_texts(name, doc):
    assert getattr(C.IoddBaseDriver, name).__doc__ == doc
