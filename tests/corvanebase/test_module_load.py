"""The module body of _CorvaneBase: imported names, optional packages, the class tree with
its bases, nesting and documentation, and the end of the load."""
import enum
import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None

QUELLIN_NAMES = ["Tarvosk", "MultiDataFunc", "SubAccMode", "IoddBaseDriver", "CommonMasterDriver",
                 "IoddMasterDriver", "Corvane"]
CORVANE_NAMES = ["Tarvosk", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
                 "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver",
                 "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver",
                 "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Corvane",
                 "IoddMasterBridge"]

# Top-level classes in load order: name, bases, first line of the documentation.
CLASSES = [
    ("SubAccMode", [enum.Enum], "Sub index access mode."),
    ("MultiDataFunc", [object], "Multi data function"),
    ("DrvEnum", [enum.IntEnum], "Base driver enum class"),
    ("DrvStrEnum", [enum.Enum], "Base driver str enum class"),
    ("IoddBaseDriver", [object], "Abstract IODD base driver."),
    ("IoddMasterBridge", [object], "IODD master bridge class."),
    ("IoddMasterDriver", [object], "Abstract master driver class."),
    ("Corvane", [object], "Abstract IODD device class."),
    ("BaseMaster", ["IoddMasterDriver"], "Base master driver."),
    ("CommonMasterDriver", ["IoddMasterDriver"], "Common master communication driver."),
    ("CommonDrv", ["Corvane"], "Common driver."),
    ("TcpListenerBaseDriver", ["IoddBaseDriver"], "TCP listener base driver"),
    ("EthBaseDriver", [object], "Ethernet base driver"),
    ("HttpBaseDriver", ["EthBaseDriver", "IoddBaseDriver"], "Http base driver."),
    ("UdpBaseDriver", ["EthBaseDriver"], "UDP base driver"),
    ("CommDriver", [object], "Generic communication driver."),
    ("UsbCommDriver", ["CommDriver"], "Generic USB communication driver."),
    ("IpCommDriver", ["CommDriver"], "Generic IP communication driver."),
    ("IpMasterDriver", [object], "IP master driver."),
    ("TcpMasterDriver", ["IpMasterDriver", "IoddMasterDriver"], "TCP master driver"),
    ("SerialBaseDriver", ["IoddBaseDriver"], "USB serial base driver."),
    ("UsbSerialMasterDriver", [object], "USB master driver."),
    ("UsbSerial", ["CommonDrv"], "USB IO-Link driver."),
]

# Nested classes: outer, name, base, documentation.
NESTED = [
    ("IoddMasterDriver", "IpMasterCommands", Tarvosk.MasterCommands, "Base IP master commands."),
    ("IoddMasterDriver", "MultiDataCapabilities", enum.IntEnum, "Multi data capabilities"),
    ("IoddMasterDriver", "MultiDataWriteMode", enum.IntEnum, "Multi data write error mode"),
    ("IoddMasterDriver", "BaudRate", "DrvEnum", "Baud rate."),
    ("IoddMasterDriver", "Mode", "DrvEnum", "IO-Link port mode."),
    ("IoddMasterDriver", "DioMode", "DrvEnum", "Digital input/output mode."),
    ("IoddMasterDriver", "DataStorageCfg", "DrvEnum", "Data Storage port config."),
    ("IoddMasterDriver", "DataStorageCmd", "DrvEnum", "Data Storage command."),
    ("IoddMasterDriver", "IolVersion", "DrvEnum", "IO-Link revision."),
    ("IoddMasterDriver", "InspectionLevel", "DrvEnum", "Inspection level (validation)."),
    ("Corvane", "EventInstance", "DrvEnum", "Event instance"),
    ("Corvane", "EventType", "DrvEnum", "Event type (severity)"),
    ("Corvane", "EventMode", "DrvEnum", "Event mode."),
    ("Corvane", "EventSource", "DrvEnum", "Event source."),
    ("HttpBaseDriver", "ReqMode", enum.IntEnum, "Request mode"),
]


def resolve(base):
    return getattr(C, base) if isinstance(base, str) else base


