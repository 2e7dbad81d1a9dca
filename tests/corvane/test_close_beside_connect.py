"""A close of a base driver returns beside a device's connect that waits for its master.

The main thread connects a device while another thread closes the base driver CLOSE_AFTER
into the connect. In every try:

- the close returns without an exception;
- the connect fails: with its own failure (the HTTP client's time-out of a subscription, Ctrl-C)
  or with the package's DriverException, and its device is not connected;
- the base driver and its master are unregistered, no timer of the master runs, and on ifm-IP
  no event listener thread is left and the listener's port is free;
- a new base driver of the family is made at once and reads the master, which answers at once
  again.

The rows: in every family with a wire, the master answers LATE s late from the connect on (so
the connect's exchange is in flight as the close begins; the drivers' time-outs are long); on
ifm-IP, with a device on the other port connected with its events and event checks on, the
connect's IO-Link event subscription answered past the HTTP time-out (SHORT) while the master
answers everything else at once, and a connect that Ctrl-C ends SIGNAL_AT into it, on a master
LATE s late from its subscription on, with the close begun at the same moment. The fakes and
set-ups are the exit tests' (`support/exit_script.py`), run in this process."""
import contextlib
import signal
import threading
import time

import pytest
import urllib3

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.device_description import DeviceDescription
from support.ifm_listeners import listener_threads, port_free, timers

LATE = 1.5         # the master's lateness
CLOSE_AFTER = 0.5  # the close begins this long into the connect
SIGNAL_AT = 0.3    # Ctrl-C (and the close) this long into the connect (the Ctrl-C row)
SHORT = 2          # the ifm-IP rows' HTTP time-out ...
SUBSCRIPTION_LATE = 3.0  # ... which the late subscription's answer misses
LONG = 20          # the other rows' time-outs
RETURNS_WITHIN = 30.0
REG = C.IoddBaseDriver.commonDrivers
SUBSCRIBE = "/iolinkevent/datachanged/subscribe"

# Row: (family, what is late and what ends the connect).
ROWS = [(name, "master late") for name in ES.FAMILY_FAKES] + [
    ("ifm-ip", "subscription late"), ("ifm-ip", "Ctrl-C, master late")]


def outcome(call):
    try:
        call()
        return "ok"
    except BaseException as e:  # the finding (a request to stop included)
        return e


