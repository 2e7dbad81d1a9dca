"""An ifm-IP start on a master that answers late, and the take-back at the master after it.

Ctrl-C, or a SIGTERM handler's sys.exit, SIGNAL_AT into a stream's start over a master timer, a
device's connect() with its IO-Link event subscription or a SMOB start, while the master has
not answered the start's subscription yet, reaches the script within LIMIT of the signal,
however late the master answers (1.5 s, 10 s, not at all): the take-back that follows (the
subscription sent again without the start's entries, its ports switched off) waits for the
master a moment only. Nothing of the start stays registered in the driver, the master was told
(the fake takes each request at once, whenever it answers), and once the master answers
promptly again the next start of the same kind gets its posts. The master has a device
connected with its events (whose registration keeps the callback listener running; not in the
SMOB rows) and event checking on, and the interrupted start follows a completed one of its kind.

A device's connect() whose subscription the master does not answer fails with the HTTP client's
own time-out after that one time-out and sends the master nothing more; nothing of it is
registered, and a connect once the master answers again gets the device's events.

The fake masters serve port 80 of 127.0.30.x in a network namespace of the test's own (the
listener's port, 8080, is fixed); the base driver's HTTP time-out is 2 s (TIMEOUT)."""
import signal
import threading
import time

import pytest
import urllib3

import kestrix.base._Corvane as V
from support.device_description import DeviceDescription
from support.ifm_listeners import NOTHING, at_master, check_works, registered, start_of, strays

TIMEOUT = 2.0      # the bench's HTTP time-out
SIGNAL_AT = 0.3    # the signal comes this long into the start
LIMIT = 0.5        # ... and its exception reaches the script this soon after it
ENDED_WAIT = 2.0   # a listener thread that no registration keeps has ended this soon

PACES = {"1.5 s late": 1.5, "10 s late": 10.0, "silent": None}
SIGNALS = {"Ctrl-C": (signal.SIGINT, KeyboardInterrupt), "SIGTERM's sys.exit": (signal.SIGTERM, SystemExit)}
# The request of each start from which on the master answers late: its subscription, or
# for a SMOB start the switch-on of its port.
LATE_FROM = {"stream": "/counter/datachanged/subscribe", "device": "/iolinkevent/datachanged/subscribe",
             "smob": "/senddatatosmob/setdata"}
OTHER_PORT = 1     # the port of the device connected throughout


@pytest.fixture
def script_signals():
    """The script's handlers: Python's own for Ctrl-C (also where the test run was started with
    SIGINT ignored, as a shell starts a background job), sys.exit for SIGTERM."""
    def leave(signum, frame):
        raise SystemExit("the script's SIGTERM handler")

    before = {signal.SIGINT: signal.signal(signal.SIGINT, signal.default_int_handler),
              signal.SIGTERM: signal.signal(signal.SIGTERM, leave)}
    blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    yield
    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    for number, handler in before.items():
        signal.signal(number, handler)


def signalled_start(kind, m, number, exc):
    """A start of `kind` on `m` that the signal `number` to the main thread ends SIGNAL_AT into it
    with `exc`: the seconds from the signal to the exception."""
    sent = []

    def send():
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, number)

    timer = threading.Timer(SIGNAL_AT, send)
    timer.start()
    try:
        with pytest.raises(exc):
            start_of(kind, m, [])
            time.sleep(SIGNAL_AT + 1.0)  # not reached: the start waits for the master
        return time.monotonic() - sent[0]
    finally:
        timer.cancel()
        timer.join()


ROWS = [(kind, pace, sig) for kind in LATE_FROM for pace in PACES for sig in SIGNALS]


@pytest.mark.parametrize("kind, pace, sig", ROWS, ids=["%s, %s, %s" % row for row in ROWS])
def test_a_signal_ends_a_start_at_once_however_late_the_master_answers(ipBench, script_signals, kind, pace, sig):
    base = ipBench.base
    if kind == "smob":
        base._smobUseTimer0 = False  # the master's SMOB function itself, not its timer 0
    m = ipBench.master(options={"eventCheckPeriod": 1})
    m.peer.push_timers()
    # A SMOB start that finds the listener's SMOB period, which stays while other registrations
    # keep the listener, asks the master nothing: the SMOB rows have no other device.
    other = None if kind == "smob" else V.IfmIp(m, OTHER_PORT, DeviceDescription())
    if other is not None:
        other.connect()
    try:
        start_of(kind, m, [])()  # an earlier start and its end
        kept = registered(base, m.address)  # the other device's events
        m.peer.answer_late(PACES[pace], after=LATE_FROM[kind])
        took = signalled_start(kind, m, *SIGNALS[sig])
        assert took < LIMIT, took
        assert not m.isStreamingActive() and registered(base, m.address) == kept
        assert strays(base, ENDED_WAIT) == []
        assert at_master(m) == NOTHING  # the take-back went out, whenever the master answers it
        m.peer.answer_late(0)
        check_works(kind, m, base)
    finally:
        m.peer.answer_late(0)
        if other is not None:
            other.disconnect()


def test_a_connect_whose_subscription_is_not_answered_fails_after_one_time_out(ipBench):
    base = ipBench.base
    m = ipBench.master()
    m.peer.answer_late(None, after="/iolinkevent/datachanged/subscribe")
    dev = V.IfmIp(m, 0, DeviceDescription())
    began = time.monotonic()
    with pytest.raises(urllib3.exceptions.HTTPError):  # the HTTP client's own time-out
        dev.connect()
    took = time.monotonic() - began
    asked = [r.body.decode() for r in m.peer.http.requests]
    subscription = [i for i, text in enumerate(asked) if "/iolinkevent/datachanged/subscribe" in text]
    assert len(subscription) == 1 and asked[subscription[0] + 1:] == [], asked[subscription[0]:]
    assert TIMEOUT - 0.1 < took < TIMEOUT + 1.0, took
    assert not dev.connected() and registered(base, m.address) == {} and base._eventListenerThreads == {}
    m.peer.answer_late(0)
    check_works("device", m, base)


@pytest.mark.parametrize("kind", sorted(LATE_FROM))
def test_the_take_back_waits_a_moment_only_for_another_threads_request(ipBench, script_signals, kind):
    """Another thread's request to the late master, queued for the master behind the start's
    own, holds the master when Ctrl-C ends the start: the take-back does not wait for it."""
    base = ipBench.base
    if kind == "smob":
        base._smobUseTimer0 = False
    m = ipBench.master()
    m.peer.push_timers()
    start_of(kind, m, [])()
    m.peer.answer_late(1.5, after=LATE_FROM[kind])
    replies = []

    def read():
        replies.append(base._sendRcv(m.address, '{"code": "request", "adr": "/iolinkmaster/port[1]/mode/getdata"}'))

    reader = threading.Thread(target=read)
    queued = threading.Timer(SIGNAL_AT - 0.1, reader.start)  # waits for the start's request

    queued.start()
    try:
        took = signalled_start(kind, m, signal.SIGINT, KeyboardInterrupt)
    finally:
        queued.cancel()
        queued.join()
        if reader.ident is not None:
            reader.join(10)
    assert took < LIMIT, took
    assert len(replies) == 1  # the other thread's request was served
    assert not m.isStreamingActive() and registered(base, m.address) == {}
    assert strays(base, ENDED_WAIT) == []
    m.peer.answer_late(0)
    check_works(kind, m, base)
