"""Ctrl-C, or a signal handler's SystemExit, a few milliseconds into an ifm-IP stream's start,
start after start, leaves the master and the base driver as if the start had not begun or
had completed: nothing of the master registered at the driver's callback listener once its
stream is stopped, no listener thread left running, and the master posting nothing. The
next stream then gets the master's posts, the device's events arrive, the base driver's
close ends its listener and frees its port, and a base driver made anew in the process
streams the master's posts and takes its device's events.

Each row is a script in a child interpreter against a fake ifm master served by the test
process (in a network namespace of the test's own: the listener's port is fixed), which
posts its subscribed timers' samples (each sample's second byte 0xAA: polled process data
reads 0a1b). The script starts its stream again and again, a signal DELAYS into each start
(SIGINT; or SIGTERM, whose handler raises SystemExit), and catches what it raises. The
listener's thread looks its backlog up before it listens, held HOLD there, so that a start's
wait for its new listener spans a part of the signals' spread (each start opens a new
listener: the script stops each stream). Every step of a row is bounded (`step`)."""
import contextlib
import json
import time

import pytest

from support.exit_script import (EVENT_CODE, OUTCOME, PRELUDE, SETUP_LIMIT, exit_of, ifm_ip_fake, master, namespace,
                                 post_event, script_run, step, table_outcomes)

WORKERS = 2
DELAYS = [i * 0.0003 for i in range(41)]  # each start's signal comes this long into it: 0-12 ms
HOLD = 0.03         # the listener's thread is held this long before it listens
POSTS_WAIT = 3.0    # the next stream gets the master's posts this soon
EVENT_WAIT = 5.0    # a posted event is stored this soon
ENDED_WAIT = 2.0    # a listener thread that a start gave up has ended this soon
NEW_START = 1.0     # a new base driver's stream start takes no longer (no wait for the port)
STEP_LIMIT = 60.0   # each step of a script on a busy machine

