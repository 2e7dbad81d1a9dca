"""A signal handler's clean-up that interrupts an operation of its own thread with a master
(a stream start, a stream stop, a disconnect with a stream running, a read of a master with
a subscribed device) skips only what would talk on the interrupted connection: it releases
everything local as an ordinary clean-up does (timers, threads, the callback listener and its
registrations, files), and the interrupted operation fails with the family's DriverException
once the handler has returned, having started nothing.

Each case runs a script in a child interpreter against a fake master of one family served by
the test process: the script sets its master up, the test makes the master answer late
(LATE_BY seconds, or START_LATE_BY for a stream start), the script's main thread starts the
operation, and the test sends SIGTERM INTO_OP seconds into it. The handler calls the
clean-up (a master's disconnect() or the base driver's close()) and returns, reporting its
own outcome. The script then reports the interrupted operation's outcome and the state the
clean-up left, closes the base driver, and reports what of the package is left: no thread
of the package, no descriptor opened since before the base driver was made, no listener.

The scripts of the table run at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, balluff_fake, exit_of, ifm_ip_fake, master,
                                 namespace, run_all, script_run, selected, tmg_ip_fake, tmg_usb_fake)

LATE_BY = 6.0         # a stop's or a read's reply comes this late (the drivers wait up to LONG)
START_LATE_BY = 1.0   # a stream start's reply comes this late
INTO_OP = 0.4         # SIGTERM comes this long after the operation began
PROMPT = 3.0          # a call that fails "at once" takes less than this
ENDS_WITHIN = 30.0    # the script is done this soon after the signal
WORKERS = 4           # scripts that run at once

# The descriptors and threads of the process before its base driver is made (after the
# imports), and what is left of the package once the script has closed it: its threads
# (RepeatTimers, listener threads) still alive, and the descriptors opened since, each
# given a moment to go.
BEFORE = r'''
import gc

def open_fds():
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            out[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    return out

FDS = open_fds()
THREADS = set(threading.enumerate())

def left_of_package():
    end = time.monotonic() + 5
    while True:
        gc.collect()
        threads = sorted(t.name for t in threading.enumerate() if t not in THREADS and t.is_alive())
        fds = sorted("%s -> %s" % item for item in open_fds().items() - FDS.items())
        if (not threads and not fds) or time.monotonic() > end:
            return {"threads": threads, "fds": fds}
        time.sleep(0.05)

def report_op(call):
    """The interrupted operation's outcome, as `report` gives it, with the type of its
    error's cause (None without one)."""
    start = time.monotonic()
    try:
        got = {"ok": repr(call())}
    except Exception as e:
        got = {"error": "%s: %s" % (type(e).__name__, e), "driverException": isinstance(e, Tarvosk.DriverException),
               "cause": None if e.__cause__ is None else type(e.__cause__).__name__}
    got["took"] = round(time.monotonic() - start, 2)
    say("REPORT", json.dumps(["op", got]))

def listening(address):
    """Whether something still accepts connections at `address` ([ip, port])."""
    import socket
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(tuple(address))
        return True
    except OSError:
        return False
    finally:
        s.close()
'''

# The end of every script: the interrupted operation's outcome was reported; the state, a
# final close and what is left.
END = r'''
report_state()
say("STATE", json.dumps(state()))
report("close", base.close)
say("LEFT_OF_PACKAGE", json.dumps(left_of_package()))
say("END")
'''

MAIN = r'''
import signal
signal.signal(signal.SIGTERM, lambda *a: report("cleanup", %(cleanup)s))
ready(**READY)
say("STARTING")
report_op(%(op)s)
'''

# ---- the masters and their operations ---------------------------------------------------------

# A hardware stream of an ifm-IP master: pushed by timer 1 (100 ms) or by SMOB over timer 0
# (500 ms); the listener's entries are the timer's either way.
IFM_STREAM = master("ifm-ip", 0) + r'''
m.streamProcessDataStart(0, sampleTimeMs=%(sampleTimeMs)d)
assert m._pdTimedReading is False and base._timerListenerAdrs, "no hardware stream"
LISTENER = [m._netip, m._netport]
READY = {"listener": LISTENER}

def report_state():
    pass

def state():
    return {"listenerThreads": len(base._eventListenerThreads), "listening": listening(LISTENER),
            "streaming": bool(m.isStreamingActive())}
'''

IFM_DEVICE = master("ifm-ip", 0) + r'''
from support.device_description import DeviceDescription
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
assert base._eventListenerThreads, "no event listener"
LISTENER = [m._netip, m._netport]
READY = {"listener": LISTENER}

def report_state():
    pass

def state():
    return {"listenerThreads": len(base._eventListenerThreads), "listening": listening(LISTENER)}
'''

TMG_STATE = r'''
READY = {}

