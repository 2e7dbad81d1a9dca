"""Statistics tree, its report, and the master, device and connection views, fed with
known values through fake base, master and device drivers."""
import json
import re
from types import SimpleNamespace

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base.Tarvosk import ConnStatistics, DevStatistics, MasterStatistics, Stat, StatMs, StatSec, Statistics

DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP", "REST-IP", "IQ2-IP"]
TREE_NAMES = ["devConnectDuration", "discoveryAddrDuration", "discoveryAddrRepeats", "discoveryAllDuration",
              "discoveryAllRepeats", "drvConnectDuration", "masterConnectDuration", "receiveDuration",
              "receiveRepeats", "sendReceiveDuration", "sendRepeats"]
MASTER_NAMES = [n for n in TREE_NAMES if n != "devConnectDuration"]
DEV_NAMES = ["devConnectDuration", "drvConnectDuration", "receiveDuration", "receiveRepeats",
             "sendReceiveDuration", "sendRepeats"]
MASTER_LEVEL = ["discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration", "discoveryAddrRepeats",
                "masterConnectDuration"]
PORT_LEVEL = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration"]


def named(name):
    return SimpleNamespace(driverName=lambda: name)


def base_driver(name="TMG-IP"):
    return named(name)


def master_driver(base, address, name=None):
    return SimpleNamespace(driverName=lambda: name or base.driverName(), baseDrv=base, address=address)


def device_driver(master, port):
    return SimpleNamespace(driverName=master.baseDrv.driverName, baseDrv=master.baseDrv, master=master, port=port)


@pytest.fixture
def tree():
    return Statistics([named(n) for n in DRIVER_NAMES])


def ms(value):
    return {"count": 1, "min": value, "max": value, "hist": [value]}


def key_error(text):
    return pytest.raises(KeyError, match=re.escape(repr(text)))


class TestTree:
    def test_new_tree(self, tree):
        assert Statistics.__bases__ == (Tarvosk.BaseStatistics,) and Statistics.__doc__ == "Statisticts"
        assert tree._statNames == TREE_NAMES and tree._driverNames == DRIVER_NAMES
        assert tree._addrPorts == {"sim": []} and tree._cache == {} and tree.active is True
        assert tree._driverStats == [getattr(tree, n) for n in
                                     ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                      "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                                      "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration"]]
        assert tree._addrStats[0] is tree.devConnectDuration
        expected = {n: None for n in ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                      "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                                      "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                                      "sendReceiveDuration"]}
        expected["masters"] = {}
        assert repr(tree) == json.dumps({"GlobalStatistics": expected}, indent=4)

    def test_simulator_shares_one_master_and_one_port(self, tree):
        sim_base = base_driver("Sim")
        sim_master = master_driver(sim_base, "10.0.0.9")
        assert Statistics.getMasterSel(sim_master, "x") == ("Sim", "sim")
        assert Statistics.getDeviceSel(sim_base, 3, "x") == ("Sim", "sim", 0)
        view = tree.getMasterStatistics(sim_master)
        assert tree.getMasterStatistics(sim_base, "other") is view
        dev = tree.getDevStatistics(device_driver(sim_master, 2))
        assert tree.getDevStatistics(sim_master, 5) is dev and tree._addrPorts["sim"] == [0]
        assert (dev._drvName, dev._addr, dev._port) == ("Sim", "sim", 0)

    @pytest.mark.parametrize(
        "args, sel",
        [
            ((master_driver(base_driver(), "a", name="Balluff"),), ("TMG-IP", "a")),  # filed under the family
            ((base_driver(), "b"), ("TMG-IP", "b")),
        ],
    )
    def test_master_selector(self, args, sel):
        assert Statistics.getMasterSel(*args) == sel

    @pytest.mark.parametrize(
        "make, args, sel",
        [
            (lambda m: device_driver(m, 4), (), ("TMG-IP", "a", 4)),
            (lambda m: m, (2,), ("TMG-IP", "a", 2)),
            (lambda m: m.baseDrv, (3, "c"), ("TMG-IP", "c", 3)),
        ],
    )
    def test_device_selector(self, make, args, sel):
        master = master_driver(base_driver(), "a", name="Balluff")
        assert Statistics.getDeviceSel(make(master), *args) == sel

    def test_views_are_cached_and_port_lists_recorded(self, tree):
        base = base_driver()
        master = master_driver(base, "10.0.0.1")
        view = tree.getMasterStatistics(master)
        assert tree.getMasterStatistics(master) is view and tree._cache == {("TMG-IP", "10.0.0.1"): view}
        assert tree._addrPorts == {"sim": [], None: []}  # listed under the address argument
        assert view._ports is tree._addrPorts[None]
        dev = tree.getDevStatistics(base, 2, "10.0.0.5")
        assert tree.getDevStatistics(base, 2, "10.0.0.5") is dev and tree._addrPorts["10.0.0.5"] == [2]
        tree.getDevStatistics(master, 1)
        tree.getDevStatistics(device_driver(master, 1))  # the same port again
        assert tree._addrPorts["10.0.0.1"] == [1]

    def test_master_view_built_outside_the_tree_needs_port_list(self, tree):
        with pytest.raises(KeyError):
            MasterStatistics(tree, base_driver(), "10.0.0.7")
        assert "10.0.0.7" not in tree._cache


