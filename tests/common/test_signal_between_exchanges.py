"""A SIGTERM handler that closes the base driver while the main thread loops over
operations of several exchanges with one master: a data-storage download and upload (a
download pauses about a second between its start and its chunks, with the master's locks
held), multi data, ISDU writes and reads, and reads beside a running stream; the master's
event check runs beside the loop.

The handler runs on the main thread wherever the signal finds it: inside an exchange, in a
pause between two exchanges of one operation (the locks of the operation held), or between
two operations. Wherever that is, the close finishes:

- a handler that closes and exits (`base.close(); sys.exit(0)`, the usual way to shut
  down; the loop goes on past failed operations, as a service's loop does): the process
  ends with code 0, the script's last exit handler runs within GONE_WITHIN seconds of the
  signal, no thread of the package is left once the package's exit hook has run, and
  nothing crashed;
- a handler that closes and returns: the close succeeds within GONE_WITHIN seconds, the
  interrupted operation fails with the family's DriverException (or, when the signal came
  between two operations, the loop stops before the next one) and sends nothing more, and
  a later call on the closed base driver fails as on a master of a closed one
  (DriverException or MasterNotConnectedException) with nothing sent to the master. The
  handler waits for the test's word before it returns, and the script once more after the
  interrupted operation has ended, so that the test can count what the fake master has
  received by then. An HTTP master (REST, ifm-IP) of a closed base driver is still
  served, as after an ordinary close: there the later calls are not checked.

Neither way leaves a traceback or a warning in the script's error output, with one
exception beside a stream: a tick whose wait of a second for the master's wire lock ran out
while its stream ran warns, as the stream's ticks do (an exchange of the loop held the wire
that long: on a busy machine, the fake master served by the test process beside the other
scripts answers that late now and then). A tick that the close or the stop cut off warns of
nothing.

Each case runs a script in a child interpreter against the fake master of one family,
served by the test process, which answers each request LATE_BY seconds late once the
script is set up (so that a signal lands inside exchanges as well as between them). The
test sends SIGTERM at a few points into the loop (EXIT_POINTS, DS_EXIT_POINTS,
RETURN_POINTS), spread over a data-storage download's span. The scripts of the table run
at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import re
import signal
import time

import pytest

from support.exit_script import (EXIT_LIMIT, MULTI_IFM, MULTI_REST, OUTCOME, PRELUDE, SETUP_LIMIT, balluff_fake,
                                 exit_of, ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace,
                                 rest_fake, run_all, script_run, selected, sim_fake, tmg_ip_fake, tmg_ip_stream,
                                 tmg_usb_fake, turck_fake)

CHECK = 0.5        # the masters' event check runs this often, beside the loop
LATE_BY = 0.05     # each reply comes this late once the script is set up
GONE_WITHIN = 3.0   # the handler's close, and the exit with it, are done this soon after the signal
ENDS_WITHIN = 30.0  # a handler that returns: the script is done this soon after the signal
SETTLE = 0.4       # what was sent before the close has reached the fake master by then
WORKERS = 6        # scripts that run at once
EXIT_POINTS = (0.15, 0.6, 1.1)  # SIGTERM comes this long after the loop began (closes and exits)
RETURN_POINTS = (0.6,)          # ... (closes and returns)
# ... for data storage, where the first download's pause ends about 1.1 s into the loop (its
# master information and its start are answered late first) and its chunks follow
DS_EXIT_POINTS = (0.15, 0.6, 0.95, 1.1, 1.25)
# The one warning a stream's tick gives while its stream runs: its wait of a second for the
# master's wire lock ran out (an exchange of the loop held the wire that long: on a busy
# machine the fake master, served by the test process beside the other scripts, can answer
# that late), given from the tick's own thread with nothing but the lock's failure. A tick
# that the close or the stop cut off gives none.
TICK_LOCK_WARNING = re.compile(r"^\S*threading\.py:\d+: UserWarning: kestrix\.base\.Tarvosk\.DriverException: "
                               r"Failed to get lock\n\n  self\.run\(\)\n", re.M)

# ---- the operations, each a function `op()` of one pass of the loop ------------------------

# A data-storage download of an image of many chunks, then its upload.
DATA_STORAGE = r'''
DS = (0x0456, 0x010203, 0x11223344, [(0x0010, 0), (0x0018, 0)], {0x0010: {0: bytes(range(160))},
                                                                 0x0018: {0: b"application tag"}}, 0)

def op():
    m.setDataStorage(PORT, *DS)
    if not CLOSED:  # the handler closed the base driver and returned: the loop ends here
        m.getDataStorage(PORT)
'''

# Process data of two ports in one collection (TMG, Turck).
MULTI_PORTS = r'''
F = C.MultiDataFunc

def op():
    prep, coll = m.prepareMultiData(F.READ_PROCESS_DATA, None, [0, 1])
    m.readMultiData([(F.READ_PROCESS_DATA, prep, [0, 1])], coll)
'''

# The simulator: parameters of a port, each read by its device.
MULTI_SIM = r'''
F = C.MultiDataFunc

def op():
    m.readMultiData([(F.READ, [], PORT, 16, 0), (F.READ, [], PORT, 0, 0)], None)
'''

# An ISDU write and a read of the same index (an IQ2 master's transfer takes several exchanges).
ISDU = r'''
def op():
    m.write(PORT, 0x18, 0, b"tag", None)
    m.read(PORT, 0x18)
'''

# Reads of a parameter while the master's stream runs (its tick takes the same locks).
STREAM_READS = r'''
m.streamProcessDataStart(PORT, sampleTimeMs=50, timedSampling=%r)

def op():
    m.read(PORT, 0)
'''

# ---- the script ------------------------------------------------------------------------------

# Put before the prelude: the script's last exit handler (run once the package's exit stop
# and every other exit handler have run) says how long after the signal that was.
LAST_AT_EXIT = r'''
import atexit, time
SIGNALLED = []  # when the signal arrived, and when the handler began

def exiting():
    print("EXITING", round(time.monotonic() - min(SIGNALLED), 2) if SIGNALLED else None, flush=True)

atexit.register(exiting)
'''

# The handlers: close and exit, or close and return. The one that returns says CLOSED and
# waits for the test's word before it returns.
HANDLERS = {
    "close and exit": r'''
# The moment the signal arrives: the interpreter's own handler writes a byte to the wake-up
# pipe at once, which a thread of the script's notes (when it gets its turn before the exit).
import signal
WAKE_R, WAKE_W = os.pipe()
os.set_blocking(WAKE_W, False)
signal.set_wakeup_fd(WAKE_W, warn_on_full_buffer=False)

def note():
    os.read(WAKE_R, 1)
    SIGNALLED.append(time.monotonic())

threading.Thread(target=note, name="signal noted", daemon=True).start()

def on_term(*args):
    SIGNALLED.append(time.monotonic())
    base.close()
    sys.exit(0)
''',
    "close and return": r'''
def on_term(*args):
    report("close", base.close)
    CLOSED.append(True)
    say("CLOSED")
    sys.stdin.readline()
''',
}

# The loop. Closing and exiting, it goes on past a failed operation, as a service loop does,
# until the handler's exit ends it. Closing and returning, it stops at the first failure or
# once the handler has run, and tries again on the closed base driver.
LOOPS = {
    "close and exit": r'''
import signal
signal.signal(signal.SIGTERM, on_term)
op()  # once at full speed: the first pass sets up what later passes need
ready()
say("LOOPING")
failures = 0
while True:
    try:
        op()
    except Tarvosk.DriverException as e:
        failures += 1
        if failures <= 3:
            say("FAILED", "%s: %s" % (type(e).__name__, e))
''',
    "close and return": r'''
import signal
signal.signal(signal.SIGTERM, on_term)
op()
ready()
say("LOOPING")
while not CLOSED:
    got = outcome(op)
    if "error" in got:
        break
say("REPORT", json.dumps(["last", got]))
say("RESUMED")
sys.stdin.readline()
report("again", op)
report("read", m.read, PORT, 0)
say("END")
''',
}

# ---- the families ----------------------------------------------------------------------------

SIM = r'''
import functools
from kestrix.base import _Quellin
from support.device_description import builtin_device
base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": %r})
m = base.getSimMasterDrivers("sim")
m.connect()
builtin_device().createSim(m, 1).connect({})
PORT = 1

def sim_slow():
    # the device takes a while with each access (its first step checks it)
    m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["late"])
''' % CHECK


def no_feed(fake):
    return contextlib.nullcontext()


class Family:
    """`fake(late)` the family's fake master, `script` its master's set-up, `sent(fake)`
    what the fake master has received so far (None: no wire), `timed` how its stream is
    sampled, `feed(fake)` a context that keeps the fake's stream going, `ops` the names of
    the operations it has."""

    def __init__(self, fake, script, sent, ops, netns=False, timed=True, feed=no_feed, served_after_close=False):
        self.fake, self.script, self.sent, self.ops = fake, script, sent, ops
        self.netns, self.timed, self.feed = netns, timed, feed
        self.served_after_close = served_after_close


OPS = {
    "data storage": lambda family: DATA_STORAGE,
    "multi data": None,  # the family's own (MULTI)
    "ISDU": lambda family: ISDU,
    "reads beside a stream": lambda family: STREAM_READS % (family.timed,),
}

FAMILIES = {
    "tmg-ip": Family(tmg_ip_fake, master("tmg-ip", CHECK), lambda f: len(f.peer.requests),
                     {"data storage", "multi data", "reads beside a stream"}, netns=True, timed=False,
                     feed=tmg_ip_stream),
    "balluff": Family(balluff_fake, master("balluff", CHECK), lambda f: len(f.peer.requests) + len(f.web.requests),
                      {"data storage", "reads beside a stream"}, netns=True, timed=False, feed=tmg_ip_stream),
    "tmg-usb": Family(tmg_usb_fake, master("tmg-usb", CHECK), lambda f: len(f.peer.requests),
                      {"data storage", "multi data", "reads beside a stream"}, timed=False),
    "rest": Family(lambda late: rest_fake(late, "127.0.20.51"), master("rest", CHECK), lambda f: len(f.peer.requests()),
                   {"data storage", "multi data", "reads beside a stream"}, served_after_close=True),
    "ifm-ip": Family(ifm_ip_fake, master("ifm-ip", CHECK), lambda f: len(f.peer.http.requests),
                     {"data storage", "multi data", "reads beside a stream"}, netns=True, served_after_close=True),
    "ifm-usb": Family(ifm_usb_fake, master("ifm-usb", CHECK), lambda f: len(f.peer.frames),
                      {"data storage", "multi data", "reads beside a stream"}),
    "turck": Family(turck_fake, master("turck", CHECK), lambda f: len(f.peer.log) + f.peer.connections,
                    {"multi data", "reads beside a stream"}, netns=True),
    "iq2-ip": Family(iq2_ip_fake, master("iq2-ip", CHECK), lambda f: len(f.peer.model.log) + f.peer.accepted,
                     {"ISDU", "reads beside a stream"}),
    "iq2-usb": Family(iq2_usb_fake, master("iq2-usb", CHECK), lambda f: f.peer.writes,
                      {"ISDU", "reads beside a stream"}),
    "simulator": Family(sim_fake, SIM, lambda f: None, {"multi data", "reads beside a stream"}, timed=None),
}

MULTI = {"tmg-ip": MULTI_PORTS, "tmg-usb": MULTI_PORTS, "turck": MULTI_PORTS, "rest": MULTI_REST,
         "ifm-ip": MULTI_IFM, "ifm-usb": MULTI_IFM, "simulator": MULTI_SIM}


def operation(name, op):
    family = FAMILIES[name]
    # CLOSED: the handler that closes and returns has done so. A call that begins after that
    # is no part of the interrupted operation (a master of an HTTP family is still served).
    text = "CLOSED = []\n" + (MULTI[name] if op == "multi data" else OPS[op](family))
    if name == "simulator":
        text += "sim_slow()\n"
    return text


class Ended:
    """How the script ended (`ended`, a support.exit_script Ended) and what the fake master
    had received (`sent`, a handler that returns): once the handler's close had returned,
    once the interrupted operation had ended, and at the script's end."""

    def __init__(self, ended, sent=None):
        self.ended, self.sent = ended, sent


