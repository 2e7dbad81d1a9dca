"""Ctrl-C more than once at a script's end: the second and later interrupts come while the
package's exit hook stops its threads. They do not cut the hook's work short: it still ends
the connections and waits for the threads inside the package, and only then lets the
interrupt go on. The script ends as a Ctrl-C ends it (killed by SIGINT, exit code -2) and
never with a fatal error: the process died of SIGABRT or SIGSEGV when the hook gave up early
and a thread was still in the package's code as the interpreter finalised.

The script of each row reads its master, which answers 1.5 s late, from two daemon threads
of its own in a loop and from a RepeatTimer of its own, the event check on; its main thread
sleeps, and Ctrl-C comes (Python's own handler, which the script notes as it runs) two or
three times. A second timer of the script's own holds in its function until HOLD seconds
after the first Ctrl-C, so that every later Ctrl-C comes while the hook waits for it. Each
row checks the exit code, that the process is gone EXIT_LIMIT seconds after that hold, that
no fatal error was printed, that every Ctrl-C reached the script, and that no thread of the
package was still running once the hook had returned.

The scripts of the table run a few at a time (`run_all`); each test checks its own."""
import contextlib
import signal
import time

import pytest

from support.exit_script import (PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, balluff_fake, exit_of, ifm_ip_fake,
                                 ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake, script_run,
                                 sim_fake, table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake)

LATE_BY = 1.5      # the master's reply comes this long after the request
CHECK = 0.1        # the event check's period
HOLD = 1.5         # the script's holding timer returns this long after the first Ctrl-C
EXIT_LIMIT = 3.0   # ... and the process is gone this soon after that
KILLED_BY_CTRL_C = -signal.SIGINT

# The simulator has no wire: its device's first step of a read sleeps (as a device that
# takes long to answer).
SIM = "import functools\n" + master("simulator", CHECK) + r'''
m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
'''


class Family:
    def __init__(self, fake, script, netns=False, env=SHORT_WAY):
        self.fake, self.script, self.netns, self.env = fake, script, netns, env


FAMILIES = {
    "simulator": Family(sim_fake, SIM),
    "rest, short way": Family(lambda answer: rest_fake(answer, "127.0.20.43"), master("rest", CHECK)),
    "rest, urllib3's path": Family(lambda answer: rest_fake(answer, "127.0.20.44"), master("rest", CHECK),
                                   env=URLLIB3_WAY),
    "tmg-ip": Family(tmg_ip_fake, master("tmg-ip", CHECK), netns=True),
    "balluff": Family(balluff_fake, master("balluff", CHECK), netns=True),
    "tmg-usb": Family(tmg_usb_fake, master("tmg-usb", CHECK)),
    "ifm-ip": Family(ifm_ip_fake, master("ifm-ip", CHECK), netns=True),
    "ifm-usb": Family(ifm_usb_fake, master("ifm-usb", CHECK)),
    "turck": Family(turck_fake, master("turck", CHECK), netns=True),
    "iq2-ip": Family(iq2_ip_fake, master("iq2-ip", CHECK)),
    "iq2-usb": Family(iq2_usb_fake, master("iq2-usb", CHECK)),
}

# The script's readers: a RepeatTimer (0.05 s) and, once the master is late, two daemon
# threads in a loop, their failures caught. Each Ctrl-C says "SIGINT" as it reaches the
# process (the wakeup descriptor of the signal module) and is handled as Python's own handler
# handles it; the main thread sleeps meanwhile. A second timer of the
# script's own holds in its function from its first call until HOLD seconds after the first
# Ctrl-C: the package's exit hook waits for it, so every later Ctrl-C comes while the hook
# runs (and one that cut the hook short would leave the timer running past it).
READERS = r"""
import signal

# Each SIGINT that reaches the process says "SIGINT" at once, whichever handler Python runs
# for it then (the exit stop runs the script's handlers only once it is done).
signalled, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)

def tell_signals():
    while True:
        for number in os.read(signalled, 64):
            if number == signal.SIGINT:
                os.write(1, b"SIGINT\n")

threading.Thread(target=tell_signals, name="signals", daemon=True).start()

def read():
    try:
        m.read(PORT, 0x10)
    except Exception:
        pass

def reads():
    while True:
        read()

first = []

def hold():
    interrupted.wait()
    time.sleep(max(0.0, first[0] + ARGS["hold"] - time.monotonic()))

def noted(signum, frame):
    if not first:
        first.append(time.monotonic())
        interrupted.set()
    signal.default_int_handler(signum, frame)

interrupted = threading.Event()
Tarvosk.RepeatTimer("reader", 0.05, read).start()
Tarvosk.RepeatTimer("holder", 0.05, hold).start()
ready()
for n in range(2):
    threading.Thread(target=reads, name="reader %d" % n, daemon=True).start()
signal.signal(signal.SIGINT, noted)
say("WAITING")
time.sleep(60)
"""

