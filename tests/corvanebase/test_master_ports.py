"""IoddMasterDriver: port selection, port modes, page 1 and the identification helpers."""
import array

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb
from support.scripted_master import DeviceDriver, Master, make_master, registry  # noqa: F401

Mode = Master.Mode
Insp = Master.InspectionLevel


@pytest.fixture
def m(make_master):
    master = make_master()
    master.modes = {0: Mode.INACTIVE, 1: Mode.OPERATE, 2: Mode.SIO_INPUT, 3: Mode.PREOPERATE}
    return master


class TestParsePorts:
    @pytest.mark.parametrize("ports, data, expected", [
        (None, None, [0, 1, 2, 3]),
        (None, ["a", "b"], [0, 1]),
        (None, ("a", "b"), [0, 1, 2, 3]),
        (-1, None, [3]),
        ([-4, -5, 7], None, [0, -5, 7]),
        ([2, 2], None, [2, 2]),
        ([], None, []),
        ("2", None, [2]),
        (2.7, None, [2]),
        ([True], None, [1]),
        (range(1, 3), None, [1, 2]),
        (array.array("b", [3, -2]), None, [3, 2]),
    ])
    def test_selection(self, m, ports, data, expected):
        assert m._parsePorts(ports, data) == expected

    def test_callers_sequence_untouched_and_errors(self, m):
        ports = [-1, 0]
        assert m._parsePorts(ports) == [3, 0] and ports == [-1, 0]
        with pytest.raises(ValueError):
            m._parsePorts("two")
        with pytest.raises(TypeError):
            m._parsePorts([object()])

    @pytest.mark.parametrize("ret, ports, single", [
        ([5], 2, True), ([5], 2.0, True), ([5], True, True), ([5], [2], False), ([5], (2,), False),
        ([5], None, False), ([5], "2", False), ([5, 6], 2, False), ([], 2, False),
    ])
    def test_single_port_ret(self, ret, ports, single):
        assert Master.isSinglePortRet(ret, ports) is single


class TestPortModes:
    def test_get_port_modes(self, m):
        assert m.getPortModes(1) == Mode.OPERATE
        assert m.getPortModes([1]) == [Mode.OPERATE]
        assert m.getPortModes((1, 2)) == Mode.OPERATE
        assert m.getPortModes(-1) == Mode.PREOPERATE
        assert m.getPortModes() == [Mode.INACTIVE, Mode.OPERATE, Mode.SIO_INPUT, Mode.PREOPERATE]
        calls = []
        m.getPortMode = lambda port, noLock=False: calls.append(port)
        assert m.getPortModes([]) == [] and calls == []
        with pytest.raises(IndexError):
            m.getPortModes(())

    def test_set_port_modes_marks_last_port(self, m):
        assert m.setPortModes([0, 1, 2], Mode.OPERATE) is None
        assert [(c["port"], c["lastPort"]) for c in m.portConfigCalls] == [(0, False), (1, False), (2, True)]
        first = m.portConfigCalls[0]
        assert (first["pinCQ"], first["pinDIO"], first["inBytes"], first["outBytes"], first["vid"], first["did"]) == (
            Mode.OPERATE, None, 32, 32, 0, 0)
        assert (first["dsCfg"], first["iolVer"], first["inspLevel"]) == (
            Master.DataStorageCfg.DISABLED, Master.IolVersion.IOL_11, Insp.NO_CHECK)
        assert (first["noLock"], first["check"]) == (False, True)

    def test_set_port_modes_order_of_arguments(self, m):
        m.setPortModes(2, Mode.SIO_OUTPUT, Master.DioMode.INPUT, Master.DataStorageCfg.UPLOAD,
                       Master.IolVersion.IOL_10, Insp.IDENTICAL, 888, 5, 2, 4)
        (call,) = m.portConfigCalls
        assert call == dict(port=2, pinCQ=Mode.SIO_OUTPUT, pinDIO=Master.DioMode.INPUT, inBytes=2, outBytes=4,
                            dsCfg=Master.DataStorageCfg.UPLOAD, iolVer=Master.IolVersion.IOL_10,
                            inspLevel=Insp.IDENTICAL, vid=888, did=5, lastPort=True, noLock=False, check=True)

    def test_set_port_modes_failures(self, m):
        with pytest.raises(IndexError):
            m.setPortModes([])
        assert m.portConfigCalls == []
        calls = []

        def failing(port, *args, **kwargs):
            calls.append(port)
            if port == 1:
                raise Tarvosk.DriverException("no answer")

        m.setPortConfig = failing
        with pytest.raises(Tarvosk.DriverException):
            m.setPortModes([0, 1, 2])
        assert calls == [0, 1]


