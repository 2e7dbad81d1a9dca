"""Ctrl-C, or a signal handler's SystemExit, a few milliseconds into an ifm-IP stream's start,
start after start, leaves the master and the base driver as if the start had not begun or
had completed: nothing of the master registered at the driver's callback listener once its
stream is stopped, no listener thread left running that nothing keeps, no package thread that
prints an unhandled exception, and the master posting nothing. The next stream then gets the
master's posts, the device's events arrive, the base driver's close ends its listeners (one
given up by an interrupted start too) and frees its port, and a base driver made anew in the
process streams the master's posts and takes its device's events.

Each row is a script in a child interpreter against a fake ifm master served by the test
process (in a network namespace of the test's own: the listener's port is fixed), which
posts its subscribed timers' samples (each sample's second byte 0xAA: polled process data
reads 0a1b) once the interrupted starts are over: a listener thread that waits in an accept
that nothing woke is not woken by a post then, and is seen (`strays`). The script starts its
stream again and again, a signal a delay into each start (SIGINT; or SIGTERM, whose handler
raises SystemExit), and catches what it raises; its last start is signalled only once it has
returned (that start streams). The listener's thread looks its backlog up before it listens,
held HOLD there, so that a start's wait for its new listener spans a part of the signals'
spread (each start opens a new listener: the script stops each stream).

The rows with a stand-in first make one start that the stand-in interrupts while the start
opens the listener: the script's threading.Thread.start starts the listener's thread and then
signals the main thread, whose exception comes out of that start, with the thread held before
it runs its body ("before the thread runs"), inside the look-up of its listen's backlog
("before its listen"), or once it listens ("in its accept"); the start's clean-up gives the
listener up there. Where the other signals land depends on the machine; the stand-in's start
is the one certain to meet the listener's start. Before the close, every row makes one more
such start, whose given-up listener is held on its way to its end when the close begins.
Every step of a row is bounded (`step`)."""
import contextlib
import json
import time

import pytest

from support.exit_script import (EVENT_CODE, IFM_LISTENERS, OUTCOME, PRELUDE, SETUP_LIMIT, exit_of, ifm_ip_fake, master,
                                 namespace, post_event, script_run, step, table_outcomes)

WORKERS = 3
SWEEP = [i * 0.0003 for i in range(41)]  # the signals come this long into the starts: 0-12 ms
WHERE = ("before the thread runs", "before its listen", "in its accept")  # the stand-in's points
HOLD = 0.03         # the listener's thread is held this long before it listens
HELD = 0.3          # a stand-in holds the listener's thread this long
CLOSE_HOLD = 1.0    # the listener given up before the close is held this long before it listens
READ = 10.0         # the next stream gets, within this long, ...
AT_LEAST = 5        # ... at least this many samples (one every 100 ms)
POSTS_WAIT = 3.0    # the new base driver's stream gets the master's posts this soon
EVENT_WAIT = 5.0    # a posted event is stored this soon
ENDED_WAIT = 2.0    # a listener thread that a start gave up has ended this soon
NEW_START = 1.0     # a new base driver's stream start takes no longer (no wait for the port)
STEP_LIMIT = 60.0   # each step of a script on a busy machine

