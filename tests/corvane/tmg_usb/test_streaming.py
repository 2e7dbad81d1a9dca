"""Hardware streaming on a TMG USB master: the stop telegram (0x1F) with and without an
answer, the stream queue, and API requests that run while the stream timer reads the
line: every request gets its own reply."""
import errno
import time

import pytest
import serial

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import streamTelegram
from support.stream_stop import stopDuringATick


@pytest.fixture
def master(bench):
    master = bench.master(connect=True)
    master.peer.requests.clear()
    return master


@pytest.mark.parametrize("port, last", [(1, 0x01), (12, 0x0C)])
def test_stop_telegram_is_written_without_reading(line, port, last, monkeypatch):
    line._pdPort = port
    line.peer.answerStop = False
    reads = []
    monkeypatch.setattr(line, "_recvTMG", lambda *args, **kw: reads.append(args))
    assert line.streamProcessDataStopCmd() is None
    assert reads == []
    deadline = time.time() + 2
    while not line.peer.requests and time.time() < deadline:
        time.sleep(0.005)
    assert line.peer.requests == [bytes([0x05, 0x00, 0x02, 0x1F, last])]


def wait_rows(master, count):
    deadline = time.time() + 5
    while len(master.getStreamTable().rows) < count and time.time() < deadline:
        time.sleep(0.01)


@pytest.mark.parametrize("answerStop", [True, False])
def test_stream_runs_and_stops(master, answerStop):
    master.peer.answerStop = answerStop
    master.peer.pdIn[1] = b"\x12\x34"
    master.streamProcessDataStart(1, sampleTimeMs=10)
    wait_rows(master, 5)
    if answerStop:
        table = master.streamProcessDataStop(1)
    else:  # the finishing read waits for the stop's answer as long as a reception may
        with pytest.raises(Tarvosk.DriverException) as failed:
            master.streamProcessDataStop(1)
        assert str(failed.value) == "TMG-USB %s: stream stop failed: timed out" % master.address
        table = master.getStreamTable()
    assert len(table.rows) >= 5 and master._pdTimer is None
    assert master.peer.codes()[0] == 0x1E and master.peer.requests[-1] == bytes.fromhex("0500021f01")
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
    assert not master._commThreadLock.locked()
    master.peer.requests.clear()
    assert master.read(1, 0) == master.peer.params[(1, 0)]  # the line is in step again


def test_requests_while_streaming_get_their_own_replies(master):
    master.peer.params[(1, 0x18)] = b"tag of port 1"
    master.streamProcessDataStart(1, sampleTimeMs=10)
    try:
        for _ in range(30):
            assert master.read(1, 0x18) == b"tag of port 1"
            time.sleep(0.005)
        wait_rows(master, 5)
    finally:
        table = master.streamProcessDataStop(1)
    assert len(table.rows) >= 5 and master.streamProcessDataGetNumErrors() == 0


def test_a_stop_during_a_tick_ends_the_stream(master, monkeypatch):
    """The tick that reads the stop reply hands it to the stop: no failed tick, no wait."""
    taken = stopDuringATick(master, monkeypatch, 0x1F)
    master.streamProcessDataStart(1, sampleTimeMs=10)
    wait_rows(master, 3)
    table = master.streamProcessDataStop(1)
    assert taken.is_set()
    assert table is master.getStreamTable() and len(table.rows) >= 3
    assert master._pdTimer is None and master.streamProcessDataGetNumErrors() == 0
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()
    assert master.nextdata == b"" and master.getStreamBuffer().empty()
    master.peer.requests.clear()
    assert master.read(1, 0) == master.peer.params[(1, 0)]  # the line is in step again


def test_a_stop_that_cannot_be_written_is_a_driver_exception(master):
    master.streamProcessDataStart(1, sampleTimeMs=10)
    wait_rows(master, 2)
    master.handle.close()
    try:
        with pytest.raises(Tarvosk.DriverException, match="^TMG-USB %s: stream stop failed: " % master.address) as failed:
            master.streamProcessDataStop(1)
        assert isinstance(failed.value.__cause__, serial.SerialException)
        assert master.hasConnectionError() and master.isStreamingActive()
    finally:
        master.disconnect()  # the lost line ends the stream
    assert master._pdTimer is None