class TestPorts:
    def test_connected_ports_from_registry(self, m, registry):
        assert (m._getPorts(True), m._getPorts(False), m._getPorts()) == ([], [0, 1, 2, 3], [0, 1, 2, 3])
        m.connect()
        registry.addPort(m.address, 2, DeviceDriver())
        registry.addPort(m.address, 0, DeviceDriver())
        assert (m._getPorts(True), m._getPorts(False), m._getPorts(None)) == ([2, 0], [1, 3], [0, 1, 2, 3])


class TestPage1:
    @pytest.fixture
    def stat(self, monkeypatch):
        calls = []
        stats = type("Stats", (), {"getDevStatistics": lambda self, drv, port: calls.append(port) or "stat"})
        monkeypatch.setattr(cb.IoddBaseDriver, "globalStat", stats())
        return calls

    def test_page_decoded_by_device_driver(self, m, stat, monkeypatch):
        seen = []
        monkeypatch.setattr(cb.Corvane, "parseDirectParameterPage",
                            staticmethod(lambda page, subIdx=0: seen.append(page) or ("info", 2, 1, 10.0)), raising=False)
        reads = []
        m.read = lambda *args: reads.append(args) or b"page"
        assert m.readPage1(3, "iodd", noLock=True) == ("info", 2, 1, 10.0)
        assert reads == [(3, 0, 0, "stat", "iodd", True)] and seen == [b"page"] and stat == [3]

    def test_read_failure(self, m, stat):
        m.page1 = Tarvosk.CommException("timed out")
        with pytest.raises(Tarvosk.DriverException, match="^Device not found: timed out$"):
            m.readPage1(1)
        assert m.readPage1(1, noneIfException=True) == (None, None, None, None)

    def test_read_answering_none(self, m, stat):
        m.page1 = None
        assert m.readPage1(1) == (None, None, None, None)

    def test_statistics_failure_is_a_read_failure(self, m, monkeypatch):
        monkeypatch.setattr(cb.IoddBaseDriver, "globalStat", None)
        with pytest.raises(Tarvosk.DriverException, match="^Device not found: "):
            m.readPage1(1)

    def test_interrupt_passes(self, m, stat):
        m.page1 = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            m.readPage1(1, noneIfException=True)


class TestStaticHelpers:
    @pytest.mark.parametrize("mode, level", [
        (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
        (Mode.SIO_INPUT, 0), (Mode.FALLBACK, 0), (None, 0), (8, 2),
    ])
    def test_has_iolink(self, mode, level):
        assert Master._hasIolink(mode) == level

    @pytest.mark.parametrize("val, result", [
        (b"\x00\x00", False), (b"\x00\x01", True), (bytearray(), False), (0, False), (None, False), ("0", True),
        ([], False), (5, True),
    ])
    def test_bool_value(self, val, result):
        assert Master.getBoolValue(val) is result

    @pytest.mark.parametrize("level, vid, did", [(Insp.NO_CHECK, None, None), (Insp.IDENTICAL, 5, 1), (0, 0, 0)])
    def test_validation_accepted(self, level, vid, did):
        assert Master.checkValidationCfg(level, vid, did) is None

    @pytest.mark.parametrize("level, vid, did", [(Insp.COMPATIBLE, 5, 0), (Insp.FAMILY_COMPATIBLE, None, 1)])
    def test_validation_refused(self, level, vid, did):
        with pytest.raises(ValueError, match='^No vendor and device ID specified along with "compatible" inspection'):
            Master.checkValidationCfg(level, vid, did)

    @pytest.mark.parametrize("index, var, name", [
        (0x10, None, "vendorName"), (0x12, {"name": "x"}, "productName"), (0x18, None, "applicationSpecificTag"),
        (0x19, None, "Index 25"), (0x19, {"name": "Custom"}, "Custom"), (0x40, {}, "Index 64"),
    ])
    def test_ident_name(self, index, var, name):
        assert Master.getIdentName(index, var) == name

    def test_ident_name_errors(self):
        with pytest.raises(KeyError):
            Master.getIdentName(0x40, {"other": 1})
        with pytest.raises(TypeError):
            Master.getIdentName("16")