MAIN = r'''
import faulthandler, signal, socket
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
from support.device_description import DeviceDescription
from support.ifm_listeners import listener_threads, posted, registered, strays
SIGNAL, WHERE, DELAYS, HOLD, HELD = %(signal)s, %(where)r, %(delays)r, %(hold)r, %(held)r
MAIN_THREAD = threading.main_thread().ident
original = threading.Thread.start
armed = []  # the stand-in's next listener thread start is interrupted (at that point)
hit = []    # ... and it was

def leave(signum, frame):
    raise SystemExit("the script's SIGTERM handler")

signal.signal(signal.SIGTERM, leave)

class HeldBacklog:
    """The listener's backlog, which its thread looks up before it listens: held a while."""
    def __init__(self, hold):
        self.hold = hold

    def __index__(self):
        time.sleep(self.hold)
        return 20

def held(run):
    def later():
        time.sleep(HELD)
        run()
    return later

def start(thread):
    """threading.Thread.start while armed: the row's signal while the listener's thread starts."""
    if not armed or "_eventListener" not in thread.name:
        return original(thread)
    where = armed.pop()
    if where == "before the thread runs":
        thread.run = held(thread.run)
    original(thread)
    if where == "in its accept":  # it listens, and then waits in its accept
        for event in list(base._listenerReady.values()):
            event.wait(5)
        time.sleep(0.1)
    hit.append(True)
    signal.pthread_kill(MAIN_THREAD, SIGNAL)
    time.sleep(5)  # the signal's exception comes out of here
    raise AssertionError("no signal came")

def interrupted_start(where, backlog):
    """A stream start that the stand-in interrupts at `where`, the listener's backlog held `backlog`."""
    armed.append(where)
    threading.Thread.start = start
    base._eventListenerMaxConnections = HeldBacklog(backlog)
    try:
        m.streamProcessDataStart(PORT, sampleTimeMs=100, callback=lambda index, times, samples: None)
    finally:
        threading.Thread.start = original
        base._eventListenerMaxConnections = HeldBacklog(HOLD)

def streams(drv_master, samples, least, wait):
    """Starts the stream of `drv_master` into `samples`; how long the start took, whether it
    polls, and whether `least` of the master's posts came within `wait`."""
    began = time.monotonic()
    drv_master.streamProcessDataStart(PORT, sampleTimeMs=100, callback=lambda index, times, got: samples.extend(got))
    took = round(time.monotonic() - began, 3)
    end = time.monotonic() + wait
    while len(samples) < least and time.monotonic() < end:
        time.sleep(0.02)
    return {"took": took, "timed": drv_master._pdTimedReading, "posted": posted(samples), "samples": len(samples)}

def event_of(drv, address):
    event, end = None, time.monotonic() + %(eventWait)r
    while event is None and time.monotonic() < end:
        event = drv._readEventBuffer(address, 0)[1]
        time.sleep(0.02)
    return None if event is None else event[0]

def where(tb):
    """Where an exception came from: the names of its first frames below the script's."""
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return "/".join(names[1:3]) or "the package's own code"

base._eventListenerMaxConnections = HeldBacklog(HOLD)
ready()

tries = []
for delay in DELAYS:
    # Each try begins with a new pool of connections: a signal that lands inside urllib3's
    # return of a connection to its pool (_put_conn) loses that connection's place there, and
    # ten such would leave the next request waiting for a connection for ever. That is the
    # HTTP layer's matter, not this test's.
    base.refreshOptions({"timeout": 60})
    got, timer = {}, None
    try:
        if delay == "stand-in":
            interrupted_start(WHERE, HELD if WHERE == "before its listen" else HOLD)
        else:
            if delay != "after":
                timer = threading.Timer(delay, signal.pthread_kill, (MAIN_THREAD, SIGNAL))
            try:
                if timer is not None:
                    timer.start()
                m.streamProcessDataStart(PORT, sampleTimeMs=100, callback=lambda index, times, samples: None)
                got["started"] = {"timed": m._pdTimedReading,
                                  "registered": "_timerListenerAdrs" in registered(base, m.address)}
                if delay == "after":
                    signal.pthread_kill(MAIN_THREAD, SIGNAL)
            finally:
                if timer is not None:
                    timer.join()
        time.sleep(0.05)  # the signal comes here when the start was done before it
    except (KeyboardInterrupt, SystemExit) as e:
        got["interrupted" if "started" not in got else "after"] = where(e.__traceback__)
    if hit:
        got["hit"] = True
        hit.clear()
    if m.isStreamingActive():
        got["stop"] = outcome(m.streamProcessDataStop, PORT).get("error", "ok")
    left = registered(base, m.address)
    if left:
        got["left"] = left
    if base._eventListenerThreads:  # each try's stream is stopped: nothing keeps a listener
        got["listeners left"] = listeners()
    stray = strays(base, %(endedWait)r)
    if stray:
        got["strays"] = stray
    tries.append(got)
base._eventListenerMaxConnections = 20
say("TRIED", json.dumps(tries))
sys.stdin.readline()  # the master posts its timers' samples from here on

samples = []
new = {"stream": streams(m, samples, %(least)d, %(read)r), "listeners": listeners()}
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
say("POST", json.dumps([m._netip, m._netport]))
sys.stdin.readline()
new["event"] = event_of(base, m.address)
report("stream's stop", m.streamProcessDataStop, PORT)
report("device's disconnect", dev.disconnect)
say("REPORT", json.dumps(["new", new]))
L = (m._netip, m._netport)
closed = {}
try:
    interrupted_start("before its listen", %(closeHold)r)
except (KeyboardInterrupt, SystemExit):
    closed["given up"] = [t.name for t in listener_threads()]
closed["hit"] = bool(hit)
report("close", base.close)
probe = socket.socket()
try:
    probe.settimeout(2.0)
    probe.connect(L)
    listening = True
except ConnectionRefusedError:
    listening = False
finally:
    probe.close()
closed.update({"listener threads": [t.name for t in listener_threads()], "listening": listening})

base = C.IfmIpBaseDriver(None, {"eventListenerPort": 8080, "timeout": 60})
m = base.getMaster(ARGS["host"], {"ifm-IP": {"eventCheckPeriod": 0}}, True)
dev = C.IfmIp(m, 0, DeviceDescription())
began = time.monotonic()
dev.connect()
closed["device's connect"] = round(time.monotonic() - began, 3)
samples = []
closed["stream"] = streams(m, samples, 2, %(postsWait)r)
say("POST", json.dumps([m._netip, m._netport]))
sys.stdin.readline()
closed["event"] = event_of(base, m.address)
say("REPORT", json.dumps(["after the close", closed]))
report("new base driver's stream stop", m.streamProcessDataStop, PORT)
report("new base driver's device disconnect", dev.disconnect)
report("new base driver's close", base.close)
say("END")
'''


