"""A Ctrl-C in the first milliseconds of an ifm-IP stream's start, while the start opens the
driver's callback listener, ends that listener's thread quietly: no package thread prints an
unhandled exception, no listener thread is left running unregistered, and the next start gets
its samples and a device's event.

The start binds the listener's socket and starts its thread; a Ctrl-C that interrupts the
start's wait for the thread (threading.Thread.start) leaves the thread running, and the
start's clean-up gives the listener up while the thread is before its first step, before its
listen or inside its accept.

Each row is a script in a child interpreter against a fake ifm master served by the test
process (in a network namespace of the test's own: the listener's port is fixed). A row's
script first makes one start that a stand-in interrupts at the row's point: the script's
threading.Thread.start starts the listener's thread and then sends SIGINT to the main
thread, whose KeyboardInterrupt comes out of that start, with the thread held before it runs
its body ("before the thread runs"), inside the look-up of its listen's backlog ("before its
listen"), or once it listens ("in its accept"). Then come starts with SIGINT a delay into
each, as a user's Ctrl-C comes: the rows share the DELAYS (0-10 ms) among them. Where those
land depends on the machine; the stand-in's start is the one certain to meet the listener's
start. The master posts its timers' samples only once the interrupted starts are over: a
listener thread that waits in an accept that nothing woke is not woken by a post then, and is
seen (`strays`). The script catches its KeyboardInterrupts. Every step of a row is bounded
(`step`)."""
import contextlib
import json
import time

import pytest

from support.exit_script import (EVENT_CODE, IFM_EVENT_THEN_END, IFM_LISTENERS, OUTCOME, PRELUDE, SETUP_LIMIT, exit_of,
                                 ifm_ip_fake, master, namespace, post_event, script_run, step, table_outcomes)

WHERE = ("before the thread runs", "before its listen", "in its accept")  # the stand-in's points
WORKERS = len(WHERE)
SAMPLE_MS = 100    # the streams' sample time, the master's timer interval
DELAYS = [i / 4000.0 for i in range(41)]  # the signals of the rows' other starts: 0-10 ms in
HELD = 0.3         # a stand-in holds the listener's thread this long
READ = 10.0        # the next stream gets, within this long, ...
AT_LEAST = 5       # ... at least this many samples (one every SAMPLE_MS)
ENDED_WAIT = 5.0   # the listener threads that the interrupted starts began end this soon
EVENT_WAIT = 5.0   # the posted event is stored this soon
STEP_LIMIT = 40.0  # each step of a script on a busy machine

