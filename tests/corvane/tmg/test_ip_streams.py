"""Stream telegrams: a hardware stream of a master, streams nobody asked for, the queues."""
import queue
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import stream_telegram, telegram
from support.stream_stop import stopDuringATick

from .helpers import wait_for, wait_readable
from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

REG = C.IoddBaseDriver.commonDrivers
INFO = "0500026700"


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0), connect=True)
    yield m
    REG.removeMasterDriver(fake.host, True)


def test_hardware_stream(master, base, fake):
    master.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=False)
    assert base._eventCheckDisabled == 1
    table = master.streamProcessDataStop(maxNumber=3)
    assert [r[1] for r in table.rows] == [b"\x00", b"\x01", b"\x02"]
    assert bytes.fromhex("0500021e01") in fake.requests
    assert base._eventCheckDisabled == 0 and base._pdUnknownStreams == {}
    assert master._processTMG(INFO, None)[1] == 0x67  # the stop reply does not answer it


def test_a_stop_during_a_tick_ends_the_stream(master, base, fake, monkeypatch):
    """Once the stop telegram is out, the stop waits until a tick of the stream timer has
    read the master's reply to it: the tick hands the reply to the stop, which ends the
    stream without a failed tick and without waiting for a reply that was taken."""
    taken = stopDuringATick(master, monkeypatch, 0x1E)
    master.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
    assert wait_for(lambda: len(master.getStreamTable().rows) == fake.stream_samples)
    table = master.streamProcessDataStop()
    assert taken.is_set() and table is master.getStreamTable()
    assert [r[1] for r in table.rows] == [bytes([k]) for k in range(fake.stream_samples)]
    assert master._pdTimer is None and master.streamProcessDataGetNumErrors() == 0
    assert master.getStreamBuffer().empty() and not base._threadLock.locked()
    assert master._processTMG(INFO, None)[1] == 0x67


@pytest.mark.parametrize("when", ["waiting before the request", "arriving before the request's reply"])
def test_a_request_hands_a_pending_stops_reply_to_the_stop(master, base, fake, when):
    """The master's reply to a stream stop that is still pending is no reply to a request:
    the request skips it and gets its own, and the stop's finishing read finds it in the
    stream queue."""
    stopReply = telegram(0x1E, 1)
    master.clearStreamBuffer()
    master._pdStopPending = True  # as once the stop telegram is out
    if when == "waiting before the request":
        fake.send(stopReply)
        assert wait_readable(base._udp)
    else:
        fake.rule(0x02, "before", [(None, stopReply)])
    assert master.read(0, 0) == fake.page1
    queue = master.getStreamBuffer()
    assert queue.get_nowait() == stopReply and queue.empty()


READS = {
    "parameter": [(lambda m: m.read(0, 0x18), b"tag of port 0"), (lambda m: m.read(2, 0x18), b"tag of port 2")],
    "process data": [(lambda m: m.readProcessData(0, None), b"\x10"), (lambda m: m.readProcessData(2, None), b"\x12")],
}


@pytest.mark.parametrize("kind", sorted(READS))
def test_stops_beside_a_reader_of_the_same_master(master, base, fake, kind):
    """One thread reads the master all the time while another starts and stops its stream:
    the reply to each stop goes to that stop, whichever receive meets it first, and every
    read gets its own reply."""
    fake.params[(0, 0x18, 0)], fake.params[(2, 0x18, 0)] = b"tag of port 0", b"tag of port 2"
    reads, failures = [], []
    done = threading.Event()

    def reader():
        while not done.is_set():
            for read, expected in READS[kind]:
                try:
                    reads.append((read(master), expected))
                except Exception as failure:  # noqa: BLE001 (every failure is one)
                    failures.append(repr(failure))

    thread = threading.Thread(target=reader, name="reader beside the stream")
    thread.start()
    stops = []
    try:
        for _ in range(30):
            master.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
            try:
                master.streamProcessDataStop()
            except Exception as failure:  # noqa: BLE001
                stops.append(repr(failure))
    finally:
        done.set()
        thread.join(10)
    assert not thread.is_alive()
    assert stops == [] and failures == []
    assert len(reads) >= 30 and all(value == expected for value, expected in reads)
    assert master._pdTimer is None and fake.streaming is None and fake.count(0x1E) == 60
    assert master._processTMG(INFO, None)[1] == 0x67  # no stop reply is left over


@pytest.mark.parametrize("port", [1.0, "1"], ids=repr)
def test_a_port_the_stop_cannot_write_is_refused_by_the_start(master, base, fake, port):
    with pytest.raises(TypeError, match="%X format"):
        master.streamProcessDataStart(port, sampleTimeMs=100, timedSampling=False)
    assert not any(r[3] == 0x1E for r in fake.requests)  # no start telegram went out
    assert master._pdTimer is None and base._eventCheckDisabled == 0
    master.disconnect()


def test_unexpected_stream_is_stopped_after_the_exchange(base, known, capsys):
    known.rule(0x67, "before", [(None, stream_telegram(2, b"\x01\x08"))])
    assert base._processTMG(known.host, INFO, None)[1] == 0x67
    assert known.requests[-1] == bytes.fromhex("0500021e02")
    assert base._pdUnknownStreams == {}
    assert "TMG-IP: Unexpected streaming detected at 127.0.10.1 port 2. Stopping it." in capsys.readouterr().out


