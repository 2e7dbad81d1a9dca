"""An ifm-IP stream's stop that Ctrl-C, or a signal handler's exception, interrupts leaves
nothing behind that swallows later data.

The stop of a stream whose callback works a while on each sample waits for the driver's
callback listener to hand over the posts queued before its stop command (each needs the
base driver's lock, which the stream's tick holds while the callback runs): a wait of a
second or more, which the script interrupts. The listener then ends at the stop command
that had already gone out. Afterwards the stream left behind stops with a later stop, which
hands over every sample that the master posted before the interrupted stop; a new stream on
that master gets its samples, no listener whose thread has ended is registered, and an event
of a connected device (connected before or after the new stream's start) that the master
posts arrives.

Each row is a script in a child interpreter against a fake ifm master served by the test
process (in a network namespace of the test's own: the listener's port is fixed). The
first stream has a sample time of SAMPLE_MS but the master posts its samples every
POST_EVERY, so a queue builds; the signal comes AT seconds into the stop (SIGINT, or
SIGALRM whose handler raises TimeoutError), and the script catches it; a stop that was done
before the signal came is a row as good (nothing was interrupted there). The master then
posts at the timer's interval, and the new stream runs READ seconds (14-15 samples when no
stop was interrupted before). Every step of a row is bounded (`step`)."""
import contextlib
import json
import time

import pytest

from support.exit_script import (EVENT_CODE, IFM_EVENT_THEN_END, IFM_LISTENERS, OUTCOME, PRELUDE, SETUP_LIMIT, exit_of,
                                 ifm_ip_fake, master, namespace, post_event, script_run, step, table_outcomes)

WORKERS = 3
SAMPLE_MS = 100     # both streams' sample time, the master's timer interval for the new one
POST_EVERY = 0.02   # the master posts the first stream's samples this often ...
RUN = 0.4           # ... for this long before the stop
WORK = 0.15         # the first stream's callback works this long on each sample
READ = 1.5          # the new stream runs this long ...
AT_LEAST = 5        # ... and gets at least this many samples
EVENT_WAIT = 5.0    # the posted event is stored this soon
STEP_LIMIT = 40.0   # each step of a script on a busy machine (the stops wait for the listener)

MAIN = r'''
import faulthandler, signal
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
from support.device_description import DeviceDescription
SIGNAL, AT, FIRST = %(signal)r, %(at)r, %(first)r

def limit(signum, frame):  # the script's own time limit
    raise TimeoutError("the script's time limit")

signal.signal(signal.SIGALRM, limit)
ready()

got = []  # the counters of the first stream's samples (the master's counter is a sample's first byte)

def working(index, times, samples):
    for sample in samples:
        got.append(sample[0] if isinstance(sample, (bytes, bytearray)) else sample >> 8)
        time.sleep(%(work)r)

m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=working)
stop = {"started": time.monotonic()}
time.sleep(%(run)r)
began = stop["stopped"] = time.monotonic()
if SIGNAL == "SIGINT":  # Ctrl-C, to the main thread
    threading.Timer(AT, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
else:
    signal.setitimer(signal.ITIMER_REAL, AT)
try:
    m.streamProcessDataStop(PORT)
    stop["done"] = round(time.monotonic() - began, 3)
    time.sleep(AT + 10)  # the signal comes here when the stop was done before it
    stop["no signal"] = True
except (KeyboardInterrupt, TimeoutError) as e:
    stop["by"] = "%%s at %%.3f s" %% (type(e).__name__, time.monotonic() - began)
stop["interrupted"] = "done" not in stop
if m.isStreamingActive():  # the stream that the interrupted stop left behind
    stop["again"] = outcome(m.streamProcessDataStop, PORT)
stop["streaming"] = bool(m.isStreamingActive())
stop["got"] = got
say("STOPPED", json.dumps(stop))
sys.stdin.readline()  # the master posts at the timer's interval from here on

def connected():
    dev = C.IfmIp(m, 0, DeviceDescription())
    dev.connect()
    return dev

if FIRST == "device":
    dev = connected()
samples = []
m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=lambda index, times, got: samples.extend(got))
time.sleep(%(read)r)
new = {"samples": len(samples), "listeners": listeners()}
if FIRST == "stream":
    dev = connected()
EVENT_WAIT = %(eventWait)r
'''


def run_case(case):
    """The row's script against a fake ifm-IP master that posts the streams' samples; gives
    the script's end, what its first stop met, the fake's posts of the first stream and
    whether the master's event post was taken."""
    signal, at, first = case
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(ifm_ip_fake(0))
        peer = fake.peer
        peer.push_timers(every=POST_EVERY)
        script = PRELUDE + OUTCOME + master("ifm-ip", 0) + IFM_LISTENERS + MAIN % {
            "signal": signal, "at": at, "first": first, "work": WORK, "sample": SAMPLE_MS, "run": RUN, "read": READ,
            "eventWait": EVENT_WAIT} + IFM_EVENT_THEN_END
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        stop = json.loads(step(run, "STOPPED", STEP_LIMIT, "the interrupted stop and the stop after it did not come"))
        posts = list(peer.posts)
        peer.every = None
        run.tell()
        listener = json.loads(step(run, "POST", STEP_LIMIT, "the new stream and the device's connect did not come"))
        try:
            post_event(peer.host, listener, EVENT_CODE)
            posted = "taken"
        except OSError as e:
            posted = "%s: %s" % (type(e).__name__, e)
        run.tell()
        step(run, "END", STEP_LIMIT, "the script hung after the event (the stream's stop, base.close())")
        return exit_of(run, time.monotonic()), stop, posts, posted


CASES = {"%s %.2f s into the stop; %s first" % row: row for row in
         [("SIGINT", at, "stream") for at in (0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.6, 0.8)] +
         [("SIGINT", at, "device") for at in (0.15, 0.5)] +
         [("SIGALRM", 0.25, "stream")]}

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_an_interrupted_stop_leaves_nothing_that_swallows_later_data(outcomes, name):
    ended, stop, posts, posted = outcomes[name].result()
    ended.check_clean()
    shown = {key: value for key, value in stop.items() if key != "again"}
    assert "no signal" not in stop, shown
    assert not stop["streaming"] and "error" not in stop.get("again", {}), stop
    # The later stop hands over what the master posted before the interrupted one (its posts
    # begun once the start had returned and completed before the stop was called).
    lost = [counter for counter, began, done in posts
            if stop["started"] < began and done < stop["stopped"] and counter & 0xFF not in stop["got"]]
    assert not lost and stop["got"], (lost, shown)
    new = ended.reports["new"]
    assert new["samples"] >= AT_LEAST, (shown, new)
    for when in ("listeners", "listeners after the event"):
        assert new[when] and all(new[when].values()), (when, shown, new)  # one runs, and no ended one is kept
    assert posted == "taken" and new["event"] == EVENT_CODE, (posted, shown, new)
    for call in ("new stream's stop", "device's disconnect", "close"):
        assert "ok" in ended.reports[call], (call, ended.reports[call])


@pytest.mark.timeout(600)
def test_most_signals_come_while_the_stop_waits(outcomes):
    """The rows are about an interrupted stop: most signals land in it (the rows that this
    session ran and that came to their end)."""
    stops = {name: future.result()[1] for name, future in outcomes.items() if future.exception() is None}
    stops = {name: {key: stop[key] for key in ("interrupted", "by", "done") if key in stop} for name, stop in stops.items()}
    if not stops:
        pytest.skip("no row of the table came to its end in this session")
    interrupted = [name for name, stop in stops.items() if stop["interrupted"]]
    assert len(interrupted) > len(stops) // 2, stops