MAIN = r'''
import signal
from support.device_description import DeviceDescription
WHERE, DELAYS, HELD = %(where)r, %(delays)r, %(held)r
MAIN_THREAD = threading.main_thread().ident
original = threading.Thread.start
armed = []  # the stand-in's next listener thread start is interrupted
hit = []    # ... and it was

def held(run):
    def later():
        time.sleep(HELD)
        run()
    return later

class HeldBacklog:
    """The listener's backlog, which its thread looks up first: held a while."""
    def __index__(self):
        time.sleep(HELD)
        return 5

def start(thread):
    """threading.Thread.start in the stand-in rows: Ctrl-C while the listener's thread starts."""
    if not armed or "_eventListener" not in thread.name:
        return original(thread)
    armed.clear()
    if WHERE == "before the thread runs":
        thread.run = held(thread.run)
    original(thread)
    if WHERE == "in its accept":  # it listens, and then waits in its accept
        for event in list(base._listenerReady.values()):
            event.wait(5)
        time.sleep(0.1)
    hit.append(True)
    signal.pthread_kill(MAIN_THREAD, signal.SIGINT)
    time.sleep(5)  # the signal's KeyboardInterrupt comes out of here
    raise AssertionError("no KeyboardInterrupt came")

def strays():
    """The listener threads alive that no registration holds."""
    kept = list(base._eventListenerThreads.values())
    return [t.name for t in threading.enumerate() if "_eventListener" in t.name and t.is_alive() and t not in kept]

ready()
tries = []
for delay in DELAYS:
    got, timer = {}, None
    began = time.monotonic()
    try:
        if delay is None:
            armed.append(True)
            threading.Thread.start = start
            if WHERE == "before its listen":
                base._eventListenerMaxConnections = HeldBacklog()
        else:
            timer = threading.Timer(delay, signal.pthread_kill, (MAIN_THREAD, signal.SIGINT))
            timer.start()
        try:
            m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=lambda index, times, samples: None)
        finally:
            threading.Thread.start = original
            base._eventListenerMaxConnections = 5
        got["started"] = round(time.monotonic() - began, 4)
        if timer is not None:  # the signal comes here when the start was done before it
            timer.join()
            time.sleep(5)
            got["no signal"] = True
    except KeyboardInterrupt:
        got["interrupted"] = round(time.monotonic() - began, 4)
    got["hit"] = bool(hit)
    hit.clear()
    if m.isStreamingActive():
        got["stop"] = outcome(m.streamProcessDataStop, PORT).get("error", "ok")
    if base._eventListenerThreads:  # each try's stream is stopped: nothing keeps a listener
        got["listeners left"] = listeners()
    tries.append(got)
end = time.monotonic() + %(endedWait)r
while strays() and time.monotonic() < end:
    time.sleep(0.02)
new = {"tries": tries, "strays": strays()}
say("TRIED")
sys.stdin.readline()  # the master posts its timers' samples from here on

samples = []
m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=lambda index, times, got: samples.extend(got))
end = time.monotonic() + %(read)r
while len(samples) < %(least)d and time.monotonic() < end:
    time.sleep(0.02)
new.update(samples=len(samples), timed=m._pdTimedReading, listeners=listeners())
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
EVENT_WAIT = %(eventWait)r
'''


def run_case(where):
    """The row's script against a fake ifm-IP master that posts its timers' samples once the
    interrupted starts are over; gives the script's end and whether the master's event post
    was taken."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(ifm_ip_fake(0))
        delays = [None] + DELAYS[WHERE.index(where)::len(WHERE)]  # None: the stand-in's start
        script = PRELUDE + OUTCOME + master("ifm-ip", 0) + IFM_LISTENERS + MAIN % {
            "where": where, "delays": delays, "held": HELD, "sample": SAMPLE_MS, "read": READ, "least": AT_LEAST,
            "endedWait": ENDED_WAIT, "eventWait": EVENT_WAIT} + IFM_EVENT_THEN_END
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        step(run, "TRIED", STEP_LIMIT, "the interrupted starts did not come")
        fake.peer.push_timers()
        run.tell()
        listener = json.loads(step(run, "POST", STEP_LIMIT, "the next start and the device's connect did not come"))
        try:
            post_event(fake.peer.host, listener, EVENT_CODE)
            posted = "taken"
        except OSError as e:
            posted = "%s: %s" % (type(e).__name__, e)
        run.tell()
        step(run, "END", STEP_LIMIT, "the script hung after the event (the stream's stop, base.close())")
        return exit_of(run, time.monotonic()), posted


CASES = {where: where for where in WHERE}

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_start_interrupted_while_its_listener_starts_ends_that_listener_quietly(outcomes, name):
    ended, posted = outcomes[name].result()
    ended.check_clean()
    new = ended.reports["new"]
    # No thread of the package ended on an unhandled exception, and no traceback names the
    # listener (the script catches its own KeyboardInterrupts).
    assert "Exception in thread" not in ended.errors and "_eventListener" not in ended.errors, \
        (ended.errors, new["tries"])
    # The stand-in interrupted its start while the listener's thread started.
    held = new["tries"][0]
    assert held["hit"] and "interrupted" in held and "started" not in held, held
    assert not new["strays"], new
    assert not [got for got in new["tries"] if "listeners left" in got], new["tries"]
    assert new["samples"] >= AT_LEAST and not new["timed"], new
    assert new["listeners"] and all(new["listeners"].values()), new
    assert posted == "taken" and new["event"] == EVENT_CODE, (posted, new)
    for call in ("new stream's stop", "device's disconnect", "close"):
        assert "ok" in ended.reports[call], (call, ended.reports[call])
