"""The vendor module body: its namespace, the class tree over the framework, the driver
triples, the device-driver list, the process-wide statistics and the Turck event merge."""
import enum
import subprocess
import sys
import textwrap

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as CB
import kestrix.base._Quellin as Q
import kestrix.base._Corvane as V

MODULE = "kestrix.base._Corvane"

IMPORTED = ["urlencode", "OrderedDict", "IntEnum", "case_insensitive_dict", "yaml", "urllib3", "serial",
            "textwrap", "struct", "re", "inspect", "types", "socket", "json", "time", "datetime", "threading",
            "os", "io", "platform", "base64", "queue", "packaging", "pprint", "functools",
            "Tarvosk", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
            "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver",
            "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver",
            "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Corvane", "IoddMasterBridge",
            "Sim", "getModuleVersions"]

# The vendor classes in statement order: (qualified name, bases). A base written with a
# point is a nested class; "IntEnum" is the interpreter's.
TREE = [
    ("TmgMasterDriver", ["CommonMasterDriver"]),
    ("TmgMasterDriver.PortCommand", ["IntEnum"]),
    ("TmgCommDriver", []),
    ("TmgIpCommDriver", ["TmgCommDriver", "IpCommDriver"]),
    ("TmgIpBaseDriver", ["HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"]),
    ("TmgIpMasterDriver", ["IpMasterDriver", "TmgMasterDriver"]),
    ("TmgIpMasterDriver.TmgIpMasterCommands", ["IoddMasterDriver.IpMasterCommands"]),
    ("BalluffMasterDriver", ["TmgIpMasterDriver"]),
    ("BalluffMasterDriver.BalluffMasterCommandsV1", ["TmgIpMasterDriver.TmgIpMasterCommands"]),
    ("BalluffMasterDriver.BalluffMasterCommandsV2", ["BalluffMasterDriver.BalluffMasterCommandsV1"]),
    ("TmgIp", ["CommonDrv"]),
    ("RestCommDriver", []),
    ("RestCommDriver.PortStatus", ["DrvEnum"]),
    ("RestBaseDriver", []),
    ("RestIpCommDriver", ["RestCommDriver", "IpCommDriver"]),
    ("RestIpBaseDriver", ["HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"]),
    ("RestMasterDriver", ["CommonMasterDriver"]),
    ("RestMasterDriver.RestMasterCommands", ["IoddMasterDriver.IpMasterCommands"]),
    ("RestMasterDriver.BalluffRestMasterCommands", ["RestMasterDriver.RestMasterCommands"]),
    ("RestMasterDriver.SickRestMasterCommands", ["RestMasterDriver.RestMasterCommands"]),
    ("RestIpMasterDriver", ["IpMasterDriver", "RestMasterDriver"]),
    ("RestIp", ["CommonDrv"]),
    ("IfmCommDriver", []),
    ("IfmCommDriver.Duration", ["DrvStrEnum"]),
    ("IfmCommDriver.PortStatus", ["DrvEnum"]),
    ("IfmBaseDriver", []),
    ("IfmIpCommDriver", ["IfmCommDriver", "IpCommDriver"]),
    ("IfmIpBaseDriver", ["HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver", "IfmIpCommDriver"]),
    ("IfmMasterDriver", ["CommonMasterDriver"]),
    ("IfmMasterDriver.IfmMasterCommands", ["IoddMasterDriver.IpMasterCommands"]),
    ("IfmIpMasterDriver", ["IpMasterDriver", "IfmMasterDriver"]),
    ("IfmIp", ["CommonDrv"]),
    ("TmgUsbSerialBaseDriver", ["SerialBaseDriver"]),
    ("TmgUsbCommDriver", ["TmgCommDriver", "UsbCommDriver"]),
    ("TmgUsbSerialMasterDriver", ["UsbSerialMasterDriver", "TmgMasterDriver", "TmgUsbCommDriver"]),
    ("TmgUsbSerialMasterDriver.TmgUsbMasterCommands", ["Tarvosk.MasterCommands"]),
    ("TmgUsbSerialMasterDriver.SensorStatus", ["IntEnum"]),
    ("TmgUsbSerial", ["UsbSerial"]),
    ("IfmUsbSerialBaseDriver", ["SerialBaseDriver", "IfmBaseDriver"]),
    ("IfmUsbCommDriver", ["UsbCommDriver", "IfmCommDriver"]),
    ("IfmUsbSerialMasterDriver", ["UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"]),
    ("IfmUsbSerial", ["UsbSerial"]),
    ("TurckIpBaseDriver", ["HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"]),
    ("TurckIpMasterDriver", ["TcpMasterDriver", "CommonMasterDriver"]),
    ("TurckIpMasterDriver.TurckMasterCommands", ["IoddMasterDriver.IpMasterCommands"]),
    ("TurckIp", ["CommonDrv"]),
    ("Iq2CommDriver", []),
    ("Iq2CommDriver.PortStatus", ["DrvEnum"]),
    ("Iq2BaseDriver", []),
    ("Iq2IpCommDriver", ["Iq2CommDriver", "IpCommDriver"]),
    ("Iq2IpBaseDriver", ["UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"]),
    ("Iq2MasterDriver", ["CommonMasterDriver"]),
    ("Iq2MasterDriver.Iq2MasterCommands", ["IoddMasterDriver.IpMasterCommands"]),
    ("Iq2IpMasterDriver", ["TcpMasterDriver", "Iq2MasterDriver"]),
    ("Iq2Ip", ["CommonDrv"]),
    ("Iq2UsbSerialBaseDriver", ["SerialBaseDriver", "Iq2BaseDriver"]),
    ("Iq2UsbCommDriver", ["UsbCommDriver", "Iq2CommDriver"]),
    ("Iq2UsbSerialMasterDriver", ["UsbSerialMasterDriver", "Iq2MasterDriver", "Iq2UsbCommDriver"]),
    ("Iq2UsbSerial", ["UsbSerial"]),
]
TOP_LEVEL = [q for q, _ in TREE if "." not in q]

