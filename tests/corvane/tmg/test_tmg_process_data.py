"""TMG process data and pin I/O reading and writing, and multi data."""
import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, frame, tg

T = C.TmgMasterDriver
Tarvosk = C.Tarvosk
MDF = C.MultiDataFunc
Caps = C.IoddMasterDriver.MultiDataCapabilities

# 2-port master, all channels: AA BB status 8 | CC status 8 | DIO 01 status 0 | DIO empty
TWO_PORTS = frame(0x0A, 0xFF, tg("03 AA BB 08 02 CC 08 02 01 00 00"))


@pytest.fixture
def two(api):
    return ScriptedTmg(numPorts=2)


class TestReading:
    def test_single_port(self, usb):
        usb.reply(frame(0x0A, 2, tg("11 22 08")))
        value = usb.readProcessData(2, None)
        assert value == bytearray(b"\x11\x22") and isinstance(value, bytearray)
        assert usb.sent == ["05 00 02 0A 02"] and usb._status[2] == 8

    def test_digital_and_sio_input(self, usb):
        usb.reply(frame(0x0A, 5, tg("01 00")), frame(0x0A, 1, tg("07 08")))
        assert usb.readDigitalInput(1, None) == 1
        assert usb.readSioInput(1, None) == 7
        assert usb.sent == ["05 00 02 0A 05", "05 00 02 0A 01"]
        assert usb._status[5] == 0 and usb._status[1] == 8

    def test_written_pd_read_back(self, usb):
        usb.reply(frame(0x0D, 2, tg("11 22 08")))
        assert usb.getWriteProcessData(2, None) == b"\x11\x22\x08"
        assert usb.sent == ["05 00 02 0D 02"] and usb._status == [0] * 8

    def test_pin_outputs_read_back_as_inputs(self, usb, monkeypatch):
        usb.reply(frame(0x0A, 5, tg("01 00")), frame(0x0A, 1, tg("00 08")))
        assert usb.getWriteDigitalOutput(1, None) == 1
        assert usb.getWriteSioOutput(1, None) == 0
        assert usb.sent == ["05 00 02 0A 05", "05 00 02 0A 01"]
        monkeypatch.setattr(usb, "readDigitalInput", lambda ports, stat: ("di", ports, stat))
        monkeypatch.setattr(usb, "readSioInput", lambda ports, stat: ("sio", ports, stat))
        assert usb.getWriteDigitalOutput([1], "s") == ("di", [1], "s")
        assert usb.getWriteSioOutput(2, "s") == ("sio", 2, "s")

    @pytest.mark.parametrize("op, ports, result", [
        ("readProcessData", None, [b"\xAA\xBB", b"\xCC"]),
        ("readDigitalInput", None, [1, 0]),
        ("readSioInput", None, [b"\xAA\xBB", b"\xCC"]),
        ("readProcessData", [1], [b"\xCC"]),
        ("readDigitalInput", [0], [1]),
        ("readSioInput", [1, 0], [0xCC, 0xAA]),
    ])
    def test_all_channels(self, two, op, ports, result):
        two.reply(TWO_PORTS)
        assert getattr(two, op)(ports, None) == result
        assert two.sent == ["05 00 02 0A FF"]
        assert two._status == [8, 8, 0, 0]

    def test_all_records_and_status_before_sizing(self, api):
        m = ScriptedTmg(numPorts=0)
        m.reply(TWO_PORTS)
        assert m._readProcessData(None, None, "0A", pdSel=0) == [b"\xAA\xBB", b"\xCC", b"\x01", b""]
        assert m._status == []

    def test_float_port_and_statistics_object(self, usb, monkeypatch):
        asked = []
        real = usb._getStat
        monkeypatch.setattr(usb, "_getStat", lambda n: asked.append(n) or real(n))
        usb.reply(frame(0x0A, 1, tg("05 08")), frame(0x0A, 5, tg("01 00")), frame(0x0A, 0xFF, tg("00") * 8))
        assert usb.readProcessData(1.7, None) == b"\x05"
        usb.readDigitalInput(1, None)
        usb.readProcessData(None, None)
        assert asked == [1, 5, -1]
        assert usb.sent[0] == "05 00 02 0A 01"

    @pytest.mark.parametrize("op, ports", [("readDigitalInput", 1), ("readSioInput", [1]),
                                           ("readDigitalInput", [0, 1])])
    def test_empty_record_where_first_byte_wanted(self, two, op, ports):
        two.reply(frame(0x0A, 3, tg("08")) if ports == 1 else TWO_PORTS if ports == [0, 1]
                  else frame(0x0A, 0xFF, tg("01 00 00 01 00 00")))
        with pytest.raises(Tarvosk.DriverException, match="port 1"):
            getattr(two, op)(ports, None)

    @pytest.mark.parametrize("reply", [frame(0x02, 2, b"\x07"), frame(0x0B, 2, b"\x80\x11\x00")])
    def test_refused_reply_raises(self, usb, reply):
        usb.reply(reply)
        with pytest.raises(Tarvosk.VelmiraException):
            usb.readProcessData(2, None)
        assert usb._status == [0] * 8

    def test_malformed_all_channels_reply(self, two):
        two.reply(frame(0x0A, 0xFF, tg("05 AA")))
        with pytest.raises(Tarvosk.DriverException, match="channel 0"):
            two.readProcessData(None, None)

    def test_status_pd_invalid(self, usb):
        usb._status[:] = [8, 0, 0x0B, 0x03, 0, 0, 0, 0]
        assert [usb.getStatusPdInvalid(p) for p in range(4)] == [False, True, False, True]

    def test_channel_must_fit_port_byte(self, usb):
        with pytest.raises(ValueError):
            usb.readDigitalInput(255, None)
        assert usb.sent == []