# The seconds from the first Ctrl-C to each further one.
ENDINGS = {
    "Ctrl-C twice, 0.3 s apart": (0.3,),
    "Ctrl-C twice, 5 ms apart": (0.005,),
    "Ctrl-C three times, 0.1 s apart": (0.1, 0.2),
}


class Row:
    def __init__(self, family, ending):
        self.family, self.later = FAMILIES[family], ENDINGS[ending]
        self.script = PRELUDE + self.family.script + READERS


def run_row(row):
    """Runs the row's script to its end; an Ended, timed from the end of the script's hold. Each
    further Ctrl-C is sent once the script has noted the one before (two that come before
    Python has run its handler are one) and no sooner than the row says."""
    with contextlib.ExitStack() as stack:
        if row.family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(row.family.fake(LATE_BY))
        run = stack.enter_context(script_run(row.script, dict(fake.args, hold=HOLD), row.family.env))
        run.expect("READY", SETUP_LIMIT)
        fake.slow(None)
        run.tell()
        run.expect("WAITING", SETUP_LIMIT)
        time.sleep(LATE_BY / 5)  # the reads wait for their replies
        first = time.monotonic()
        run.proc.send_signal(signal.SIGINT)
        for after in row.later:
            run.expect("SIGINT", EXIT_LIMIT)
            time.sleep(max(0.0, first + after - time.monotonic()))
            run.proc.send_signal(signal.SIGINT)
        return exit_of(run, first + HOLD, EXIT_LIMIT)


ROWS = {"%s; %s" % (family, ending): Row(family, ending) for family in FAMILIES for ending in ENDINGS}


outcomes = table_outcomes(ROWS, run=run_row, workers=4)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(ROWS))
def test_ctrl_c_again_during_the_exit_stop(outcomes, name):
    ended = outcomes[name].result()
    assert ended.code == KILLED_BY_CTRL_C, "exit code %s after %.1f s; stderr:\n%s" % (ended.code, ended.took,
                                                                                       ended.errors)
    assert not ended.fatal(), ended.errors
    # every Ctrl-C reached the script
    assert ended.seen.count("SIGINT") == 1 + len(ROWS[name].later), (ended.seen, ended.errors)
    # the exit hook was not cut short: no thread of the package was left running past it
    assert ended.left == [[]], "threads left at finalisation: %s; stderr:\n%s" % (ended.left, ended.errors)


# A step of the exit stop that takes a while: cancelling the script's timer sets the timer's
# event, which holds the event's lock for a moment ("CANCELLING"), and Ctrl-C comes once more
# meanwhile. The host's own steps are written alike (`threading.Event.set` takes the lock, then
# sets the flag): a KeyboardInterrupt raised inside one leaves the lock taken, and the stop's
# next cancel would wait for its own thread for ever. The stop holds the signals' handlers
# back until it is done, so nothing is raised inside its steps.
CANCEL_SCRIPT = PRELUDE + master("simulator", 0) + r"""
import signal

class SlowSet(threading.Event):
    def set(self):
        self._cond.acquire()
        os.write(1, b"CANCELLING\n")
        time.sleep(0.3)
        self._flag = True
        self._cond.notify_all()
        self._cond.release()

timer = Tarvosk.RepeatTimer("script timer", 0.05, lambda: None)
timer.finished = SlowSet()
timer.start()
ready()
say("WAITING")
time.sleep(60)
"""


@pytest.mark.timeout(120)
def test_ctrl_c_inside_a_step_of_the_exit_stop():
    with contextlib.ExitStack() as stack:
        fake = stack.enter_context(sim_fake(0))
        run = stack.enter_context(script_run(CANCEL_SCRIPT, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        run.expect("WAITING", SETUP_LIMIT)
        run.proc.send_signal(signal.SIGINT)
        run.expect("CANCELLING", EXIT_LIMIT)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGINT)
        ended = exit_of(run, sent, EXIT_LIMIT)
    assert ended.code == KILLED_BY_CTRL_C, "exit code %s after %.1f s; stderr:\n%s" % (ended.code, ended.took,
                                                                                       ended.errors)
    assert not ended.fatal(), ended.errors
    assert ended.left == [[]], ended.left
