"""Process data, digital and SIO inputs of the simulated device model."""
import array

import pytest

from kestrix.base import _Quellin
from quellin.simdevice_common import raises
from support.device_description import DeviceDescription, builtin_device, uint

NO_IN = "Process data in is not available"
NO_OUT = "Process data out is not available"


@pytest.fixture
def core(sim):
    """The built-in device: 2 octets in and out, on port 1."""
    return builtin_device().createSim(sim, 1).core


def reads(core, n, op="readProcessData"):
    return [getattr(core, op)() for _ in range(n)]


class TestProcessDataIn:
    def test_device_without_process_data(self, sim):
        desc = DeviceDescription("/iodd/x.xml", identity={"vendorId": 1, "deviceId": 2}, variables=[uint(64, "a")])
        core = desc.createSim(sim, 1).core
        for op, args in [("readProcessData", ()), ("setReadProcessData", (b"\1",))]:
            with raises("DriverException", NO_IN):
                getattr(core, op)(*args)
        for op, args in [("writeProcessData", (b"",)), ("getWriteProcessData", ())]:
            with raises("DriverException", NO_OUT):
                getattr(core, op)(*args)

    def test_new_device_reads_zeros_and_reports_invalid(self, core):
        assert core.getStatusPdInvalid() is True
        assert reads(core, 2) == [bytearray(2)] * 2 and core.getStatusPdInvalid() is True

    def test_sequence_holds_its_last_sample(self, core):
        core.setReadProcessData([b"\1", b"\2", b"\3"])
        assert reads(core, 5) == [b"\1", b"\2", b"\3", b"\3", b"\3"]
        core.setReadProcessData([b"\7", b"\10"])
        assert reads(core, 1) == [b"\7"]

    def test_reads_are_copies(self, core):
        core.setReadProcessData(b"\1\2")
        sample = core.readProcessData()
        sample[0] = 9
        assert core.readProcessData() == b"\1\2" and isinstance(sample, bytearray)

    @pytest.mark.parametrize("given, samples", [
        ([1, 2], [b"\1\2"]),
        ([[1, 2], (3, 4)], [b"\1\2", b"\3\4"]),
        ((b"\1", bytearray(b"\2")), [b"\1", b"\2"]),
        (b"\5\6", [b"\5\6"]),
        (array.array("B", [7, 8]), [b"\7\10"]),
    ])
    def test_raw_conversion(self, given, samples):
        converted = _Quellin.SimCommon.convertPdInRaw(list(given) if isinstance(given, tuple) else given)
        assert converted == samples

    def test_raw_conversion_refuses_other_types(self):
        with pytest.raises(ValueError, match="^Invalid raw data type: <class 'int'>$"):
            _Quellin.SimCommon.convertPdInRaw(5)
        with pytest.raises(ValueError):
            _Quellin.SimCommon.convertPdInRaw([[1, 300]])
        with pytest.raises(IndexError):
            _Quellin.SimCommon.convertPdInRaw([])

    def test_given_list_becomes_the_source(self, core):
        samples = [[1, 2], [3, 4]]
        core.setReadProcessData(samples)
        assert core.pdIn is samples and samples == [b"\1\2", b"\3\4"]

    def test_callable_source_and_its_flags(self, core):
        calls = []

        def source(i):
            calls.append(i)
            return bytes([i]), [i % 2 == 1]

        core.setReadProcessData(source, "ignored")
        assert core.pdInInvalid == "ignored"
        assert reads(core, 3) == [b"\0", b"\1", b"\2"] and calls == [0, 1, 2]
        assert core.getStatusPdInvalid() is False

    @pytest.mark.parametrize("answer, error, text", [
        (b"\1", ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((b"\1", [False], 0), ValueError, "too many values to unpack (expected 2)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ])
    def test_callable_source_must_answer_a_pair(self, core, answer, error, text):
        core.setReadProcessData(lambda i: answer)
        with raises(error, text):
            core.readProcessData()

    def test_invalid_flags_follow_the_position(self, core):
        core.setReadProcessData([b"\1", b"\2", b"\3"], [False, True])
        states = []
        for _ in range(3):
            core.readProcessData()
            states.append(core.getStatusPdInvalid())
        assert states == [False, True, True]

    def test_status_query_does_not_move_the_position(self, core):
        core.setReadProcessData([b"\1", b"\2", b"\3"], [False])
        reads(core, 3)
        assert core.getStatusPdInvalid() is False and core.getStatusPdInvalid() is False
        assert core.readProcessData() == b"\3" and core.pdIndex == 2

    def test_empty_flag_list_answers_none(self, core):
        core.setReadProcessData(b"\1\2", [])
        core.readProcessData()
        assert core.getStatusPdInvalid() is None

    def test_failed_setter_keeps_the_source(self, core):
        core.setReadProcessData(b"\1\2")
        with pytest.raises(ValueError):
            core.setReadProcessData(5)
        assert core.readProcessData() == b"\1\2"


class TestProcessDataOut:
    def test_write_stores_bytes_in_the_master(self, sim, core):
        assert core.writeProcessData(bytearray(b"\1\2")) == 0
        assert sim.core.pdOut[1] == b"\1\2" and type(sim.core.pdOut[1]) is bytes
        assert core.writeProcessData(memoryview(b"\3\4")) == 0 and sim.core.pdOut[1] == b"\3\4"

    @pytest.mark.parametrize("value, text", [
        (b"\1\2\3", "Process data out expects 16 bit, data is 24 bit"),
        (b"\1", "Process data out expects 16 bit, data is 8 bit"),
        ([1, 2], "Process data out requires bytes data"),
        (258, "Process data out requires bytes data"),
    ])
    def test_refused_writes(self, sim, core, value, text):
        with raises("DriverException", text):
            core.writeProcessData(value)
        assert sim.core.pdOut[1] == bytearray(2)

    def test_transfer_writes_then_reads(self, sim, core):
        core.setReadProcessData([b"\5\6"])
        assert core.transferProcessData(b"\1\2") == b"\5\6" and sim.core.pdOut[1] == b"\1\2"
        with pytest.raises(Exception):
            core.transferProcessData(b"\1")
        assert core.pdIndex == 0

    def test_valid_flag_of_the_output(self, sim, core):
        assert core.setWriteProcessDataValid(False) == 0
        assert sim.core.evPdOutStatus[1][1] is False


class TestPins:
    @pytest.mark.parametrize("value, expected", [([0, 1], [0, 1, 1, 1]), (True, [1, 1, 1, 1]), ((1, 0), [1, 0, 0, 0])])
    def test_digital_input(self, core, value, expected):
        assert reads(core, 2, "readDigitalInput") == [0, 0]
        core.setReadDigitalInput(value)
        assert reads(core, 4, "readDigitalInput") == expected

    def test_callable_digital_input(self, core):
        core.setReadDigitalInput(lambda i: i * 10)
        assert reads(core, 3, "readDigitalInput") == [0, 10, 20]

    @pytest.mark.parametrize("value, expected", [(1, [1, 1, 1]), ([1, 0], [1, 0, 0])])
    def test_sio_input(self, core, value, expected):
        core.setReadSioInput(value)
        assert reads(core, 3, "readSioInput") == expected

    def test_sio_value_out_of_range_stores_nothing(self, core):
        core.setReadSioInput(1)
        with pytest.raises(OverflowError):
            core.setReadSioInput(300)
        assert core.readSioInput() == 1

    def test_sio_shares_the_process_data_position(self, core):
        core.setReadProcessData([b"\x12\x34", b"\0\1"])
        assert core.readSioInput() == 0x1234
        assert core.readProcessData() == b"\0\1" and core.readSioInput() == 1

    def test_invalid_device_refuses_the_pin_setters(self, sim, core):
        sim.removeSimDevice(core.master.core._simDeviceDrivers[1])
        with raises("DriverException", "Simulation device is invalid"):
            core.setReadDigitalInput(1)
