"""Multi-data read and write of the simulated master: entries for ports and for device
objects, result shapes, value lookup, IO-Link errors and the write error mode."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import plug

F = _Quellin.MultiDataFunc
FAIL, RETURN = _Quellin.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_FAIL, 0


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


@pytest.fixture
def two(base):
    """A connected master "m" with devices at ports 1 and 2 (2 bytes in, 1 byte out)."""
    master = base.createSimMasterDriver("m", 3)
    devs = [plug(master, 1, params={(24, 1): b"a"}), plug(master, 2)]
    devs[0].core.setReadProcessData(b"\x00\x01")
    devs[1].core.setReadProcessData(b"\x00\x02")
    devs[0].core.setReadDigitalInput(1)
    master.connect(check=True)
    return master, devs


def entry(func, *args):
    return (func, []) + args


class TestPrepare:
    def test_prepare(self, conn):
        first, second = conn.prepareMultiData(F.READ, "g"), conn.prepareMultiData(F.WRITE, "g", 1, 2)
        assert first == ([], "g") == second and first[0] is not second[0]


class TestRead:
    def test_result_shapes(self, two):
        master, _ = two
        assert master.readMultiData([], None) == {}
        assert master.readMultiData([entry(F.READ_PROCESS_DATA, 1)], None) == {"processData": b"\x00\x01"}
        coll = [entry(F.READ_PROCESS_DATA, 1), entry(F.READ_DIGITAL_INPUT, 1), entry(F.READ_PROCESS_DATA, 2),
                entry(F.READ_DIGITAL_INPUT, 0)]
        assert master.readMultiData(coll, None) == {"processData": [b"\x00\x01", b"\x00\x02"], "digitalInput": [1, 0]}

    def test_device_entries(self, two):
        master, devs = two
        iodd = devs[1].iodd
        coll = [entry(F.READ_PROCESS_DATA | F.DEVICE | F.RAW, iodd), entry(F.READ_PROCESS_DATA | F.DEVICE, iodd),
                entry(F.READ_DIGITAL_INPUT | F.DEVICE | F.RAW, devs[0].iodd)]
        assert master.readMultiData(coll, None) == {"processData": [b"\x00\x02", 2], "digitalInput": 1}

    def test_variables(self, two):
        master, devs = two
        one_port = [entry(F.READ, 1, 16, 0), entry(F.READ, 1, 24, 1), entry(F.READ_PROCESS_DATA, 2)]
        assert master.readMultiData(one_port, None) == {
            "variable": {16: b"Kestrix", (24, 1): b"a"}, "processData": b"\x00\x02"}
        two_ports = [entry(F.READ, 1, 16, 0), entry(F.READ, 2, 18, 0), entry(F.READ | F.DEVICE, devs[1].iodd, 24, 0)]
        assert master.readMultiData(two_ports, None) == {"variable": {
            "port 1": {16: b"Kestrix"}, "port 2": {18: b"Sensor"}, "device": {24: b"SN-1"}}}

    def test_iolink_errors_become_values(self, two):
        master, _ = two
        result = master.readMultiData([entry(F.READ, 1, 99, 0), entry(F.READ, 1, 16, 0), entry(F.READ, 1, 16, 0)],
                                      None)
        assert isinstance(result["variable"][99], Tarvosk.IOLinkException) and result["variable"][16] == b"Kestrix"

    @pytest.mark.parametrize("coll, error", [
        ([entry(F.READ_PROCESS_DATA, 1), entry(F.WRITE, 1, 16, 0)], NotImplementedError),
        ([(F.READ,)], ValueError),
        ([entry(F.READ, 1, 16)], IndexError),
        ([entry(F.READ_PROCESS_DATA, 0), entry(F.READ_PROCESS_DATA)], IndexError),
    ])
    def test_failures_end_the_call(self, two, coll, error):
        with pytest.raises(error):
            two[0].readMultiData(coll, None)

    def test_connection_check(self, sim):
        with pytest.raises(Tarvosk.MasterNotConnectedException):
            sim.readMultiData([entry(F.READ_PROCESS_DATA, 1)], None)


class TestWrite:
    def test_process_data_and_outputs(self, two):
        master, _ = two
        core = master.core
        assert master.writeMultiData([], None, {}, RETURN) == {}
        coll = [entry(F.WRITE_PROCESS_DATA, 1), entry(F.WRITE_DIGITAL_OUTPUT, 0), entry(F.WRITE_PROCESS_DATA, 2)]
        values = {"processData": (b"\x0a", b"\x0b"), "digitalOutput": [1]}
        assert master.writeMultiData(coll, None, values, FAIL) == {"processData": [0, 0], "digitalOutput": 0}
        assert core.pdOut[1:] == [b"\x0a", b"\x0b"] and core._digitalOutput[0] == 1
        master.writeMultiData(coll[::2], None, {"processData": b"\x0c"}, FAIL)
        assert core.pdOut[1:] == [b"\x0c", b"\x0c"]
        with pytest.raises(IndexError):
            master.writeMultiData(coll[::2], None, {"processData": [b"\x0d"]}, RETURN)
        assert core.pdOut[1:] == [b"\x0d", b"\x0c"]

    def test_device_entries(self, two):
        master, devs = two
        iodd = devs[1].iodd
        coll = [entry(F.WRITE_PROCESS_DATA | F.DEVICE | F.RAW, iodd), entry(F.WRITE_PROCESS_DATA | F.DEVICE, iodd),
                entry(F.WRITE_DIGITAL_OUTPUT | F.DEVICE | F.RAW, iodd)]
        result = master.writeMultiData(coll, None, {"processData": [b"\x05", 6], "digitalOutput": 1}, FAIL)
        assert result == {"processData": [0, 0], "digitalOutput": 0}
        assert master.core.pdOut[2] == b"\x06" and master.core._digitalOutput[2] == 1

    def test_variable_keys(self, two):
        master, devs = two
        coll = [entry(F.WRITE, 1, 16, 0), entry(F.WRITE, 1, 24, 1)]
        values = {"variable": {16: None, "index_16": b"K", "index_24_1": b"b"}}
        assert master.writeMultiData(coll, None, values, FAIL) == {"variable": {"index_16": 0, "index_24_1": 0}}
        assert devs[0].core.params[(16, 0)] == b"K" and devs[0].core.params[(24, 1)] == b"b"
        with pytest.raises(KeyError):
            master.writeMultiData([entry(F.WRITE, 1, 18, 0)], None, values, FAIL)

    def test_variable_locations(self, two):
        master, devs = two
        coll = [entry(F.WRITE, 1, 16, 0), entry(F.WRITE, 2, 18, 0), entry(F.WRITE | F.DEVICE, devs[1].iodd, 24, 0)]
        values = {"variable": {"port 1": {16: b"A"}, "port_2": {18: b"B"}, "device": {24: b"C"}}}
        assert master.writeMultiData(coll, None, values, FAIL) == {
            "variable": {"port 1": {16: 0}, "port 2": {18: 0}, "device": {24: 0}}}
        assert devs[0].core.params[(16, 0)] == b"A"
        assert devs[1].core.params[(18, 0)] == b"B" and devs[1].core.params[(24, 0)] == b"C"

    def test_error_modes(self, two):
        master, devs = two
        coll = [entry(F.WRITE, 1, 99, 1), entry(F.WRITE, 1, 16, 0)]
        values = {"variable": {(99, 1): b"x", 16: b"Z"}}
        result = master.writeMultiData(coll, None, values, RETURN)
        assert isinstance(result["variable"][(99, 1)], Tarvosk.IOLinkException) and result["variable"][16] == 0
        devs[0].core.params[(16, 0)] = b"Kestrix"
        with raises(Tarvosk.DriverException, "Failed writing variable at port 1 (99, 1): b'x'"):
            master.writeMultiData(coll, None, values, 1)
        assert devs[0].core.params[(16, 0)] == b"Kestrix"
        assert master.writeMultiData([entry(F.WRITE_DIGITAL_OUTPUT, 0)], None, {"digitalOutput": 1}, 1) == {
            "digitalOutput": 0}

    def test_failed_process_data_message(self, two, monkeypatch):
        master, _ = two
        monkeypatch.setattr(master.core, "writeProcessData", lambda ports, pdOut, stat: 5)
        with raises(Tarvosk.DriverException, "Failed writing processData at port 2 : b'\\x01'"):
            master.writeMultiData([entry(F.WRITE_PROCESS_DATA, 2)], None, {"processData": b"\x01"}, FAIL)

    def test_other_kinds(self, two):
        with pytest.raises(NotImplementedError):
            two[0].writeMultiData([entry(F.READ_PROCESS_DATA, 1)], None, {}, FAIL)