# Resolution orders of the classes with more than one base (object left out).
MRO = {
    "TmgIpCommDriver": "TmgCommDriver IpCommDriver CommDriver",
    "TmgIpBaseDriver": "HttpBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver TmgIpCommDriver TmgCommDriver "
                       "IpCommDriver CommDriver",
    "TmgIpMasterDriver": "IpMasterDriver TmgMasterDriver CommonMasterDriver IoddMasterDriver",
    "RestIpCommDriver": "RestCommDriver IpCommDriver CommDriver",
    "RestIpBaseDriver": "HttpBaseDriver EthBaseDriver IoddBaseDriver RestBaseDriver RestIpCommDriver RestCommDriver "
                        "IpCommDriver CommDriver",
    "RestIpMasterDriver": "IpMasterDriver RestMasterDriver CommonMasterDriver IoddMasterDriver",
    "IfmIpCommDriver": "IfmCommDriver IpCommDriver CommDriver",
    "IfmIpBaseDriver": "HttpBaseDriver EthBaseDriver TcpListenerBaseDriver IoddBaseDriver IfmBaseDriver "
                       "IfmIpCommDriver IfmCommDriver IpCommDriver CommDriver",
    "IfmIpMasterDriver": "IpMasterDriver IfmMasterDriver CommonMasterDriver IoddMasterDriver",
    "TmgUsbCommDriver": "TmgCommDriver UsbCommDriver CommDriver",
    "TmgUsbSerialMasterDriver": "UsbSerialMasterDriver TmgMasterDriver CommonMasterDriver IoddMasterDriver "
                                "TmgUsbCommDriver TmgCommDriver UsbCommDriver CommDriver",
    "IfmUsbSerialBaseDriver": "SerialBaseDriver IoddBaseDriver IfmBaseDriver",
    "IfmUsbCommDriver": "UsbCommDriver CommDriver IfmCommDriver",
    "IfmUsbSerialMasterDriver": "UsbSerialMasterDriver IfmMasterDriver CommonMasterDriver IoddMasterDriver "
                                "IfmUsbCommDriver UsbCommDriver CommDriver IfmCommDriver",
    "TurckIpBaseDriver": "HttpBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver IpCommDriver CommDriver",
    "TurckIpMasterDriver": "TcpMasterDriver IpMasterDriver CommonMasterDriver IoddMasterDriver",
    "Iq2IpCommDriver": "Iq2CommDriver IpCommDriver CommDriver",
    "Iq2IpBaseDriver": "UdpBaseDriver EthBaseDriver IoddBaseDriver Iq2BaseDriver Iq2IpCommDriver Iq2CommDriver "
                       "IpCommDriver CommDriver",
    "Iq2IpMasterDriver": "TcpMasterDriver IpMasterDriver Iq2MasterDriver CommonMasterDriver IoddMasterDriver",
    "Iq2UsbSerialBaseDriver": "SerialBaseDriver IoddBaseDriver Iq2BaseDriver",
    "Iq2UsbCommDriver": "UsbCommDriver CommDriver Iq2CommDriver",
    "Iq2UsbSerialMasterDriver": "UsbSerialMasterDriver Iq2MasterDriver CommonMasterDriver IoddMasterDriver "
                                "Iq2UsbCommDriver UsbCommDriver CommDriver Iq2CommDriver",
}

