"""A stream's stop, a device's disconnect or the base driver's close, called from code that
the package runs (a stream's callback, an event callback, a `RepeatTimer`'s function), while
threads of the script's own read the same master in a loop.

The stream's tick holds the master's wire lock while it runs its callback; a reader holds
the master's lock while it waits for the wire. A clean-up from the callback that waited for
the master's lock would wait for the reader, and the reader for the tick: for ever. So the
clean-up returns within the exchanges in progress and its own (CALL_LIMIT), and afterwards:

- the stream has stopped: `isStreamingActive` is falsy, no stream timer is left, and no
  callback comes after the call;
- each reader's reads gave their own answer (a value, or the device's `IOLinkException`) or
  `DriverException` (the simulator's, once it is closed, `MasterNotConnectedException`), and
  every reader ends;
- a later `base.close()` returns.

Each case is a script in a child interpreter against a fake master of one family served by
the test process (the simulator's device sleeps in each access instead), crossed with one
or two readers and a master that answers at once or LATE s late; the `RepeatTimer` function
(every family) and the event callback (the simulator, whose master reports an event on
demand while its stream runs) have one reader beside them. The scripts of the table run a few at a
time; each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, balluff_fake, exit_of, ifm_ip_fake, ifm_usb_fake,
                                 iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake, script_run, table_outcomes,
                                 sim_fake, tmg_ip_fake, tmg_usb_fake, turck_fake)

WORKERS = 4
CALL_LIMIT = 3.0   # the clean-up returns this soon (the exchanges in progress and its own)
LATE = 0.3         # a late master answers this late
SAMPLE_MS = 10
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


def families(late, n, check=0):
    """Each family's fake (answering `late` s late) and set-up lines with the event-check
    period `check`; `n` keeps the addresses of the scripts that run at once apart."""
    def vendor(name, fake, netns=False):
        return fake, master(name, check) + DEVICE % DEVICES[name], netns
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
if "late" in ARGS:  # the simulator's device
    m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
CALLS = {
    "stop": lambda: m.streamProcessDataStop(PORT) and None,
    "device disconnect": lambda: dev.disconnect(),
    "close": lambda: base.close(),
}
ready()
stopping = threading.Event()
foreign = []  # what a reader met that is neither its value nor a DriverException

def reads():
    while not stopping.is_set():
        try:
            m.read(PORT, 0x10)
        except (Tarvosk.DriverException, Tarvosk.IOLinkException) + REFUSED:  # the master's answer, or a refusal
            pass
        except Exception as e:
            foreign.append("%%s: %%s" %% (type(e).__name__, e))

readers = [threading.Thread(target=reads, name="reader %%d" %% i, daemon=True) for i in range(%(readers)d)]
calls = []
called = []  # the time each run of the package's code came
done = threading.Event()

def clean_up(*args):
    called.append(time.monotonic())
    if len(called) > 1:
        return
    try:
        report("call", CALLS[%(call)r])
    finally:
        calls.append(time.monotonic())
        done.set()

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
done.wait(30)
time.sleep(0.5)  # a callback that still came would come meanwhile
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
say("REPORT", json.dumps(["readers", {"alive": [r.name for r in readers if r.is_alive()], "foreign": foreign}]))
report("close", base.close)
say("END")
'''


def run_case(family, call, where, readers):
    fake, setup, netns = family
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        made = stack.enter_context(fake())
        script = PRELUDE + OUTCOME + setup + MAIN % {
            "call": call, "where": where, "readers": readers, "sample": SAMPLE_MS, "join": 10.0}
        run = stack.enter_context(script_run(script, made.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        made.slow(info)
        run.tell()
        run.expect("END", 90)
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


outcomes = table_outcomes(CASES, run=lambda case: run_case(*case), workers=WORKERS)


@pytest.mark.timeout(1800)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_clean_up_from_the_packages_own_call_beside_readers_ends(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    call = ended.reports["call"]
    assert "ok" in call, call
    assert call["took"] < CALL_LIMIT, call
    after = ended.reports["after"]
    assert after == {"streaming": False, "timers": [], "late calls": 0}, after
    assert ended.reports["readers"] == {"alive": [], "foreign": []}, ended.reports["readers"]
    assert "ok" in ended.reports["close"], ended.reports["close"]
