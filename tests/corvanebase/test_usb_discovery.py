"""USB master discovery of the serial base driver: port filters, addresses, records,
statistics, master creation and the USB product table, with pySerial's port list
replaced by records of fake ports."""
import subprocess
import sys

import pytest
import serial
from serial.tools.list_ports_common import ListPortInfo

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from peers.serial_drivers import PF_INFO, PeerUsbBaseDriver
from peers.serial_drivers import usbBench  # noqa: F401 (fixture)


def port(device, vid, pid, serialNumber, manufacturer=" Vendor Inc. ", product="Prod", description="Desc"):
    entry = ListPortInfo(device, skip_link_detection=True)
    entry.vid, entry.pid, entry.serial_number = vid, pid, serialNumber
    entry.manufacturer, entry.product, entry.description = manufacturer, product, description
    return entry


PORTS = [
    port("/dev/ttyFAKE0", 0x2843, 0x0201, "A1"),  # Pepperl+Fuchs (TMG vendor ID)
    port("/dev/ttyFAKE1", 0x2843, 0x0203, "B2"),  # SICK (TMG vendor ID)
    port("/dev/ttyFAKE2", 0x2630, 0x1060, "C3"),  # ifm AL1060
    port("/dev/ttyFAKE3", 0x2630, 0x1061, "D4"),  # ifm, other product
    port("/dev/ttyFAKE4", 0x1234, 0x0001, "E5"),  # any other vendor
    port("/dev/ttyS0", None, None, None),         # not a USB device
]


@pytest.fixture
def bench(usbBench):
    bench = usbBench
    bench.extra = list(PORTS)
    bench.reads = []

    def readInfo(address, options=None, noLock=False):
        bench.reads.append((address, dict(options), noLock))
        return dict(PF_INFO), None

    bench.base._getMasterInfo = readInfo  # no master behind these ports
    return bench


def devices(result):
    return [record.address for record in result]


class TestFilters:
    @pytest.mark.parametrize("usbvid, usbpid, match, expected", [
        ((0x2843,), 0, None, ["/dev/ttyFAKE0", "/dev/ttyFAKE1"]),
        ((0x2630,), 0x1060, None, ["/dev/ttyFAKE2"]),
        ((0, -0x2843, -0x2630), 0, None, ["/dev/ttyFAKE4"]),
        ((0x2843,), 0, {"usbpid": 0x0203}, ["/dev/ttyFAKE1"]),
        ((0x2843,), 0x0201, {"usbpid": 0x0203}, ["/dev/ttyFAKE0"]),
        ((0,), 0, {"serial": "C3"}, ["/dev/ttyFAKE2"]),
        ((0,), 0, {"serial": 0, "usbpid": 0}, ["/dev/ttyFAKE%d" % i for i in range(5)]),
    ])
    def test_usb_identifiers(self, bench, usbvid, usbpid, match, expected):
        assert devices(bench.base._getSerialMasters(usbvid, usbpid, match=match)) == expected

    def test_port_without_usb_identifiers_is_never_listed(self, bench):
        bench.extra = [port("/dev/ttyX", 0x2843, None, "A"), port("/dev/ttyY", None, 0x0201, "B")]
        assert bench.base._getSerialMasters((0,), 0) == []


class TestAddress:
    def test_ip_address_is_not_looked_for(self, bench):
        class Lock:
            def acquire(self):
                raise AssertionError("lock taken")

        bench.base._threadLock = Lock()
        assert bench.base._getSerialMasters((0,), 0, "192.168.0.10") == []
        assert bench.listings == 0

    def test_ip_address_without_address_check(self, bench):
        assert bench.base._getSerialMasters((0,), 0, "192.168.0.10", {"addrCheck": False}) == []
        assert bench.listings == 1

    @pytest.mark.parametrize("address, expected", [
        ("/dev/ttyFAKE0", "/dev/ttyFAKE0"),
        ("/DEV/TTYFAKE0", "/dev/ttyFAKE0"),
        ("/dev/ttyNONE", None),
        ("/dev/ttyFAKE2", None),  # not of this family
    ])
    def test_one_address_gives_the_record_itself(self, bench, address, expected):
        result = bench.base.discover(address)
        if expected is None:
            assert result == []
        else:
            assert isinstance(result, C.IoddMasterBridge) and result.address == expected

    def test_without_address_always_a_list(self, bench):
        bench.extra = PORTS[:1]
        result = bench.base.discover()
        assert isinstance(result, list) and devices(result) == ["/dev/ttyFAKE0"]