@pytest.fixture
def fed_tree(tree):
    """Two TMG-IP masters and one simulated master with known values."""
    base = base_driver()
    a, b = master_driver(base, "a"), master_driver(base, "b")
    tree.getMasterStatistics(a).masterConnectDuration.add(1.5)
    tree.getDevStatistics(device_driver(a, 1)).receiveDuration.add(0.010)
    tree.getDevStatistics(device_driver(a, 2)).sendRepeats.add(2)
    tree.getDevStatistics(device_driver(a, 2)).devConnectDuration.add(0.2)
    tree.getDevStatistics(device_driver(b, 1)).receiveDuration.add(0.030)
    sim = master_driver(base_driver("Sim"), "s")
    tree.getDevStatistics(device_driver(sim, 7)).receiveRepeats.add(0)
    tree.getDevStatistics(device_driver(sim, 7)).devConnectDuration.add(0.5)
    return tree


class TestReport:
    def test_totals_and_masters(self, fed_tree):
        report = fed_tree.getStat()
        assert list(report) == ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                                "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                                "sendReceiveDuration", "masters"]
        assert report["receiveDuration"] == {"count": 2, "min": "10.000 ms", "max": "30.000 ms", "mean": "20.000 ms"}
        assert report["masterConnectDuration"] == {"count": 1, "min": "1.500 s", "max": "1.500 s"}
        assert report["devConnectDuration"] == {"count": 2, "min": "0.200 s", "max": "0.500 s", "mean": "0.350 s"}
        assert report["sendRepeats"] == {"count": 1, "min": "2", "max": "2"}
        assert report["drvConnectDuration"] is None
        assert list(report["masters"]) == ["a", "b", "sim"]
        a = report["masters"]["a"]
        assert list(a) == ["driver", "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                           "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration", "receiveRepeats",
                           "sendRepeats", "receiveDuration", "sendReceiveDuration"]
        assert a["driver"] == "TMG-IP" and a["masterConnectDuration"] == ms("1.500 s")
        assert a["receiveDuration"] == {"count": 1, "min": "10.000 ms", "max": "10.000 ms"}  # merged: no history
        assert report["masters"]["b"]["receiveDuration"]["max"] == "30.000 ms"
        assert report["masters"]["sim"]["driver"] == "Sim"
        assert "ports" not in json.dumps(report)

    def test_ports(self, fed_tree):
        masters = fed_tree.getStat(getPorts=True)["masters"]
        assert list(masters["a"]["ports"]) == [1, 2]
        assert masters["a"]["ports"][1] == {"drvConnectDuration": None, "receiveRepeats": None, "sendRepeats": None,
                                            "receiveDuration": ms("10.000 ms"), "sendReceiveDuration": None}
        assert masters["a"]["ports"][2]["sendRepeats"] == ms("2")
        assert list(masters["sim"]["ports"]) == [0]

    def test_master_without_ports_and_values(self, tree):
        tree.getMasterStatistics(master_driver(base_driver(), "m"))
        entry = tree.getStat(True)["masters"]["m"]
        assert entry == dict({"driver": "TMG-IP"}, **{n: None for n in MASTER_NAMES})

    def test_same_address_two_families(self, tree):
        tree.getDevStatistics(device_driver(master_driver(base_driver("TMG-IP"), "x"), 1)).receiveRepeats.add(1)
        tree.getMasterStatistics(master_driver(base_driver("ifm-IP"), "y"))
        tree.getMasterStatistics(master_driver(base_driver("REST-IP"), "x"))
        masters = tree.getStat()["masters"]
        assert list(masters) == ["x", "y"] and masters["x"]["driver"] == "REST-IP"
        assert masters["x"]["receiveRepeats"] is None

    def test_report_is_a_snapshot(self, fed_tree):
        report = fed_tree.getStat()
        fed_tree.getDevStatistics(base_driver(), 1, "a").receiveDuration.add(0.02)
        assert report["receiveDuration"]["count"] == 2 and fed_tree.getStat()["receiveDuration"]["count"] == 3

    def test_summaries(self):
        assert Statistics.mergestat({}) is None and Statistics.mergestat(None) is None
        assert Statistics.stat(None) is None and Statistics.stat(Stat()) is None
        assert Statistics.mergestat({1: {1: Stat()}}) is None