def test_failed_stop_keeps_the_result_and_is_tried_again(base, known, capsys):
    known.rule(0x67, "before", [(None, stream_telegram(2, b"\x01\x08"))])
    known.rule(0x1E, "drop", times=1)
    payload, code, _ = base._processTMG(known.host, INFO, None)
    assert code == 0x67 and payload == known.info_payload()
    assert base._pdUnknownStreams == {known.host: 2}
    assert "TMG-IP: failed to stop streaming at 127.0.10.1 port 2" in capsys.readouterr().out
    base._processTMG(known.host, INFO, None)
    assert base._pdUnknownStreams == {} and known.count(0x1E) == 2


def test_stream_of_a_master_with_a_queue_is_queued(base, known):
    q = base._pdStreamBuffer[known.host] = queue.Queue()
    known.rule(0x67, "before", [(None, stream_telegram(1, b"\x05\x08"))])
    base._processTMG(known.host, INFO, None)
    assert q.get_nowait() == stream_telegram(1, b"\x05\x08")
    assert base._pdUnknownStreams == {}


def test_process_stream_drains_without_waiting(base, known):
    q = base._pdStreamBuffer[known.host] = queue.Queue()
    first = stream_telegram(1, b"\x00\x08")
    for k in (1, 2, 3):
        known.send(stream_telegram(1, bytes([k, 8])))
    answer = known.discovery_reply()
    known.send(answer)
    assert wait_readable(base._udp)  # the datagrams of one sender come in the order sent
    assert base._processStream(known.host, first) == (answer, known.host)
    assert q.qsize() == 4 and base._udp.gettimeout() == 0.2
    assert base._processStream(known.host, first) == (None, known.host)
    assert base._udp.gettimeout() == 0.2


def test_process_stream_refuses_a_short_datagram(base, known):
    q = base._pdStreamBuffer[known.host] = queue.Queue()
    known.send(stream_telegram(1, b"\x01\x08"))
    known.send(bytes.fromhex("030002"))
    assert wait_readable(base._udp)
    with pytest.raises(Tarvosk.DriverException, match=r"^Telegram too short: 03\.00\.02$"):
        base._processStream(known.host, stream_telegram(1, b"\x00\x08"))
    assert q.qsize() == 2 and base._udp.gettimeout() == 0.2  # delivered before stay delivered


@pytest.mark.parametrize("port, text", [(0, "0500021e00"), (255, "0500021eFF")])
def test_stop_command(base, known, port, text):
    base._streamProcessDataStopCmd(known.host, port)
    assert wait_for(lambda: known.requests == [bytes.fromhex(text)])


@pytest.mark.parametrize("port", [256, -1])
def test_stop_command_for_a_port_beyond_a_byte_sends_nothing(base, known, port):
    # "%.2X" gives "100" or "-01": no hex telegram, so the text's conversion refuses it
    with pytest.raises(ValueError, match="non-hexadecimal number"):
        base._streamProcessDataStopCmd(known.host, port)
    base._processTMG(known.host, INFO, None)  # sent after it: the only request
    assert known.requests == [bytes.fromhex(INFO)]


def test_master_stream_queue(master, base, fake):
    with pytest.raises(Tarvosk.DriverException):
        master.streamProcessDataStopCmd()  # no stream yet
    master.clearStreamBuffer()
    q = master.getStreamBuffer()
    q.put(b"old")
    master.clearStreamBuffer()
    assert master.getStreamBuffer().empty()
    master.getStreamBuffer().put(b"\x07\x00\x02\x20\x01\x09\x08")
    master.getStreamBuffer().put(b"second")
    assert master._hasData() == (7, b"\x07\x00\x02\x20\x01\x09\x08")
    master.getStreamBuffer().get_nowait()
    master._pdPort = 2
    assert master._hasData() == (0, b"")
    assert base._udp.gettimeout() == 0.2
    master.streamProcessDataStopCmd()
    assert wait_for(lambda: fake.requests[-1:] == [bytes.fromhex("0500021e02")])


def test_close_with_a_stream_running(base, fake, monkeypatch, recwarn):
    """The close of the base driver closes the socket its masters share, then disconnects
    them: the stream's stop cannot reach the master then, and the stream ends all the same.
    The master's disconnect is slowed, so that the stream timer ticks meanwhile on the closed
    base driver: those ticks end quietly."""
    master = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0), connect=True)
    disconnect = master._disconnectDefault

    def slowly(*args, **kwargs):
        assert wait_for(lambda: master.streamProcessDataGetNumErrors() >= 2)
        return disconnect(*args, **kwargs)

    monkeypatch.setattr(master, "_disconnectDefault", slowly, raising=False)
    master.streamProcessDataStart(1, sampleTimeMs=50, timedSampling=False)
    base.close()
    assert not master.connected() and not master.isStreamingActive() and master._pdTimer is None
    assert not [w for w in recwarn if "Tarvosk" in str(w.message) or "Error" in str(w.message)]