class TestRecords:
    def test_record_from_master_information(self, bench):
        record = bench.base.discover("/dev/ttyFAKE1")
        assert (record.address, record.mac, record.name, record.serial) == ("/dev/ttyFAKE1", None, "ttyFAKE1", "B2")
        assert (record.vendorId, record.deviceId, record.vendor, record.productName, record.productCode,
                record.fwVersion) == (1, 1, "Pepperl+Fuchs", PF_INFO["Product Name"], PF_INFO["Product Code"],
                                      "1.2.0")
        assert list(record.special.items()) == [("USB VID", 0x2843), ("USB PID", 0x0203),
                                                ("USB Manufacturer", "Vendor Inc.")]

    def test_information_without_ids_keeps_usb_ids(self, bench):
        info = {k: v for k, v in PF_INFO.items() if k not in ("Vendor ID", "Device ID")}
        bench.base._getMasterInfo = lambda address, options=None, noLock=False: (info, None)
        record = bench.base.discover("/dev/ttyFAKE0")
        assert (record.vendorId, record.deviceId) == (0x2843, 0x0201)

    def test_port_without_manufacturer(self, bench):
        bench.extra = [port("/dev/ttyFAKE9", 0x2843, 0x0201, None, manufacturer=None)]
        record = bench.base.discover("/dev/ttyFAKE9")
        assert record.special["USB Manufacturer"] == "" and record.serial is None

    def test_info_with_address_opens_nothing(self, bench):
        info = dict(PF_INFO, **{"Vendor Name": "From caller"})
        record = bench.base.discover("/dev/ttyFAKE0", None, None, info)
        assert bench.reads == [] and record._master is None and record.vendor == "From caller"

    def test_info_without_address_is_not_used(self, bench):
        records = bench.base.discover(None, None, None, {"Vendor Name": "From caller"})
        assert [r.vendor for r in records] == ["Pepperl+Fuchs"] * 2 and len(bench.reads) == 2

    def test_each_port_read_gets_its_own_options(self, bench):
        options = {"addrCheck": True, "timeout": 0.5}
        bench.base.discover(options=options, noLock=True)
        assert options == {"addrCheck": True, "timeout": 0.5}
        assert [(a, o["serial"], o["special"]["USB PID"], o["timeout"], n) for a, o, n in bench.reads] == [
            ("/dev/ttyFAKE0", "A1", 0x0201, 0.5, True), ("/dev/ttyFAKE1", "B2", 0x0203, 0.5, True)]

    def test_discovery_statistics(self, bench):
        bench.base.discover()
        for device in ("/dev/ttyFAKE0", "/dev/ttyFAKE1"):
            assert bench.base._getStat(device).discoveryAllDuration.count == 1


class TestPortFailures:
    def test_master_that_cannot_be_opened_is_left_out(self, bench):
        def readInfo(address, options=None, noLock=False):
            if address == "/dev/ttyFAKE0":
                raise Tarvosk.CouldNotOpenMasterException("busy")
            if address == "/dev/ttyFAKE2":
                return None, None
            return dict(PF_INFO), None

        bench.base._getMasterInfo = readInfo
        assert devices(bench.base._getSerialMasters((0,), 0)) == ["/dev/ttyFAKE1", "/dev/ttyFAKE3",
                                                                 "/dev/ttyFAKE4"]

    def test_other_error_ends_the_pass_and_frees_the_lock(self, bench):
        def readInfo(address, options=None, noLock=False):
            raise KeyError("Vendor Name")

        bench.base._getMasterInfo = readInfo
        with pytest.raises(KeyError):
            bench.base.discover()
        assert bench.base._threadLock.acquire(blocking=False)
        bench.base._threadLock.release()


class TestBaseDriver:
    def test_one_driver_per_kind(self, bench):
        with pytest.raises(Tarvosk.DriverException, match=r"^PEER-USB already active\.$"):
            PeerUsbBaseDriver()
        bench.base.close()
        again = PeerUsbBaseDriver()
        assert again.isValid() and again.getDriverInfo()["name"] == "PEER-USB"
        again.close()

    def test_exist(self):
        assert C.SerialBaseDriver.exist() == (True, True, None, None)

    @pytest.mark.parametrize("error, converted", [
        (Tarvosk.DriverException("no answer"), True),
        (Tarvosk.CouldNotOpenMasterException("no port"), True),
        (serial.SerialTimeoutException("write timeout"), True),
        (ValueError("bad"), False),
    ])
    def test_get_master_converts_open_failures(self, bench, error, converted):
        def masterType(*args):
            raise error

        bench.base.getMasterDriverType = lambda: masterType
        expected = Tarvosk.CouldNotOpenMasterException if converted else type(error)
        with pytest.raises(expected) as info:
            bench.base.getMaster("/dev/ttyFAKE0")
        assert str(info.value) == str(error)

    def test_master_information_of_another_family(self, bench):
        class Foreign:
            baseDrv = object()

        del bench.base._getMasterInfo
        C.IoddBaseDriver.commonDrivers._masters["/dev/ttyFAKE0"] = Foreign()
        try:
            assert bench.base._getMasterInfo("/dev/ttyFAKE0") == (None, None)
            assert bench.base.getMasterInfo("/dev/ttyFAKE0") is None
        finally:
            del C.IoddBaseDriver.commonDrivers._masters["/dev/ttyFAKE0"]


class TestUsbNames:
    @pytest.mark.parametrize("vid, pid, expected", [
        (0x2843, 0x0201, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
        (0x2843, 0x0203, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
        (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    ])
    def test_known_masters(self, vid, pid, expected):
        assert C.SerialBaseDriver._usbToNameCode(vid, pid) == expected

    @pytest.mark.parametrize("vendors, expected", [
        ({9776: "ifm electronic gmbh"}, "ifm electronic gmbh, pid 4193"),
        ({}, "vid 9776, pid 4193"),
    ])
    def test_other_masters(self, monkeypatch, vendors, expected):
        monkeypatch.setattr(C.IoddMasterDriver, "_vendors", vendors)
        monkeypatch.setattr(C.IoddMasterDriver, "_readVendorList", staticmethod(lambda: None))
        assert C.SerialBaseDriver._usbToNameCode(0x2630, 0x1061) == (expected, "")


def test_without_pyserial_the_module_loads_and_usb_operations_say_so():
    code = """
import sys
sys.modules["serial"] = None  # pySerial cannot be imported
import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
assert not hasattr(C, "serial")

class Kind(C.SerialBaseDriver):
    @staticmethod
    def driverName():
        return "NO-SERIAL"

class Master(C.UsbSerialMasterDriver):
    address, handle, _connected, _timeout = "/dev/ttyUSB0", None, False, 2.3

drv = Kind()
for call in (lambda: drv._getSerialMasters((0,), 0), lambda: Master.__new__(Master).connect()):
    try:
        call()
    except Tarvosk.DriverException as e:
        print(e)
"""
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all("pySerial" in line for line in lines)
