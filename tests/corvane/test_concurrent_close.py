"""Every close of a base driver returns, whatever another thread does at the same time.

A master with a connected device whose port streams; two threads released at the same moment
(a barrier) then either both close the base driver, or one closes it while the other
disconnects the master with `force=True`. In every try:

- both calls return: each close without an error, the disconnect without an error or with the
  package's own DriverException (nothing else, such as a KeyError of the registry);
- the base driver and its master are unregistered, and no timer of the master runs;
- ifm-IP: no event listener thread is left and the listener's port is free;
- a new base driver of the family is made at once (not refused as "already active") and reads
  the master.

On ifm-IP the two calls also come one after the other, the second while the first waits for
the master, which is late with every request (LATE): a disconnect during the close, and a close
during the disconnect, each as in the cases above.

A signal handler's close inside the main thread's own close of the same base driver (ifm-IP,
the master late with the close's unsubscriptions) cannot wait for that close, which goes on
only once the handler has returned: it does the work itself at once, as a handler's clean-up
(the base driver is unregistered when it returns, without an error), and the close below it
returns without an error too.

Each case runs TRIES tries in every family: ifm-IP, and a table of the others (their fakes and
set-ups are the exit tests', `support/exit_script.py`, run in this process; the simulator's is
its simulated master with a simulated device)."""
import contextlib
import signal
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.exit_script import outcome_of as outcome
from support.comports import patch_comports
from support.device_description import DeviceDescription
from support.ifm_listeners import ifm_ip_posts, listener_threads, port_free, timers

TRIES = 10
RETURNS_WITHIN = 30.0  # a call that has not returned by then never does (the drivers' time-outs are LONG)
LONG = 20
SAMPLE_MS = 50
REG = C.IoddBaseDriver.commonDrivers


# What the two threads do, released at once: (first, second), each given the base driver and
# the master.
CASES = {
    "two closes": (lambda base, m: base.close(), lambda base, m: base.close()),
    "close beside a forced disconnect": (lambda base, m: base.close(), lambda base, m: m.disconnect(force=True)),
}


LATE = 1.0          # the master's lateness with the close's requests (handler case)
SIGNAL_AFTER = 0.3  # ... and the signal comes this soon into the close
HANDLER_RETURNS = 0.5  # the handler's close returns this soon


