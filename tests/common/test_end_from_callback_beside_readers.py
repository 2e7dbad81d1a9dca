"""A stream's stop, a device's disconnect or the base driver's close, called from code that
the package runs (a stream's callback, an event callback, a `RepeatTimer`'s function), while
threads of the script's own read the same master in a loop.

The stream's tick holds the master's wire lock while it runs its callback; a reader holds
the master's lock while it waits for the wire. A clean-up from the callback that waited for
the master's lock would wait for the reader, and the reader for the tick: for ever. So the
clean-up returns within the exchanges in progress and its own (CALL_LIMIT), and afterwards:

- the stream has stopped: `isStreamingActive` is falsy, no stream timer is left, and no
  callback comes after the call;
- each reader reads an index of its own, which the master answers with a value of its own:
  every read gave that value or `DriverException` (the simulator's, once it is closed,
  `MasterNotConnectedException`), never another reader's or another exchange's answer, and
  every reader ends;
- a later `base.close()` returns.

Each case is a script in a child interpreter against a fake master of one family served by
the test process (the simulator's device sleeps in each access instead), crossed with one
or two readers and a master that answers at once or LATE s late; the `RepeatTimer` function
(every family) and the event callback (the simulator, whose master reports an event on
demand while its stream runs) have one reader beside them. An ifm-IP master that posts its
stream's samples to the driver's own callback listener at the stream's sample time (the
stop then stops that listener, which waits for the base driver's lock for each post) has
one, two and four readers beside it, answering at once, 0.05 s and LATE s late; with two
readers, its callback also works a while before its call, holding that lock, so that the
posts fill the listener's queue first. The scripts of the table run
a few at a time; each test checks its own outcome.

A row never stalls the run: each step of its script comes within its own bound (the first
callback, the call from it, the rest of the script), or the script's threads are dumped,
the script is killed and the row fails saying which step hung; a fake master that does not
close within CLOSE_LIMIT fails the row too."""
import contextlib
import json
import threading
import time

import pytest

from support.exit_script import (OWN_VALUE_READERS, step, OUTCOME, OWN_READS, PRELUDE, SETUP_LIMIT, answering, balluff_fake, exit_of,
                                 ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, own_values,
                                 rest_fake, script_run, sim_fake, table_outcomes, tmg_ip_fake, tmg_usb_fake,
                                 turck_fake)

WORKERS = 4
CALL_LIMIT = 3.0   # the clean-up returns this soon (the exchanges in progress and its own)
# ... on an IQ2 master, whose read is an ISDU transfer of several telegrams under the master's
# lock and whose clean-up takes the lock for more than one exchange, each waiting for a read
IQ2_CALL_LIMIT = 4.5
LATE = 0.3         # a late master answers this late
SAMPLE_MS = 10
PUSHED_MS = 100    # the sample time of the stream whose samples the ifm-IP master posts
WORK = 3.0         # a callback that works this long before its call: the posts fill the listener's queue
# A row's steps, each bounded (a busy machine): past its bound the row fails, saying what hung.
FIRST_LIMIT = 30.0  # the first run of the package's code that cleans up, after the script's go
HANG_LIMIT = 20.0   # the call from it returns (CALL_LIMIT is what the test asks of it)
END_LIMIT = 45.0    # the checks after the call, the readers' end (10 s each) and base.close()
CLOSE_LIMIT = 15.0  # the fake master's close
READS = OWN_READS  # reader i reads the index READS[i]
DEVICES = {
    "tmg-ip": "TmgIp", "balluff": "TmgIp", "tmg-usb": "TmgUsbSerial", "rest": "RestIp", "ifm-ip": "IfmIp",
    "ifm-usb": "IfmUsbSerial", "turck": "TurckIp", "iq2-ip": "Iq2Ip", "iq2-usb": "Iq2UsbSerial",
}

# The simulator has no wire: its device sleeps in each access (a late device), and the device
# driver is the simulated device on PORT.
SIM = r'''
import functools
from kestrix.base import _Quellin
from support.device_description import builtin_device
base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": %(check)s})
m = base.getSimMasterDrivers("sim")
m.connect()
desc = builtin_device()  # the API's device object
dev = desc.createSim(m, 1)
dev.connect({})
PORT = 1
REFUSED = (Tarvosk.MasterNotConnectedException,)  # what its reads raise once it is closed
'''

