"""Data storage of a TMG USB master: upload and download in both image layouts (chosen by
the firmware version), only the last download chunk answered, lock and event-poll
counter as before after a failure, and a closed master refused."""
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import telegram

INDEXES = [(0x18, 0), (0x40, 1)]
DATA = {0x18: {0: b"application tag"}, 0x40: {1: bytes(range(40))}}
VALUES = (0x1234, 0x56789A, 0xCAFE, INDEXES, DATA, 0)


@pytest.fixture
def master(bench):
    return bench.master(connect=True)


# One entry of two bytes and the image of each layout, written out byte by byte: CRC (LE),
# [V3: magic 41 1F 01], length (LE), checksum, vendor ID, device ID (3 bytes), zeros, entry.
SMALL = (0x0456, 0x010203, 0x11223344, [(0x0010, 0)], {0x0010: {0: b"\xaa\xbb"}}, 0)
CLASSIC = bytes.fromhex("E6 40 13 00 11 22 33 44 04 56 01 02 03 00 00 10 00 00 02 AA BB")
V3 = bytes.fromhex("D6 3C 41 1F 01 06 00 11 22 33 44 04 56 01 02 03 00 00 00 00 10 00 02 AA BB")


@pytest.mark.parametrize("firmware, layout", [("3.2.0", V3), ("3.1.0", V3), ("2.5.1", CLASSIC), ("1.3.0", CLASSIC)])
def test_round_trip_in_the_layout_of_the_firmware(bench, firmware, layout):
    master = bench.master(bench.peer(firmware=firmware), connect=True)
    master.setDataStorage(1, *SMALL)
    assert master.peer.dsImage[1] == layout
    assert master.getDataStorage(1) == SMALL[:5] + (None,)  # a decoded image has no ds0
    master.setDataStorage(1, *VALUES)  # an image of several chunks
    assert master.getDataStorage(1) == VALUES[:5] + (None,)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()


def test_only_the_last_chunk_is_answered(master, bench):
    master.peer.dsChunk = 20
    bench.sleeps.clear()
    master.setDataStorage(1, *VALUES)
    counters = [c for _, c, _ in master.peer.dsWritten]
    n = len(counters)
    assert n > 2 and counters == list(range(n - 1)) + [0x80 + n - 1]
    assert b"".join(d for _, _, d in master.peer.dsWritten) == master.peer.dsImage[1]
    assert [s for s in bench.sleeps if s >= 0.01] == [1] + [0.01] * (n - 1)  # after the start, then per chunk
    assert master.readProcessData(1, None) == master.peer.pdIn[1]  # nothing left on the line


def test_single_chunk(master, bench):
    master.peer.dsChunk = 1000
    master.setDataStorage(0, *VALUES)
    assert [c for _, c, _ in master.peer.dsWritten] == [0x80]
    assert 0.01 not in bench.sleeps


def test_empty_data_storage(master):
    assert master.getDataStorage(0) == (0, 0, 0, [], {}, 0)


def test_failed_upload_leaves_lock_and_counter(master):
    master.disableEventChecking()
    master.peer.script += [None, telegram(0x02, 1, b"\x07")]  # master information, then a refusal
    with pytest.raises(Tarvosk.DriverException, match="^Failed to read data storage chunk"):
        master.getDataStorage(1)
    assert master._eventCheckDisabled == 1 and not master._threadLock.locked()
    assert not master._commThreadLock.locked()
    master.enableEventChecking()
    assert master.getDataStorage(1) == (0, 0, 0, [], {}, 0)  # the next request runs normally


def test_refused_last_chunk_fails_the_download(master):
    master.peer.dsChunk = 1000
    master.peer.script += [None, None, telegram(0x02, 1, b"\x07")]  # information, start, refused last chunk
    with pytest.raises(Tarvosk.DriverException, match="^Failed to send DS chunk nr 0 for %s: " % master.address):
        master.setDataStorage(1, *VALUES)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()


def test_master_information_is_read_first(master):
    master.peer.silent = 1
    with pytest.raises(Exception, match="timed out"):
        master.getDataStorage(1)
    assert 0x16 not in master.peer.codes()


def test_closed_master(bench):
    master = bench.master()
    with pytest.raises(Tarvosk.MasterNotConnectedException, match="^Master not connected$"):
        master.getDataStorage(1)
    with pytest.raises(Tarvosk.MasterNotConnectedException):
        master.setDataStorage(1, *VALUES)


def test_event_polling_suspended_during_a_transfer(master, bench):
    """While the chunks go out, the event poll is switched off."""
    master.peer.dsChunk = 8
    polled = []
    master._lastEventCheckTime = 0
    started = threading.Event()
    write = type(master)._sendTMGdata

    def slowWrite(self, data, wait=0.0001):
        raw = bytes.fromhex(data) if isinstance(data, str) else data
        if raw[3] == 0x18:  # the download starts
            started.set()
        return write(self, data, wait)

    master._sendTMGdata = slowWrite.__get__(master)
    worker = threading.Thread(target=master.setDataStorage, args=(1,) + VALUES)
    worker.start()
    started.wait(5)
    polled.append(master._eventCheckDisabled)
    worker.join(10)
    assert polled == [1] and master._eventCheckDisabled == 0