class TestWriting:
    def test_single_port_writes(self, usb):
        usb.reply(frame(0x0B, 2), frame(0x0B, 5), frame(0x0B, 5), frame(0x0B, 1))
        assert usb.writeProcessData(2, b"\x11\x22", None) == 2
        assert usb.writeDigitalOutput(1, True, None) == 5
        usb.writeDigitalOutput(1, False, None)
        usb.writeSioOutput(1, 1, None)
        assert usb.sent == ["07 00 02 0B 02 11 22", "06 00 02 0B 05 01", "06 00 02 0B 05 00", "06 00 02 0B 01 01"]

    def test_data_limit(self, usb):
        usb.reply(frame(0x0B, 0))
        usb.writeProcessData(0, bytes(32), None)
        assert usb.sent[0].startswith("25 00")
        with pytest.raises(Tarvosk.DriverException, match="^Process data length exceeded$"):
            usb.writeProcessData(0, bytes(33), None)
        assert len(usb.sent) == 1

    @pytest.mark.parametrize("call, telegram", [
        (("writeProcessData", [0, 2], [b"\xAA", b"\xBB\xCC"]), "10 00 02 0B FF 01 AA 00 02 BB CC 00 00 00 00 00"),
        (("writeDigitalOutput", [0, 3], True), "0F 00 02 0B FF 00 00 00 00 01 01 00 00 01 01"),
        (("writeProcessData", [2, 0], [b"\xAA", b"\xBB"]), "0F 00 02 0B FF 01 BB 00 01 AA 00 00 00 00 00"),
        (("writeProcessData", [0, 1, 2], [b"\x01"]), "10 00 02 0B FF 01 01 01 01 01 01 00 00 00 00 00"),
        (("writeProcessData", [0, 9], [b"\xAA", b"\xBB"]), "0E 00 02 0B FF 01 AA 00 00 00 00 00 00 00"),
        (("writeSioOutput", None, 1), "11 00 02 0B FF 01 01 01 01 01 01 01 01 00 00 00 00"),
    ])
    def test_several_ports_in_one_telegram(self, usb, call, telegram):
        usb.reply(frame(0x0B, 0xFF))
        op, ports, value = call
        assert getattr(usb, op)(ports, value, None) == 0xFF
        assert usb.sent == [telegram]

    def test_one_element_list_and_one_port_master(self, usb, api):
        usb.reply(frame(0x0B, 2))
        assert usb.writeProcessData([2], b"\x05", None) == [2]
        one = ScriptedTmg(numPorts=1)
        one.reply(frame(0x0B, 0))
        assert one.writeProcessData(None, b"\x05", None) == [0]
        assert one.sent == ["06 00 02 0B 00 05"]

    def test_all_channels_number_without_limit(self, usb):
        usb.reply(frame(0x0B, 0xFF))
        usb._writeProcessData(255, bytes(40), None, pdSel=2)
        assert usb.sent[0].startswith("2D 00 02 0B FF")
        # The 16-bit length field still bounds the all-channels telegram: nothing is sent past it.
        with pytest.raises(Tarvosk.DriverException, match="Process data length exceeded"):
            usb._writeProcessData(255, bytes(0xFFFF - 4), None)
        assert len(usb.sent) == 1

    def test_transfer(self, usb):
        usb.reply(frame(0x0C, 1, tg("55 66 08")))
        assert usb.transferProcessData(1, b"\x10", None) == b"\x55\x66"
        assert usb.sent == ["06 00 02 0C 01 10"] and usb._status[1] == 8
        usb.reply(frame(0x0C, 0, tg("01 08")), frame(0x0C, 1, tg("02 00")))
        assert usb.transferProcessData([0, 1], [b"\x01", b"\x02"], None) == [b"\x01", b"\x02"]
        assert usb.sent[1:] == ["06 00 02 0C 00 01", "06 00 02 0C 01 02"]
        assert usb._status[:2] == [8, 0]

    @pytest.mark.parametrize("reply, exc", [(frame(0x02, 1, b"\x04"), Tarvosk.DriverException),
                                            (frame(0x0B, 1, b"\x80\x11"), Tarvosk.IOLinkException)])
    def test_refused_transfer(self, usb, reply, exc):
        usb.reply(reply)
        with pytest.raises(exc):
            usb.transferProcessData(1, b"\x10", None)
        assert usb._status == [0] * 8

    def test_statistics_objects(self, usb, monkeypatch):
        asked = []
        real = usb._getStat
        monkeypatch.setattr(usb, "_getStat", lambda n: asked.append(n) or real(n))
        usb.reply(frame(0x0B, 1), frame(0x0B, 5), frame(0x0B, 0xFF))
        usb.writeProcessData(1, b"\x01", None)
        usb.writeDigitalOutput(1, 1, None)
        usb.writeProcessData(None, b"\x01", None)
        assert asked == [1, 5, 255]

    def test_failures(self, usb):
        usb.reply(frame(0x0B, 0), frame(0x02, 1, b"\x04"))
        with pytest.raises(Tarvosk.DriverException, match="^Unexpected master error code ttyTMG0: 4$"):
            usb._writeProcessData([0, 1], [b"\x01", b"\x02"], None)
        assert len(usb.sent) == 2
        usb.reply(frame(0x0B, 0))
        with pytest.raises(IndexError):
            usb._writeProcessData([0, 1], [b"\x01"], None)
        assert len(usb.sent) == 3  # the channel before the missing value is written
        with pytest.raises(ValueError):
            usb.writeDigitalOutput(1, 256, None)
        with pytest.raises(IndexError):
            usb._writeProcessDataAll([0], [], [], None, None)
        assert len(usb.sent) == 3


