"""GOM object access on the master's connection: statistics and lastConnTime, replies in
pieces, and the faults of the stream and of the frame."""
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk

from .conftest import Stat

NO_EVENTS = {"general": {"eventCheckPeriod": 0, "tcpTimeout": 0.4}}
FW = bytes.fromhex("010042")
NAME = bytes.fromhex("01002D")


@pytest.fixture
def m(base, fake):
    """A master with a short TCP time-out."""
    return base.getMaster(fake.host, NO_EVENTS, connect=True)


def test_read_and_write_feed_one_duration_and_stamp(m, fake):
    stat = Stat()
    t0 = time.time()
    assert m._readGom(FW, stat) == bytes([10, 0, 2, 1])
    assert m._writeGom(NAME, b"new\0", stat) == b""
    assert len(stat.sendReceiveDuration) == 2 and m.lastConnTime >= t0
    assert m._readGom(NAME, None, 0, True) == "new"
    req = fake.log[-1]
    assert (req.idx, req.gom, req.port) == (71, NAME, 0)
    m._readGom(bytes.fromhex("13003C"), None, 3)
    assert fake.log[-1].port == 3 and fake.log[-1].raw == bytes.fromhex("AA47090800 13003C 00 03 00 0100 572B".replace(" ", ""))


def test_empty_write_sends_data_length_one(m, fake):
    m._writeGom(bytes.fromhex("10000F"), b"")
    assert fake.log[-1].raw[11:13] == b"\x01\x00" and len(fake.log[-1].raw) == 15


@pytest.mark.parametrize("split", [1, 4, 6, 9])
def test_reply_in_two_pieces_is_read_whole(m, fake, split):
    fake.script(("split", split, 0.05))
    stat = Stat()
    assert m._readGom(FW, stat) == bytes([10, 0, 2, 1]) and len(stat.sendReceiveDuration) == 1


def test_reply_longer_than_1024_bytes_is_read_whole(m, fake):
    fake.set_ring_size(130)  # 4 + 8 * 130 bytes
    for k in range(130):
        fake.push_event(0, 0x54, 0x1800 + k)
    assert len(m._readGom(bytes.fromhex("18003C"))) == 4 + 8 * 130


FRAME_FAULTS = [
    ("wrong_idx", "Invalid data: ", True),
    ("wrong_id", "Invalid data: ", True),
    ("bad_crc", "Invalid checksum: ", True),
    ("len_minus", "Invalid data length: ", True),
    ("trailing", "Invalid data length: ", True),
    ("len_plus", "Invalid data length: ", False),  # incomplete until the time-out: no statistics
]


@pytest.mark.parametrize("fault,head,fed", FRAME_FAULTS)
def test_bad_replies_fail_with_the_check_texts(m, fake, fault, head, fed):
    fake.frame_fault(fault)
    stat = Stat()
    t0 = time.time()
    with pytest.raises(Tarvosk.CommException) as exc:
        m._readGom(FW, stat)
    assert str(exc.value).startswith(head) and m.lastConnTime >= t0
    assert len(stat.sendReceiveDuration) == (1 if fed else 0)
    assert m._readGom(FW) == bytes([10, 0, 2, 1])  # leftovers dropped: the next exchange is clean


def test_truncated_reply_fails_after_the_timeout_without_statistics(m, fake):
    fake.script(("truncate", 9))
    stat = Stat()
    t0 = time.monotonic()
    with pytest.raises(Tarvosk.CommException) as exc:
        m._readGom(FW, stat)
    assert str(exc.value).startswith("Invalid data length: ") and stat.sendReceiveDuration == []
    assert time.monotonic() - t0 < 2


def test_silence_raises_the_socket_timeout_and_marks_the_connection_error(m, fake, base):
    fake.script("drop")
    stat = Stat()
    with pytest.raises(TimeoutError):
        m._readGom(FW, stat)
    assert stat.sendReceiveDuration == [] and base.hasConnectionError(m.address)
    assert m._readGom(FW) == bytes([10, 0, 2, 1]) and not base.hasConnectionError(m.address)


def test_reset_connection_is_retried_on_a_new_connection(m, fake):
    fake.script("reset")
    assert m._readGom(FW) == bytes([10, 0, 2, 1]) and fake.connections == 2


def test_reply_to_the_other_index_fails_the_head_check(m, fake):
    with pytest.raises(Tarvosk.CommException) as exc:
        C.TurckIpBaseDriver._decodeTcp(71, C.TurckIpBaseDriver._reqTcp(72, NAME))
    assert str(exc.value).startswith("Invalid data: ")


def test_plain_index_request(m, fake):
    stat = Stat()
    assert m._readIdx(37, stat) == bytes.fromhex("5E4D3C2B1A00")
    assert fake.log[-1].raw == bytes.fromhex("AA2501 0000 3C2D".replace(" ", "")) and len(stat.sendReceiveDuration) == 1
    fake.frame_fault("wrong_id")
    with pytest.raises(Tarvosk.CommException) as exc:
        m._readIdx(37)
    assert str(exc.value).startswith("Invalid data: ")


def test_closed_connection_fails_the_length_check(m, fake):
    fake.script("close")
    stat = Stat()
    with pytest.raises(Tarvosk.CommException) as exc:
        m._readGom(FW, stat)
    assert str(exc.value) == "Data length underrrun: b''" and stat.sendReceiveDuration == []