# Driver triples: base driver, master driver, device driver, driverName().
TRIPLES = [
    ("TmgIpBaseDriver", "TmgIpMasterDriver", "TmgIp", "TMG-IP"),
    ("RestIpBaseDriver", "RestIpMasterDriver", "RestIp", "REST-IP"),
    ("IfmIpBaseDriver", "IfmIpMasterDriver", "IfmIp", "ifm-IP"),
    ("TmgUsbSerialBaseDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial", "TMG-USB"),
    ("IfmUsbSerialBaseDriver", "IfmUsbSerialMasterDriver", "IfmUsbSerial", "ifm-USB"),
    ("TurckIpBaseDriver", "TurckIpMasterDriver", "TurckIp", "Turck-IP"),
    ("Iq2IpBaseDriver", "Iq2IpMasterDriver", "Iq2Ip", "IQ2-IP"),
    ("Iq2UsbSerialBaseDriver", "Iq2UsbSerialMasterDriver", "Iq2UsbSerial", "IQ2-USB"),
]

DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP", "REST-IP", "IQ2-IP"]


def resolve(qualname):
    if qualname == "IntEnum":
        return enum.IntEnum
    obj = V
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def owner(cls, name):
    """The class of the resolution order whose body defines `name`."""
    return next(k for k in cls.__mro__ if name in vars(k))


class TestNamespace:
    def test_exact_names_in_order(self):
        names = [n for n in vars(V) if not (n.startswith("__") and n.endswith("__"))]
        assert names == IMPORTED + TOP_LEVEL + ["driverlist"]
        assert len(TOP_LEVEL) == 43 and len(TREE) == 59

    def test_imported_objects(self):
        import collections
        import urllib.parse
        import packaging.version

        assert V.urlencode is urllib.parse.urlencode and V.OrderedDict is collections.OrderedDict
        assert V.IntEnum is enum.IntEnum and V.packaging.version is packaging.version
        assert V.Tarvosk is CB.Tarvosk is Tarvosk and V.Sim is Q.Sim
        for name in IMPORTED[26:47]:
            assert getattr(V, name) is getattr(CB, name)

    def test_get_module_versions(self):
        text = V.getModuleVersions()
        lines = text.splitlines(keepends=True)
        assert len(lines) == 2 and all(line.endswith("\n") for line in lines)
        assert lines[0].startswith("yaml = ") and lines[1].startswith("case_insensitive_dict = ")
        assert text == Tarvosk.getModuleVersions((V.yaml, V.case_insensitive_dict))
        with pytest.raises(TypeError):
            V.getModuleVersions(1)