@pytest.fixture
def ctrl_c():
    """Python's own Ctrl-C handler (also where the run was started with SIGINT ignored)."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    yield
    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    signal.signal(signal.SIGINT, before)


def connect_beside_close(base, dev, close_after, before=None):
    """The device's connect on this thread, the base driver's close on another `close_after` s
    into it (`before()` then, first): their outcomes."""
    closed = ["did not return"]

    def close():
        if before is not None:
            before()
        closed[0] = outcome(base.close)
    closer = threading.Timer(close_after, close)
    closer.start()
    try:
        connected = outcome(dev.connect)
        if connected == "ok":
            time.sleep(close_after)  # the close still comes, as in the other tries
    finally:
        closer.join(RETURNS_WITHIN)
    return connected, closed[0]



def undone_and_read_again(base, m, make, timers_before):
    """Fails the test unless the close left `m` disconnected, nothing registered and no timer of
    the master running; then a new base driver of the family is made at once and reads."""
    assert not m.connected()
    assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
    assert m.address not in REG.getActiveMasterAddresses(), "the master is still active"
    assert not REG.checkMasterDriver(m.address), "the master is still registered"
    for t in timers() - timers_before:  # a cancelled timer's thread ends at once
        t.join(5)
    assert not [t.name for t in timers() - timers_before], "a timer of the master runs"
    base, m, port = make()  # at once: not refused as "already active"
    m.readProcessData(port, None)

@pytest.mark.timeout(120)
@pytest.mark.parametrize("name, case", ROWS, ids=["%s, %s" % row for row in ROWS])
def test_a_close_beside_a_connect_returns_and_leaves_nothing(api, monkeypatch, loopback_only, ctrl_c,  # noqa: F811
                                                             name, case):
    ifm_case = case != "master late"
    answer = ES.SILENT if case == "subscription late" else LATE
    with ES.in_process_fake(name, monkeypatch, answer) as fake, \
            ES.made(name, monkeypatch, fake, SHORT if ifm_case else LONG, 1 if ifm_case else 0) as make:
        base, m, port = make()
        timers_before = timers()
        own_failure = (Tarvosk.DriverException,)
        if ifm_case:
            getattr(C, ES.DEVICES[name])(m, port, DeviceDescription()).connect()  # kept by its events
            port += 1
        dev = getattr(C, ES.DEVICES[name])(m, port, DeviceDescription())
        if case == "master late":
            fake.slow({})
            connected, closed = connect_beside_close(base, dev, CLOSE_AFTER)
        elif case == "subscription late":
            own_failure += (urllib3.exceptions.HTTPError,)
            fake.peer.answer_late(SUBSCRIPTION_LATE, after=SUBSCRIBE)
            in_time = []

            def subscription_in():
                # Only the subscription is late: once it is in, the master answers at once again.
                in_time.append(fake.peer.late_after is None)
                fake.peer.answer_late(0)
            connected, closed = connect_beside_close(base, dev, CLOSE_AFTER, subscription_in)
            assert in_time == [True], "the subscription was not sent before the close"
        else:
            own_failure += (KeyboardInterrupt,)
            fake.peer.answer_late(LATE, after=SUBSCRIBE)
            signal_timer = threading.Timer(SIGNAL_AT, signal.pthread_kill,
                                           (threading.main_thread().ident, signal.SIGINT))
            signal_timer.start()
            try:
                connected, closed = connect_beside_close(base, dev, SIGNAL_AT)
            finally:
                signal_timer.join()
        fake.peer.answer_late(0) if ifm_case else fake.prompt()
        assert closed == "ok", (closed, connected)
        assert isinstance(connected, own_failure), (connected, closed)
        assert not dev.connected()
        assert not REG.checkBaseDriverActive(type(base)), "the base driver is still registered"
        assert m.address not in REG.getActiveMasterAddresses(), "the master is still active"
        assert not [t.name for t in timers_before if t.is_alive()], "a timer of the master runs"
        if name == "ifm-ip":
            listener = (m._netip, m._netport)
            assert [t.name for t in listener_threads()] == []
            assert port_free(listener), "the listener's port %s:%s is still held" % listener
        base, m, port = make()  # at once: not refused as "already active"
        m.readProcessData(port, None)


# ---- a close beside a master's connect ---------------------------------------------------------
# A master connected and read, then disconnected with force; the master turns LATE s late and
# the main thread connects it again; CLOSE_AFTER s into that connect the base driver is closed:
# by a timer of the script's own, or by a SIGTERM handler that closes and exits (a service
# stopped while it starts). The close returns without an exception, the connect fails with the
# package's DriverException (the handler's row: with the handler's SystemExit), and neither the
# master nor the base driver stays registered: a new base driver connects the master at once.

MASTER_ROWS = [(name, how) for name in ES.FAMILY_FAKES for how in ("timer's close", "handler's close and exit")]


@pytest.fixture
def sigterm():
    """Installs a SIGTERM handler (`install(handler)`), the previous one put back afterwards."""
    before = signal.getsignal(signal.SIGTERM)
    blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    yield lambda handler: signal.signal(signal.SIGTERM, handler)
    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    signal.signal(signal.SIGTERM, before)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name, how", MASTER_ROWS, ids=["%s, %s" % row for row in MASTER_ROWS])
def test_a_close_beside_a_masters_connect_returns_and_leaves_nothing(api, monkeypatch, loopback_only,  # noqa: F811
                                                                     sigterm, name, how):
    with ES.in_process_fake(name, monkeypatch, LATE) as fake, ES.made(name, monkeypatch, fake, LONG) as make:
        base, m, port = make()
        m.readProcessData(port, None)
        m.disconnect(force=True)
        timers_before = timers()
        closed = ["did not return"]
        if how == "timer's close":
            ends_with = Tarvosk.DriverException
            closer = threading.Timer(CLOSE_AFTER, lambda: closed.__setitem__(0, outcome(base.close)))
        else:
            ends_with = SystemExit

            def handler(*args):
                closed[0] = outcome(base.close)
                raise SystemExit(0)  # sys.exit(0)
            sigterm(handler)
            closer = threading.Timer(CLOSE_AFTER, signal.pthread_kill, (threading.main_thread().ident, signal.SIGTERM))
        fake.slow({})
        began = time.monotonic()
        closer.start()
        try:
            connected = outcome(m.connect)
        finally:
            closer.join(RETURNS_WITHIN)
        fake.prompt()
        # The master still answers the request that the handler's exit cut short, LATE s after
        # it: a new base driver on the same line or port would read that reply.
        time.sleep(max(0.0, began + LATE + 0.2 - time.monotonic()))
        assert closed[0] == "ok", (closed[0], connected)
        assert isinstance(connected, ends_with), (connected, closed[0])
        undone_and_read_again(base, m, make, timers_before)


# ---- a close at the end of a master's connect --------------------------------------------------
# A master connected and read, then disconnected with force; the main thread connects it again,
# with event checks every second (REST: none), and its base driver is closed once the connect has
# registered the master as active: from the registry's "master connected to" line of that connect
# (Turck without event checks: from the line of its connection refresh timer's start, the
# connect's last step), by another thread that the line waits for or by a SIGTERM handler that
# closes and returns (the close is over before the connect's next step), or, on REST with event
# checks off, HELD_CLOSE s into the connect's last request (the gateway's event list, which the
# fake holds HOLD s). The close returns without an exception, the connect fails with the
# package's DriverException, the master is neither connected nor registered, no timer of it
# runs, and a new base driver reads the master.

HOLD = 1.0
HELD_CLOSE = 0.3
LAST_REQUEST = ("/gateway/events", "bottom=1")  # REST's last request of a connect without event checks
REGISTERED_LINE = "master connected to"
REFRESH_LINE = "Start connection refresh timer"

# Row: (family, who closes, when, the event-check period).
END_ROWS = [(name, who, REGISTERED_LINE, 1) for name in ES.FAMILY_FAKES for who in ("thread", "handler")] + [
    ("turck", "thread", REFRESH_LINE, 0), ("rest", "thread", LAST_REQUEST, 0)]


def end_row_id(row):
    name, who, when, check = row
    at = "in the last request" if when is LAST_REQUEST else "at %r" % when
    return "%s, %s's close %s, event checks %s" % (name, who, at, "on" if check else "off")


def held_last_request(fake, held):
    """Makes the REST fake hold the connect's last request HOLD s (`held` set as it begins)."""
    http = fake.peer.peer
    answer = http.handler

    def holding(req):
        if all(part in req.path for part in LAST_REQUEST) and not held.is_set():
            held.set()
            http.stopping.wait(HOLD)
        return answer(req)
    http.handler = holding


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name, who, when, check", END_ROWS, ids=map(end_row_id, END_ROWS))
def test_a_close_at_the_end_of_a_masters_connect_undoes_it(api, monkeypatch, loopback_only, sigterm,  # noqa: F811
                                                           name, who, when, check):
    with ES.in_process_fake(name, monkeypatch, 0) as fake, ES.made(name, monkeypatch, fake, LONG, check) as make:
        base, m, port = make()
        m.readProcessData(port, None)
        m.disconnect(force=True)
        timers_before = timers()
        closed = ["did not return"]
        at_line = [when if isinstance(when, str) else None]

        def close():
            closed[0] = outcome(base.close)

        class CloseAtLine(Tarvosk.Logger):
            # The API object's logger: the connect's line `when` closes the base driver.
            def debug(self, msg, *args):
                if at_line[0] is not None and at_line[0] in (msg % args if args else msg):
                    at_line[0] = None
                    if who == "handler":
                        signal.raise_signal(signal.SIGTERM)
                    else:
                        closer = threading.Thread(target=close, name="close at the connect's end")
                        closer.start()
                        closer.join(RETURNS_WITHIN)

        api._logger = CloseAtLine(11)
        sigterm(lambda *args: close())
        closer = None
        if when is LAST_REQUEST:
            held = threading.Event()
            held_last_request(fake, held)

            def close_in_it():
                if held.wait(RETURNS_WITHIN):
                    time.sleep(HELD_CLOSE)
                    close()
            closer = threading.Thread(target=close_in_it, name="close in the connect's last request")
            closer.start()
        try:
            connected = outcome(m.connect)
        finally:
            if closer is not None:
                held_seen = held.is_set()
                held.set()  # when the request never came, the closer closes all the same
                closer.join(RETURNS_WITHIN)
        if closer is not None:
            assert held_seen, "the connect sent no %s?%s" % LAST_REQUEST
        assert at_line[0] is None, "the connect logged no line with %r" % when
        assert closed[0] == "ok", (closed[0], connected)
        assert isinstance(connected, Tarvosk.DriverException), (connected, closed[0])
        undone_and_read_again(base, m, make, timers_before)
