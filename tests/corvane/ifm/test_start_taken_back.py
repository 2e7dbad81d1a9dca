"""An ifm-IP start that Ctrl-C or SystemExit ends in one of its waits leaves the master and the
base driver as if it had not begun: the stream's start over a master timer, a device's
connect() with its IO-Link event subscription, and a SMOB start.

A start subscribes at the master and then registers at the driver's callback listener,
opening it where none runs and waiting until it listens. A stand-in ends the main thread's
wait at one point of the start with the row's exception, once: the subscription's request,
whose reply is lost after the master took it ("request"); threading.Thread.start's wait for
the new listener's thread ("thread start"); the wait until that listener listens ("ready").
The interrupted start follows a completed one, whose end left the registries' lists in
place. Afterwards no entry of the master is registered, no listener thread runs, the master
posts nothing (its subscription taken back), and the next start of the same kind gets the
master's posts. A close then ends every listener the base driver started, whatever is
registered there, and frees its port for a base driver made anew in the process; a start
interrupted beside another master's start leaves that master's samples and events alone.

The fake masters serve port 80 of 127.0.30.x in a network namespace of the test's own (the
listener's port, 8080, is fixed); each posts its subscribed timers' samples (`push_timers`,
each sample's second byte 0xAA: polled process data reads 0a1b)."""
import socket
import sys
import threading
import time

import pytest

import kestrix.base._Corvane as V
from peers.ifm.bench import IfmIpBench
from support.device_description import DeviceDescription
from support.exit_script import EVENT_CODE, post_event
from support.ifm_listeners import (NOTHING, POSTS_WAIT, EVENT_WAIT, at_master, check_works, listener, listener_threads,
                                   posted, registered, start_of, wait_for)

ENDED_WAIT = 2.0   # a listener thread that a start gave up has ended this soon
NEW_START = 1.0    # a new base driver's stream start takes no longer (no wait for the port)
HELD_LISTEN = 1.0  # a given-up listener's thread is held this long before its listen
PDIN = V.IfmMasterDriver._getPdInAdrs([0])


class Interrupt:
    """Ends the main thread's next wait at `where` with `exc`, once (`hit` tells whether it
    did); `first()`, when given, runs on the main thread just before."""

    REQUESTS = {"stream": "_subscribeTimer", "device": "_subscribeIolEvents", "smob": "_enableSmobPort"}

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.armed = None
        self.hit = False
        original = threading.Event.wait

        def wait(event, timeout=None):
            if self.armed and self.armed[0] != "request" and threading.current_thread() is threading.main_thread():
                if self._meets(event, sys._getframe(1)):
                    self._raise()
            return original(event, timeout)

        monkeypatch.setattr(threading.Event, "wait", wait)

    def _meets(self, event, caller):
        where = self.armed[0]
        if where == "ready":
            return any(event is e for e in self.ready)
        thread = caller.f_locals.get("self")
        return (where == "thread start" and caller.f_code.co_name == "start" and isinstance(thread, threading.Thread)
                and "_eventListener" in thread.name)

    def _raise(self):
        where, exc, first = self.armed
        self.armed = None
        self.hit = True
        if first is not None:
            first()
        raise exc("stand-in at %s" % where)

    def arm(self, m, kind, where, exc, first=None):
        self.armed = (where, exc, first)
        if where == "ready":
            # The start's event that the new listener sets once it listens (and then takes
            # out of the table itself, maybe before the start waits).
            self.ready = []

            class Noted(dict):
                def __setitem__(table, key, value):
                    self.ready.append(value)
                    dict.__setitem__(table, key, value)

            self.monkeypatch.setattr(m.baseDrv, "_listenerReady", Noted(m.baseDrv._listenerReady))
        if where == "request":
            name = self.REQUESTS[kind]
            request = getattr(type(m), name)

            def answered_then_interrupted(*args, **kw):
                got = request(m, *args, **kw)
                if self.armed and threading.current_thread() is threading.main_thread():
                    self._raise()
                return got

            self.monkeypatch.setattr(m, name, answered_then_interrupted, raising=False)


@pytest.fixture
def interrupt(monkeypatch):
    return Interrupt(monkeypatch)


ROWS = [(kind, where, exc) for kind, wheres in (("stream", ("request", "thread start", "ready")),
                                                ("device", ("request", "thread start", "ready")),
                                                ("smob", ("request", "ready")))
        for where in wheres for exc in (KeyboardInterrupt, SystemExit)]


@pytest.mark.parametrize("kind, where, exc", ROWS, ids=["%s, %s, %s" % (k, w, e.__name__) for k, w, e in ROWS])
def test_an_interrupted_start_leaves_nothing_behind(ipBench, interrupt, kind, where, exc):
    base = ipBench.base
    if kind == "smob":
        base._smobUseTimer0 = False  # the master's SMOB function itself, not its timer 0
    m = ipBench.master()
    m.peer.push_timers()
    start_of(kind, m, [])()  # an earlier start and its end leave the registries' lists in place
    interrupt.arm(m, kind, where, exc)
    with pytest.raises(exc, match="stand-in"):
        start_of(kind, m, [])
    assert interrupt.hit and not m.isStreamingActive()
    assert registered(base, m.address) == {} and base._eventListenerThreads == {}
    assert wait_for(lambda: not listener_threads(), ENDED_WAIT), listener_threads()
    assert at_master(m) == NOTHING
    check_works(kind, m, base)