class TestNamespace:
    @pytest.mark.parametrize("name", sorted(set(QUELLIN_NAMES + CORVANE_NAMES)))
    def test_names_of_the_importing_modules_exist(self, name):
        assert hasattr(C, name)

    def test_tarvosk_is_the_sibling_module(self):
        assert C.Tarvosk is Tarvosk

    @pytest.mark.skipif(not HAS_MATPLOTLIB, reason="matplotlib not installed")
    def test_imported_names(self):
        import collections
        import icmplib
        import matplotlib.pyplot
        import serial
        import xml.etree.ElementTree

        assert (C.IntEnum, C.Enum, C.deque) == (enum.IntEnum, enum.Enum, collections.deque)
        assert C.ElementTree is xml.etree.ElementTree
        for name in ["inspect", "types", "socket", "os", "json", "time", "datetime", "threading", "ipaddress",
                     "shutil", "tempfile", "csv", "traceback", "warnings", "platform", "struct", "isodate",
                     "psutil", "bitstring", "urllib3", "getmac"]:
            assert getattr(C, name) is sys.modules[name], name
        assert C.icmplib is icmplib and "icmplib.ping" in sys.modules
        assert C.plt is matplotlib.pyplot
        assert C.serial is serial and "serial.tools.list_ports" in sys.modules
        assert C.IS_DARWIN is (sys.platform == "darwin")
        assert C.__test__ == {}

    def test_one_registry_for_every_driver_class(self):
        from support.fake_family import FakeFamily

        assert isinstance(C.IoddBaseDriver.commonDrivers, Tarvosk.CommonDriverManager)
        assert C.HttpBaseDriver.commonDrivers is C.SerialBaseDriver.commonDrivers is FakeFamily.commonDrivers
        assert C.IoddBaseDriver.globalStat is None or "kestrix.base._Corvane" in sys.modules


class TestClassTree:
    @pytest.mark.parametrize("name,bases,doc", CLASSES, ids=[c[0] for c in CLASSES])
    def test_top_level_class(self, name, bases, doc):
        cls = getattr(C, name)
        assert cls.__bases__ == tuple(resolve(b) for b in bases)
        assert cls.__module__ == "kestrix.base._CorvaneBase"
        assert cls.__qualname__ == name
        assert cls.__doc__.splitlines()[0] == doc

    def test_load_order(self):
        names = [n for n, v in vars(C).items() if isinstance(v, type) and v.__module__ == C.__name__]
        assert names == [c[0] for c in CLASSES]

    @pytest.mark.parametrize("outer,name,base,doc", NESTED, ids=[n[1] for n in NESTED])
    def test_nested_class(self, outer, name, base, doc):
        cls = getattr(getattr(C, outer), name)
        assert cls.__bases__ == (resolve(base),)
        assert cls.__qualname__ == outer + "." + name
        assert cls.__module__ == "kestrix.base._CorvaneBase"
        assert cls.__doc__ == doc
        assert not hasattr(C, name)

    def test_nested_order_and_inheritance(self):
        nested = [n for n, v in vars(C.IoddMasterDriver).items() if isinstance(v, type)]
        assert nested == [n[1] for n in NESTED if n[0] == "IoddMasterDriver"]
        assert C.CommonMasterDriver.Mode is C.IoddMasterDriver.Mode
        assert C.UsbSerial.EventType is C.Corvane.EventType

    def test_lookup_order_of_multiple_bases(self):
        assert C.HttpBaseDriver.__mro__[1:3] == (C.EthBaseDriver, C.IoddBaseDriver)
        assert C.TcpMasterDriver.__mro__[1:3] == (C.IpMasterDriver, C.IoddMasterDriver)

    def test_vendor_shaped_class_on_three_bases(self):
        from support.fake_family import FakeNetFamily

        drv = FakeNetFamily(portNumbering=1)
        assert FakeNetFamily.__mro__[1:] == (C.HttpBaseDriver, C.UdpBaseDriver, C.EthBaseDriver,
                                             C.IoddBaseDriver, C.IpCommDriver, C.CommDriver, object)
        assert drv.portNumbering == 1 and drv.debugEventTimer == 0
        assert drv.driverName() == "FAKE-NET"
        for call in (lambda: drv._processDiscoverRet(b"", ("127.0.0.1", 1)), lambda: drv._checkUpdateEvents()):
            with pytest.raises(Tarvosk.NotImplementedAbstract):
                call()