DEVICE = r'''
from support.device_description import DeviceDescription
desc = DeviceDescription()  # the API's device object
dev = C.%s(m, PORT, desc)
dev.connect()
REFUSED = ()
'''


CHECK = 0.1  # the event check's period, where an event callback cleans up


def pushing(late):
    """The ifm-IP fake master, `late` s late, that posts the samples of each timer the driver
    subscribes to its listener at the timer's interval (the stream's sample time)."""
    @contextlib.contextmanager
    def made():
        with ifm_ip_fake(late) as made:
            own_values("ifm-ip", made)
            made.peer.push_timers()
            yield made
    return made


def families(late, n, check=0):
    """Each family's fake (answering `late` s late) and set-up lines with the event-check
    period `check`; `n` keeps the addresses of the scripts that run at once apart."""
    def vendor(name, fake, netns=False):
        return answering(name, fake), master(name, check) + DEVICE % DEVICES[name], netns
    return {
        "simulator": (lambda: sim_fake(late), SIM % {"check": check}, False),
        "rest": vendor("rest", lambda: rest_fake(late, "127.0.20.%d" % (100 + n))),
        "tmg-ip": vendor("tmg-ip", lambda: tmg_ip_fake(late), True),
        "balluff": vendor("balluff", lambda: balluff_fake(late), True),
        "tmg-usb": vendor("tmg-usb", lambda: tmg_usb_fake(late)),
        "ifm-ip": vendor("ifm-ip", lambda: ifm_ip_fake(late), True),
        "ifm-usb": vendor("ifm-usb", lambda: ifm_usb_fake(late)),
        "turck": vendor("turck", lambda: turck_fake(late), True),
        "iq2-ip": vendor("iq2-ip", lambda: iq2_ip_fake(late)),
        "iq2-usb": vendor("iq2-usb", lambda: iq2_usb_fake(late)),
    }


MAIN = r'''
import faulthandler, signal
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
READS = %(reads)r[:%(readers)d]
OWN = {index: repr(m.read(PORT, index)) for index in READS}  # each reader's own value, read alone
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the readers' indexes are answered alike: %%r" %% OWN)
if "late" in ARGS:  # the simulator's device
    m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
CALLS = {
    "stop": lambda: m.streamProcessDataStop(PORT) and None,
    "device disconnect": lambda: dev.disconnect(),
    "close": lambda: base.close(),
}
ready()
''' + OWN_VALUE_READERS + r'''

readers = [threading.Thread(target=reads, args=(i,), name="reader %%d" %% i, daemon=True) for i in range(len(READS))]
calls = []
called = []  # the time each run of the package's code came
done = threading.Event()

def clean_up(*args):
    called.append(time.monotonic())
    if len(called) > 1:
        return
    say("CALL")
    time.sleep(%(work)r)  # the callback's own work before its call
    try:
        report("call", CALLS[%(call)r])
    finally:
        calls.append(time.monotonic())
        done.set()
        say("CALLED")

for r in readers:
    r.start()
time.sleep(0.2)  # the readers are in their exchanges
m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d, callback=clean_up if %(where)r == "stream" else None)
if %(where)r == "timer":
    timer = Tarvosk.RepeatTimer("script timer", 0.01, clean_up)
    timer.start()
elif %(where)r == "event":
    m.setEventCallback(PORT, clean_up, desc)
    if "late" in ARGS:  # the simulated master reports an event of the device's port
        m.triggerEvent(PORT, 0x4000, _Quellin.Corvane.EventType.WARNING, _Quellin.Corvane.EventMode.APPEARED)
done.wait(60)
time.sleep(0.5)  # a callback that still came would come meanwhile
if %(call)r != "close":  # the master answers on: the readers' values are looked at
    deadline = time.monotonic() + 10
    while not sum(values) and time.monotonic() < deadline:
        time.sleep(0.05)
say("REPORT", json.dumps(["after", {
    "streaming": bool(m.isStreamingActive(PORT)),
    "timers": [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer") and t.is_alive()],
    "late calls": len([t for t in called[1:] if calls and t > calls[0]]) if %(where)r == "stream" else 0,
}]))
if %(where)r == "timer":
    timer.cancel()
    timer.join(5)
stopping.set()
for r in readers:
    r.join(%(join)r)
say("REPORT", json.dumps(["readers", {"alive": [r.name for r in readers if r.is_alive()], "foreign": foreign,
                                       "values": values}]))
report("close", base.close)
say("END")
'''