def counts(tree, name):
    """count of every Stat of one statistic, keyed as in the tree."""
    out = {}
    for key, value in getattr(tree, name).items():
        if isinstance(value, dict):
            out.update({(key, port): s.count for port, s in value.items()})
        else:
            out[key] = value.count
    return out


class TestTreeClear:
    def test_clear_all_keeps_structure(self, fed_tree):
        view = fed_tree.getDevStatistics(device_driver(master_driver(base_driver(), "a"), 1))
        fed_tree.clear()
        report = fed_tree.getStat()
        assert all(report[n] is None for n in TREE_NAMES) and list(report["masters"]) == ["a", "b", "sim"]
        view.receiveDuration.add(0.001)
        assert fed_tree.getStat()["receiveDuration"]["count"] == 1

    def test_clear_empty_values_is_all(self, fed_tree):
        fed_tree.clear(values=[])
        assert all(fed_tree.getStat()[n] is None for n in TREE_NAMES)

    def test_clear_by_driver(self, fed_tree):
        fed_tree.clear(driver="Sim")
        assert counts(fed_tree, "receiveRepeats")[(("Sim", "sim"), 0)] == 0
        assert counts(fed_tree, "devConnectDuration") == {("sim", 0): 0, ("a", 1): 0, ("a", 2): 0, ("b", 1): 0}
        assert counts(fed_tree, "receiveDuration")[(("TMG-IP", "a"), 1)] == 1

    def test_clear_by_address(self, fed_tree):
        fed_tree.clear(addr="a", values="receiveDuration")
        assert counts(fed_tree, "receiveDuration") == {(("TMG-IP", "a"), 1): 0, (("TMG-IP", "a"), 2): 0,
                                                       (("TMG-IP", "b"), 1): 1, (("Sim", "sim"), 0): 0}
        assert fed_tree.getStat()["masterConnectDuration"]["count"] == 1

    @pytest.mark.parametrize(
        "kwargs, text",
        [({"driver": "Balluff"}, "Driver not found: Balluff"), ({"addr": ["a", "zz"]}, "Address not found: zz")],
    )
    def test_unknown_selection_clears_nothing(self, fed_tree, kwargs, text):
        before = fed_tree.getStat(True)
        with key_error(text):
            fed_tree.clear(**kwargs)
        assert fed_tree.getStat(True) == before

    def test_unknown_statistic_after_known(self, fed_tree):
        with key_error("Statistic not found: nope"):
            fed_tree.clear(values=["receiveDuration", "nope", "sendRepeats"])
        assert fed_tree.getStat()["receiveDuration"] is None and fed_tree.getStat()["sendRepeats"] is not None


@pytest.fixture
def views(tree):
    base = base_driver()
    master = master_driver(base, "10.0.0.1")
    mview = tree.getMasterStatistics(master)
    d1 = tree.getDevStatistics(device_driver(master, 1))
    d2 = tree.getDevStatistics(master, 2)
    return SimpleNamespace(tree=tree, base=base, master=master, m=mview, d1=d1, d2=d2)


def feed_all(v):
    for name in MASTER_LEVEL:
        getattr(v.m, name).add(1)
    for dev in (v.d1, v.d2):
        for name in DEV_NAMES:
            getattr(dev, name).add(1)