MAIN = r'''
import faulthandler, signal, socket
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
from support.device_description import DeviceDescription
SIGNAL, DELAYS, HOLD = %(signal)s, %(delays)r, %(hold)r
MAIN_THREAD = threading.main_thread().ident

def leave(signum, frame):
    raise SystemExit("the script's SIGTERM handler")

signal.signal(signal.SIGTERM, leave)

class HeldBacklog:
    """The listener's backlog, which its thread looks up before it listens: held a while."""
    def __index__(self):
        time.sleep(HOLD)
        return 20

def registered(drv, address):
    """The entries of the master at `address` in the listener registries of `drv`."""
    return [list(e) for name in ("_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs")
            for entries in list(getattr(drv, name).values()) for e in entries if e[0] == address]

def listener_threads():
    return [t for t in threading.enumerate() if "_eventListener" in t.name and t.is_alive()]

def strays(drv):
    """The listener threads alive that no registration of `drv` holds, once they had a while to end."""
    end = time.monotonic() + %(endedWait)r
    while True:
        kept = list(drv._eventListenerThreads.values())
        left = [t.name for t in listener_threads() if t not in kept]
        if not left or time.monotonic() > end:
            return left
        time.sleep(0.02)

def posted(samples):
    return bool(samples) and all((s & 0xFF if isinstance(s, int) else bytes(s)[1]) == 0xAA for s in samples)

def streams(drv_master, samples, wait):
    """Starts the stream of `drv_master` into `samples`; how long the start took, whether it
    polls, and whether two of the master's posts came within `wait`."""
    began = time.monotonic()
    drv_master.streamProcessDataStart(PORT, sampleTimeMs=100, callback=lambda index, times, got: samples.extend(got))
    took = round(time.monotonic() - began, 3)
    end = time.monotonic() + wait
    while len(samples) < 2 and time.monotonic() < end:
        time.sleep(0.02)
    return {"took": took, "timed": drv_master._pdTimedReading, "posted": posted(samples)}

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

base._eventListenerMaxConnections = HeldBacklog()
ready()

tries = []
for delay in DELAYS:
    # Each try begins with a new pool of connections: a signal that lands inside urllib3's
    # return of a connection to its pool (_put_conn) loses that connection's place there, and
    # ten such would leave the next request waiting for a connection for ever. That is the
    # HTTP layer's matter, not this test's.
    base.refreshOptions({"timeout": 60})
    got = {}
    timer = threading.Timer(delay, signal.pthread_kill, (MAIN_THREAD, SIGNAL))
    try:
        try:
            timer.start()
            m.streamProcessDataStart(PORT, sampleTimeMs=100, callback=lambda index, times, samples: None)
            got["started"] = {"timed": m._pdTimedReading}
        finally:
            timer.join()
        time.sleep(0.05)  # the signal comes here when the start was done before it
    except (KeyboardInterrupt, SystemExit) as e:
        got["interrupted" if "started" not in got else "after"] = where(e.__traceback__)
    if m.isStreamingActive():
        got["stop"] = outcome(m.streamProcessDataStop, PORT).get("error", "ok")
    left = registered(base, m.address)
    if left:
        got["left"] = left
    stray = strays(base)
    if stray:
        got["strays"] = stray
    tries.append(got)
base._eventListenerMaxConnections = 20
say("TRIED", json.dumps(tries))
sys.stdin.readline()

samples = []
new = {"stream": streams(m, samples, %(postsWait)r)}
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
say("POST", json.dumps([m._netip, m._netport]))
sys.stdin.readline()
new["event"] = event_of(base, m.address)
report("stream's stop", m.streamProcessDataStop, PORT)
report("device's disconnect", dev.disconnect)
say("REPORT", json.dumps(["new", new]))
L = (m._netip, m._netport)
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
closed = {"listener threads": [t.name for t in listener_threads()], "listening": listening}

base = C.IfmIpBaseDriver(None, {"eventListenerPort": 8080, "timeout": 60})
m = base.getMaster(ARGS["host"], {"ifm-IP": {"eventCheckPeriod": 0}}, True)
dev = C.IfmIp(m, 0, DeviceDescription())
began = time.monotonic()
dev.connect()
closed["device's connect"] = round(time.monotonic() - began, 3)
samples = []
closed["stream"] = streams(m, samples, %(postsWait)r)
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
    """The row's script against a fake ifm-IP master that posts its timers' samples; gives the
    script's end, its tries, the timers that the master still had subscribed after them and
    whether the event posts were taken."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(ifm_ip_fake(0))
        fake.peer.push_timers()
        script = PRELUDE + OUTCOME + master("ifm-ip", 0) + MAIN % {
            "signal": "signal." + case, "delays": DELAYS, "hold": HOLD, "endedWait": ENDED_WAIT,
            "postsWait": POSTS_WAIT, "eventWait": EVENT_WAIT}
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        tries = json.loads(step(run, "TRIED", STEP_LIMIT, "the interrupted starts did not come"))
        subscribed = fake.peer.subscribed_timers()  # each try's stream is stopped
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


CASES = {"Ctrl-C": "SIGINT", "SIGTERM's SystemExit": "SIGTERM"}

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_starts_that_a_signal_ends_leave_nothing_behind(outcomes, name):
    ended, tries, subscribed, posts = outcomes[name].result()
    ended.check_clean()
    assert "Exception in thread" not in ended.errors, ended.errors
    # Each try's stream was stopped: nothing of the master stays registered, no listener
    # thread runs that nothing keeps, and the master posts nothing.
    assert not [t for t in tries if "left" in t or "strays" in t or t.get("stop", "ok") != "ok"], tries
    assert subscribed == {}, (subscribed, tries)
    # A start that the signal did not end streams the master's posts, not a poll.
    assert not [t for t in tries if t.get("started", {}).get("timed")], tries
    # Signals came in the start's wait for its listener (Event.wait, straight from the package).
    assert [t for t in tries if t.get("interrupted", "").startswith("wait/")], tries
    new = ended.reports["new"]
    assert new["stream"]["posted"] and not new["stream"]["timed"], new
    assert posts[0] == "taken" and new["event"] == EVENT_CODE, (posts, new)
    # The close ended the listener and freed its port: the new base driver listens at once.
    closed = ended.reports["after the close"]
    assert closed["listener threads"] == [] and not closed["listening"], closed
    assert closed["stream"]["took"] < NEW_START and closed["stream"]["posted"], closed
    assert not closed["stream"]["timed"] and posts[1] == "taken" and closed["event"] == EVENT_CODE, (posts, closed)
    for call in ("stream's stop", "device's disconnect", "close", "new base driver's stream stop",
                 "new base driver's device disconnect", "new base driver's close"):
        assert "ok" in ended.reports[call], (call, ended.reports[call])