def test_a_signal_handlers_exception_in_the_listener_wait_is_a_failed_subscription(ipBench, interrupt, capsys):
    """A TimeoutError of a SIGALRM handler there: logged, the stream polls, and the master is
    told to post no more."""
    base = ipBench.base
    m = ipBench.master()
    interrupt.arm(m, "stream", "ready", TimeoutError)
    m.streamProcessDataStart(0, sampleTimeMs=100)
    try:
        assert interrupt.hit and m._pdTimedReading
        assert "stand-in at ready. Use polling instead..." in capsys.readouterr().out
        assert registered(base, m.address) == {} and base._eventListenerThreads == {}
        assert at_master(m) == NOTHING
    finally:
        m.streamProcessDataStop(0)
    assert wait_for(lambda: not listener_threads(), ENDED_WAIT), listener_threads()


def refused(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2.0)
    try:
        s.connect(addr)
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


@pytest.mark.parametrize("left", ["interrupted start", "registration of no one"])
def test_close_ends_every_listener_and_a_new_base_driver_listens(ipBench, interrupt, monkeypatch, left):
    """Whatever is left at the listener when the base driver closes (the listener of a start
    that Ctrl-C ended, given up but still on its way to its end; a registration that no stream
    owns), the close ends the listener thread and frees its port; a base driver made anew in
    the process then streams the same master's posts and takes its device's events."""
    m = ipBench.master()
    m.peer.push_timers()
    L = listener(m)
    if left == "interrupted start":
        class HeldBacklog:
            """The listener's backlog, which its thread looks up before it listens: held past
            the close's begin, so that only the close's end of its listeners ends it in time."""
            def __index__(self):
                time.sleep(HELD_LISTEN)
                return 20

        monkeypatch.setattr(ipBench.base, "_eventListenerMaxConnections", HeldBacklog())
        interrupt.arm(m, "stream", "ready", KeyboardInterrupt)
        with pytest.raises(KeyboardInterrupt):
            m.streamProcessDataStart(0, sampleTimeMs=100)
        assert listener_threads()  # given up, on its way to its end
    else:
        m._resubscribeTimer(1, L, add=PDIN)
        ipBench.base._startTimerListener(m.address, 1, PDIN, 100, L)
    ipBench.base.close()
    assert listener_threads() == [] and ipBench.base._eventListenerThreads == {}
    assert refused(L)

    bench = IfmIpBench()
    try:
        again = bench.base.getMaster(m.peer.host, {"ifm-IP": {"eventCheckPeriod": 0}}, True)
        dev = V.IfmIp(again, 0, DeviceDescription())
        dev.connect()
        samples = []
        began = time.monotonic()
        again.streamProcessDataStart(0, sampleTimeMs=100, callback=lambda index, times, got: samples.extend(got))
        took = time.monotonic() - began
        try:
            assert took < NEW_START and not again._pdTimedReading, took
            assert wait_for(lambda: len(samples) >= 2, POSTS_WAIT) and posted(samples), samples
            post_event(m.peer.host, L, EVENT_CODE)
            assert wait_for(lambda: bench.base._readEventBuffer(m.address, 0)[1] is not None, EVENT_WAIT)
        finally:
            again.streamProcessDataStop(0)
            dev.disconnect()
    finally:
        bench.close()
    assert listener_threads() == []


def test_a_start_interrupted_beside_another_masters_start(ipBench, interrupt):
    """Master A's stream start opens the listener and Ctrl-C ends its wait for it while master
    B's stream start, and then B's device's connect, wait for the registries: B streams the
    master's posts and takes its events, and A's next stream shares B's listener; A's stop
    leaves B's samples flowing."""
    base = ipBench.base
    a, b = ipBench.master(1), ipBench.master(2)
    a.peer.push_timers()
    b.peer.push_timers()
    bSamples, bDev, beside = [], V.IfmIp(b, 0, DeviceDescription()), []

    def b_starts():
        b.streamProcessDataStart(0, sampleTimeMs=100, callback=lambda index, times, got: bSamples.extend(got))
        bDev.connect()

    def start_b():
        beside.append(threading.Thread(target=b_starts, name="master B's starts"))
        beside[0].start()
        # B has subscribed at its master: its registration waits for A's hold of the registries.
        assert wait_for(lambda: b.model.requested("/timer[1]/counter/datachanged/subscribe"), 5.0)
        time.sleep(0.2)

    interrupt.arm(a, "stream", "ready", KeyboardInterrupt, first=start_b)
    with pytest.raises(KeyboardInterrupt):
        a.streamProcessDataStart(0, sampleTimeMs=100)
    beside[0].join(15)
    try:
        assert not beside[0].is_alive() and bDev.connected() and not b._pdTimedReading
        assert registered(base, a.address) == {} and at_master(a) == NOTHING
        assert wait_for(lambda: len(bSamples) >= 2, POSTS_WAIT) and posted(bSamples), bSamples
        post_event(b.peer.host, listener(b), EVENT_CODE)
        assert wait_for(lambda: base._readEventBuffer(b.address, 0)[1] is not None, EVENT_WAIT)
        check_works("stream", a, base)
        assert list(base._eventListenerThreads) == [listener(b)]
        seen = len(bSamples)
        assert wait_for(lambda: len(bSamples) >= seen + 2, POSTS_WAIT) and posted(bSamples)
    finally:
        if b.isStreamingActive():
            b.streamProcessDataStop(0)
        if bDev.connected():
            bDev.disconnect()