class TestMasterView:
    def test_new_view(self, tree):
        view = tree.getMasterStatistics(master_driver(base_driver(), "m"))
        assert view._statNames == MASTER_NAMES
        assert view.getStat() == dict({"driver": "TMG-IP", "address": "m"}, **{n: None for n in
                                      MASTER_LEVEL + PORT_LEVEL}, ports={})
        assert MasterStatistics.__doc__ == "Master driver statisticts"

    def test_binds_tree_objects(self, views):
        sel = ("TMG-IP", "10.0.0.1")
        assert views.m.masterConnectDuration is views.tree.masterConnectDuration[sel]
        assert views.m.receiveRepeats is views.tree.receiveRepeats[sel]
        assert views.m._addrStats == [views.tree.getStatistic(n)[sel] for n in
                                      ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                       "discoveryAddrRepeats", "masterConnectDuration"]]
        assert views.d1.receiveRepeats is views.tree.receiveRepeats[sel][1]
        assert views.m.getStatistic("receiveRepeats") is views.m.receiveRepeats
        assert isinstance(views.d1.getStatistic("receiveRepeats"), Stat)

    def test_device_value_reaches_master_and_tree(self, views):
        views.d1.sendReceiveDuration.add(0.010)
        report = views.m.getStat()
        assert report["sendReceiveDuration"] == {"count": 1, "min": "10.000 ms", "max": "10.000 ms"}
        assert report["ports"][1]["sendReceiveDuration"] == ms("10.000 ms")
        assert list(report["ports"]) == [1, 2]
        assert views.tree.getStat()["sendReceiveDuration"]["count"] == 1
        assert views.m.getStat(1) == views.m.getPortStat(1) == report["ports"][1]
        assert '"1": {' in repr(views.m) and repr(views.m).startswith('{\n    "MasterStatistics": {\n        "driver"')

    def test_port_reports(self, views):
        views.d2.receiveRepeats.add(3)
        assert views.m.getStat(0) == {n: None for n in PORT_LEVEL}  # 0 is a port, not "no port"
        assert views.m.getPortStat(99) == {n: None for n in PORT_LEVEL}
        assert views.m.getStat(2)["receiveRepeats"] == ms("3")

    @pytest.mark.parametrize(
        "kwargs, cleared",
        [
            ({"ports": 1}, {"master", (1, "all")}),
            ({"values": "sendRepeats"}, {(1, "sendRepeats"), (2, "sendRepeats")}),
            ({"ports": [1, 9], "values": ["receiveRepeats"]}, {(1, "receiveRepeats")}),
            ({"ports": True}, {"master", (1, "all")}),  # True is the port 1
            ({}, {"master", (1, "all"), (2, "all")}),
        ],
    )
    def test_clear(self, views, kwargs, cleared):
        feed_all(views)
        assert views.m.clear(**kwargs) is None
        for name in MASTER_LEVEL:
            assert getattr(views.m, name).count == (0 if "master" in cleared else 1)
        for port, dev in ((1, views.d1), (2, views.d2)):
            for name in PORT_LEVEL:
                expect = 0 if {(port, "all"), (port, name)} & cleared else 1
                assert getattr(dev, name).count == expect, (port, name)
            assert dev.devConnectDuration.count == 1

    def test_clear_unknown_name(self, views):
        with key_error("Statistic not found: nope"):
            views.m.clear(values=["nope"])


class TestDeviceView:
    def test_report_and_json(self, views):
        assert views.d1._statNames == DEV_NAMES and DevStatistics.__doc__ == "Device statistics"
        views.d1.drvConnectDuration.add(2.0)
        report = views.d1.getStat()
        assert list(report) == ["driver", "address", "port", "drvConnectDuration", "devConnectDuration",
                                "sendRepeats", "receiveRepeats", "receiveDuration", "sendReceiveDuration"]
        assert report["port"] == 1 and report["drvConnectDuration"] == ms("2.000 s")
        assert json.loads(repr(views.d1)) == {"DeviceStatistics": report}

    def test_clear(self, views):
        feed_all(views)
        views.d1.clear("receiveRepeats")
        assert views.d1.receiveRepeats.count == 0 and views.d1.sendRepeats.count == 1
        views.d1.clear()
        assert all(getattr(views.d1, n).count == 0 for n in DEV_NAMES) and views.d2.sendRepeats.count == 1
        with key_error("Statistic not found: nope"):
            views.d1.clear(["sendRepeats", "nope"])

    def test_connection_statistic_shared_across_families(self, tree):
        a = tree.getDevStatistics(base_driver("TMG-IP"), 1, "h")
        b = tree.getDevStatistics(base_driver("ifm-IP"), 1, "h")
        assert a is not b and a.devConnectDuration is b.devConnectDuration
        assert a.receiveRepeats is not b.receiveRepeats


class TestConnStatistics:
    def test_report_and_clear(self):
        c = ConnStatistics()
        assert c._statNames == ["duration", "repeats"] and c.duration.hist is None
        assert json.loads(repr(c)) == {"duration": None, "repeats": None, "errors": 0}
        c.duration.add(1.5)
        c.repeats.add(2)
        c.errors = 3
        assert c.getStat() == {"duration": {"count": 1, "min": "1.500 s", "max": "1.500 s"},
                               "repeats": ms("2"), "errors": 3}
        assert c.clear() is None
        assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}


def test_get_statistic_refusal():
    with key_error("Statistic not found: x"):
        ConnStatistics().getStatistic("x")
    assert ConnStatistics().getStatistic("errors") == 0  # any attribute is returned
    with pytest.raises(TypeError):  # a name that is no text fails as attribute access does
        ConnStatistics().getStatistic(5)