class TestClassTree:
    @pytest.mark.parametrize("qualname,bases", TREE, ids=[q for q, _ in TREE])
    def test_bases_and_names(self, qualname, bases):
        cls = resolve(qualname)
        expected = tuple(resolve(b) for b in bases) or (object,)
        assert cls.__bases__ == expected
        assert cls.__module__ == MODULE and cls.__qualname__ == qualname
        assert cls.__name__ == qualname.rsplit(".", 1)[-1]
        if "." in qualname:
            assert qualname.rsplit(".", 1)[-1] not in vars(V)

    @pytest.mark.parametrize("name", sorted(MRO))
    def test_resolution_order(self, name):
        cls = getattr(V, name)
        assert [k.__name__ for k in cls.__mro__] == [name] + MRO[name].split() + ["object"]

    def test_subclass_relations(self):
        assert issubclass(V.BalluffMasterDriver, (V.TmgIpMasterDriver))
        assert issubclass(V.BalluffMasterDriver, V.IpMasterDriver) and issubclass(V.BalluffMasterDriver, V.TmgMasterDriver)
        v2 = V.BalluffMasterDriver.BalluffMasterCommandsV2
        assert issubclass(v2, V.TmgIpMasterDriver.TmgIpMasterCommands)
        assert issubclass(v2, V.IoddMasterDriver.IpMasterCommands) and issubclass(v2, Tarvosk.MasterCommands)
        assert not any(issubclass(V.TurckIpBaseDriver, getattr(V, n)) for n in TOP_LEVEL if n.endswith("CommDriver"))
        assert not issubclass(V.Iq2IpBaseDriver, V.HttpBaseDriver)


class TestTriples:
    @pytest.mark.parametrize("base,master,device,name", TRIPLES, ids=[t[3] for t in TRIPLES])
    def test_triple(self, base, master, device, name):
        b, m, d = getattr(V, base), getattr(V, master), getattr(V, device)
        assert b.getMasterDriverType() is m
        assert m.getBaseDriverType() is b and m.getDriverType() is d
        assert d.getBaseDriverType() is b and d.getMasterDriverType() is m
        assert b.driverName() == m.driverName() == d.driverName() == name

    def test_balluff_is_second_master_of_tmg_ip(self):
        assert V.BalluffMasterDriver.driverName() == "Balluff"
        assert V.BalluffMasterDriver.getBaseDriverType() is V.TmgIpBaseDriver
        assert V.BalluffMasterDriver.getDriverType() is V.TmgIp
        assert V.TmgIp.getMasterDriverType() is V.TmgIpMasterDriver

    @pytest.mark.parametrize("name", ["TmgMasterDriver", "RestMasterDriver", "IfmMasterDriver", "Iq2MasterDriver"])
    def test_protocol_masters_define_no_triple(self, name):
        body = vars(getattr(V, name))
        assert not {"driverName", "getBaseDriverType", "getMasterDriverType", "getDriverType"} & set(body)


NETWORK_BASES = ["TmgIpBaseDriver", "RestIpBaseDriver", "IfmIpBaseDriver", "TurckIpBaseDriver", "Iq2IpBaseDriver"]
NETWORK_MASTERS = ["TmgIpMasterDriver", "BalluffMasterDriver", "RestIpMasterDriver", "IfmIpMasterDriver",
                   "TurckIpMasterDriver", "Iq2IpMasterDriver"]
USB_MASTERS = ["TmgUsbSerialMasterDriver", "IfmUsbSerialMasterDriver", "Iq2UsbSerialMasterDriver"]


class TestResolution:
    @pytest.mark.parametrize("name", NETWORK_BASES)
    def test_exist_of_network_base_drivers(self, name):
        assert owner(getattr(V, name), "exist") is V.EthBaseDriver

    def test_close_of_iq2_ip_base_driver(self):
        assert owner(V.Iq2IpBaseDriver, "close") is V.UdpBaseDriver

    @pytest.mark.parametrize("name", NETWORK_MASTERS)
    @pytest.mark.parametrize("op", ["hasConnectionError", "getLostDeviceInfo", "_getWrongDeviceInfo"])
    def test_ip_master_queries(self, name, op):
        assert owner(getattr(V, name), op) is V.IpMasterDriver

    @pytest.mark.parametrize("name", USB_MASTERS)
    @pytest.mark.parametrize("op", ["connect", "connected", "disconnect", "reconnect", "refreshOptions",
                                    "hasConnectionError", "disableEventChecking", "enableEventChecking",
                                    "_getWrongDeviceInfo"])
    def test_usb_master_transport_ops(self, name, op):
        assert owner(getattr(V, name), op) is V.UsbSerialMasterDriver

    @pytest.mark.parametrize("name", ["IfmUsbCommDriver", "Iq2UsbCommDriver"])
    def test_usb_comm_mixins_put_the_abstract_event_check_first(self, name):
        assert owner(getattr(V, name), "_checkUpdateEvents") is V.CommDriver