WHERE = {"stream": "stream's callback", "timer": "RepeatTimer's function", "event": "event callback"}


@contextlib.contextmanager
def closed_within(make, limit):
    """The fake that `make()` gives; its close fails the row when it takes longer than `limit`
    s (it goes on in a thread of its own, which the table's stray-thread check names)."""
    cm = make()
    made = cm.__enter__()
    failed = True
    try:
        yield made
        failed = False
    finally:
        closer = threading.Thread(target=cm.__exit__, args=(None, None, None), name="fake master close", daemon=True)
        closer.start()
        closer.join(limit)
        if closer.is_alive() and not failed:
            pytest.fail("the fake master's close did not return within %s s" % limit, pytrace=False)


def run_case(family, call, where, readers, sample=SAMPLE_MS, work=0.0):
    fake, setup, netns = family
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        made = stack.enter_context(closed_within(fake, CLOSE_LIMIT))
        script = PRELUDE + OUTCOME + setup + MAIN % {
            "call": call, "where": where, "readers": readers, "sample": sample, "join": 10.0, "reads": READS,
            "work": work}
        run = stack.enter_context(script_run(script, made.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        made.slow(info)
        run.tell()
        step(run, "CALL", FIRST_LIMIT, "the %s did not run" % WHERE[where])
        step(run, "CALLED", HANG_LIMIT, "the %s from the %s hung" % (call, WHERE[where]))
        step(run, "END", END_LIMIT, "the script hung after the call (the readers' end, or base.close())")
        return exit_of(run, time.monotonic())


CASES = {}
_n = 0
for _late in (0, LATE):
    for _readers in (1, 2):
        for _name in families(0, 0):
            for _call in ("stop", "device disconnect", "close"):
                _n += 1
                CASES["%s; stream callback; %s; %d reader(s); %s s late" % (_name, _call, _readers, _late)] = (
                    families(_late, _n)[_name], _call, "stream", _readers)
# The same calls from a RepeatTimer's function and from an event callback, one reader beside them.
for _name in families(0, 0):
    for _call in ("stop", "device disconnect", "close"):
        _n += 1
        CASES["%s; timer function; %s; 1 reader(s); 0 s late" % (_name, _call)] = (
            families(0, _n)[_name], _call, "timer", 1)
for _call in ("stop", "device disconnect", "close"):
    CASES["simulator; event callback; %s; 1 reader(s); 0 s late" % _call] = (
        families(0, 0, CHECK)["simulator"], _call, "event", 1)
# ifm-IP whose master posts the stream's samples to the driver's listener: the stream's stop
# stops the listener, which waits for the base driver's lock (held by the tick, and by the
# readers before it) for each post while the posts fill its queue.
# A callback that works WORK s before its call holds that lock meanwhile: the listener's
# queue (20 connections) is full when the call stops the listener.
for _late in (0, 0.05, LATE):
    for _readers, _work in ((1, 0.0), (2, 0.0), (4, 0.0), (2, WORK)):
        for _call in ("stop", "device disconnect", "close"):
            CASES["ifm-ip pushed; stream callback%s; %s; %d reader(s); %s s late" % (
                " after %s s of work" % _work if _work else "", _call, _readers, _late)] = (
                (pushing(_late), master("ifm-ip", 0) + DEVICE % DEVICES["ifm-ip"], True), _call, "stream", _readers,
                PUSHED_MS, _work)


outcomes = table_outcomes(CASES, run=lambda case: run_case(*case), workers=WORKERS)


@pytest.mark.timeout(1800)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_clean_up_from_the_packages_own_call_beside_readers_ends(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    call = ended.reports["call"]
    assert "ok" in call, call
    assert call["took"] < (IQ2_CALL_LIMIT if name.startswith("iq2") else CALL_LIMIT), call
    after = ended.reports["after"]
    assert after == {"streaming": False, "timers": [], "late calls": 0}, after
    readers = ended.reports["readers"]
    assert readers["alive"] == [] and readers["foreign"] == [], readers
    if "; close;" not in name:
        assert sum(readers["values"]) > 0, readers  # the readers' own values were looked at
    assert "ok" in ended.reports["close"], ended.reports["close"]