def test_queued_stream_telegram_is_handed_out_once(line):
    line.clearStreamBuffer()
    line._pdTimer = object()
    try:
        line.peer.write(streamTelegram(1, b"\x01") + streamTelegram(1, b"\x02"))
        line.peer.params[(1, 0)] = b"x"
        assert line.read(1, 0) == b"x"
    finally:
        line._pdTimer = None
    first, second = line._hasData()[1], line._hasData()[1]
    assert first != second and line._hasData() == (0, None)


@pytest.mark.parametrize("lose", ["master side closed", "handle closed"])
def test_disconnect_on_a_lost_line_ends_the_stream(master, lose):
    """The stop telegram cannot go out any more; the stream timer ends all the same and the
    master leaves the registry."""
    from peers.tmg_usb.bench import registry

    master.streamProcessDataStart(1, sampleTimeMs=10)
    wait_rows(master, 2)
    if lose == "master side closed":
        master.peer.unplug()
    else:
        master.handle.close()
    master.disconnect()
    assert master._pdTimer is None and master._eventCheckDisabled == 0
    assert not registry.checkActiveMasterDriver(master.address) and master.handle is None


def unplugWhenTheStopArrives(master, monkeypatch):
    """The master takes the stop telegram without an answer and is unplugged 0.1 s later,
    while the stop waits for the reply."""
    answer = master.peer._answer

    def answerThenUnplug(request):
        reply = answer(request)
        if request[3] == 0x1F:
            time.sleep(0.1)
            master.peer.unplug()
        return reply

    monkeypatch.setattr(master.peer, "_answer", answerThenUnplug)


def inWaitingFailsFrom(look):
    """From its `look`-th look in the stop's finishing read on, the line's `in_waiting` raises
    the system's input/output error of a dropped line (pySerial passes it on as it is): the
    first look is the stream queue's check, the second the reception's."""

    def drop(master, monkeypatch):
        finishing = master.readStreamProcessData

        def readStreamProcessData(finish=False):
            if finish:
                # The stream timer has ended and the master has the stop: the finishing read
                # starts on a quiet line, so each look comes from the same place every time.
                deadline = time.time() + 5
                while 0x1F not in master.peer.codes() and time.time() < deadline:
                    time.sleep(0.005)
                time.sleep(0.05)
                master.handle.reset_input_buffer()
                master.nextdata = b""
                master.clearStreamBuffer()
                looks = []

                class Dropped(type(master.handle)):
                    @property
                    def in_waiting(self):
                        looks.append(1)
                        if len(looks) >= look:
                            raise OSError(errno.EIO, "Input/output error")
                        return 0

                master.handle.__class__ = Dropped
            return finishing(finish)

        monkeypatch.setattr(master, "readStreamProcessData", readStreamProcessData, raising=False)

    return drop


@pytest.mark.parametrize("drop", [unplugWhenTheStopArrives, inWaitingFailsFrom(1), inWaitingFailsFrom(2)],
                         ids=["unplugged while the stop waits", "in_waiting fails in the queue check",
                              "in_waiting fails in the reception"])
def test_a_line_lost_in_the_stop_leaves_no_registration(bench, master, monkeypatch, drop):
    """The line drops while the stream's stop waits for its reply: the stop fails with the
    family's exception, the line's error as its cause; the disconnect that stopped the
    stream knows the line as lost by that cause and leaves no registration behind, so the
    base driver closes and a new one can be made."""
    from peers.tmg_usb.bench import registry

    master.peer.answerStop = False
    drop(master, monkeypatch)
    failures = []
    stop = master.streamProcessDataStop

    def recordingStop(*args, **kw):
        try:
            return stop(*args, **kw)
        except Exception as failure:
            failures.append(failure)
            raise

    monkeypatch.setattr(master, "streamProcessDataStop", recordingStop, raising=False)
    master.streamProcessDataStart(1, sampleTimeMs=10)
    wait_rows(master, 2)
    master.disconnect()
    [failure] = failures
    assert isinstance(failure, Tarvosk.DriverException)
    assert str(failure).startswith("TMG-USB %s: stream stop failed: " % master.address)
    assert isinstance(failure.__cause__, OSError)
    assert not isinstance(failure.__cause__, (TimeoutError, serial.SerialTimeoutException))
    assert master._pdTimer is None and master._eventCheckDisabled == 0 and not master._commThreadLock.locked()
    assert not registry.checkActiveMasterDriver(master.address) and master.handle is None
    bench.base.close()
    V.TmgUsbSerialBaseDriver().close()
