"""TMG data-storage image (CRC-16, classic and V3 layouts) and its transfer (data-storage
command, upload in chunks, download in chunks)."""
import time

import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, ScriptedTmgIp, frame, tg, TIMEOUT

T = C.TmgMasterDriver
Tarvosk = C.Tarvosk
Cmd = C.IoddMasterDriver.DataStorageCmd

CLASSIC = tg("E6 40 13 00 11 22 33 44 04 56 01 02 03 00 00 10 00 00 02 AA BB")
V3 = tg("D6 3C 41 1F 01 06 00 11 22 33 44 04 56 01 02 03 00 00 00 00 10 00 02 AA BB")
DECODED = (0x0456, 0x010203, 0x11223344, [(0x0010, 0)], {0x0010: {0: b"\xAA\xBB"}})
EMPTY = (0, 0, 0, [], {}, 0)


def chunks_of(image, size):
    return {i: image[o:o + size] for i, o in enumerate(range(0, len(image), size))}


class TestImage:
    @pytest.mark.parametrize("data, crc, value", [(b"123456789", 0, 0x31C3), (b"123456789", 0xFFFF, 0x29B1),
                                                  (b"", 0xFFFF, 0xFFFF), (b"", 0x12345, 0x2345)])
    def test_crc(self, data, crc, value):
        assert T._crc16Xmodem(data, crc) == value

    def test_crc_default_start(self):
        assert T._crc16Xmodem(b"123456789") == 0x29B1

    @pytest.mark.parametrize("v3, image", [(False, CLASSIC), (True, V3)])
    def test_worked_examples(self, v3, image):
        assert T._genDataStorageData(*DECODED, ds0="anything", isV3=v3) == image
        for size in (len(image), 7, 1):
            chunks = chunks_of(image, size)
            assert T._processDataStorageData(len(chunks), chunks, v3) == DECODED + (None,)

    def test_device_id_top_byte_dropped(self):
        vid, did, *rest = DECODED
        assert T._genDataStorageData(vid, 0x7F010203, *rest, 0) == CLASSIC

    @pytest.mark.parametrize("num, chunks, v3, text", [
        (3, {0: CLASSIC, 2: b""}, False, "Missing data storage chunk: 1"),
        (1, {0: CLASSIC}, True, "Wrong data storage size: 2/13090"),
        (1, {0: V3}, False, "Wrong data storage size: 23/8001"),
        (1, {0: b""}, False, "Wrong data storage size: -2/0"),
        (1, {0: b""}, True, "Wrong data storage size: -19/0"),
        (1, {0: CLASSIC[:-1] + b"\xBA"}, False, "Data storage check failed. Please contact developer! V3 = False, "
                                                "data: E6 40 13 00 11 22 33 44 04 56 01 02 03 00 00 10 00 00 02 AA BA"),
        (1, {0: V3[:2] + b"\x42" + V3[3:]}, True, "Data storage unknown header. Please contact developer! data: "
                                                  "D6 3C 42 1F 01 06 00 11 22 33 44 04 56 01 02 03 00 00 00 00 10 00 "
                                                  "02 AA BB"),
    ])
    def test_reader_failures(self, num, chunks, v3, text):
        with pytest.raises(Tarvosk.DriverException) as e:
            T._processDataStorageData(num, chunks, v3)
        assert str(e.value) == text

    def test_reader_empty_results(self):
        assert T._processDataStorageData(0, {0: b"junk"}) == EMPTY
        assert T._processDataStorageData(1, {0: CLASSIC, 1: b"junk"}) == DECODED + (None,)
        assert T._processDataStorageData(1, {0: b"\x01\x02"}) == EMPTY
        no_vendor = bytearray(CLASSIC)
        no_vendor[8:10] = b"\x00\x00"
        assert T._processDataStorageData(1, {0: bytes(no_vendor)}) == EMPTY

    def test_no_entries(self):
        classic = T._genDataStorageData(5, 6, 7, [], {}, 0)
        assert classic[2:4] == b"\x0D\x00"
        assert T._processDataStorageData(1, {0: classic}) == (5, 6, 7, [], {}, None)
        v3 = T._genDataStorageData(5, 6, 7, [], {}, 0, True)
        assert v3[5:7] == b"\x00\x00"
        assert T._processDataStorageData(1, {0: v3}, True) == EMPTY

    def test_unnamed_value_is_counted_and_refused_by_reader(self):
        image = T._genDataStorageData(5, 6, 7, [(16, 0)], {16: {0: b"\x01", 1: b"\x02"}}, 0)
        with pytest.raises(Tarvosk.DriverException, match="Wrong data storage size: 18/19"):
            T._processDataStorageData(1, {0: image})

    @pytest.mark.parametrize("args", [(0x10000, 1, 1), (1, 0x100000000, 1), (1, 1, -1)])
    def test_values_that_cannot_be_packed(self, args):
        with pytest.raises(ValueError):
            T._genDataStorageData(*args, [], {}, 0)

    def test_content_entry_past_end_passes_through(self):
        body = tg("13 00 11 22 33 44 04 56 01 02 03 00 00 10 00 00 05 AA BB")
        image = T._crc16Xmodem(body).to_bytes(2, "little") + body
        with pytest.raises(Tarvosk.DriverException, match="^Data storage too short: "):
            T._processDataStorageData(1, {0: image})


