"""ISDU read and write of the simulated device model, and the Data Storage checksum."""
import zlib

import bitstring
import pytest

import kestrix.base.Tarvosk as Tarvosk
from quellin.simdevice_common import ParamState, isdu, raises
from support.device_description import (
    DeviceDescription, array, item, record, sample_device, text, uint)

VARIABLES = [
    record(80, "Bits", [item(1, "A", "UIntegerT", 3, bitOffs=4), item(2, "B", "UIntegerT", 5, bitOffs=10)], bitLen=16),
    array(81, "Bytes", "UIntegerT", 8, 4),
    array(82, "Pairs", "UIntegerT", 2, 4),
    text(83, "Name", 8),
    uint(84, "Word", 16),
    record(85, "Mixed", [item(1, "Fixed", "UIntegerT", 8, rw="ro"), item(2, "Free", "UIntegerT", 8, rw="rw")]),
    record(86, "Plain", [item(1, "Hi", "UIntegerT", 8), item(2, "Lo", "UIntegerT", 8)]),
    record(87, "Secret", [item(1, "Key", "UIntegerT", 8, rw="wo"), item(2, "Id", "UIntegerT", 8)]),
    uint(88, "WriteOnly", 8, rw="wo"),
    uint(89, "ReadOnly", 8, rw="ro", default=7),
    uint(90, "Level", 8, default=5, range_=(0, 10)),
]


@pytest.fixture
def core(sim):
    desc = DeviceDescription("/iodd/t.xml", identity={"vendorId": 1, "deviceId": 2}, variables=VARIABLES,
                             variants={"A": {"name": "Variant A", "productId": "VA-1"}})
    return desc.createSim(sim, 1).core


def count(core):
    return core.stat.receiveDuration.count


class TestRead:
    @pytest.mark.parametrize("index, stored, subIdx, value", [
        (80, "FFFF", 1, "07"),
        (80, "FFFF", 2, "1F"),  # the octet window starts before the first stored bit
        (81, "11223344", 1, "11"),
        (81, "11223344", 4, "44"),
        (82, "E4", 1, "03"),
        (82, "E4", 2, "02"),
        (82, "E4", 4, "00"),
        (84, "1234", 0, "1234"),
    ])
    def test_items_are_cut_out_of_the_whole_parameter(self, core, index, stored, subIdx, value):
        core.data[index] = bytes.fromhex(stored)
        assert core.read(index, subIdx) == bytes.fromhex(value)
        assert core.data[index] == bytes.fromhex(stored)

    def test_subindex_errors(self, core):
        core.data[81] = bytes.fromhex("11223344")
        with isdu("Subindex not available"):
            core.read(81, 5)
        with isdu("Subindex not available"):
            core.read(84, 1)  # nothing stored: refused all the same
        with isdu("Index not available"):
            core.read(1000)
        assert isinstance(pytest.raises(Tarvosk.IOLinkException, core.read, 1000).value, Tarvosk.VelmiraException)

    def test_error_code_comes_from_the_description(self, core):
        with pytest.raises(Tarvosk.IOLinkException) as err:
            core.read(1000)
        assert err.value.code == 0x8011

    def test_access_rights(self, core):
        core.data[87] = b"\x01\x02"
        for index, subIdx in [(88, 0), (87, 1)]:
            with isdu("Access denied"):
                core.read(index, subIdx)
        assert core.read(87) == b"\x01\x02" and core.read(87, 2) == b"\x02"
        assert core.read(88, 0, False) == b"\x00" and core.read(87, 1, False) == b"\x01"

    def test_defaults_and_fill_flags(self, core):
        assert core.read(89) == b"\x07" and core.read(84) == b"\0\0"
        core.readDefaultIfEmpty, core.readZeroIfEmpty = True, False
        assert core.read(89) == b"\x07" and core.read(84) == b""
        core.readDefaultIfEmpty = False
        assert core.read(89) is None

    def test_variant_names_fill_empty_product_texts(self, core):
        texts = [core.read(i).rstrip(b"\0") for i in (18, 19, 20)]
        assert texts == [b"Variant A", b"VA-1", b""]

    def test_data_argument(self, core):
        core.data[84] = b"\x00\x01"
        assert core.read(84, data={84: b"\x00\x02"}) == b"\x00\x02"
        assert core.read(84, data={}) == b"\0\0"  # treated as empty: the default
        assert core.read(81, 2, data=b"\x01\x02\x03\x04") == b"\x02"
        core.data[86] = {1: b"\x42"}
        assert core.read(86) == b"\x42" and core.read(86, 2) == b"\x00"  # absent: the default

    def test_statistics_count_successful_reads(self, core):
        before = count(core)
        core.read(84)
        with isdu("Index not available"):
            core.read(1000)
        assert count(core) == before + 1


