"""A signal that comes while the package's exit hook gives the exchanges in flight their grace
(half a second). A script ends while a daemon thread of its own writes to its master
(`m.write(PORT, 0x18, 0, b"tag", None)`), which answers late; INTO_HOOK seconds into the exit
hook, the process gets a signal:

- one that the script handles for another purpose (SIGUSR1, SIGCHLD, SIGALRM; its handler
  only notes it), while the master's reply is due within the grace (the write takes LATE_BY):
  the hook holds the signal until it is done and the grace goes on, so the write completes
  (`ok`) and the connections are not ended; the script's handler runs once, after the write
  has returned, and the script exits with code 0 (on a machine too busy for the write to end
  within the grace, the write may fail as the grace ends, never before);
- one that stops a script, while the master's reply would come only after the grace (SLOW):
  SIGTERM with a handler of the script's own that notes it, or a Ctrl-C (SIGINT, Python's
  own handler): the grace ends at once, so the connections are ended and the write fails
  before the grace would have ended (the simulator has no wire: its write completes). The
  handler still runs only once the hook is done. The exit code is what a user gets: 0 after
  SIGTERM's handler; 0 after the Ctrl-C too, since Python ignores an exception raised in an
  exit hook ("Exception ignored in atexit callback <built-in function stopAtExit>:
  KeyboardInterrupt"); but -2 (killed by SIGINT) when a first Ctrl-C interrupted the script
  itself and another came during the hook.

Every family and the simulator, which has no wire (its device's first step of the write
sleeps). The master's event check is off, so that the writer is the one inside the exchange.
The script's own exit handler, which runs after the package's hook, hands over what happened
(REPORT lines): the write's outcome and when it ended, when the hook began, when the signal
was sent, when the handler ran, and whether the hook ended the connections. Every row checks
that the signal was sent after the hook began and before the write ended (a signal that came
once the write was over would leave nothing in flight to hold it for), that no fatal error was
printed and that no thread of the package was left running past the hook. The scripts of the
table run at once, a few at a time; each test checks its own."""
import signal

import pytest

from support.exit_script import (HANDLER_FIRST, OUTCOME, SHORT_WAY, URLLIB3_WAY, Case, balluff_fake, ifm_ip_fake,
                                 ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, rest_fake, sim_fake,
                                 table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake)

LATE_BY = 0.25   # a write whose reply is due within the grace takes this long (its requests answered late)
SLOW = 2.0       # ... and one whose reply would come after the grace
GRACE = 0.5      # the exit hook's grace
BEFORE = 0.05    # the script ends this long after its writer began
INTO_HOOK = 0.05  # the signal comes this long after the exit hook began
AFTER = 0.05     # slack for "the handler ran after the write had returned" (a switch of threads)
KILLED_BY_CTRL_C = -signal.SIGINT

# The simulator has no wire: its device's first step of the write sleeps in C (as a device
# that takes long to answer).
SIM = "import functools\n" + master("simulator", 0) + r'''
m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
'''

# family: (fake(late, n), set-up, network namespace, environment); n numbers the rows that
# run at once (REST: each its own address).
FAMILIES = {
    "simulator": (lambda late, n: sim_fake(late), SIM, False, SHORT_WAY),
    "rest, short way": (lambda late, n: rest_fake(late, "127.0.20.%d" % (180 + n)), master("rest", 0), False,
                        SHORT_WAY),
    "rest, urllib3's path": (lambda late, n: rest_fake(late, "127.0.20.%d" % (200 + n)), master("rest", 0), False,
                             URLLIB3_WAY),
    "tmg-ip": (lambda late, n: tmg_ip_fake(late), master("tmg-ip", 0), True, SHORT_WAY),
    "balluff": (lambda late, n: balluff_fake(late), master("balluff", 0), True, SHORT_WAY),
    "tmg-usb": (lambda late, n: tmg_usb_fake(late), master("tmg-usb", 0), False, SHORT_WAY),
    "ifm-ip": (lambda late, n: ifm_ip_fake(late), master("ifm-ip", 0), True, SHORT_WAY),
    "ifm-usb": (lambda late, n: ifm_usb_fake(late), master("ifm-usb", 0), False, SHORT_WAY),
    "turck": (lambda late, n: turck_fake(late), master("turck", 0), True, SHORT_WAY),
    "iq2-ip": (lambda late, n: iq2_ip_fake(late), master("iq2-ip", 0), False, SHORT_WAY),
    "iq2-usb": (lambda late, n: iq2_usb_fake(late), master("iq2-usb", 0), False, SHORT_WAY),
}

# The requests of the write where it takes more than one: each is answered as late as makes
# the write take LATE_BY (or SLOW).
REQUESTS = {"turck": 2, "iq2-ip": 3, "iq2-usb": 3}

