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
import socket
import threading
import time

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.comports import patch_comports
from support.device_description import DeviceDescription
from support.ifm_listeners import listener_threads

TRIES = 10
RETURNS_WITHIN = 30.0  # a call that has not returned by then never does (the drivers' time-outs are LONG)
LONG = 20
SAMPLE_MS = 50
REG = C.IoddBaseDriver.commonDrivers

DEVICES = {
    "tmg-ip": "TmgIp", "balluff": "TmgIp", "tmg-usb": "TmgUsbSerial", "rest": "RestIp", "ifm-ip": "IfmIp",
    "ifm-usb": "IfmUsbSerial", "turck": "TurckIp", "iq2-ip": "Iq2Ip", "iq2-usb": "Iq2UsbSerial",
}

# What the two threads do, released at once: (first, second), each given the base driver and
# the master.
CASES = {
    "two closes": (lambda base, m: base.close(), lambda base, m: base.close()),
    "close beside a forced disconnect": (lambda base, m: base.close(), lambda base, m: m.disconnect(force=True)),
}


LATE = 1.0          # the master's lateness with the close's requests (handler case)
SIGNAL_AFTER = 0.3  # ... and the signal comes this soon into the close
HANDLER_RETURNS = 0.5  # the handler's close returns this soon


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:  # the finding
        return e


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


def port_free(address):
    """Whether a server may listen on `address` ((host, port)) now."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(tuple(address))
        except OSError:
            return False
    return True


def timers():
    return {t for t in threading.enumerate() if isinstance(t, Tarvosk.RepeatTimer) and t.is_alive()}


class Family:
    """Makes base drivers of one family on its fake (`make()`: the base driver, its master
    and the port with a device), and ends whatever a failed try left (`bases`)."""

    def __init__(self, name, monkeypatch, fake):
        self.name, self.monkeypatch, self.fake, self.bases = name, monkeypatch, fake, []

    def make(self):
        ns = {"C": C, "Tarvosk": Tarvosk, "ARGS": self.fake.args if self.fake else {},
              "comports": lambda *records: patch_comports(self.monkeypatch, records)}
        try:
            exec(ES.MASTERS[self.name] % {"check": 0, "long": LONG}, ns)
        finally:
            if "base" in ns:
                self.bases.append(ns["base"])
        return ns["base"], ns["m"], ns["PORT"]

    def connect_device(self, m, port):
        if self.name != "simulator":  # the simulator's set-up connected its simulated device
            getattr(C, DEVICES[self.name])(m, port, DeviceDescription()).connect()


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


def run_tries(name, case, tries, monkeypatch):
    first, second = CASES[case]
    with family(name, monkeypatch) as fam:
        base, m, port = fam.make()
        for n in range(tries):
            fam.connect_device(m, port)
            m.streamProcessDataStart(port, sampleTimeMs=SAMPLE_MS)
            listener = (m._netip, m._netport) if name == "ifm-ip" else None
            timers_before = timers()
            got = at_once(lambda: first(base, m), lambda: second(base, m))
            where = "try %d: " % n
            assert got[0] == "ok", where + repr(got)
            if case == "two closes":
                assert got[1] == "ok", where + repr(got)
            else:  # the disconnect: done, or refused with the package's own exception
                assert got[1] == "ok" or isinstance(got[1], Tarvosk.DriverException), where + repr(got)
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