class TestWrite:
    @pytest.mark.parametrize("index, stored, subIdx, data, result", [
        (80, "FFFF", 1, "05", "FFDF"),
        (80, "FFFF", 1, "00", "FF8F"),
        (81, "11223344", 2, "AA", "11AA3344"),
        (82, "E4", 1, "00", "24"),
        (82, "E4", 4, "03", "E7"),
        (85, "1122", 0, "AABB", "11BB"),  # only the item with its own writable right changes
        (86, "1122", 0, "AABB", "AABB"),
    ])
    def test_items_are_merged_into_the_whole_parameter(self, core, index, stored, subIdx, data, result):
        core.data[index] = bytes.fromhex(stored)
        assert core.write(index, subIdx, bytes.fromhex(data)) == 0
        assert core.data[index] == bytes.fromhex(result)
        if subIdx:
            assert core.read(index, subIdx) == bytes.fromhex(data)

    @pytest.mark.parametrize("index, subIdx, data, error", [
        (84, 0, b"\x01", "Parameter length underrun"),
        (84, 0, b"\x01\x02\x03", "Parameter length overrun"),
        (81, 2, b"\x01\x02", "Parameter length overrun"),
        (89, 0, b"\x01", "Access denied"),
        (85, 1, b"\x01", "Access denied"),
        (84, 1, b"\x01", "Subindex not available"),
        (81, 5, b"\x01", "Subindex not available"),
        (1000, 0, b"\x01", "Index not available"),
        (90, 0, b"\x0B", "Parameter value out of range"),
    ])
    def test_refused_writes_change_nothing(self, core, index, subIdx, data, error):
        core.data[81] = bytes.fromhex("11223344")
        before, stored = count(core), dict(core.data)
        with isdu(error):
            core.write(index, subIdx, data)
        assert core.data == stored and count(core) == before

    def test_checks_can_be_switched_off(self, core):
        core.write(89, 0, b"\x01", simAccessRightsCheck=False)
        core.write(90, 0, b"\x0B", simWriteValueCheck=False)
        assert core.data[89] == b"\x01" and core.data[90] == b"\x0B"

    def test_string_padding(self, core):
        seen = []
        core.setWriteCallback(83, 0, lambda *args: seen.append(args[4]))
        core.write(83, 0, b"abc")
        assert core.data[83] == b"abc\0\0\0\0\0" and seen == [b"abc\0\0\0\0\0"]

    def test_writing_none_stores_none(self, core):
        seen = []
        core.setWriteCallback(-1, 0, lambda *args: seen.append(args))
        core.data[84] = b"\x00\x09"
        core.write(84, 0, None)
        assert core.data[84] is None and core.read(84) == b"\0\0"
        assert seen == [("sim", 1, 84, 0, None)]

    def test_item_write_to_an_empty_parameter(self, core):
        core.readZeroIfEmpty = False
        with raises("DriverException", "Cannot write sub index of empty record or array"):
            core.write(81, 1, b"\x05")
        core.readZeroIfEmpty = True
        core.write(81, 1, b"\x05")
        assert core.data[81] == b"\x05\0\0\0"

    def test_block_download_buffers_writes(self, core):
        core.data[81] = bytes.fromhex("11223344")
        core._blockparamState = ParamState.DOWNLOAD
        core.write(81, 0, bytes.fromhex("01020304"))
        core.write(81, 2, b"\xAA")
        assert core._blockWriteData[81] == bytes.fromhex("01AA0304") and core.data[81] == bytes.fromhex("11223344")
        core.write(2, 0, b"\x82")  # command writes are never buffered
        assert core.data[2] == b"\x82" and 2 not in core._blockWriteData

    def test_callbacks_order_and_failure(self, core, api, capsys):
        core.iodd._logger = api._logger
        calls = []
        core.setWriteCallback(81, 0, lambda *a: calls.append(("index", a)))
        core.setWriteCallback(-1, 0, lambda *a: calls.append(("all", a)))
        core.write(81, 2, b"\x07")
        merged = core.data[81]
        assert calls == [("index", ("sim", 1, 81, 2, merged)), ("all", ("sim", 1, 81, 2, merged))]
        calls.clear()
        core.write(81, 0, merged)
        assert [c[0] for c in calls] == ["index", "all"]

        def boom(*a):
            raise RuntimeError("boom")

        calls.clear()
        core.setWriteCallback(81, 0, boom)
        assert core.write(81, 1, b"\x01") == 0
        assert calls == [] and "Simulator write callback error: boom" in capsys.readouterr().out

    def test_statistics_count_successful_writes_before_the_callbacks(self, core):
        before = count(core)
        core.setWriteCallback(-1, 0, lambda *a: pytest.fail("never") if count(core) != before + 1 else None)
        core.write(84, 0, b"\0\1")
        assert count(core) == before + 1

    def test_process_data_selection(self, sim, api, capsys):
        desc = sample_device(api=api)
        core = desc.createSim(sim, 1).core
        core.write(71, 0, b"\x01")
        assert desc.getProcessDataSelection() == 1 and desc._pdInLen == 16
        core.write(71, 0, b"\x05", simWriteValueCheck=False)
        assert "Simulator process data selection variable set to invalid value: 5" in capsys.readouterr().out
        assert desc.getProcessDataSelection() == 1