@pytest.fixture
def pauses(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


class TestCommandAndChunkTelegram:
    @pytest.mark.parametrize("port, cmd, telegram", [(2, Cmd.CLEAR, "06 00 02 15 02 03"),
                                                     (1, Cmd.UPLOAD, "06 00 02 15 01 01")])
    def test_command(self, usb, port, cmd, telegram):
        usb.reply(frame(0x15, port))
        assert usb.dataStorageCommand(port, cmd) is None
        assert usb.sent == [telegram] and usb.noLocks == [False]

    def test_command_refused(self, usb):
        usb.reply(frame(0x02, 1, b"\x09"))
        with pytest.raises(Tarvosk.DriverException, match="master error code ttyTMG0: 9"):
            usb.dataStorageCommand(1, Cmd.DOWNLOAD)

    def test_chunk_telegram(self):
        assert T._genDataStorageChunk(1, 0x81, b"\x01\x02\x03") == "0B0002170181030001020" "3"


def chunk(port, counter, data, declared=None):
    n = len(data) if declared is None else declared
    return frame(0x16, port, bytes([counter, n & 0xFF, n >> 8]) + data)


class TestUpload:
    def test_single_chunk(self, usb):
        usb.reply(chunk(1, 0x80, b"\x11\x22"))
        assert usb._readDataStorage(1) == (1, {0: b"\x11\x22"})
        assert usb.sent == ["05 00 02 16 01"]

    def test_empty_marker(self, usb):
        usb.reply(frame(0x16, 1))
        assert usb.getDataStorage(1) == EMPTY

    def test_any_order_repeat_and_surplus(self, usb):
        usb.reply(chunk(1, 1, b"\x02"), chunk(1, 0, b"\x00"), chunk(1, 0, b"\x01\x09", declared=1),
                  chunk(1, 0x82, b"\x03"))
        assert usb._readDataStorage(1) == (3, {0: b"\x01", 1: b"\x02", 2: b"\x03"})

    def test_events_between_chunks_are_set_aside(self, usb):
        usb.reply(frame(0x04, 1, b"\x01\x02"), chunk(1, 0x80, b"\x11"))
        assert usb._readDataStorage(1) == (1, {0: b"\x11"})
        assert len(usb.events) == 1

    def test_final_chunk_without_data_ends_upload(self, usb):
        usb.reply(chunk(1, 0, b"\x01"), chunk(1, 0x81, b""))
        assert usb._readDataStorage(1) == (2, {0: b"\x01", 1: b""})

    def test_whole_image_over_several_chunks(self, usb):
        parts = chunks_of(CLASSIC, 8)
        usb.reply(*[chunk(0, i | (0x80 if i == len(parts) - 1 else 0), parts[i]) for i in parts])
        assert usb.getDataStorage(0) == DECODED + (None,)

    @pytest.mark.parametrize("reply, error, text", [
        (frame(0x0A, 1, b"\x01"), Tarvosk.DriverException, "Failed to read data storage chunk: 0A 01 01"),
        (frame(0x16, 1, b"\x00\x05\x00"), Tarvosk.DriverException, "Wrong data storage length: 0/5 Bytes"),
        (chunk(1, 0x80, b"\x01", declared=3), Tarvosk.DriverException, "Wrong data storage length: 1/3 Bytes"),
        # N without its high byte: N is the byte that came, and -1 data bytes are present
        (frame(0x16, 1, b"\x00\x05"), Tarvosk.DriverException, "Wrong data storage length: -1/5 Bytes"),
        (frame(0x16, 2, b"\x80\x00"), Tarvosk.DriverException, "Wrong data storage length: -1/0 Bytes"),
    ])
    def test_bad_chunks(self, usb, reply, error, text):
        usb.reply(reply)
        with pytest.raises(error) as e:
            usb._readDataStorage(1)
        assert str(e.value) == text

    def test_record_shorter_than_declared_is_refused(self, usb, monkeypatch):
        # A chunk reader of a subclass may hand back a record whose data falls short of N.
        monkeypatch.setattr(usb, "_readDataStorageChunk", lambda stat, iodd=None: (b"\x80\x40\x00\x01", 0, 0x80, 64))
        with pytest.raises(Tarvosk.DriverException, match="Wrong data storage length: 1/64 Bytes"):
            usb._readDataStorage(1)

    def test_missing_chunk_and_timeout(self, usb):
        usb.reply(chunk(1, 0x81, b"\x01"), TIMEOUT)
        with pytest.raises(Tarvosk.DriverException, match="timeout"):
            usb.getDataStorage(1)

    def test_endless_upload_is_bounded(self, usb):
        usb.reply(*[chunk(1, i, b"\x01") for i in range(128)], chunk(1, 0, b"\x01"))
        with pytest.raises(Tarvosk.DriverException, match="did not end after 128 chunks"):
            usb._readDataStorage(1)


class TestDownload:
    def download(self, m, image, size=128, port=1):
        m.reply(frame(0x18, port, bytes([0, size & 0xFF, size >> 8])))
        n = max(1, -(-len(image) // size))
        m.reply(*[frame(0x17, port)] * n)
        m._writeDataStorage(port, image)
        return m.chunkCalls

    @pytest.mark.parametrize("length, counters", [(300, [(0x00, 128), (0x01, 128), (0x82, 44)]),
                                                  (256, [(0x00, 128), (0x81, 128)]), (5, [(0x80, 5)])])
    def test_cutting(self, usb, pauses, length, counters):
        image = bytes(range(256)) * 2
        calls = self.download(usb, image[:length])
        assert [(c[1], len(c[2])) for c in calls] == counters
        assert b"".join(c[2] for c in calls) == image[:length]
        assert usb.sent[0] == "05 00 02 18 01"
        assert pauses == [1.0] + [0.01] * (len(counters) - 1)
        assert set(usb.noLocks) == {True}

    def test_set_data_storage_writes_image(self, usb, pauses):
        usb.reply(frame(0x18, 0, b"\x00\x10\x00"), frame(0x17, 0), frame(0x17, 0))
        usb.setDataStorage(0, *DECODED, 0)
        assert [c[1] for c in usb.chunkCalls] == [0x00, 0x81]
        assert b"".join(c[2] for c in usb.chunkCalls) == CLASSIC
        assert usb.sent[1] == "18 00 02 17 00 00 10 00 " + " ".join("%02X" % b for b in CLASSIC[:16])

    def test_chunk_failure_names_chunk(self, usb, pauses):
        # the transport's failure as the script raises it: only the chunk's part of the text is the driver's
        usb.reply(frame(0x18, 1, b"\x00\x80\x00"), frame(0x17, 1), Tarvosk.DriverException("refused by the master"))
        with pytest.raises(Tarvosk.DriverException) as e:
            usb._writeDataStorage(1, bytes(200))
        assert str(e.value) == "Failed to send DS chunk nr 1 for ttyTMG0: refused by the master"
        usb.reply(frame(0x18, 1, b"\x00\x80\x00"), TIMEOUT)
        with pytest.raises(Tarvosk.DriverException, match="^Failed to send DS chunk nr 0 for ttyTMG0: timeout$"):
            usb._writeDataStorage(1, bytes(5))

    @pytest.mark.parametrize("reply, text", [
        (frame(0x18, 2, b"\x00\x80\x00"), "Invalid port data. Please send report!"),
        (frame(0x18, 1, b"\x00\x80"), "Invalid data length"),
        (frame(0x18, 1, b"\x00\x00\x00"), "Invalid data storage chunk size: 0"),
        (frame(0x18, 1, b"\x00\x01\x00"), "Data storage image too large: 129 bytes need more than 128 chunks of 1 "
                                          "bytes"),
        (Tarvosk.DriverException("refused by the master"), "refused by the master"),  # the transport's failure
    ])
    def test_start_failures_send_no_chunk(self, usb, pauses, reply, text):
        usb.reply(reply)
        with pytest.raises(Tarvosk.DriverException) as e:
            usb._writeDataStorage(1, bytes(129))
        assert str(e.value) == text
        assert usb.chunkCalls == [] and pauses == []

    def test_largest_image(self, usb, pauses):
        calls = self.download(usb, bytes(128), size=1)
        assert len(calls) == 128 and calls[-1][1] == 0xFF