class Device:
    def __init__(self, port, selected=True):
        self.port = ("m", port)
        self.selected = selected
        self.calls = []

    def _readProcessData(self, data):
        self.calls.append(("read", data))
        return {"value": data[0][0]}

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.calls.append("select")
        self.selected = True

    def _parseProcessDataOut(self, value):
        self.calls.append(("parse", value))
        return bytes([value])


# 8-port master: port p has PD byte p+0x10, DIO channel p+8 has byte p % 2
EIGHT = frame(0x0A, 0xFF, b"".join(bytes([2, 0x10 + p, 8]) for p in range(8)) +
              b"".join(bytes([2, p % 2, 0]) for p in range(8)))


class TestMultiData:
    @pytest.fixture
    def eight(self, api):
        return ScriptedTmg(numPorts=8)

    def test_capabilities(self):
        assert T.multiDataCapabilities() == (Caps.READ_PROCESSDATA, Caps.READ_DIGITAL_INPUT, Caps.WRITE_PROCESSDATA,
                                             Caps.WRITE_DIGITAL_OUTPUT, Caps.MULTI_PORT)

    def test_prepare(self, usb):
        prep, coll = usb.prepareMultiData(MDF.READ_PROCESS_DATA, None, [0, 2])
        assert prep == [] and coll == ({0, 2}, set(), set())
        prep, coll2 = usb.prepareMultiData(MDF.READ_DIGITAL_INPUT, coll, [1])
        assert coll2 is coll and coll == ({0, 2}, set(), {1})
        usb.prepareMultiData(MDF.PROCESS_DATA | MDF.DIGITAL_IO, coll, 3)
        assert coll[0] == {0, 2, 3} and coll[2] == {1}
        usb.prepareMultiData(MDF.DEVICE | MDF.READ_DIGITAL_INPUT, coll, Device(2))
        assert coll[2] == {1, 2}
        assert usb.prepareMultiData(MDF.PROCESS_DATA, None, 1)[1] == ({1}, set(), set())
        assert usb.sent == []

    @pytest.mark.parametrize("func", [MDF.DEVICE, MDF.RAW, MDF.MASTER, MDF.READ])
    def test_prepare_refuses(self, usb, func):
        with pytest.raises(Tarvosk.DriverException, match="^Function not supported for multi data by this master$"):
            usb.prepareMultiData(func, None, 1)

    def test_read_device_items(self, eight):
        dev = Device(3)
        coll = eight.prepareMultiData(MDF.DEVICE | MDF.READ_PROCESS_DATA, None, dev)[1]
        assert coll == ({3}, set(), set())
        eight.reply(EIGHT)
        lists = eight.readAllPDin(None, coll)
        assert lists[0] == [None, None, None, b"\x13", None, None, None, None]
        assert lists[1] == [None] * 8 and lists[2] == [None] * 8
        eight.reply(EIGHT)
        item = (MDF.DEVICE | MDF.READ_PROCESS_DATA, [], dev)
        assert eight.readMultiData([item], coll) == {"processData": {"value": 0x13}}
        assert dev.calls == [("read", [b"\x13"])]
        assert eight.sent == ["05 00 02 0A FF"] * 2

    def test_read_mixed_items(self, eight):
        coll = None
        items = []
        for func, arg in [(MDF.READ_PROCESS_DATA, [0, 2]), (MDF.READ_PROCESS_DATA, 5),
                          (MDF.READ_DIGITAL_INPUT, [1, 2]), (MDF.DEVICE | MDF.RAW | MDF.READ_PROCESS_DATA, Device(4)),
                          (MDF.DEVICE | MDF.READ_DIGITAL_INPUT, Device(3))]:
            prep, coll = eight.prepareMultiData(func, coll, arg)
            items.append((func, prep, arg))
        eight.reply(EIGHT)
        result = eight.readMultiData(items, coll)
        assert result == {"processData": [[b"\x10", b"\x12"], [b"\x15"], [b"\x14"]],
                          "digitalInput": [[True, False], [True]]}

    def test_read_empty_and_refused_items(self, eight):
        eight.reply(EIGHT)
        assert eight.readMultiData([], (set(), set(), set())) == {}
        eight.reply(EIGHT)
        with pytest.raises(Tarvosk.NotImplementedYet, match="^Not implemented yet$"):
            eight.readMultiData([(MDF.PROCESS_DATA, [], 1)], ({1}, set(), set()))
        assert len(eight.sent) == 2

    def test_empty_dio_record_reads_false(self, api):
        m = ScriptedTmg(numPorts=1)
        m.reply(frame(0x0A, 0xFF, tg("01 08 00")))
        assert m.readAllPDin(None, (set(), set(), {0}))[2] == [False]

    def test_write(self, usb):
        dev = Device(2, selected=False)
        items, coll = [], None
        for func, arg in [(MDF.WRITE_PROCESS_DATA, [0, 1]), (MDF.DEVICE | MDF.WRITE_PROCESS_DATA, dev),
                          (MDF.WRITE_DIGITAL_OUTPUT, [3])]:
            prep, coll = usb.prepareMultiData(func, coll, arg)
            items.append((func, prep, arg))
        values = {"processData": [b"\x01", b"\x02", 0x33], "digitalOutput": True}
        usb.reply(frame(0x0B, 0xFF))
        assert usb.writeMultiData(items, coll, values, C.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_FAIL) == \
            {"processData": [0, 0], "digitalOutput": 0}
        assert usb.sent == ["11 00 02 0B FF 01 01 01 02 01 33 00 00 00 00 01 01"]
        assert dev.calls == ["select", ("parse", 0x33)]
        assert values["processData"] == [b"\x01", b"\x02", 0x33]

    def test_write_single_value_and_empty(self, usb):
        usb.reply(frame(0x0B, 0xFF), frame(0x0B, 0xFF))
        coll = usb.prepareMultiData(MDF.WRITE_PROCESS_DATA, None, 1)[1]
        assert usb.writeMultiData([(MDF.WRITE_PROCESS_DATA, [], 1)], coll, {"processData": b"\x07"},
                                  C.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_RETURN) == {"processData": 0}
        assert usb.writeMultiData([], (set(), set(), set()), {}, None) == {}
        assert usb.sent == ["0E 00 02 0B FF 00 01 07 00 00 00 00 00 00", "0D 00 02 0B FF" + " 00" * 8]

    def test_write_refused_item_sends_nothing(self, usb):
        with pytest.raises(Tarvosk.NotImplementedYet):
            usb.writeMultiData([(MDF.READ_PROCESS_DATA, [], 1)], ({1}, set(), set()), {"processData": b"\x01"}, 0)
        assert usb.sent == []
