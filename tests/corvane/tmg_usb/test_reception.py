"""Reception on the serial line: telegrams cut by their 16-bit length whatever way the
bytes arrive, event telegrams filed and stream telegrams queued on the way, and the
failures of a line that stays silent, stops half way or sends no telegram."""
import queue
import struct
import threading
import time

import pytest
import serial

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import event, telegram

REPLY = telegram(0x09, 1, b"\x03abc")
INFO = telegram(0x67, 0, b"320" + bytes(12))  # 20 bytes: 14 00 02 67 ...
LONG = telegram(0x16, 1, b"\x80" + struct.pack("<H", 300) + bytes(range(256)) + bytes(44))  # 308 bytes
EMPTY_READS = 2 * 0.2  # the bench's two receive tries of 0.2 s
SLACK = 3.0            # a loaded machine's delay; a line that holds the call runs far past it


def arrived(line, count):
    """Waits until `count` bytes wait at the driver's end of the line."""
    deadline = time.time() + 2
    while line.handle.in_waiting < count and time.time() < deadline:
        time.sleep(0.005)


def receive(line, raw, split=0, **kw):
    """Writes `raw` (in pieces of `split` bytes, or at once and then waits until all of
    it has arrived, as one write of the master would) and receives."""
    if split:
        for i in range(0, len(raw), split):
            line.peer.write(raw[i:i + split])
            time.sleep(0.005)
    else:
        line.peer.write(raw)
        arrived(line, len(raw))
    return line._recvTMG(None, **kw)


@pytest.mark.parametrize("raw, split, expected, left", [
    (REPLY, 0, REPLY, b""),                                       # one telegram in one write
    (REPLY, 1, REPLY, b""),                                       # byte by byte
    (REPLY, 3, REPLY, b""),                                       # the length field split
    (REPLY + REPLY[:4], 0, REPLY, REPLY[:4]),                     # the next one begun
    (LONG, 0, LONG, b""),                                         # 256 bytes and more
    (LONG, 100, LONG, b""),
    (event(1) + REPLY, 0, REPLY, b""),                            # an event before the reply
    (telegram(0x20, 1, b"\x01\x09") + REPLY, 0, REPLY, b""),      # a stream telegram dropped
])
def test_cut_by_the_length_field(line, raw, split, expected, left):
    assert receive(line, raw, split) == expected
    assert line.nextdata == left


def test_joined_telegrams_come_one_call_at_a_time_without_reading_again(line):
    line.peer.write(REPLY + LONG)
    arrived(line, len(REPLY + LONG))
    stat = line._getStat(1)
    before = stat.receiveRepeats.count
    assert line._recvTMG(stat) == REPLY
    assert stat.receiveRepeats.count == before + 1
    line.handle.timeout = 0.01  # not read: the second telegram is held already
    assert line._recvTMG(stat) == LONG and line.nextdata == b""
    assert stat.receiveRepeats.count == before + 1


def test_event_filed_on_the_way(line):
    line.numPorts = 2
    assert receive(line, event(1, 0x1800) + event(0, 0x4000) + REPLY) == REPLY
    assert list(line.eventOrder) == [1, 0] and len(line.events[1]) == 1


@pytest.mark.parametrize("raw, text, left", [
    (b"\x02\x00\x02\x09" + REPLY, "^Received data too short: 02.00$", b"\x02\x09" + REPLY),
    (b"\x03\x00\x02" + REPLY, "^Received data too short: 03.00.02$", REPLY),
    (b"\x00\x00\x05" + REPLY, "^Received data too short: $", b""),  # no telegram here: the bytes go
    (REPLY + INFO, r"^Receive failed: next = b'\\x14\\x00\\x02g", INFO),
])
def test_bad_heads(line, raw, text, left):
    with pytest.raises(Tarvosk.DriverException, match=text):
        receive(line, raw)
    assert line.nextdata == left