class TestTypedRoundTrip:
    @pytest.mark.parametrize("name, value", [
        ("Location", "dock 7"), ("Switch Point", 900), ("Offset", -7), ("Operating Mode", 2),
        ("Teach Result", {"Quality": 0, "Threshold": 99}), ("Set Points", [1, 2, 3, 4]),
    ])
    def test_encoded_value_reads_back(self, conn, name, value):
        desc = sample_device()
        drv = desc.createSim(conn, 1)
        drv.connect()
        index = desc._byName[name]["index"]
        drv.write(index, 0, desc._getWriteData(index, 0, value)[0].bytes)
        assert desc._readEx(name) == value
        drv.disconnect()


class TestDataStorageChecksum:
    def parts(self, core):
        return b"".join(core.read(i, s) for i, s in core.iodd._dsIndexes)

    def test_checksum_on_read_of_the_record_and_its_item(self, sim):
        core = sample_device().createSim(sim, 1).core
        crc = zlib.crc32(self.parts(core)).to_bytes(4, "big")
        assert core.read(3, 4) == crc and core.data[3][6:10] == crc
        core.write(65, 0, (1).to_bytes(2, "big"))
        for subIdx in (2, 3, 5):
            core.read(3, subIdx)
            assert core.data[3][6:10] == crc
        record3 = core.read(3)
        assert record3[6:10] == zlib.crc32(self.parts(core)).to_bytes(4, "big") != crc
        assert record3[10:] == core.data[3][10:]

    def test_bit_array_results_count_as_their_octets(self, sim):
        core = sample_device().createSim(sim, 1).core
        expected = core.read(3, 4)
        plain = type(core).read

        def read_bits(index, subIdx=0, *args):
            value = plain(core, index, subIdx, *args)
            return bitstring.BitArray.from_bytes(value) if index != 3 else value

        core.read = read_bits
        assert core.read(3, 4) == expected
