"""close() while another thread of the process is inside an exchange with a master.

A stream tick is inside an exchange with a master that answers late; the main thread's
read waits behind it (for the master's lock, its line or the master's HTTP lock), and the
base driver is closed during that wait. Each case runs a script in a child interpreter
against a fake master of one family served by the test process: the families whose
stream samples go over the connection of the requests (Turck, IQ2-IP, IQ2-USB) and REST
(both HTTP ways).

- From a signal handler (SIGTERM comes INTO_READ seconds into the read; the handler
  closes the base driver and returns): the close runs inside the read, a call of the
  package on the same thread. It must not wait for the tick's late reply: it ends within
  PROMPT (it waits a moment for the tick's exchange, then ends the connection under it).
- From a thread of the script's own (an ordinary close): it may wait for the tick's
  exchange in progress, as long as that takes.

Either way the read that waited fails with DriverException (the base driver was closed
while it waited), the fake master gets no request after the close began (neither the
read nor a later tick goes out), and the process exits cleanly.

The scripts of the tables run at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, exit_of, iq2_ip_fake,
                                 iq2_usb_fake, master, namespace, rest_fake, run_all, script_run, selected, turck_fake)

LATE_BY = 10.0     # the master's replies come this late when the handler closes (the drivers wait up to LONG)
LATE_ORDINARY = 3.0  # ... and when a thread of the script's closes, which waits for the tick's reply
TICK_IN = 0.5      # the read begins this long after the master went slow: the tick is inside its exchange
INTO_READ = 0.4    # the close comes this long after the read began
PROMPT = 3.0       # the handler's close ends within this, the waiting read fails within this after it
GONE_WITHIN = 30.0  # the process is gone this soon after the close (a generous bound: the outcome tells the rest)
WORKERS = 4        # scripts that run at once
CHECK = 0          # the master's event check: off, the tick is the one inside the exchange

STREAM = "m.streamProcessDataStart(PORT, sampleTimeMs=50)\n"


class Family:
    """`received(fake)`: what the fake master has received so far (a list)."""

    def __init__(self, fake, script, received, netns=False, env=SHORT_WAY):
        self.fake, self.script, self.received, self.netns, self.env = fake, script, received, netns, env


FAMILIES = {
    "turck": Family(turck_fake, master("turck", CHECK), lambda fake: fake.peer.log, netns=True),
    "iq2-ip": Family(iq2_ip_fake, master("iq2-ip", CHECK), lambda fake: fake.peer.model.log),
    "iq2-usb": Family(iq2_usb_fake, master("iq2-usb", CHECK), lambda fake: fake.peer.model.log),
    "rest, short way": Family(lambda answer: rest_fake(answer, "127.0.20.45"), master("rest", CHECK),
                              lambda fake: fake.peer.peer.requests),
    "rest, urllib3's path": Family(lambda answer: rest_fake(answer, "127.0.20.46"), master("rest", CHECK),
                                   lambda fake: fake.peer.peer.requests, env=URLLIB3_WAY),
}


class Closer:
    """How the script closes the base driver: `late`, the master's delay; `main`, the
    script's last lines; `signal`, whether the test sends SIGTERM INTO_READ seconds into
    the read (else the script's own thread closes then)."""

    def __init__(self, late, main, signal=False):
        self.late, self.main, self.signal = late, main, signal


FROM_HANDLER = Closer(LATE_BY, r'''
import signal
signal.signal(signal.SIGTERM, lambda *a: report("close", base.close))
ready()
time.sleep(%r)
say("READING")
report("read", m.read, PORT, 0x10)
say("END")
''' % TICK_IN, signal=True)

FROM_THREAD = Closer(LATE_ORDINARY, r'''
def closer():
    time.sleep(%r)
    report("close", base.close)

ready()
time.sleep(%r)
closing = threading.Thread(target=closer, name="closer")
closing.start()
say("READING")
report("read", m.read, PORT, 0x10)
closing.join()
say("END")
''' % (INTO_READ, TICK_IN))

CLOSERS = {"a signal handler's close": FROM_HANDLER, "another thread's close": FROM_THREAD}


def run_case(family, closer):
    """Runs the script of `family` and `closer` until its process is gone; returns an
    Ended with `received`, what the fake master got from the moment of the close on."""
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(closer.late))
        script = PRELUDE + OUTCOME + family.script + STREAM + closer.main
        run = stack.enter_context(script_run(script, fake.args, family.env))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        slowed = time.monotonic()
        run.tell()
        run.expect("READING", SETUP_LIMIT)
        time.sleep(INTO_READ)
        # The tick's request came before the read began; the read waits and sends nothing.
        before = len(family.received(fake))
        since = time.monotonic()
        if closer.signal:
            run.proc.send_signal(signal.SIGTERM)
        ended = exit_of(run, since, GONE_WITHIN)
        # What went out on the connection that the tick's late exchange held reaches the
        # fake once that reply has gone out.
        time.sleep(max(0.3, slowed + closer.late + 1.0 - time.monotonic()))
        ended.received = [repr(r) for r in list(family.received(fake))[before:]]
        return ended


CASES = {"%s; %s" % (name, how): (name, how) for how in CLOSERS for name in FAMILIES}


@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the scripts of the tests this session runs from this module, WORKERS at a time
    (a network namespace is its thread's); a future per case."""
    return run_all(CASES, selected(request, "name"),
                   lambda case: run_case(FAMILIES[case[0]], CLOSERS[case[1]]), WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_close_while_a_stream_tick_waits_for_a_late_master(outcomes, name):
    closer = CLOSERS[CASES[name][1]]
    ended = outcomes[name].result()
    ended.check_clean()
    assert "Traceback" not in ended.errors, ended.errors
    closed = ended.reports.get("close")
    assert closed is not None and "ok" in closed, (closed, ended.errors)
    got = ended.reports.get("read")
    assert got is not None and got.get("driverException"), (got, ended.errors)
    if closer.signal:
        # Not held by the tick's late reply: the close, and the read that waited behind it.
        assert closed["took"] < PROMPT, closed
        assert got["took"] < INTO_READ + PROMPT, got
    else:
        # It may wait for the tick's exchange, but not for the read's as well.
        assert closed["took"] < closer.late + PROMPT, closed
    assert "END" in ended.seen
    assert ended.received == [], ended.received