def at_once(first, second):
    """Runs `first()` and `second()` in two threads released together; their outcomes ("ok",
    the exception, or "did not return")."""
    barrier = threading.Barrier(2)
    got = [["did not return"], ["did not return"]]

    def run(i, call):
        barrier.wait(5)
        got[i][0] = outcome(call)
    threads = [threading.Thread(target=run, args=(i, call), name="caller %d" % i)
               for i, call in enumerate((first, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(RETURNS_WITHIN)
    return got[0][0], got[1][0]






class Family:
    """Makes base drivers of one family on its fake (`make()`: the base driver, its master
    and the port with a device), and ends whatever a failed try left (`bases`)."""

    def __init__(self, name, monkeypatch, fake):
        self.name, self.monkeypatch, self.fake, self.bases = name, monkeypatch, fake, []

    def make(self, check=0):
        ns = {"C": C, "Tarvosk": Tarvosk, "ARGS": self.fake.args if self.fake else {},
              "comports": lambda *records: patch_comports(self.monkeypatch, records)}
        try:
            exec(ES.MASTERS[self.name] % {"check": check, "long": LONG}, ns)
        finally:
            if "base" in ns:
                self.bases.append(ns["base"])
        return ns["base"], ns["m"], ns["PORT"]

    def connect_device(self, m, port):
        if self.name != "simulator":  # the simulator's set-up connected its simulated device
            getattr(C, ES.DEVICES[self.name])(m, port, DeviceDescription()).connect()

    def make_with_device(self, check=0):
        """`make()` with the port's device connected: the base driver, the master, the port, the
        device's driver and the ifm-IP master's callback listener (None in the other families)."""
        base, m, port = self.make(check)
        self.connect_device(m, port)
        listener = (m._netip, m._netport) if self.name == "ifm-ip" else None
        return base, m, port, device_of(m, port), listener


@contextlib.contextmanager
def family(name, monkeypatch):
    with contextlib.ExitStack() as stack:
        if name == "simulator":
            from kestrix.base import _Quellin
            monkeypatch.setattr(_Quellin.IoddBaseDriver, "globalStat", Tarvosk.Statistics([_Quellin.Sim]))
            fake = None
        else:
            fake = stack.enter_context(ES.in_process_fake(name, monkeypatch))
        made = Family(name, monkeypatch, fake)
        timers_before = timers()
        try:
            yield made
        finally:
            # A failed try may have left a stream, a timer or a registration: ended here.
            for t in timers() - timers_before:
                t.cancel()
                t.join(5)
            for base in made.bases:
                with contextlib.suppress(Exception):
                    base.close()


def check_closed(base, m, listener, where=""):
    assert not REG.checkBaseDriverActive(type(base)), where + "the base driver is still registered"
    assert m.address not in REG.getActiveMasterAddresses(), where + "the master is still active"
    if listener is not None:
        left = [t.name for t in listener_threads()]
        assert left == [], where + "listeners left: %s" % left
        assert port_free(listener), where + "the listener's port %s:%s is still held" % listener


REMOVAL_TAKES = 0.2  # the registry's removal of the base driver, the last step of a close, is this slow
SLOW_TRIES = 1       # ... in the first tries of a row (the overlap they force is checked there)


class Removals(list):
    slow = True


def slow_removal(monkeypatch):
    """Makes the registry's removal of a base driver REMOVAL_TAKES slow while the list's
    `slow` flag is set, so that two closes released together overlap even where a close sends
    nothing (REST); gives the list of the removals' (start, end) times."""
    removals, remove = Removals(), REG.removeBaseDriver

    def slow(*args, **kwargs):
        began = time.monotonic()
        try:
            if removals.slow:
                time.sleep(REMOVAL_TAKES)
            return remove(*args, **kwargs)
        finally:
            removals.append((began, time.monotonic()))
    monkeypatch.setattr(REG, "removeBaseDriver", slow)
    return removals


def run_tries(name, case, tries, monkeypatch):
    first, second = CASES[case]
    with family(name, monkeypatch) as fam:
        base, m, port = fam.make()
        removals = slow_removal(monkeypatch)
        for n in range(tries):
            fam.connect_device(m, port)
            m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
            listener = (m._netip, m._netport) if name == "ifm-ip" else None
            timers_before = timers()
            began = []
            del removals[:]
            removals.slow = n < SLOW_TRIES
            got = at_once(lambda: began.append(time.monotonic()) or first(base, m),
                          lambda: began.append(time.monotonic()) or second(base, m))
            where = "try %d: " % n
            assert got[0] == "ok", where + repr(got)
            if case == "two closes":
                assert got[1] == "ok", where + repr(got)
                # One close did the work; where its removal was made slow, the other began while
                # it was in progress.
                assert len(removals) == 1, where + repr((began, removals))
                assert not removals.slow or max(began) < removals[0][1], where + repr((began, removals))
            else:  # the disconnect: done, or refused with the package's own exception
                assert got[1] == "ok" or isinstance(got[1], Tarvosk.DriverException), where + repr(got)
            for t in timers_before:  # a cancelled timer's thread ends at once
                t.join(5)
            assert not [t for t in timers_before if t.is_alive()], where + "a timer of the master runs"
            check_closed(base, m, listener, where)
            if name in ("tmg-ip", "balluff"):
                # The UDP base driver's close ends its socket first, so nothing told the master to
                # stop streaming; a new base driver would drain the samples for a while.
                fam.fake.peer.streaming = None
            base, m, port = fam.make()  # at once: not refused as "already active"
            m.readProcessData(port, None)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", list(CASES))
def test_ifm_ip_closes_at_once_all_return(api, monkeypatch, loopback_only, case):  # noqa: F811
    run_tries("ifm-ip", case, TRIES, monkeypatch)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("name", ["simulator"] + [n for n in ES.FAMILY_FAKES if n != "ifm-ip"])
def test_every_familys_closes_at_once_all_return(api, monkeypatch, loopback_only, name, case):  # noqa: F811
    run_tries(name, case, TRIES, monkeypatch)


ORDERS = {
    "a disconnect during the close": (lambda base, m: base.close(), lambda base, m: m.disconnect(force=True)),
    "a close during the disconnect": (lambda base, m: m.disconnect(force=True), lambda base, m: base.close()),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("order", list(ORDERS))
def test_ifm_ip_a_call_during_the_others_wait_returns(api, monkeypatch, loopback_only, order):  # noqa: F811
    first, second = ORDERS[order]
    with family("ifm-ip", monkeypatch) as fam:
        base, m, port = fam.make()
        fam.connect_device(m, port)
        m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
        listener = (m._netip, m._netport)
        fam.fake.peer.script(*[("delay", LATE)] * 10)

        def later():
            time.sleep(SIGNAL_AFTER)
            return second(base, m)
        try:
            got = at_once(lambda: first(base, m), later)
        finally:
            fam.fake.peer.http.faults.clear()
        closed, disconnected = got if order == "a disconnect during the close" else got[::-1]
        assert closed == "ok", got
        assert disconnected == "ok" or isinstance(disconnected, Tarvosk.DriverException), got
        check_closed(base, m, listener)
        base, m, port = fam.make()
        m.readProcessData(port, None)


@pytest.mark.timeout(120)
def test_a_handlers_close_inside_the_threads_own_close_returns(api, monkeypatch, loopback_only):  # noqa: F811
    with family("ifm-ip", monkeypatch) as fam:
        base, m, port = fam.make()
        fam.connect_device(m, port)
        m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
        listener = (m._netip, m._netport)
        in_handler = []

        def handler(signum, frame):
            began = time.monotonic()
            got = outcome(base.close)
            in_handler.append((got, time.monotonic() - began, REG.checkBaseDriverActive(type(base))))
        previous = signal.signal(signal.SIGUSR1, handler)
        fam.fake.peer.script(*[("delay", LATE)] * 10)
        timer = threading.Timer(SIGNAL_AFTER, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1))
        try:
            timer.start()
            closed = outcome(base.close)
        finally:
            timer.join(5)
            signal.signal(signal.SIGUSR1, previous)
            fam.fake.peer.http.faults.clear()
        assert len(in_handler) == 1, "the signal came after the close"
        assert in_handler[0][0] == "ok", in_handler
        assert in_handler[0][1] < HANDLER_RETURNS, in_handler
        assert not in_handler[0][2], "the handler's close left the base driver registered"
        assert closed == "ok", closed
        check_closed(base, m, listener)
        base, m, port = fam.make()
        m.readProcessData(port, None)


# A clean-up that code the package runs calls while another thread closes the base driver:
# the close waits for that code's thread (a stream's stop joins its callback's thread, a
# master's disconnect waits for the running event check), so the call must not wait for the
# close. The callback works a moment (CALLBACK_WORK) once the main thread's close has begun,
# then calls one of these (given the base driver, the master and the device driver).
CALLBACK_CALLS = {
    "disconnect": lambda base, m, dev: m.disconnect(),
    "forced disconnect": lambda base, m, dev: m.disconnect(force=True),
    "device disconnect": lambda base, m, dev: dev.disconnect(),
    "close": lambda base, m, dev: base.close(),
}
CALLBACK_WORK = 0.05
EVENT_CHECK = 0.1    # the master's event checks run meanwhile
FIRST_WITHIN = 10.0  # the stream's first sample (or the first event) comes this soon (a busy machine)
BOTH_RETURN = 1.5    # the close and the callback's call return this soon


class Beside:
    """Code that the package runs (`callback`) and a call of the main thread (`main()`): the
    callback, on its first run, waits for the main call to begin, works CALLBACK_WORK and then
    makes its own call; both calls' outcomes, times and their order are noted."""

    def __init__(self, own_call):
        self.own_call, self.begun, self.main_began = own_call, threading.Event(), threading.Event()
        self.got, self.main_done = [], None

    def callback(self, *args):
        if self.begun.is_set():
            return
        self.begun.set()
        self.main_began.wait(FIRST_WITHIN)
        time.sleep(CALLBACK_WORK)
        since = time.monotonic()
        in_progress = self.main_began.is_set() and self.main_done is None
        self.got.append((outcome(self.own_call), time.monotonic() - since, since, in_progress))

    def main(self, call):
        """Runs the main thread's call once the callback has begun; its outcome and time."""
        assert self.begun.wait(FIRST_WITHIN), "the callback did not come"
        self.main_since = time.monotonic()
        self.main_began.set()
        got = outcome(call)
        took = time.monotonic() - self.main_since
        self.main_done = time.monotonic()
        return got, took

    def callers_call(self):
        """The callback's call (its outcome and time), once it has returned (BOTH_RETURN at most
        after the main call); it was made while the main call was in progress."""
        deadline = time.monotonic() + BOTH_RETURN
        while not self.got and time.monotonic() < deadline:
            time.sleep(0.01)
        assert self.got, "the callback's call did not return"
        called, took, since, in_progress = self.got[0]
        assert self.main_since < since and in_progress, "the callback's call came before or after the main call"
        return called, took


def device_of(m, port):
    return REG.getPortDriver(m.address, port)


def both_returned(beside, closed, took):
    """The main thread's close returned without an error and the callback's call returned
    (done, or refused with the package's own exception), each within BOTH_RETURN."""
    called, call_took = beside.callers_call()
    assert closed == "ok" and took < BOTH_RETURN, (closed, took, called)
    assert called == "ok" or isinstance(called, (Tarvosk.DriverException, Tarvosk.VelmiraException)), called
    assert call_took < BOTH_RETURN, call_took


def after_the_close(fam, name, base, m, running, listener):
    """Nothing left of the closed base driver; a new one is made at once and reads."""
    for t in running:
        t.join(BOTH_RETURN)
    assert not [t for t in running if t.is_alive()], "a timer of the master runs"
    check_closed(base, m, listener)
    if name in ("tmg-ip", "balluff"):
        fam.fake.peer.streaming = None  # the close ended the socket before a stop (as above)
    base, m, port = fam.make()  # at once: not refused as "already active"
    m.readProcessData(port, None)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", list(CALLBACK_CALLS))
@pytest.mark.parametrize("name", ["simulator"] + list(ES.FAMILY_FAKES))
def test_a_stream_callbacks_clean_up_during_the_close_returns(api, monkeypatch, loopback_only, name, call):  # noqa: F811
    with family(name, monkeypatch) as fam:
        base, m, port, dev, listener = fam.make_with_device(EVENT_CHECK)
        posts = ifm_ip_posts(fam.fake, m) if name == "ifm-ip" else contextlib.nullcontext()
        beside = Beside(lambda: CALLBACK_CALLS[call](base, m, dev))
        with posts:
            m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS, callback=beside.callback)
            running = timers()
            closed, took = beside.main(base.close)
        both_returned(beside, closed, took)
        after_the_close(fam, name, base, m, running, listener)


class ApiDevice:
    """The API's device object an event callback is set with (and that the API registers as
    open): connected, its events given to the callback as they are, without names."""
    connected = True

    @staticmethod
    def _parseEvent(drvev, port, dioEvent, count):
        return ((),)

    @staticmethod
    def _getEventNameDescr(code):
        return "", ""


def raise_event(name, fam, m, port):
    """The master reports an event of `port` (its next event check reads it)."""
    if name == "simulator":
        from kestrix.base import _Quellin
        m.triggerEvent(port, 0x4000, _Quellin.Corvane.EventType.WARNING, _Quellin.Corvane.EventMode.APPEARED)
    elif name == "tmg-usb":  # between the stream's telegrams, which the stream's reads file
        from peers.tmg_usb.master import event
        fam.fake.peer.write(event(port, 0x1800))
    elif name in ("tmg-ip", "balluff"):
        from peers.tmg.fake_master import event_telegram
        fam.fake.peer.send(event_telegram(port))
    elif name == "turck":
        fam.fake.peer.push_event(port, 0x54, 0x1800)
    elif name == "iq2-ip":
        fam.fake.peer.model.push_event(0x1800, 0x54)
    elif name == "iq2-usb":
        fam.fake.peer.model.push_event(0x1800, 0x54)
    elif name == "rest":  # the driver's first read of the log takes its newest entry for seen
        fam.fake.peer.add_event()
        m.readEvent()
        fam.fake.peer.add_event(port=port + 1)
    elif name == "ifm-ip":
        ES.post_event(m.address, (m._netip, m._netport))
    elif name == "ifm-usb":  # the check asks the ports whose device the API has open (registered so)
        from peers.ifm.model import tmg_raw_event
        fam.monkeypatch.setitem(REG._openDevs, (m.address, port), ApiDevice())
        fam.fake.peer.model.points["/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (port + 1)] = \
            tmg_raw_event(0x1800).hex()


EVENT_FAMILIES = ["simulator", "tmg-usb", "tmg-ip", "balluff", "turck", "iq2-ip", "iq2-usb", "rest", "ifm-ip",
                  "ifm-usb"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", list(CALLBACK_CALLS))
@pytest.mark.parametrize("name", EVENT_FAMILIES)
def test_an_event_callbacks_clean_up_during_the_close_returns(api, monkeypatch, loopback_only, name, call):  # noqa: F811
    with family(name, monkeypatch) as fam:
        base, m, port, dev, listener = fam.make_with_device(EVENT_CHECK)
        m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
        beside = Beside(lambda: CALLBACK_CALLS[call](base, m, dev))
        m.setEventCallback(port, beside.callback, ApiDevice())
        running = timers()
        raise_event(name, fam, m, port)
        closed, took = beside.main(base.close)
        both_returned(beside, closed, took)
        after_the_close(fam, name, base, m, running, listener)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", ["simulator"] + list(ES.FAMILY_FAKES))
def test_a_stream_callbacks_close_during_a_forced_disconnect_returns(api, monkeypatch, loopback_only, name):  # noqa: F811
    """The main thread's forced disconnect stops the stream, whose callback closes the base
    driver meanwhile: the stop waits for the callback's thread, so the callback's close returns
    at once and the disconnect closes the base driver as it ends (nothing left afterwards)."""
    with family(name, monkeypatch) as fam:
        base, m, port, _, listener = fam.make_with_device(EVENT_CHECK)
        posts = ifm_ip_posts(fam.fake, m) if name == "ifm-ip" else contextlib.nullcontext()
        beside = Beside(base.close)
        with posts:
            m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS, callback=beside.callback)
            running = timers()
            disconnected, took = beside.main(lambda: m.disconnect(force=True))
        closed, close_took = beside.callers_call()
        assert disconnected == "ok" and took < BOTH_RETURN, (disconnected, took, closed)
        assert close_took < BOTH_RETURN, (closed, close_took)
        assert closed == "ok", closed
        after_the_close(fam, name, base, m, running, listener)


READ_SILENT_FOR = 0.3  # the main thread's read of a silent master waits this long ...
CLOSE_AFTER = 0.3      # ... when another thread closes the base driver, and this long after that
                       # a signal handler of the main thread closes it too


@pytest.mark.timeout(120)
def test_a_handlers_close_during_another_threads_close_returns(api, monkeypatch, loopback_only):  # noqa: F811
    """TMG-USB: the main thread reads a master that does not answer, another thread closes the
    base driver (it waits for that read), and a signal handler on the main thread closes it too:
    the handler's close returns at once, and the read it interrupted ends with the package's
    DriverException, so that the other close is not held up by it."""
    with family("tmg-usb", monkeypatch) as fam:
        base, m, port = fam.make()
        fam.connect_device(m, port)
        in_handler = []

        def handler(signum, frame):
            began = time.monotonic()
            in_handler.append((outcome(base.close), time.monotonic() - began))
        previous = signal.signal(signal.SIGUSR1, handler)
        fam.fake.slow(None)
        closer = threading.Thread(target=lambda: closes.append(outcome(base.close)), name="closer")
        closes = []
        kill = threading.Timer(READ_SILENT_FOR + CLOSE_AFTER, signal.pthread_kill,
                               (threading.main_thread().ident, signal.SIGUSR1))
        close = threading.Timer(READ_SILENT_FOR, closer.start)
        try:
            close.start()
            kill.start()
            since = time.monotonic()
            read = outcome(lambda: m.readProcessData(port, None))
            read_took = time.monotonic() - since
        finally:
            kill.join(5)
            close.join(5)
            signal.signal(signal.SIGUSR1, previous)
        closer.join(RETURNS_WITHIN)
        assert len(in_handler) == 1, "the signal came after the read"
        assert in_handler[0][0] == "ok" and in_handler[0][1] < HANDLER_RETURNS, in_handler
        assert isinstance(read, Tarvosk.DriverException), read
        assert read_took < READ_SILENT_FOR + CLOSE_AFTER + BOTH_RETURN, read_took
        assert closes == ["ok"], closes
        check_closed(base, m, None)
        fam.fake.peer.silent = 0
        base, m, port = fam.make()
        m.readProcessData(port, None)


# A SIGTERM handler's close while the main thread reads a master that answers every request
# LATE_MASTER s late (its time-out HANDLER_TIMEOUT s; event checks and a stream run on threads of
# their own): the close waits for the other threads' exchanges with the master no longer than its
# grace for them (kx::BaseClose::kNestedWait, 1.5 s), then ends them, and returns; the read it
# interrupted fails with DriverException once the handler has returned, long before its own
# time-out.
LATE_MASTER = 10.0
HANDLER_TIMEOUT = 2
INTO_READ = 0.5
HANDLER_CLOSE_WITHIN = 1.75  # the grace and a margin
READ_FAILS_WITHIN = 1.8      # of the signal


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", ["ifm-usb", "turck", "tmg-usb"])
def test_a_sigterm_handlers_close_during_a_read_of_a_late_master_takes_its_grace_at_most(
        api, monkeypatch, loopback_only, name):  # noqa: F811
    with ES.in_process_fake(name, monkeypatch, answer=LATE_MASTER) as fake, \
            ES.made(name, monkeypatch, fake, HANDLER_TIMEOUT, EVENT_CHECK) as make:
        base, m, port = make()
        getattr(C, ES.DEVICES[name])(m, port, DeviceDescription()).connect()
        m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
        in_handler = []

        def handler(signum, frame):
            began = time.monotonic()
            in_handler.append((outcome(base.close), time.monotonic() - began, began))
        previous = signal.signal(signal.SIGTERM, handler)
        fake.slow({})
        kill = threading.Timer(INTO_READ, signal.pthread_kill, (threading.main_thread().ident, signal.SIGTERM))
        try:
            kill.start()
            read = outcome(lambda: m.readProcessData(port, None))
            read_ended = time.monotonic()
        finally:
            kill.join(5)
            signal.signal(signal.SIGTERM, previous)
        assert len(in_handler) == 1, "the signal came after the read"
        closed, took, signalled = in_handler[0]
        assert closed == "ok" and took < HANDLER_CLOSE_WITHIN, in_handler
        assert isinstance(read, Tarvosk.DriverException), read
        assert read_ended - signalled < READ_FAILS_WITHIN, (read_ended - signalled, read)
        check_closed(base, m, None)
