"""A stream's stop, or a close of its base driver, ends with the exchanges in progress.

A process-data stream runs while the main thread reads the master in a tight loop, and the
master answers every exchange LATE s late; a `threading.Timer` closes the base driver or
stops the stream. The stop holds what the stream's tick waits for (the wire, the master's
lock), or waits for a reader that holds it, and then waits for the timer's thread to end:
a tick that waited on for its whole turn would keep the stop waiting with it. So a tick
whose timer is cancelled gives up at once, and the close or stop ends with the exchanges in
flight and a margin; afterwards no stream timer of the master runs. The gap is widened: the
stream's ticks come often, and the stop takes a moment (PAUSE) before it cancels the timer,
so that a tick waits whenever the stop comes.

A tick that waits on (its wait for the master's lock not ended by the cancel) is caught
without a clock: it cannot end while the stop holds the master, so the script, inside the
stop, gives a timer thread that outlived the stop's wait for it (1 s) OUTLIVE seconds more,
not counted in the stop's time, and a thread still there then is reported ("outlived"). The
bound on the time only tells a hang, or a wait for the wrong thing, from the exchanges in
flight, so its margin is wide enough for a busy machine of 2 cores.

Each case runs a script in a child interpreter against a fake master of one family served
by the test process (the simulator's device sleeps in each access instead). The scripts of
the table run at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, balluff_fake, exit_of, ifm_ip_fake, ifm_usb_fake,
                                 iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake, run_all, script_run,
                                 selected, sim_fake, tmg_ip_fake, tmg_usb_fake, turck_fake)

WORKERS = 4
# Beyond the exchanges in flight: the stop's own steps on a busy machine (on 2 busy cores a
# stop of a TMG-USB master 0.3 s late took 2 s more than its two exchanges and the pause).
MARGIN = 4.0
PAUSE = 0.1  # the stop's steps before it cancels the stream's timer
SAMPLE_MS = 10  # a stream whose ticks come often: one waits for the wire whenever the stop comes
OUTLIVE = 5.0  # a tick that gave up its waits ends within this on a busy machine

# The simulator has no wire: its device sleeps in C in each access (a late device).
SIM = "import functools\n" + master("simulator", 0)


class Family:
    def __init__(self, fake, script, netns=False):
        self.fake, self.script, self.netns = fake, script, netns


def families(late):
    return {
        "simulator": Family(lambda: sim_fake(late), SIM),
        "rest": Family(lambda: rest_fake(late, "127.0.20.52"), master("rest", 0)),
        "tmg-ip": Family(lambda: tmg_ip_fake(late), master("tmg-ip", 0), netns=True),
        "balluff": Family(lambda: balluff_fake(late), master("balluff", 0), netns=True),
        "tmg-usb": Family(lambda: tmg_usb_fake(late), master("tmg-usb", 0)),
        "ifm-ip": Family(lambda: ifm_ip_fake(late), master("ifm-ip", 0), netns=True),
        "ifm-usb": Family(lambda: ifm_usb_fake(late), master("ifm-usb", 0)),
        "turck": Family(lambda: turck_fake(late), master("turck", 0), netns=True),
        "iq2-ip": Family(lambda: iq2_ip_fake(late), master("iq2-ip", 0)),
        "iq2-usb": Family(lambda: iq2_usb_fake(late), master("iq2-usb", 0)),
    }


MAIN = r'''
ready()
if "late" in ARGS:  # the simulator's device
    m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
m.streamProcessDataStart(PORT, sampleTimeMs=%(sample)d)
stopTimer = m._stopPdStreamTimer
outlived, extra = [], []

def pausedStopTimer():
    # The stop's own steps before it cancels the timer take a moment: a tick comes meanwhile
    # and waits for what the stop (or a reader that waits for the stop) holds.
    time.sleep(%(pause)r)
    timer = m._pdTimer
    stopTimer()
    # The stop waited for the timer's thread (1 s at most) and still holds the master: a tick
    # that waits for it never ends here, one that gave up its waits ends in a moment.
    if timer is not None and timer.is_alive():
        start = time.monotonic()
        timer.join(%(outlive)r)
        extra.append(time.monotonic() - start)
        if timer.is_alive():
            outlived.append(timer.name)

m._stopPdStreamTimer = pausedStopTimer
done = threading.Event()

def streamTimers():
    return [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer") and t.is_alive()]

def end():
    report(%(action)r, base.close if %(action)r == "close" else lambda: m.streamProcessDataStop(PORT))
    say("REPORT", json.dumps(["timers", streamTimers()]))
    say("REPORT", json.dumps(["outlived", outlived]))
    say("REPORT", json.dumps(["extra", sum(extra)]))
    done.set()

timer = threading.Timer(0.8, end)
timer.start()
while not done.is_set():
    try:
        m.read(PORT, 0x10)  # an ISDU read: one exchange at least, where the family has no such index
    except Exception:
        pass
timer.join()
base.close()
say("END")
'''


def run_case(family, action):
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake())
        script = PRELUDE + OUTCOME + family.script + MAIN % {"action": action, "sample": SAMPLE_MS, "pause": PAUSE,
                                                             "outlive": OUTLIVE}
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        run.expect("END", SETUP_LIMIT)
        return exit_of(run, time.monotonic())


CASES = {}
for _late in (0.03, 0.3):
    for _name, _family in families(_late).items():
        for _action in ("close", "stop"):
            CASES["%s; %s s late; %s" % (_name, _late, _action)] = (_family, _action, _late)


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), lambda case: run_case(*case[:2]), WORKERS)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_stop_beside_a_stream_tick_ends_with_the_exchange_in_flight(outcomes, name):
    _family, action, late = CASES[name]
    ended = outcomes[name].result()
    ended.check_clean()
    got = ended.reports[action]
    assert "ok" in got, got
    # A close ends the exchanges in flight; a stop waits for the reader's exchange in flight
    # when it comes and for the tick's exchange in flight when it cancels the timer.
    exchanges = 1 if action == "close" else 2
    assert ended.reports["outlived"] == [], ended.reports["outlived"]
    assert got["took"] - ended.reports["extra"] < exchanges * late + PAUSE + MARGIN, (got, ended.reports["extra"])
    assert ended.reports["timers"] == [], ended.reports["timers"]