# The writer, and the script's exit handler (registered before the package's import, so it
# runs after the package's hook): it waits for the writer's outcome and reports.
WRITER = r'''
import atexit, signal

handled = []  # [signal name, when, whether the hook had ended the connections by then]

def note(signum, frame):
    handled.append([signal.Signals(signum).name, time.monotonic(), bool(Tarvosk._kxAtExit["ending"])])

got, done, begun = {}, threading.Event(), threading.Event()

def write():
    begun.set()
    got["write"] = outcome(m.write, PORT, 0x18, 0, b"tag", None)
    got["ended"] = time.monotonic()
    done.set()

def after_stop():
    done.wait(10)
    for name in ("write", "ended", "hook", "signalled"):
        say("REPORT", json.dumps([name, got.get(name)]))
    say("REPORT", json.dumps(["handled", handled]))
    say("REPORT", json.dumps(["ending", bool(Tarvosk._kxAtExit["ending"])]))

def signal_in_hook():
    """Registered after the package's import: runs just before the package's hook, and has the
    signal come INTO_HOOK s into it."""
    got["hook"] = time.monotonic()

    def send():
        time.sleep(%(into)r)
        got["signalled"] = time.monotonic()
        os.kill(os.getpid(), %(signal)d)
    threading.Thread(target=send, name="signal", daemon=True).start()

%(handler)s
ready()
threading.Thread(target=write, name="writer", daemon=True).start()
begun.wait(10)
time.sleep(%(before)r)  # the write waits for its reply
atexit.register(signal_in_hook)
say("END")
'''

# The script's last line once it has said END: it ends there, or a first Ctrl-C interrupts
# its main thread there.
LAST_LINE = {"ends": "", "interrupted": "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(60)\n"}


class Ending:
    """The signal during the hook, the script's handler for it (None: Python's own), whether it
    stops the script (ends the grace), how the script's last line ends and the exit code."""

    def __init__(self, signum, own_handler, stops, last="ends", code=0):
        self.signum, self.own_handler, self.stops, self.last, self.code = signum, own_handler, stops, last, code


ENDINGS = {
    "SIGUSR1": Ending(signal.SIGUSR1, True, False),
    "SIGCHLD": Ending(signal.SIGCHLD, True, False),
    "SIGALRM": Ending(signal.SIGALRM, True, False),
    "SIGTERM": Ending(signal.SIGTERM, True, True),
    "Ctrl-C": Ending(signal.SIGINT, False, True),
    "Ctrl-C that interrupts the script, and again": Ending(signal.SIGINT, False, True, "interrupted",
                                                           KILLED_BY_CTRL_C),
}


def row(family, ending, n):
    fake, setup, netns, env = FAMILIES[family]
    script = OUTCOME + setup + WRITER % {
        "into": INTO_HOOK, "signal": ending.signum, "before": BEFORE,
        "handler": "signal.signal(%d, note)" % ending.signum if ending.own_handler else ""}
    late = (SLOW if ending.stops else LATE_BY) / REQUESTS.get(family, 1)
    return Case(lambda: fake(late, n), script, end=LAST_LINE[ending.last], env=env, netns=netns,
                first=HANDLER_FIRST)


def rows():
    out = {}
    for family in FAMILIES:
        for n, (how, ending) in enumerate(ENDINGS.items()):
            out["%s; %s" % (family, how)] = row(family, ending, n)
    return out


CASES = rows()
# Two at a time: the grace is short, and a write of several requests (IQ2-IP) beside many scripts
# starting on a busy machine could outlast it.
outcomes = table_outcomes(CASES, workers=2)


def the_ending(name):
    return ENDINGS[name.split("; ", 1)[1]]


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_signal_during_the_exit_grace(outcomes, name):
    ended, ending = outcomes[name].result(), the_ending(name)
    got = ended.reports
    detail = "exit code %s; reports: %s; stderr:\n%s" % (ended.code, got, ended.errors)
    assert ended.code == ending.code, detail
    assert not ended.fatal(), detail
    assert ended.left == [[]], detail  # no thread of the package left running past the hook
    assert got.get("write") is not None, detail
    # The signal was sent while the write was still in flight (what every check below is about).
    assert got["signalled"] is not None and got["hook"] < got["signalled"] < got["ended"], detail
    # A write that outlasted the whole grace (a machine too busy for LATE_BY), which the signal
    # left as it was: the connections were ended at the grace's end, not at the signal.
    outlasted = not ending.stops and "ok" not in got["write"]
    if outlasted:
        assert got["ended"] >= got["hook"] + GRACE, detail
    # only a signal that stops the script ends the grace (and the connections)
    assert got["ending"] is (ending.stops or outlasted), detail
    if ending.stops and name.startswith("simulator"):
        assert "ok" in got["write"], detail
    elif ending.stops:
        # cut at once, not at the grace's end
        assert "error" in got["write"] and got["ended"] < got["hook"] + GRACE, detail
    if ending.own_handler:
        # the script's handler ran once, as the hook was done: after the write had returned
        [(signame, when, connections_ended)] = got["handled"]
        assert signame == signal.Signals(ending.signum).name, detail
        assert when >= got["ended"] - AFTER, detail
        assert connections_ended is (ending.stops or outlasted), detail
    else:
        # Python's own Ctrl-C handler ran once the hook was done; Python reports its exception
        assert "Exception ignored in atexit callback <built-in function stopAtExit>" in ended.errors, detail
        assert "KeyboardInterrupt" in ended.errors.split("Exception ignored in atexit callback", 1)[1], detail
