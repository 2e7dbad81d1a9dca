"""The gateway event poll: marker and put-aside events per master, the count asked for,
oldest-first walking, bad entries, bounded put-aside lists and concurrent polls."""
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk


def ports_of(port):
    if port is None:
        return [0, 1, 2, 3]
    return list(port) if isinstance(port, list) else [port]


def poll(base, fake, port=None, store=False, evtTmr=False):
    return base.readGatewayEvent(fake.target, base._sendRcv, port, store=store, evtTmr=evtTmr, parsePorts=ports_of)


def text(result):
    return None if result[1] is None else result[1][6]


def bottoms(fake):
    return [r.query for r in fake.requests(path="/iolink/v1/gateway/events")]


def test_first_poll_sets_marker_only(base, fake):
    fake.add_event(port=1)                       # B
    a = fake.add_event(port=1)                   # A (newest)
    assert poll(base, fake, 0) == (None, None, False)
    assert base._lastEvent[fake.target] == a and base._statusEvents[fake.target] == {}
    assert bottoms(fake) == ["bottom=1"]


def test_empty_log_keeps_marker_empty(base, fake):
    assert poll(base, fake) == (None, None, False)
    assert base._lastEvent.get(fake.target) is None
    poll(base, fake)
    assert bottoms(fake) == ["bottom=1", "bottom=1"]


def test_new_event_for_asked_port_and_put_aside(base, fake):
    fake.add_event(port=1)
    poll(base, fake)                              # marker A
    fake.add_event(port=2, text="C")
    res = poll(base, fake, 3)                     # C is for port 1: put aside
    assert res == (None, None, False)
    assert list(base._statusEvents[fake.target]) == [1]
    fake.clear_requests()
    res = poll(base, fake, 1)
    assert res[0] == 1 and text(res).startswith("C") and res[2] is False
    assert fake.requests() == [] and base._statusEvents[fake.target] == {}


@pytest.mark.parametrize("store, calls, sequence", [
    (False, [None, None, None], [(1, "B"), (2, "C"), (1, "D")]),
    (True, [None, 1, 1, None], [(1, "B"), (1, "B"), (1, "D"), (2, "C")]),
])
def test_oldest_first_and_store(base, fake, store, calls, sequence):
    fake.add_event(port=1, text="A")
    poll(base, fake)
    fake.add_event(port=2, text="B")
    fake.add_event(port=3, text="C")
    d = fake.add_event(port=2, text="D")
    got = [poll(base, fake, calls[0], store=store)]
    fake.clear_requests()
    got += [poll(base, fake, port) for port in calls[1:]]
    assert [(r[0], text(r)[0]) for r in got] == sequence
    assert fake.requests() == []
    assert base._lastEvent[fake.target] == d


def test_master_events_walked_and_bad_entries_skipped(base, fake, capsys):
    fake.add_event(port=1, text="A")
    poll(base, fake)
    fake.add_event(port=None, text="M")                      # master event: decoded, nothing put aside
    fake.add_raw_event({"origin": {"masterNumber": 1}})      # undecodable
    fake.add_event(origin={"masterNumber": 1, "deviceAlias": "x"}, text="N")  # device event without portNumber
    e = fake.add_event(port=4, text="E")
    res = poll(base, fake, 3)
    assert res[0] == 3 and text(res).startswith("E")
    assert base._lastEvent[fake.target] == e
    out = capsys.readouterr().out
    assert out.count("ERROR: REST-IP %s: invalid gateway event" % fake.target) == 2
    fake.clear_requests()
    assert poll(base, fake, 3) == (None, None, False)   # nothing walked again
    assert bottoms(fake) == ["bottom=5"]


def test_read_latest_option_and_marker_lost(base, fake):
    base._eventReadLastest = 3
    for i in range(10):
        fake.add_event(port=1 + i % 2, text="E%d" % i)
    res = poll(base, fake, [0, 1])
    assert bottoms(fake) == ["bottom=3"]
    assert text(res).startswith("E7") and list(base._statusEvents[fake.target]) == [0, 1]
    # the marker is not among the 5 newest: all 5 are new
    for i in range(6):
        fake.add_event(port=3, text="F%d" % i)
    res = poll(base, fake, 2)
    assert text(res).startswith("F1") and len(base._statusEvents[fake.target][2]) == 4


def test_two_ports_asked_always_poll(base, fake):
    fake.add_event(port=1)
    poll(base, fake)
    fake.add_event(port=1)
    poll(base, fake, 3)
    fake.clear_requests()
    assert poll(base, fake, [0, 1])[1] is None
    assert len(fake.requests()) == 1


def test_buffered_event_first_with_timer(base, fake):
    import collections
    evt = (0x1801, None, None, None, 1, None, "buf")
    base.events[fake.target] = {2: collections.deque([evt])}
    base.eventOrder[fake.target] = collections.deque([2])
    assert poll(base, fake, 2, evtTmr=True) == (2, evt, False)
    assert fake.requests() == [] and base._lastEvent.get(fake.target) is None


def test_failed_poll_changes_nothing(base, fake):
    fake.add_event(port=1)
    poll(base, fake)
    marker = base._lastEvent[fake.target]
    fake.inject("/iolink/v1/gateway/events", 500, b"down")
    with pytest.raises(Tarvosk.DriverException):
        poll(base, fake)
    assert base._lastEvent[fake.target] == marker


def test_two_masters_keep_their_own_markers(base, fake, fake2):
    fake.add_event(port=1, text="A")
    fake2.add_event(port=1, text="X")
    poll(base, fake)
    poll(base, fake2)
    fake.add_event(port=2, text="B")
    fake2.add_event(port=2, text="Y")
    assert text(poll(base, fake, 3)) is None
    assert text(poll(base, fake2, 1)).startswith("Y")
    assert list(base._statusEvents[fake.target]) == [1] and base._statusEvents[fake2.target] == {}
    assert text(poll(base, fake, 1)).startswith("B")


def test_put_aside_bounded(base, fake, capsys):
    fake.add_event(port=1)
    poll(base, fake)
    for round_ in range(21):
        for i in range(5):
            fake.add_event(port=2, text="R%d-%d" % (round_, i))
        poll(base, fake, 3)
    lst = base._statusEvents[fake.target][1]
    assert len(lst) == 100
    assert lst[0][6].startswith("R20-4") and lst[-1][6].startswith("R1-0")
    assert "dropped" in capsys.readouterr().out


def test_concurrent_polls_report_each_event_once(base, fake):
    fake.add_event(port=1)
    poll(base, fake)
    for i in range(5):
        fake.add_event(port=1, text="P%d" % i)
    got, errors = [], []

    def worker():
        try:
            for _ in range(4):
                r = poll(base, fake, 0)
                if r[1] is not None:
                    got.append(r[1][6])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not errors
    assert sorted(got) == sorted("P%d %d" % (i, i + 1) for i in range(5))


def test_timer_thread_does_not_wait_for_a_running_poll(base, fake):
    fake.add_event(port=1)
    poll(base, fake)                                   # marker set; the poll lock exists
    fake.add_event(port=1, text="T")
    lock = base._eventPollLocks[fake.target]
    got = []

    def timer_tick():
        me = threading.current_thread()
        got.append(base.readGatewayEvent(fake.target, base._sendRcv, 0, None, 0.2, False, me, ports_of))

    with lock:                                         # another poll of this master is running
        tick = threading.Thread(target=timer_tick)
        tick.start()
        tick.join(5)
        assert not tick.is_alive()
    assert got == [(None, None, False)]                # nothing taken, nothing lost
    assert text(poll(base, fake, 0)).startswith("T")