def gone(run, signalled, limit):
    """How the script ended (support.exit_script's exit_of), failing with its output too
    when it still runs `limit` seconds after the signal."""
    try:
        return exit_of(run, signalled, limit)
    except pytest.fail.Exception as e:
        pytest.fail("%s s after the signal: %s\noutput:\n%s" % (limit, e, "\n".join(run.seen)))


def run_case(case):
    name, op, handler, into = case
    family = FAMILIES[name]
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(LATE_BY))
        stack.enter_context(family.feed(fake))
        first = LAST_AT_EXIT if handler == "close and exit" else ""
        script = first + PRELUDE + OUTCOME + family.script + operation(name, op) + HANDLERS[handler] + LOOPS[handler]
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        run.expect("LOOPING", SETUP_LIMIT)
        time.sleep(into)
        signalled = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        if handler == "close and exit":
            return Ended(gone(run, signalled, EXIT_LIMIT))
        sent = []
        for word in ("CLOSED", "RESUMED"):
            run.expect(word, ENDS_WITHIN)
            time.sleep(SETTLE)
            sent.append(family.sent(fake))
            run.tell()
        ended = gone(run, signalled, ENDS_WITHIN)
        time.sleep(SETTLE)
        return Ended(ended, sent + [family.sent(fake)])


