"""The Data Storage content codec and the multi-data port helpers of IoddMasterDriver."""
import struct
from types import SimpleNamespace

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from support.data_master import DataMaster

M = C.IoddMasterDriver
F = C.MultiDataFunc


class TestDataStorageContent:
    @pytest.mark.parametrize("indexList,dsdata,endian,content", [
        ([], {}, ">H", b""),
        ([(0x40, 0)], {0x40: {0: b"\x01\x02"}}, ">H", bytes.fromhex("004000020102")),
        ([(0x40, 0)], {0x40: {0: b"\x01\x02"}}, "<H", bytes.fromhex("400000020102")),
        ([(0x40, 0)], {0x40: {0: b""}}, ">H", bytes.fromhex("00400000")),
        # Only the listed pairs, in the list's order; an index of 0 is written like any other.
        ([(2, 1), (0, 0)], {0: {0: b"\x09"}, 2: {1: bytearray(b"\xaa"), 7: b"\xff"}}, ">H",
         bytes.fromhex("00020101aa00000001" "09")),
        (((1, 0) for _ in range(1)), {1: {0: b"x" * 255}}, "<H", b"\x01\x00\x00\xff" + b"x" * 255),
    ])
    def test_encode(self, indexList, dsdata, endian, content):
        assert M._encodeDS(indexList, dsdata, endian) == content

    @pytest.mark.parametrize("content,endian,indexList,dsdata", [
        (b"", "big", [], {}),
        (bytes.fromhex("004000020102000000"), "big", [(64, 0)], {64: {0: b"\x01\x02"}}),
        (bytes.fromhex("4000000201020000"), "little", [(64, 0)], {64: {0: b"\x01\x02"}}),
        # The same pair twice: listed twice, the later data kept.
        (bytes.fromhex("00400001aa00400001bb00410100"), "big", [(64, 0), (64, 0), (65, 1)],
         {64: {0: b"\xbb"}, 65: {1: b""}}),
    ])
    def test_decode(self, content, endian, indexList, dsdata):
        assert M._decodeDS(dsbytes=content, endian=endian) == (indexList, dsdata)

    @pytest.mark.parametrize("endian,name", [(">H", "big"), ("<H", "little")])
    def test_round_trip(self, endian, name):
        indexList = [(0x1234, 7), (0x100, 0), (0xFFFF, 255)]
        dsdata = {0x1234: {7: b"\x01"}, 0x100: {0: b""}, 0xFFFF: {255: bytes(range(200))}}
        content = M._encodeDS(indexList, dsdata, endian)
        assert M._decodeDS(content, name) == (indexList, dsdata)
        assert M._encodeDS(*M._decodeDS(content, name), endian) == content

    def test_too_short_content(self):
        content = bytes.fromhex("00400014") + bytes(6)  # 10 bytes, the entry declares 20
        with pytest.raises(Tarvosk.DriverException) as err:
            M._decodeDS(content, "big")
        assert err.value.message == "Data storage too short: 7/24 Bytes"

    @pytest.mark.parametrize("content", [bytes.fromhex("004000"), b"\x05"])
    def test_cut_entry_head(self, content):
        with pytest.raises(IndexError):
            M._decodeDS(content, "big")

    @pytest.mark.parametrize("indexList,dsdata,error", [
        ([(0x10000, 0)], {0x10000: {0: b""}}, struct.error),
        ([(1, 256)], {1: {256: b""}}, struct.error),
        ([(1, 0)], {1: {0: bytes(256)}}, struct.error),
        ([(1, 0)], {1: {0: "text"}}, TypeError),
        # a field out of range is reported before data of the wrong type (packing order)
        ([(0x10000, 0)], {0x10000: {0: "text"}}, struct.error),
        ([(1, 256)], {1: {256: 5}}, struct.error),
        ([(-1, 0)], {-1: {0: None}}, struct.error),
        ([(1, 0)], {1: {}}, KeyError),
        ([(1, 0, 0)], {1: {0: b""}}, ValueError),
        ([(1,)], {1: {0: b""}}, ValueError),
    ])
    def test_encode_refuses(self, indexList, dsdata, error):
        with pytest.raises(error):
            M._encodeDS(indexList, dsdata, ">H")

    def test_byte_order_names(self):
        with pytest.raises(ValueError):
            M._encodeDS([], {}, "big")
        with pytest.raises(ValueError):
            M._decodeDS(b"", ">H")


def device(port):
    return SimpleNamespace(port=("master", port))


class TestMultiDataPorts:
    @pytest.mark.parametrize("numPorts,ports,multi", [
        (1, None, False), (1, [1, 2], False),
        (4, None, True), (4, 2, False), (4, [1], False), (4, [1, 2], True), (4, (3, 4), True),
        (4, [2, 2], True), (4, range(1, 3), True), (4, "12", False),
    ])
    def test_is_multi_ports(self, numPorts, ports, multi):
        assert DataMaster(numPorts=numPorts)._isMultiPorts(ports) is multi

    def test_get_multi_data_port(self):
        ports = [1, 3]
        got, dev = M._getMultiDataPort(F.READ, (ports, 0x10))
        assert got is ports and dev is None
        d = device(2)
        assert M._getMultiDataPort(F.DEVICE | F.READ, [d, "ignored"]) == ([2], d)

    @pytest.mark.parametrize("coll,multi", [
        ([], False),
        ([(F.READ, [], 1, 16), (F.READ, [], 1, 17)], False),
        ([(F.READ, [], 1, 16), (F.WRITE, [], 2, 16, b"")], True),
        ([(F.READ_PROCESS_DATA, [], 1), (F.READ_PROCESS_DATA, [], 2)], False),
        ([(F.DEVICE | F.READ, [], device(1)), (F.READ, [], 1)], True),
        ([(F.DEVICE | F.READ, [], device(1)), (F.DEVICE | F.WRITE, [], device(2))], False),
        ([(F.RAW | F.READ, [], 1), (F.READ, [], 2)], True),
    ])
    def test_is_multi_port_var(self, coll, multi):
        assert M._isMultiPortVar(coll) is multi

    def test_malformed_entries(self):
        with pytest.raises(IndexError):
            M._getMultiDataPort(F.READ, ())
        with pytest.raises(ValueError):
            M._isMultiPortVar([(F.READ,)])
        with pytest.raises(IndexError):
            M._isMultiPortVar([(F.READ, [])])
