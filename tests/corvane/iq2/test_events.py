"""Events of an IQ2 master: one event per readEvent call, the parser and its counters,
the event timer collecting a queue in order with a bound per tick, the stream timer and
the event timer sharing the wire, and a disconnect while events are polled."""
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers.iq2.master import Iq2Model, Iq2TcpMaster

from .conftest import ip_options, next_host

M = V.Iq2MasterDriver
E = V.Corvane
ET, EM, ES = E.EventType, E.EventMode, E.EventSource


class TestParser:
    def test_fields_and_counters(self):
        counters = {}
        event, instance, master, port = M._parseRawEvent(b"\x00\x18\x00\xfc", 0, "a", counters)
        code, typ, mode, source, count, stamp, text = event
        assert (code, typ, mode, source, count, text) == (0x1800, ET.ERROR, EM.APPEARED, ES.MASTER, 1, None)
        assert (instance, master, port) == (4, True, 0) and abs(stamp - time.time()) < 5
        assert M._parseRawEvent(b"\x00\x18\x00\xfc", 0, "a", counters)[0][4] == 2
        assert M._parseRawEvent(b"\x00\x18\x00\xfc", 1, "a", counters)[0][4] == 1

    @pytest.mark.parametrize("q, instance, source, typ, mode", [
        (0x02, 2, ES.DEVICE, 0, 0), (0x7B, 3, ES.MASTER, ET.ERROR, EM.SINGLE_SHOT),
        (0x91, 1, ES.DEVICE, ET.NOTIFICATION, EM.DISAPPEARED)])
    def test_qualifiers(self, q, instance, source, typ, mode):
        event, inst, _, _ = M._parseRawEvent(bytes([0, 0x12, 0x34, q]), 0, None, {})
        assert (event[0], event[1], event[2], event[3], inst) == (0x1234, typ, mode, source, instance)
        if typ == 0:
            assert type(event[1]) is int and type(event[2]) is int

    def test_short_reply_leaves_counters_alone(self):
        counters = {}
        with pytest.raises(Tarvosk.DriverException):
            M._parseRawEvent(b"\x00\x18\x00", 0, None, counters)
        assert counters == {}


class TestReadEvent:
    def test_no_event_is_one_exchange(self, master, model):
        n = len(model.log)
        assert master.readEvent() == (None, None, False)
        assert [c for _, c, _ in model.log[n:]] == [0x22]

    def test_one_event_per_call(self, master, model):
        model.push_event(0x1800, 0xFC)
        model.push_event(0x8C01, 0x54)
        port, event, dio = master.readEvent(5)
        assert (port, event[0], event[3], dio) == (0, 0x1800, ES.MASTER, False)
        assert master.readEvent()[1][0] == 0x8C01
        assert master.readEvent() == (None, None, False)

    def test_master_events_reach_the_base_drivers_state(self, master, model):
        model.push_event(0x1800, 0xFC)
        master.readEvent()
        assert master.baseDrv.eventCounters[master.address][0] == 1
        assert master.getEventCollection(0) == []  # not stored: the caller gets it

    def test_empty_answer_ends_reading(self, master, model):
        model.eventStuck = True
        assert master.readEvent() == (None, None, False)


class TestEventTimer:
    def test_queue_collected_in_order(self, ipbase, peer, model):
        for code in (0x1801, 0x1802, 0x1803):
            model.push_event(code, 0x54)
        m = ipbase.getMaster(peer.host, ip_options(eventCheckPeriod=1.0, eventCollectionSize=10), connect=True)
        assert peer.wait(lambda: len(m.getEventCollection()) == 3, 5)
        assert [e[1][0] for e in m.getEventCollection()] == [0x1801, 0x1802, 0x1803]

    def test_one_tick_reads_a_bounded_number(self, master, model):
        for i in range(40):
            model.push_event(0x1000 + i, 0x54)
        timer, master._eventTimer = master._eventTimer, threading.current_thread()
        try:
            n = len(model.log)
            master._eventTimerCallback()
            assert [c for _, c, _ in model.log[n:]].count(0x28) == 16
            n = len(model.log)
            master._eventTimerCallback()
            assert [c for _, c, _ in model.log[n:]].count(0x28) == 16
        finally:
            master._eventTimer = timer  # before the disconnect of the teardown stops the timer

    def test_disconnect_while_polling_returns(self, ipbase, peer, model):
        model.eventStuck = True
        for i in range(1000):
            model.push_event(0x1000 + i % 16, 0x54)
        m = ipbase.getMaster(peer.host, ip_options(eventCheckPeriod=1.0), connect=True)
        assert peer.wait(lambda: model.commands().count(0x28) > 0, 5)
        t0 = time.monotonic()
        m.disconnect()
        assert time.monotonic() - t0 < 1.5 and not m.connected()


@pytest.mark.filterwarnings("ignore::UserWarning")  # the failed last tick is reported as a warning
def test_stream_and_event_timer_share_the_wire(ipbase, peer, model):
    m = ipbase.getMaster(peer.host, ip_options(eventCheckPeriod=1.0), connect=True)
    model.odPolls = 1
    stop = threading.Event()
    errors = []

    def isdu():
        try:
            while not stop.wait(0.02):
                assert m.read(0, 0x10) == b"ACME"
        except Exception as e:  # pragma: no cover
            errors.append(e)

    t = threading.Thread(target=isdu)
    t.start()
    try:
        for i in range(20):
            model.push_event(0x1800, 0x54)
        m.streamProcessDataStart(0, sampleTimeMs=10)
        time.sleep(1.5)
        table = m.streamProcessDataStop()
    finally:
        stop.set()
        t.join(10)
    assert errors == [] and model.overlaps == 0 and model.badRequests == 0
    # a tick waiting for the wire when the stream stops ends as a failed tick
    assert len(table.rows) > 5 and m.streamProcessDataGetNumErrors() <= 1
    assert model.commands().count(0x28) > 0