CASES = {}
for _name, _family in FAMILIES.items():
    for _op in OPS:
        if _op not in _family.ops:
            continue
        _exit_points = DS_EXIT_POINTS if _op == "data storage" else EXIT_POINTS
        for _handler, _points in (("close and exit", _exit_points), ("close and return", RETURN_POINTS)):
            for _into in _points:
                CASES["%s; %s; %s at %.2f s" % (_name, _op, _handler, _into)] = (_name, _op, _handler, _into)


def refused(got):
    """Whether a call's outcome is a failure as a closed base driver's master gives it: the
    family's DriverException, or MasterNotConnectedException, and not one that met the
    ended connection's missing object on its way ("'NoneType' object has no attribute")."""
    error = got.get("error", "")
    return ((bool(got.get("driverException")) or error.startswith("MasterNotConnectedException:"))
            and "'NoneType' object" not in error)


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), run_case, WORKERS)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_handlers_close_between_exchanges_finishes(outcomes, name):
    family, op, handler, into = CASES[name]
    got = outcomes[name].result()
    ended = got.ended
    text = "output:\n%s\nstderr:\n%s" % ("\n".join(ended.seen), ended.errors)
    ended.check_clean()
    errors = ended.errors
    if op == "reads beside a stream":
        errors = TICK_LOCK_WARNING.sub("", errors)
    for word in ("Traceback", "AttributeError", "Warning"):
        assert word not in errors, text
    assert ended.left == [[]], text  # no thread of the package outlived its exit hook
    if handler == "close and exit":
        exiting = [line.split(" ", 1)[1] for line in ended.seen if line.startswith("EXITING ")]
        assert exiting and exiting[0] != "None", text
        assert float(exiting[0]) < GONE_WITHIN, "the exit was done %s s after the signal\n%s" % (exiting[0], text)
        return
    assert "ok" in ended.reports.get("close", {}), text
    assert ended.reports["close"]["took"] < GONE_WITHIN, text
    last = ended.reports.get("last")
    assert last is not None, text
    if "error" in last:  # the interrupted operation, or its next step on the closed base driver
        assert refused(last), text
    closed, resumed, at_end = got.sent
    assert resumed == closed, "the interrupted operation sent %s after the close\n%s" % (
        None if closed is None else resumed - closed, text)
    if FAMILIES[family].served_after_close:
        return  # an HTTP master of a closed base driver is still served, as after an ordinary close
    for call in ("again", "read"):  # on the closed base driver
        assert refused(ended.reports.get(call, {})), text
    assert at_end == closed, "the fake master received %s after the close\n%s" % (
        None if closed is None else at_end - closed, text)