def test_info_reply_behind_a_reply_is_the_next_calls(line):
    with pytest.raises(Tarvosk.DriverException, match="^Receive failed"):
        receive(line, REPLY + INFO)
    assert line._recvTMG(None) == INFO


@pytest.mark.parametrize("raw, text", [
    (REPLY[:3], r"not enough data received \(3/9\)$"),
    (b"\x05\x01\x02\x09\x00", r"not enough data received \(5/261\)$"),  # byte 1 counts
    (b"\x0a", r"not enough data received \(1/10\)$"),
])
def test_partial_telegram_is_dropped(line, raw, text):
    with pytest.raises(Tarvosk.DriverException, match="^TMG-USB %s: %s" % (line.address, text)):
        receive(line, raw)
    assert line.nextdata == b""
    assert receive(line, REPLY) == REPLY  # the next call starts afresh


def test_silence_times_out_after_the_empty_reads(line):
    stat = line._getStat(1)
    t0 = time.time()
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        line._recvTMG(stat)
    assert EMPTY_READS - 0.05 < time.time() - t0 < EMPTY_READS + SLACK  # two reads of 0.2 s
    assert stat.receiveRepeats.hist[-1] == 2 and line.nextdata == b""


def test_one_read_also_without_retries(line):
    line._recvRetries = 0
    stat = line._getStat(1)
    t0 = time.time()
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        line._recvTMG(stat)
    assert 0.15 < time.time() - t0 < 0.2 + SLACK
    assert stat.receiveRepeats.hist[-1] == 1


def test_endless_stream_ends_within_the_time_budget(line):
    """A master that keeps sending telegrams nobody waits for cannot hold a call longer
    than its empty reads would."""
    stream = telegram(0x20, 1, b"\x01\x09")
    stop = threading.Event()

    def feed():
        while not stop.wait(0.02):
            line.peer.write(stream)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        t0 = time.time()
        with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
            line._recvTMG(None)
        assert EMPTY_READS - 0.05 < time.time() - t0 < EMPTY_READS + SLACK
    finally:
        stop.set()
        feeder.join()


def test_length_field_of_no_telegram_ends_within_the_time_budget(line):
    """Bytes left from a dropped telegram stand at the head: a length field of 0xFFFF on
    a line that keeps sending gives up after the time of the empty reads, not after 64 KiB."""
    stop = threading.Event()

    def feed():
        line.peer.write(b"\xff\xff\x02\x09")
        for _ in range(200):  # ten seconds of bytes
            if stop.wait(0.05):
                return
            line.peer.write(b"\x00" * 5)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        t0 = time.time()
        with pytest.raises(Tarvosk.DriverException, match=r"not enough data received \(\d+/65535\)$"):
            line._recvTMG(None)
        assert time.time() - t0 < EMPTY_READS + SLACK
    finally:
        stop.set()
        feeder.join()
    assert line.nextdata == b""


def test_stream_telegrams(line):
    stream = telegram(0x20, 1, b"\x01\x09")
    assert receive(line, stream + REPLY, readStream=True) == stream
    assert line._recvTMG(None) == REPLY
    assert line.getStreamBuffer() == [] and line._hasData()[1] is None  # before any stream
    line.clearStreamBuffer()
    buf = line.getStreamBuffer()
    assert isinstance(buf, queue.Queue) and buf.empty() and line.getStreamBuffer() is buf
    line._pdTimer = object()  # a stream timer runs: stream telegrams are kept
    try:
        assert receive(line, stream + REPLY) == REPLY
    finally:
        line._pdTimer = None
    assert line._hasData() == (len(stream), stream) and buf.empty()


def test_pending_bytes(line):
    line.nextdata = b"\x01\x02\x03"
    line.peer.write(b"12345")
    arrived(line, 5)
    assert line._hasData() == (8, None)


def test_reception_stamps_the_poll_time(line):
    line._lastEventCheckTime = 0
    t0 = time.time()
    receive(line, REPLY)
    assert line._lastEventCheckTime >= t0
