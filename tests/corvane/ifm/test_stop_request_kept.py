"""A request to stop raised in an ifm-IP start reaches the script as itself, whatever the start's
clean-up meets.

- A SIGTERM handler that closes the base driver and calls sys.exit(0) SIGNAL_AT into a device's
  connect() whose subscription the master answers LATE s late: the connect's own clean-up (the
  port's registration, which the close took already) must not replace the SystemExit with its
  failure. TRIES runs, each on a new base driver; after each nothing is registered.
- Ctrl-C SIGNAL_AT into a start (a device's connect, a stream over a master timer, a SMOB start)
  whose master answers LATE s late from the start's subscription on, and then a SIGTERM handler's
  sys.exit inside the take-back that follows (the signal raised as the take-back's request is
  logged, the API logger standing in for the moment): the later SystemExit reaches the script,
  not the KeyboardInterrupt, and nothing of the start stays registered.

The fake masters serve port 80 of 127.0.30.x in a network namespace of the test's own
(`ipBench`); the base driver's HTTP time-out is 2 s."""
import signal
import sys
import threading

import pytest

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk
from support.device_description import DeviceDescription
from support.ifm_listeners import registered, start_of, strays, wait_for

LATE = 1.5
SIGNAL_AT = 0.3
TRIES = 10
ENDED_WAIT = 2.0  # a listener thread that no registration keeps has ended this soon
REG = V.IoddBaseDriver.commonDrivers
# The request of each start from which on the master answers late.
LATE_FROM = {"device": "/iolinkevent/datachanged/subscribe", "stream": "/counter/datachanged/subscribe",
             "smob": "/senddatatosmob/setdata"}
ROWS = [("device", "SIGTERM handler's close and exit")] + [
    (kind, "Ctrl-C, then SIGTERM handler's exit in the take-back") for kind in LATE_FROM]


@pytest.fixture
def handlers():
    """Puts the signal handlers of `install(sigint, sigterm)` in place; the previous ones back
    afterwards."""
    before = {signal.SIGINT: signal.getsignal(signal.SIGINT), signal.SIGTERM: signal.getsignal(signal.SIGTERM)}
    blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})

    def install(sigint, sigterm):
        signal.signal(signal.SIGINT, sigint)
        signal.signal(signal.SIGTERM, sigterm)
    yield install
    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    for number, handler in before.items():
        signal.signal(number, handler)


class TakeBackTrap(Tarvosk.Logger):
    """The API object's logger: once armed, the main thread's next request to the master (the
    take-back) raises SIGTERM as it is logged."""
    armed = False

    def debugSendRecv(self, msg, *args):
        if self.armed and ": send " in msg and threading.current_thread() is threading.main_thread():
            TakeBackTrap.armed = False
            signal.raise_signal(signal.SIGTERM)


def signalled(start, peer, number, first=None):
    """`start()`, with the signal `number` sent to the main thread SIGNAL_AT into it, once the
    late request reached the master `peer` (`first()` called right before): what it raised."""
    def send():
        wait_for(lambda: peer.late_after is None, 10)
        if first is not None:
            first()
        signal.pthread_kill(threading.main_thread().ident, number)
    timer = threading.Timer(SIGNAL_AT, send)
    timer.start()
    try:
        start()
        return "returned"
    except BaseException as e:  # the finding
        return e
    finally:
        timer.cancel()
        timer.join()


def exit_on_sigterm(close=None):
    def handler(signum, frame):
        if close is not None:
            close()
        sys.exit(0)
    return handler


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind, case", ROWS, ids=["%s, %s" % row for row in ROWS])
def test_a_request_to_stop_reaches_the_script_as_itself(ipBench, api, handlers, monkeypatch, kind, case):
    base = ipBench.base
    if kind == "smob":
        base._smobUseTimer0 = False  # the master's SMOB function itself, not its timer 0
    m = ipBench.master()
    peer = m.peer
    if case.startswith("SIGTERM"):
        for n in range(TRIES):
            handlers(signal.default_int_handler, exit_on_sigterm(base.close))
            peer.answer_late(LATE, after=LATE_FROM[kind])
            got = signalled(lambda: start_of(kind, m, []), peer, signal.SIGTERM)
            peer.answer_late(0)
            assert isinstance(got, SystemExit), "try %d: %r" % (n, got)
            assert not REG.checkBaseDriverActive(type(base)) and not REG.checkMasterDriver(m.address), "try %d" % n
            assert registered(base, m.address) == {} and strays(base, ENDED_WAIT) == [], "try %d" % n
            base = V.IfmIpBaseDriver(None, {"eventListenerPort": ipBench.listenPort, "timeout": 2})
            ipBench.base = base  # closed by the bench at the end
            m = base.getMaster(peer.host, {"ifm-IP": {"eventCheckPeriod": 0}}, True)
        return
    monkeypatch.setattr(api, "_logger", TakeBackTrap(11))
    handlers(signal.default_int_handler, exit_on_sigterm())
    m.peer.answer_late(LATE, after=LATE_FROM[kind])
    got = signalled(lambda: start_of(kind, m, []), peer, signal.SIGINT, lambda: setattr(TakeBackTrap, "armed", True))
    TakeBackTrap.armed = False
    m.peer.answer_late(0)
    assert isinstance(got, SystemExit), got
    assert not m.isStreamingActive() and registered(base, m.address) == {}
    assert strays(base, ENDED_WAIT) == []
