"""IoddMasterDriver: construction, the abstract contract and what the base answers itself."""
import collections
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb
from support.scripted_master import Master, ScriptedBaseDriver, ScriptedMaster, make_master, registry  # noqa: F401


class Bare(Master):
    """A subclass that supplies nothing."""


class Quiet(ScriptedMaster):
    @staticmethod
    def getMinEventCheckPeriod():
        return 0


class TestConstruction:
    def test_idle_state(self, make_master):
        m = make_master()
        assert (m._connected, m._cachedBridge, m.mac, m._masterInfo, m.commands, m._commThreadLock) == (
            False, None, None, None, None, None)
        assert m._inspLevels == [None] * 4 and m._dioPorts == [] and m._nConnErr == 0
        assert m._eventCollectionSizes == 10 and m.eventCheckPeriod == 0.5
        assert m._eventCallback is None and m._eventCallbacks is None and m._eventCollections is None
        assert m.eventCollectionFifo is None and m._eventTimer is None and m._eventTimerCbActive is False
        assert isinstance(m.eventCollectionOrder, collections.deque) and isinstance(m.eventOrder, collections.deque)
        assert m._waitEvents == {} and m._waitEventRets == {} and isinstance(m._lastEventCheckTime, float)
        assert (m._pdTimeFormat, m._pdTimedReading, m._pdErrors, m._pdMaxNum, m._pdTimer, m.stat) == (
            "", False, 0, 0, None, None)
        assert not m._threadLock.locked()

    def test_two_drivers_share_nothing(self, make_master):
        a, b = make_master(), make_master()
        for name in ("_threadLock", "_inspLevels", "_dioPorts", "_waitEvents", "_waitEventRets",
                     "eventCollectionOrder", "eventOrder"):
            assert getattr(a, name) is not getattr(b, name), name

    def test_bridge_gives_address_and_mac(self, make_master):
        base = ScriptedBaseDriver()
        bridge = cb.IoddMasterBridge(base, "10.0.0.7", "00:11:22:33:44:55", 888, 5, "m", "v", "p", "c", "1", "s")
        m = ScriptedMaster(base, bridge)
        assert (m.address, m.mac, m._cachedBridge) == ("10.0.0.7", "00:11:22:33:44:55", bridge)

    def test_address_already_held(self, registry):
        base = ScriptedBaseDriver()
        registry.addBaseDriver(base)
        first = ScriptedMaster(base, "10.0.0.8")
        registry.addMasterDriver("10.0.0.8", first)
        with pytest.raises(Tarvosk.DriverException, match='^Scripted master already active for "10.0.0.8"$'):
            ScriptedMaster(base, "10.0.0.8")
        assert ScriptedMaster(base, "").address == ""
        assert ScriptedMaster(base, None).address is None

    @pytest.mark.parametrize("option, period", [(None, 0.5), (0.05, 0.1), (0, 0), (2.0, 2.0), (-1, 0.1)])
    def test_event_check_period(self, make_master, option, period):
        options = {} if option is None else {"eventCheckPeriod": option}
        assert make_master(options).eventCheckPeriod == period

    def test_master_without_events_gets_period_zero(self):
        assert Quiet(ScriptedBaseDriver(), None, {"eventCheckPeriod": 1.0})._eventCheckPeriod == 0

    def test_collection_size_option(self, make_master):
        assert make_master({"eventCollectionSize": 3})._eventCollectionSizes == 3


ABSTRACT = [
    ("readEvent", ()), ("getStatusEventAvailable", ()), ("getStatusPdInvalid", (1,)), ("disableEventChecking", ()),
    ("enableEventChecking", ()), ("getLostDeviceInfo", (1,)), ("hasConnectionError", ()), ("isWrongDevice", (None,)),
    ("getPortMode", (1,)), ("getPortConfig", (1,)), ("setPortConfig", (1,)), ("getDeviceInfo", ()),
    ("getDevices", ()), ("connect", ()), ("disconnect", ()), ("read", (1, 0)), ("write", (1, 0, 0, b"", None)),
    ("getMasterInfo", ()), ("getMasterEventDef", ()), ("getMasterEventName", (1,)), ("getIoddMasterBridge", ()),
    ("_hasData", ()), ("_getWrongDeviceInfo", (1,)),
]


class TestContract:
    @pytest.mark.parametrize("name, args", ABSTRACT)
    def test_abstract_operations(self, name, args):
        m = Bare(None, None)
        with pytest.raises(Tarvosk.NotImplementedAbstract, match="^Abstract not implemented$"):
            getattr(m, name)(*args)

    @pytest.mark.parametrize("name", ["driverName", "getBaseDriverType", "getDriverType"])
    def test_abstract_statics(self, name):
        with pytest.raises(Tarvosk.NotImplementedAbstract):
            getattr(Master, name)()

    def test_base_answers(self, make_master):
        m = make_master()
        assert Master.getDefaultEventCheckPeriod() == 0.5 and Master.getMinEventCheckPeriod() == 0.1
        assert Master.isSpeedSlow() is False
        assert all(m.isMasterEventCode(code) is False for code in (0, 16, 0x1800))
        assert m.refreshOptions({"x": 1}) is None and m._checkRefreshConnection() is None
        assert Master._startEventCallback(m) is None and Master._stopEventCallback(m, True) is None
        assert m.getDriverInfo() == {"name": "Scripted", "version": "1.2.3", "build": "b7", "date": "2024-01-01"}
        assert m.getDriverVersion() == "1.2.3" and m.isValid() is True and m.connected() is False

    @pytest.mark.parametrize("cached", [None, {}])
    def test_cached_master_info_asks_each_time(self, make_master, cached):
        m = make_master()
        m._masterInfo = cached
        calls = []
        m.getMasterInfo = lambda: calls.append(1) or {"n": len(calls)}
        assert m.getCachedMasterInfo() == {"n": 1} and m.getCachedMasterInfo() == {"n": 2}
        assert m._masterInfo is cached
        m._masterInfo = {"kept": True}
        assert m.getCachedMasterInfo() == {"kept": True} and len(calls) == 2

    def test_get_stat_asks_global_statistics(self, make_master, monkeypatch):
        m = make_master()
        calls = []
        stats = type("Stats", (), {"getDevStatistics": lambda self, drv, port: calls.append((drv, port)) or "stat"})
        monkeypatch.setattr(cb.IoddBaseDriver, "globalStat", stats())
        assert m._getStat(2) == "stat" and calls == [(m, 2)]

    def test_read_event_without_event(self, make_master):
        assert make_master().readEvent() == (None, None, False)

    def test_driver_version_without_version_entry(self, make_master):
        m = make_master()
        m.baseDrv.getDriverInfo = lambda: {"name": "x"}
        with pytest.raises(KeyError, match=re.escape("'version'")):
            m.getDriverVersion()