def run_isolated(tmp_path, prelude, body):
    """Runs `body` in a fresh interpreter after `prelude`, outside the source tree."""
    code = textwrap.dedent(prelude) + "\n" + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    return proc


BLOCK = """
import sys

class Block:
    def __init__(self, names, error):
        self.names, self.error = names, error

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.names:
            raise self.error("blocked " + name)
        return None

sys.meta_path.insert(0, Block({names!r}, {error}))
"""


class TestOptionalPackages:
    def test_without_matplotlib_plt_is_none(self, tmp_path):
        proc = run_isolated(tmp_path, BLOCK.format(names={"matplotlib"}, error="ModuleNotFoundError"), """
            import kestrix.base._CorvaneBase as C
            print(C.plt, hasattr(C, "serial"))
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["None", "True"]

    @pytest.mark.skipif(not HAS_MATPLOTLIB, reason="matplotlib not installed")
    def test_without_pyserial_serial_is_unbound(self, tmp_path):
        proc = run_isolated(tmp_path, BLOCK.format(names={"serial"}, error="ImportError"), """
            import kestrix.base._CorvaneBase as C
            print(hasattr(C, "serial"), C.plt is not None, hasattr(C, "UsbSerial"))
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["False", "True", "True"]

    def test_other_failure_of_an_optional_import_ends_the_load(self, tmp_path):
        proc = run_isolated(tmp_path, BLOCK.format(names={"matplotlib"}, error="RuntimeError"), """
            try:
                import kestrix.base._CorvaneBase
            except RuntimeError as e:
                print("failed:", e)
            print("kestrix.base._CorvaneBase" in sys.modules)
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines() == ["failed: blocked matplotlib", "False"]

    def test_missing_mandatory_package_ends_the_load(self, tmp_path):
        proc = run_isolated(tmp_path, BLOCK.format(names={"getmac"}, error="ModuleNotFoundError"), """
            try:
                import kestrix.base._CorvaneBase
            except ImportError as e:
                print("failed:", e)
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "failed: blocked getmac"

    def test_load_starts_no_thread_and_loads_tarvosk_first(self, tmp_path):
        proc = run_isolated(tmp_path, "import sys, threading", """
            import kestrix.base._CorvaneBase as C
            print(threading.active_count(), C.Tarvosk is sys.modules["kestrix.base.Tarvosk"])
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["1", "True"]


class TestClassAttributes:
    def test_base_driver_attributes(self, tmp_path):
        proc = run_isolated(tmp_path, "", """
            import kestrix.base._CorvaneBase as C
            B = C.IoddBaseDriver
            print(list(k for k in vars(B) if not callable(getattr(B, k)) and not k.startswith("__")))
            print(B.globalStat, B._basemaster, B._masterIps)
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines() == ["['commonDrivers', 'globalStat', '_basemaster', '_masterIps']",
                                            "None None {}"]

    def test_master_driver_attributes(self):
        from urllib.parse import urlsplit

        M = C.IoddMasterDriver
        attrs = [k for k, v in vars(M).items() if not k.startswith("__") and not isinstance(v, type)
                 and not callable(v) and not isinstance(v, (staticmethod, property))]
        assert attrs == ["_isduErrors", "isduErrorsDef", "_identNames", "_userDir", "_vendorUrl", "_vendors",
                         "_vendorsVersion", "_emptyCommands"]
        url = urlsplit(M._vendorUrl)
        assert url.scheme == "https" and url.netloc and url.path == "/share/Downloads/Vendor_ID_Table.xml"
        assert M._userDir is None and M._vendors == {} and M._vendorsVersion == 0
        assert type(M._emptyCommands) is Tarvosk.MasterCommands and M._emptyCommands.getNames() == ()
        assert M._emptyCommands.has("discoveryBlink") is False
        assert C.CommonMasterDriver._emptyCommands is M._emptyCommands