class TestFinalStatements:
    def test_driverlist(self):
        assert type(V.driverlist) is list
        assert V.driverlist == [V.Sim, V.TmgUsbSerial, V.IfmUsbSerial, V.Iq2UsbSerial, V.TmgIp, V.IfmIp,
                                V.TurckIp, V.RestIp, V.Iq2Ip]
        assert [d.driverName() for d in V.driverlist] == DRIVER_NAMES

    def test_turck_table_holds_the_tmg_events(self):
        tmg = CB.CommonMasterDriver._masterEvents["TMG"]
        own, masked = V.TurckIpMasterDriver._masterEventsOwn
        turck_codes = [0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE5, 0xFF21, 0xFF22, 0xFF23, 0xFF24, 0xFF25, 0xFF31,
                       0xFF91]
        assert list(own)[:12] == turck_codes
        assert set(own) == set(turck_codes) | set(tmg)
        assert all(own[code] is value for code, value in tmg.items())
        assert all(2 <= code <= 72 for code in tmg)
        assert masked == {(0xC000, 0xF000): "ISDU write error with index %s",
                          (0xD000, 0xF000): "ISDU read error with index %s"}


def run_fresh(tmp_path, body):
    code = textwrap.dedent(body)
    return subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)


def test_first_import_sets_statistics_once(tmp_path):
    proc = run_fresh(tmp_path, """
        import json, importlib
        import kestrix.base._CorvaneBase as CB
        tmg_before = dict(CB.CommonMasterDriver._masterEvents["TMG"])
        assert CB.IoddBaseDriver.globalStat is None
        import kestrix.base._Corvane as V
        stat = CB.IoddBaseDriver.globalStat
        assert stat._driverNames == ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP",
                                     "REST-IP", "IQ2-IP"], stat._driverNames
        assert CB.CommonMasterDriver._masterEvents["TMG"] == tmg_before
        size = len(V.TurckIpMasterDriver._masterEventsOwn[0])
        assert size == 12 + len(tmg_before)
        V.TurckIpMasterDriver._masterEventsOwn[0].pop(2)
        again = importlib.import_module("kestrix.base._Corvane")
        assert again is V and CB.IoddBaseDriver.globalStat is stat
        assert len(V.TurckIpMasterDriver._masterEventsOwn[0]) == size - 1
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_import_without_yaml_fails_then_succeeds(tmp_path):
    proc = run_fresh(tmp_path, """
        import sys
        class Block:
            active = True
            def find_spec(self, name, path=None, target=None):
                if self.active and name.split(".")[0] == "yaml":
                    raise ModuleNotFoundError("No module named 'yaml'", name="yaml")
                return None
        block = Block()
        sys.meta_path.insert(0, block)
        import kestrix.base._CorvaneBase as CB
        tmg = CB.CommonMasterDriver._masterEvents["TMG"]
        try:
            import kestrix.base._Corvane
        except ModuleNotFoundError as e:
            assert e.name == "yaml", e
        else:
            raise AssertionError("import succeeded")
        assert "kestrix.base._Corvane" not in sys.modules
        assert CB.IoddBaseDriver.globalStat is None
        block.active = False
        import kestrix.base._Corvane as V
        assert CB.IoddBaseDriver.globalStat._driverNames[0] == "Sim"
        assert len(V.TurckIpMasterDriver._masterEventsOwn[0]) == 12 + len(tmg)
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_merge_reads_the_tmg_table_when_it_runs(tmp_path):
    proc = run_fresh(tmp_path, """
        import sys
        import kestrix.base._CorvaneBase as CB
        events = CB.CommonMasterDriver._masterEvents
        tmg = events.pop("TMG")
        try:
            import kestrix.base._Corvane
        except KeyError as e:
            assert e.args == ("TMG",), e
        else:
            raise AssertionError("import succeeded")
        assert "kestrix.base._Corvane" not in sys.modules
        assert CB.IoddBaseDriver.globalStat._driverNames[-1] == "IQ2-IP"
        marker = ("marker",)
        events["TMG"] = {5: marker}
        import kestrix.base._Corvane as V
        own = V.TurckIpMasterDriver._masterEventsOwn[0]
        assert len(own) == 13 and own[5] is marker
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
