"""The device driver Corvane (construction, page-1 cache, the calls it passes to its master
with its port) and CommonDrv (IO-Link state and process-data checks)."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

M = C.IoddMasterDriver
Mode = M.Mode
PAGE = bytes([0x00, 0x49, 0x0A, 0x1B, 0x11, 0x82, 0x10, 0x01, 0x02, 0x00, 0x01, 0x03, 0, 0, 0, 0])
PORT = 3


class Stats:
    """The process-wide statistics object: one device statistics object per device driver."""

    def __init__(self):
        self.calls = []

    def getDevStatistics(self, drv, port=None, address=None):
        self.calls.append((drv, port, address))
        return ("devStat", id(drv))


@pytest.fixture
def stats(monkeypatch):
    s = Stats()
    monkeypatch.setattr(C.IoddBaseDriver, "globalStat", s)
    return s


class RecordingMaster:
    """Records every call and answers ("result", name); page 1 comes from `page`."""

    def __init__(self, page=PAGE):
        self.calls = []
        self.baseDrv = "masterBase"
        self._portModes = [None] * 5
        self.page = page

    def readPage1(self, port, iodd):
        self.calls.append(("readPage1", port, iodd))
        return C.Corvane.parseDirectParameterPage(self.page)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def op(*args):
            self.calls.append((name,) + args)
            return ("result", name)

        return op


class Family:
    @staticmethod
    def driverName():
        return "FAKE"


class Device(C.CommonDrv):
    def connected(self):
        return self._connected

    def _updateTimeout(self, minTimeout):
        self.__dict__.setdefault("timeouts", []).append(minTimeout)

    @staticmethod
    def getBaseDriverType():
        return Family


class DeviceObject:
    _logger = "deviceLogger"


def device(master=None, connected=True, **kw):
    d = Device(RecordingMaster() if master is None else master, PORT, DeviceObject(), **kw)
    d._connected = connected
    return d


class TestConstruction:
    def test_fresh_object(self, stats):
        d = Device(RecordingMaster(), PORT, "iodd")
        assert (d.master.baseDrv, d.baseDrv, d.port, d.iodd) == ("masterBase", "masterBase", PORT, "iodd")
        assert stats.calls == [(d, None, None)] and d.stat == ("devStat", id(d))
        assert (d._connected, d._connectediodd, d.vendorId, d.deviceId) == (False, None, 0, 0)
        assert d.getCachedPage1() is None and d.getCachedDevIdent() is None and d.hasIsduSupport() is None
        assert d.pdInByteLength is None and d.pdOutByteLength is None and d._masterCycleTimeSec is None
        assert d.varPdStatus is None

    def test_own_base_driver(self, stats):
        assert Device(master=RecordingMaster(), port=1, iodd=None, baseDrv="own").baseDrv == "own"

    def test_without_statistics_tree(self, monkeypatch):
        monkeypatch.setattr(C.IoddBaseDriver, "globalStat", None)
        with pytest.raises(AttributeError):
            Device(RecordingMaster(), PORT, None)

    def test_driver_name(self, stats):
        assert Device.driverName() == "FAKE" and device().driverName() == "FAKE"
        with pytest.raises(Tarvosk.NotImplementedAbstract):
            C.Corvane.driverName()


class TestPage1Cache:
    def test_connect_read(self, stats):
        d = device()
        d._connectReadPage1()
        assert d.master.calls == [("readPage1", PORT, d.iodd)]
        assert d.getCachedPage1()["Vendor ID"] == 258 and (d.vendorId, d.deviceId) == (258, 259)
        assert (d.pdInByteLength, d.pdOutByteLength, d.hasIsduSupport()) == (3, 2, True)
        assert d._masterCycleTimeSec == 0.01 and d.timeouts == [0.01 * 232]

    def test_undefined_cycle_time_keeps_the_last(self, stats):
        d = device()
        d._connectReadPage1()
        page = bytearray(PAGE)
        page[1], page[8] = 0, 9
        d.master.page = bytes(page)
        d._connectReadPage1()
        assert d.vendorId == 265 and d._masterCycleTimeSec == 0.01 and d.timeouts == [0.01 * 232]

    def test_reserved_cycle_time(self, stats):
        page = bytearray(PAGE)
        page[1] = 0xC0
        d = device(RecordingMaster(bytes(page)))
        d._connectReadPage1()
        assert d._masterCycleTimeSec == -0.001 and d.timeouts == [-0.001 * 232]

    def test_wrong_result_count(self, stats):
        d = device()
        d.master.readPage1 = lambda port, iodd: (1, 2, 3)
        with pytest.raises(ValueError):
            d._connectReadPage1()

    def test_master_information(self, stats):
        d = device()
        assert d.getMasterInfo() == ("result", "getMasterInfo") and d.isValid() == ("result", "isValid")
        assert d.getDeviceInfo() == ("result", "getDeviceInfo")
        assert d.master.calls[-1] == ("getDeviceInfo", PORT, range(16, 25), "deviceLogger")
        d.master = None
        assert d.getMasterInfo() is None


def cb(*args):
    pass


# Operation, its arguments, the master call it makes, whether it returns the master's result.
FORWARD = [
    ("isStreamingActive", (), ("isStreamingActive", PORT), True),
    ("streamProcessDataGetNumErrors", (), ("streamProcessDataGetNumErrors",), True),
    ("streamProcessDataStart", (),
     ("streamProcessDataStart", PORT, None, 100, None, None, "", False, None, None, False, None), False),
    ("streamProcessDataStart", ("f.txt", 20, True, "dev", "%S", True, [1], cb, True, False),
     ("streamProcessDataStart", PORT, "f.txt", 20, True, "dev", "%S", True, [1], cb, True, False), False),
    ("getStreamTable", (), ("getStreamTable",), True),
    ("streamProcessDataEstimatedTime", (5,), ("streamProcessDataEstimatedTime", PORT, 5, 0), True),
    ("streamProcessDataStop", (), ("streamProcessDataStop", PORT, 0, 0), True),
    ("streamProcessDataStop", (0, 2.5), ("streamProcessDataStop", PORT, 0, 2.5), True),
    ("readEvent", (), ("readEvent", PORT), True),
    ("getStatusEventAvailable", (), ("getStatusEventAvailable", PORT), True),
    ("getStatusPdInvalid", (), ("getStatusPdInvalid", PORT), True),
    ("getEventCollectionSize", (), ("getEventCollectionSize", PORT), True),
    ("setEventCollectionSize", (4,), ("setEventCollectionSize", PORT, 4), True),
    ("getEventCollection", (), ("getEventCollection", PORT), True),
    ("clearEventCollection", (), ("clearEventCollection", PORT), False),
    ("getEventCallback", (), ("getEventCallback", PORT), True),
    ("setEventCallback", (), ("setEventCallback", PORT, None, None), False),
    ("setEventCallback", (cb, "dev"), ("setEventCallback", PORT, cb, "dev"), False),
]
PINS = [
    ("readDigitalInput", (), "readDigitalInput", (), True),
    ("writeDigitalOutput", (1,), "writeDigitalOutput", (1,), False),
    ("getWriteDigitalOutput", (), "getWriteDigitalOutput", (), True),
    ("readSioInput", (), "readSioInput", (), True),
    ("writeSioOutput", (True,), "writeSioOutput", (True,), False),
    ("getWriteSioOutput", (), "getWriteSioOutput", (), True),
]


class TestForwarding:
    @pytest.mark.parametrize("op,args,call,returns", FORWARD, ids=[f[0] for f in FORWARD])
    def test_passed_with_port(self, stats, op, args, call, returns):
        d = device(connected=False)
        result = getattr(d, op)(*args)
        assert d.master.calls == [call]
        assert result == (("result", call[0]) if returns else None)

    @pytest.mark.parametrize("op,args,name,values,returns", PINS, ids=[p[0] for p in PINS])
    def test_pins(self, stats, op, args, name, values, returns):
        d = device()
        result = getattr(d, op)(*args)
        assert d.master.calls == [(name, PORT) + values + (d.stat,)]
        assert result == (("result", name) if returns else None)

    @pytest.mark.parametrize("op,args", [(p[0], p[1]) for p in PINS])
    def test_pins_need_a_connection(self, stats, op, args):
        for master in (RecordingMaster(), None):
            d = device(connected=False)
            d.master = master
            with pytest.raises(Tarvosk.NotConnectedException):
                getattr(d, op)(*args)
            assert master is None or master.calls == []

    def test_without_master(self, stats):
        d = device()
        d.master = None
        assert d.readDigitalInput() == 0 and d.readSioInput() == 0
        for op, args, _, _, _ in PINS[1:3] + PINS[4:]:
            with pytest.raises(Tarvosk.NotConnectedException):
                getattr(d, op)(*args)
        for op, args, _, _ in FORWARD:
            with pytest.raises(Tarvosk.NotConnectedException):
                getattr(d, op)(*args)

    def test_abstract_connection_check(self, stats):
        d = C.Corvane(RecordingMaster(), PORT, None)
        with pytest.raises(Tarvosk.NotImplementedAbstract):
            d.readSioInput()


class TestCommonDrv:
    @pytest.mark.parametrize("mode,code", [
        (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
        (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0), (Mode.STARTUP, 0), (Mode.FALLBACK, 0),
    ])
    def test_has_iolink_from_cached_mode(self, stats, mode, code):
        d = device()
        d.master._portModes[PORT] = mode
        assert d.hasIolink() == code and d.hasIolink(True) == code and d.master.calls == []

    def test_has_iolink_asks_the_master_without_a_cached_mode(self, stats):
        d = device()
        d.master.getPortMode = lambda port: d.master.calls.append(("getPortMode", port)) or Mode.OPERATE
        assert d.hasIolink() == 2 and d.master.calls == [("getPortMode", PORT)]
        assert d.master._portModes[PORT] is None

    def test_has_iolink_not_connected(self, stats):
        d = device(connected=False)
        d.master = None
        assert d.hasIolink() == -1

    # Operation, arguments, port mode, lengths in/out, the error text or None for the master call.
    @pytest.mark.parametrize("op,args,mode,pdIn,pdOut,error", [
        ("readProcessData", (), Mode.OPERATE, 2, 0, None),
        ("readProcessData", (), Mode.OPERATE, 0, 2, "Process data in is not available."),
        ("readProcessData", (), Mode.PREOPERATE, -1, 2, "Process data in is not available."),
        ("readProcessData", (), Mode.SIO_INPUT, 0, 0, None),
        ("writeProcessData", (b"\x01",), Mode.OPERATE, 0, 1, None),
        ("writeProcessData", (b"\x01",), Mode.OPERATE, 2, 0, "Process data out is not available."),
        ("getWriteProcessData", (), Mode.OPERATE, 2, 0, "Process data out is not available."),
        ("getWriteProcessData", (), Mode.INACTIVE, 0, 0, None),
        ("transferProcessData", (b"\x01",), Mode.OPERATE, 1, 1, None),
        ("transferProcessData", (b"\x01",), Mode.SIO_INPUT, 1, 0, "Process data in/out is not available."),
        ("transferProcessData", (b"\x01",), Mode.SIO_INPUT, 0, 1, "Process data in/out is not available."),
    ])
    def test_process_data(self, stats, op, args, mode, pdIn, pdOut, error):
        d = device()
        d.master._portModes[PORT] = mode
        d.pdInByteLength, d.pdOutByteLength = pdIn, pdOut
        if error:
            with pytest.raises(Tarvosk.DriverException) as err:
                getattr(d, op)(*args)
            assert err.value.message == error and d.master.calls == []
        else:
            assert getattr(d, op)(*args) == ("result", op)
            assert d.master.calls == [(op, PORT) + args + (d.stat,)]

    @pytest.mark.parametrize("op,args", [("readProcessData", ()), ("writeProcessData", (b"",)),
                                         ("transferProcessData", (b"",)), ("getWriteProcessData", ())])
    def test_process_data_needs_a_connection(self, stats, op, args):
        d = device(connected=False)
        d.hasIolink = lambda: pytest.fail("hasIolink asked")
        with pytest.raises(Tarvosk.NotConnectedException):
            getattr(d, op)(*args)
        assert d.master.calls == []