def run_case(case):
    """The row's script against a fake ifm-IP master that posts its timers' samples once the
    interrupted starts are over; gives the script's end, its tries, the timers that the master
    still had subscribed after them and whether the event posts were taken."""
    signal_name, where, delays = case
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(ifm_ip_fake(0))
        script = PRELUDE + OUTCOME + master("ifm-ip", 0) + IFM_LISTENERS + MAIN % {
            "signal": "signal." + signal_name, "where": where, "delays": delays, "hold": HOLD, "held": HELD,
            "closeHold": CLOSE_HOLD, "endedWait": ENDED_WAIT, "least": AT_LEAST, "read": READ,
            "postsWait": POSTS_WAIT, "eventWait": EVENT_WAIT}
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        tries = json.loads(step(run, "TRIED", STEP_LIMIT, "the interrupted starts did not come"))
        subscribed = fake.peer.subscribed_timers()  # each try's stream is stopped
        fake.peer.push_timers()
        run.tell()
        posts = []
        for device in ("the next stream's device", "the new base driver's device"):
            listener = json.loads(step(run, "POST", STEP_LIMIT, "the script did not come to " + device))
            try:
                post_event(fake.peer.host, listener, EVENT_CODE)
                posts.append("taken")
            except OSError as e:
                posts.append("%s: %s" % (type(e).__name__, e))
            run.tell()
        step(run, "END", STEP_LIMIT, "the script hung after the new base driver's event")
        return exit_of(run, time.monotonic()), tries, subscribed, posts


# name: (the signal, the stand-in's point or None, the delays of the starts: "stand-in" for
# the stand-in's start, "after" for a start signalled once it has returned)
CASES = {"Ctrl-C": ("SIGINT", None, SWEEP + ["after"]),
         "SIGTERM's SystemExit": ("SIGTERM", None, SWEEP + ["after"])}
CASES.update({"Ctrl-C, stand-in %s" % where: ("SIGINT", where, ["stand-in"] + SWEEP[i::len(WHERE)] + ["after"])
              for i, where in enumerate(WHERE)})

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_starts_that_a_signal_ends_leave_nothing_behind(outcomes, name):
    ended, tries, subscribed, posts = outcomes[name].result()
    ended.check_clean()
    # No thread of the package ended on an unhandled exception, and no traceback names the
    # listener (the script catches its own exceptions).
    assert "Exception in thread" not in ended.errors and "_eventListener" not in ended.errors, (ended.errors, tries)
    if CASES[name][1] is not None:
        # The stand-in interrupted its start while the listener's thread started.
        assert tries[0].get("hit") and "interrupted" in tries[0] and "started" not in tries[0], tries[0]
    else:
        # Signals came in the start's wait for its listener (Event.wait, straight from the package).
        assert [t for t in tries if t.get("interrupted", "").startswith("wait/")], tries
    # Each try's stream was stopped: nothing of the master stays registered, no listener
    # thread runs that nothing keeps, and the master posts nothing.
    assert not [t for t in tries if set(t) & {"left", "listeners left", "strays"} or t.get("stop", "ok") != "ok"], tries
    assert subscribed == {}, (subscribed, tries)
    # A start that the signal did not end streams the master's posts through the listener, not a poll.
    started = [t["started"] for t in tries if "started" in t]
    assert tries[-1].get("after") and started, tries[-1]
    assert all(s["registered"] and not s["timed"] for s in started), started
    new = ended.reports["new"]
    assert new["stream"]["samples"] >= AT_LEAST and new["stream"]["posted"] and not new["stream"]["timed"], new
    assert new["listeners"] and all(new["listeners"].values()), new
    assert posts[0] == "taken" and new["event"] == EVENT_CODE, (posts, new)
    # The close ended the listener that a start had given up just before and freed the port:
    # the new base driver listens at once.
    closed = ended.reports["after the close"]
    assert closed["hit"] and closed.get("given up"), closed
    assert closed["listener threads"] == [] and not closed["listening"], closed
    assert closed["stream"]["took"] < NEW_START and closed["stream"]["posted"], closed
    assert not closed["stream"]["timed"] and posts[1] == "taken" and closed["event"] == EVENT_CODE, (posts, closed)
    for call in ("stream's stop", "device's disconnect", "close", "new base driver's stream stop",
                 "new base driver's device disconnect", "new base driver's close"):
        assert "ok" in ended.reports[call], (call, ended.reports[call])