def report_state():
    time.sleep(1.5)  # a stream timer left running would warn meanwhile

def state():
    return {"streaming": bool(m.isStreamingActive()), "timer": m._pdTimer is not None,
            "line": getattr(m, "handle", None) is not None}
'''

STREAM = "m.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=False)\n"
START = "lambda: m.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=False)"
READ = "lambda: m.read(PORT, 0x10)"

class Case:
    """`fake(late)` makes the fake master, `script` sets `m` and `base` up, `op` and `cleanup`
    are the interrupted call and the handler's clean-up (as text), `late` how late the master
    answers once slow; with `caused` the operation's error has the error it met as its cause
    (a start whose master a clean-up disconnected while its exchange went on meets none)."""

    def __init__(self, fake, script, op, cleanup, late=LATE_BY, netns=True, caused=True):
        self.fake, self.script, self.op, self.cleanup, self.late, self.netns, self.caused = \
            fake, script, op, cleanup, late, netns, caused


CASES = {
    "ifm-ip read with a subscribed device; close": Case(ifm_ip_fake, IFM_DEVICE, READ, "base.close"),
}
for _kind, _sampleTimeMs in (("timer", 100), ("SMOB", 500)):
    for _cleanup in ("m.disconnect", "base.close"):
        CASES["ifm-ip %s stream stop; %s" % (_kind, _cleanup.split(".")[1])] = Case(
            ifm_ip_fake, IFM_STREAM % {"sampleTimeMs": _sampleTimeMs}, "m.streamProcessDataStop", _cleanup)
for _name, _fake in (("tmg-ip", tmg_ip_fake), ("balluff", balluff_fake)):
    _master = master(_name, 0)
    CASES.update({
        "%s stream start; disconnect" % _name: Case(_fake, _master + TMG_STATE, START, "m.disconnect",
                                                    late=START_LATE_BY, caused=False),
        "%s stream stop; close" % _name: Case(_fake, _master + STREAM + TMG_STATE, "m.streamProcessDataStop",
                                              "base.close"),
        "%s disconnect with a stream; close" % _name: Case(_fake, _master + STREAM + TMG_STATE, "m.disconnect",
                                                           "base.close"),
    })
CASES["tmg-usb stream start; close"] = Case(tmg_usb_fake, master("tmg-usb", 0) + TMG_STATE, START, "base.close",
                                            netns=False)


class Ended:
    def __init__(self, ended, peer, before):
        self.ended, self.peer, self.before = ended, peer, before

    def line(self, word):
        for line in self.ended.seen:
            if line.startswith(word + " "):
                return json.loads(line[len(word) + 1:])
        return None


def run_case(case):
    with contextlib.ExitStack() as stack:
        if case.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(case.fake(case.late))
        script = PRELUDE + OUTCOME + BEFORE + case.script + MAIN % {"op": case.op, "cleanup": case.cleanup} + END
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        before = len(getattr(fake.peer, "requests", []))
        fake.slow(info)
        run.tell()
        run.expect("STARTING", SETUP_LIMIT)
        time.sleep(INTO_OP)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        ended = exit_of(run, sent, ENDS_WITHIN)
        return Ended(ended, fake.peer, before)


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), run_case, WORKERS)


def stop_telegrams(requests):
    return [r for r in requests if r[3] == 0x1E and len(r) <= 5]


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_an_interrupted_cleanup_releases_everything_local(outcomes, name):
    case = CASES[name]
    got = outcomes[name].result()
    ended = got.ended
    ended.check_clean()
    for word in ("Traceback", "AttributeError", "no stream buffer", "Warning"):
        assert word not in ended.errors, ended.errors
    cleanup = ended.reports.get("cleanup")
    assert cleanup is not None and "ok" in cleanup, (cleanup, ended.errors)
    op = ended.reports.get("op")
    assert op is not None and op.get("driverException"), (op, ended.errors)
    if case.late == LATE_BY:
        assert op["took"] < INTO_OP + PROMPT, op
    if case.caused:
        assert op["cause"] is not None, op
    state = got.line("STATE")
    assert state is not None, ended.seen
    if "listening" in state:
        assert state["listenerThreads"] == 0 and not state["listening"], state
    if "timer" in state:
        # (a USB master's line, ended under the interrupted exchange, is closed as it ends)
        assert not state["streaming"] and not state["timer"] and not state["line"], state
    if "stream start" in name and case.fake is not tmg_usb_fake:
        # what the master was told to start is undone once the handler has returned
        assert stop_telegrams(got.peer.requests[got.before:]), got.peer.requests[got.before:]
    assert "ok" in ended.reports.get("close", {}), ended.reports
    assert got.line("LEFT_OF_PACKAGE") == {"threads": [], "fds": []}, got.line("LEFT_OF_PACKAGE")
    assert "END" in ended.seen
