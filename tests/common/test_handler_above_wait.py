"""A signal handler that runs above the main thread's wait for a master's lock, in Python code
of its own only, does not hold up the other threads that wait for that lock.

Threads that wait for a master's lock through the package's guard line up in the order they
came: only the first of the line asks the lock, the others wait for their turn. Python runs
a signal handler on the main thread inside whatever that thread waits for, so a handler may
run while the main thread's place in the line is next. The handler may take a while or wait
for the other threads (a sleep, a join, an event that they set): meanwhile their turns come
as if the main thread's place were not there, and the main thread's read goes on once the
handler returns.

Three threads of a script read one master in a loop, each an index of its own that the
master answers with a value of its own, LATE s late: reader A, the main thread and reader B.
Their first reads are put in that order (each begins once the one before it is seen inside
its read), and a thread of the script sends the signal to the main thread while all three
are in their reads and before A's could have been answered: A's exchange is in progress,
the main thread waits next in line and B behind it. Where the machine was too slow for
that, the script sends no signal, ends and is run again (TRIES scripts a row). The handler:

- SIGTERM, closes and exits: sets the stop flag, joins both readers without a time-out,
  closes the base driver and calls `sys.exit(0)`. The readers end with their reads, the
  process ends with code 0, the script's last exit handler runs within GONE_WITHIN s of the
  signal;
- SIGUSR1, sleeps: logs a line and sleeps HANDLER_SLEEP s. The two readers take turns
  meanwhile (about six reads), at least READS_DURING reads. The fake masters are served by
  the test process: a script during whose handler the test process itself was held up (its
  own threads woke STALLED s late in all) counts the machine's pace, not the package's, and
  is run again when the readers fell short;
- SIGUSR1, waits for a reader: waits (EVENT_BOUND s at most) for an event that reader B sets
  once its next read has returned. It returns within RETURNS_WITHIN s.

Every read of every thread gave its own value, the main thread's interrupted read included.
Each case runs against the fake master of each family with a wire (REST both ways of its
HTTP requests), served by the test process; the table's scripts run a few at a time and
each test checks its own outcome. A row never stalls the run: a script still running
HANG_LIMIT s after its signal has its threads dumped and is killed, and the row fails with
the dump."""
import contextlib
import json
import queue
import signal
import subprocess
import threading
import time

import pytest

from support.exit_script import (set_values, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, Ended, balluff_fake, ifm_ip_fake,
                                 ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake, script_run,
                                 table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake)

LATE = 0.3             # a read takes this long once the script is set up (the master answers late)
PAUSE = 0.03           # a thread seen inside its read is in its wait for the lock by then
MARGIN = 0.05          # the signal comes at least this long before A's read could have been answered
GONE_WITHIN = 3.0      # the closing handler's exit is done this soon after the signal
HANDLER_SLEEP = 2.0    # the sleeping handler takes this long ...
READS_DURING = 5       # ... and the readers complete at least this many reads meanwhile (each LATE: about six)
# The fake masters are served by the test process: while its own threads wake this much later
# in all than they asked, during the sleeping handler, the readers' pace says nothing of the
# package (a busy machine), and the script is run again.
STALLED = 0.1
STALL_STEP = 0.01      # ... a thread of the test process that wakes this often tells
EVENT_BOUND = 10.0     # the waiting handler gives up after this long ...
RETURNS_WITHIN = 3.0   # ... and returns this soon
HANG_LIMIT = 20.0      # the script has ended this soon after the signal, or its threads are dumped
JOIN_LIMIT = 10.0      # a script that ends by itself waits this long for each reader
TRIES = 3              # scripts a row runs until the signal comes where it should
WORKERS = 6            # scripts that run at once

# The exchanges of one read where there are several: each is answered LATE / n late.
REQUESTS = {"turck": 2, "iq2-ip": 3, "iq2-usb": 3}

# The indexes that reader A, the main thread and reader B read.
INDEXES = {"A": 0x10, "main": 0x11, "B": 0x12}


def own_values(family, made):
    """Makes the fake master answer each thread's index with a value of its own (the REST and
    IQ2 fakes answer those indexes with values of their own already)."""
    set_values(family, made.peer, {index: b"thread " + who.encode() for who, index in INDEXES.items()})


# name: (family, fake(late, n), network namespace, environment); n, the row's number, keeps
# the REST masters of the scripts that run at once apart.
FAMILIES = {
    "rest, short way": ("rest", lambda late, n: rest_fake(late, "127.0.20.%d" % (60 + n)), False, SHORT_WAY),
    "rest, urllib3's path": ("rest", lambda late, n: rest_fake(late, "127.0.20.%d" % (60 + n)), False, URLLIB3_WAY),
    "tmg-ip": ("tmg-ip", lambda late, n: tmg_ip_fake(late), True, SHORT_WAY),
    "balluff": ("balluff", lambda late, n: balluff_fake(late), True, SHORT_WAY),
    "tmg-usb": ("tmg-usb", lambda late, n: tmg_usb_fake(late), False, SHORT_WAY),
    "ifm-ip": ("ifm-ip", lambda late, n: ifm_ip_fake(late), True, SHORT_WAY),
    "ifm-usb": ("ifm-usb", lambda late, n: ifm_usb_fake(late), False, SHORT_WAY),
    "turck": ("turck", lambda late, n: turck_fake(late), True, SHORT_WAY),
    "iq2-ip": ("iq2-ip", lambda late, n: iq2_ip_fake(late), False, SHORT_WAY),
    "iq2-usb": ("iq2-usb", lambda late, n: iq2_usb_fake(late), False, SHORT_WAY),
}

# ---- the script ------------------------------------------------------------------------------

# Put before the prelude: the script's last exit handler (run once the package's exit stop and
# every other exit handler have run) says how long after the signal that was.
LAST_AT_EXIT = r'''
import atexit, time
SIGNALLED = []  # when the signal was sent

def exiting():
    print("EXITING", round(time.monotonic() - SIGNALLED[0], 2) if SIGNALLED else None, flush=True)

atexit.register(exiting)
'''

# The threads, their reads and the signal; then the case's handler (HANDLERS) and the main
# thread's loop (LOOPS).
THREADS = r'''
import dis, faulthandler, signal
faulthandler.register(signal.SIGUSR2, all_threads=True)  # the test dumps the threads of a script that hangs
INDEXES = %(indexes)r
LATE, PAUSE, MARGIN = %(late)r, %(pause)r, %(margin)r

def exchange(index):
    return m.read(PORT, index)

OWN = {who: repr(exchange(index)) for who, index in INDEXES.items()}  # read alone, answered at once
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the threads' indexes are answered alike: %%r" %% OWN)
READ_CALL = {i.offset for i in dis.get_instructions(exchange) if i.opname.startswith("CALL")}

def in_read(thread):
    """Whether `thread` is inside its call of the master's read: its frame's current
    instruction is that call. Seen from another thread, it has let go of the interpreter
    lock inside the package: it waits (for the lock, or for the master's reply)."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code is not exchange.__code__:
        frame = frame.f_back
    return frame is not None and frame.f_lasti in READ_CALL

def until(condition, limit=10.0):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True

ready()  # the test makes the master late
stopping, missed = threading.Event(), threading.Event()
wrong = []  # what a read gave that is not its thread's own value
done = {who: [] for who in INDEXES}  # when each read of each thread returned
main = threading.main_thread()

def read_own(who):
    try:
        got = repr(exchange(INDEXES[who]))
    except Exception as e:
        wrong.append("%%s: %%s: %%s" %% (who, type(e).__name__, e))
        time.sleep(0.05)
        return
    if got != OWN[who]:
        wrong.append("%%s read %%s, not its own %%s" %% (who, got, OWN[who]))
    done[who].append(time.monotonic())
    after_read(who)

def after_read(who):
    pass

def reader(who, behind):
    # The first read begins once the thread before it in line is seen inside its read.
    if behind is not None:
        if not until(lambda: in_read(behind)):
            return
        time.sleep(PAUSE)
    while not stopping.is_set():
        read_own(who)

def signal_main():
    """Sends the signal to the main thread while A's exchange is in progress (no reply can
    have come yet), the main thread waits in line next and B behind it; otherwise none."""
    seen = until(lambda: in_read(readers["B"]))
    time.sleep(PAUSE)
    now = time.monotonic()
    if (seen and now < started + LATE - MARGIN and not any(done.values())
            and all(in_read(t) for t in (readers["A"], main, readers["B"]))):
        SIGNALLED.append(now)
        signal.pthread_kill(main.ident, SIGNAL)
        say("SIGNALLED", round(now - started, 3))
    else:
        missed.set()
        say("MISSED", round(now - started, 3))

def reads():
    """The reads of each thread and what went wrong, for the test."""
    say("REPORT", json.dumps(["reads", {"done": {who: len(times) for who, times in done.items()}, "wrong": wrong,
                                        "alive": [r.name for r in readers.values() if r.is_alive()]}]))

def finish():
    stopping.set()
    for r in readers.values():
        r.join(%(join)r)
    reads()
    base.close()
    say("END")

readers = {"A": threading.Thread(target=reader, args=("A", None), name="reader A", daemon=True)}
readers["B"] = threading.Thread(target=reader, args=("B", main), name="reader B", daemon=True)
'''

# The handlers, each with its signal (SIGNAL) and what it reports.
HANDLERS = {
    "closes and exits": r'''
SIGNAL = signal.SIGTERM

def on_signal(*args):
    stopping.set()
    for r in readers.values():
        r.join()
    reads()
    base.close()
    sys.exit(0)
''',
    "sleeps": r'''
import logging
SIGNAL = signal.SIGUSR1
spans = []

def on_signal(*args):
    begun = time.monotonic()
    logging.getLogger("script").warning("SIGUSR1: a pause of %%s s", %(sleep)r)
    time.sleep(%(sleep)r)
    spans.append((begun, time.monotonic()))
    during = [t for who in ("A", "B") for t in done[who] if begun <= t <= spans[0][1]]
    say("REPORT", json.dumps(["handler", {"reads": len(during), "took": round(spans[0][1] - begun, 2),
                                           "begun": begun}]))
''',
    "waits for a reader": r'''
SIGNAL = signal.SIGUSR1
spans = []
wanted, answered = threading.Event(), threading.Event()

def after_read(who):
    if who == "B" and wanted.is_set():
        answered.set()

def on_signal(*args):
    begun = time.monotonic()
    wanted.set()
    came = answered.wait(%(bound)r)
    spans.append((begun, time.monotonic()))
    say("REPORT", json.dumps(["handler", {"answered": came, "took": round(spans[0][1] - begun, 2)}]))
''',
}

# The main thread's loop: its first read is the one in line between A and B. The closing
# handler ends the script; otherwise the loop ends once the interrupted read has returned.
LOOPS = {
    "closes and exits": "lambda: False",
    "sleeps": "lambda: bool(spans)",
    "waits for a reader": "lambda: bool(spans)",
}

MAIN = r'''
signal.signal(SIGNAL, on_signal)
handled = %s
started = time.monotonic()
readers["A"].start()
if until(lambda: in_read(readers["A"])):
    time.sleep(PAUSE)
    readers["B"].start()
    threading.Thread(target=signal_main, name="signaller", daemon=True).start()
    while not (stopping.is_set() or missed.is_set() or handled()):
        read_own("main")
else:
    missed.set()
    say("MISSED", "reader A's read did not begin")
finish()
'''


def script(family, case):
    return (LAST_AT_EXIT + PRELUDE + master(family, 0)
            + THREADS % {"indexes": INDEXES, "late": LATE, "pause": PAUSE, "margin": MARGIN, "join": JOIN_LIMIT}
            + HANDLERS[case] % {"sleep": HANDLER_SLEEP, "bound": EVENT_BOUND}
            + MAIN % LOOPS[case])


# ---- running a row -----------------------------------------------------------------------------

def dumped(run, what):
    """Fails the row: the script's threads are dumped (faulthandler) and the script killed."""
    with contextlib.suppress(OSError):
        run.proc.send_signal(signal.SIGUSR2)
    time.sleep(1.0)
    run.proc.kill()
    pytest.fail("%s; output:\n%s\nthe script's threads and error output:\n%s"
                % (what, "\n".join(run.seen), run.errors()), pytrace=False)


def first_of(run, words, limit):
    """The first output line that begins with one of `words`, as (word, rest)."""
    end = time.monotonic() + limit
    while True:
        try:
            line = run.lines.get(timeout=max(0.0, end - time.monotonic()))
        except queue.Empty:
            line = False
        if line is False:
            dumped(run, "none of %s from the script within %s s" % (words, limit))
        if line is None:
            run.proc.wait(5)
            pytest.fail("the script ended (code %s) before any of %s; stderr:\n%s"
                        % (run.proc.returncode, words, run.errors()), pytrace=False)
        word, _, rest = line.partition(" ")
        if word in words:
            return word, rest


def gone(run, since, limit, what):
    """How the script ended (an Ended), once it has; its threads dumped and the row failed
    with `what` when it still runs `limit` s after `since`."""
    try:
        code = run.proc.wait(max(0.0, since + limit - time.monotonic()))
    except subprocess.TimeoutExpired:
        code = None
    if code is None:
        dumped(run, what)
    run.reader.join(10)
    return Ended(code, time.monotonic() - since, run.errors(), list(run.seen))


class Stalls:
    """How late the test process's own threads woke while a script ran: a thread of its own
    that asks to wake every STALL_STEP s notes each lateness with its time. The fake masters'
    threads, in the same process, wake as late then."""

    def __init__(self):
        self.late = []  # (when, seconds late)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="stall watch")

    def _watch(self):
        while True:
            asked = time.monotonic()
            if self._stop.wait(STALL_STEP):
                return
            woke = time.monotonic()
            if woke - asked > 2 * STALL_STEP:
                self.late.append((woke, woke - asked - STALL_STEP))

    def within(self, begun, ended):
        """The lateness, in all, of the wakes between `begun` and `ended` (monotonic)."""
        return sum(late for woke, late in self.late if begun <= woke <= ended + STALL_STEP)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def run_row(row):
    name, case, n = row
    family, fake, netns, env = FAMILIES[name]
    stalled = []  # how long the test process stalled in the sleeping handler of the scripts run again
    for _ in range(TRIES):
        with contextlib.ExitStack() as stack:
            if netns:
                stack.enter_context(namespace())
            made = stack.enter_context(fake(LATE / REQUESTS.get(family, 1), n))
            own_values(family, made)
            run = stack.enter_context(script_run(script(family, case), made.args, env))
            info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
            stalls = stack.enter_context(Stalls())
            made.slow(info)
            run.tell()
            word, _ = first_of(run, ("SIGNALLED", "MISSED"), SETUP_LIMIT)
            since = time.monotonic()
            if word == "MISSED":  # the machine was too slow for the order: once more
                gone(run, since, SETUP_LIMIT, "the script did not end after its missed signal")
                continue
            ended = gone(run, since, HANG_LIMIT, "the script still ran %s s after the signal (%s handler)"
                         % (HANG_LIMIT, case))
            handler = ended.reports.get("handler", {})
            if case == "sleeps" and handler.get("reads", READS_DURING) < READS_DURING:
                late = stalls.within(handler["begun"], handler["begun"] + handler["took"])
                if late > STALLED:  # the masters answered late: once more
                    stalled.append(round(late, 2))
                    continue
            return ended
    if stalled:
        pytest.fail("in %d scripts the test process, which serves the fake master, stalled while the sleeping "
                    "handler ran (%s s in all): too busy to count the readers' reads" % (len(stalled), stalled),
                    pytrace=False)
    pytest.fail("in %d scripts the signal never came while the main thread waited in line between A and B"
                % TRIES, pytrace=False)


CASES = {}
for _case in HANDLERS:
    for _name in FAMILIES:
        CASES["%s; handler %s" % (_name, _case)] = (_name, _case, len(CASES))

outcomes = table_outcomes(CASES, run=run_row, workers=WORKERS)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_handler_above_the_main_threads_wait_lets_the_others_read(outcomes, name):
    case = CASES[name][1]
    ended = outcomes[name].result()
    text = "output:\n%s\nstderr:\n%s" % ("\n".join(ended.seen), ended.errors)
    ended.check_clean()
    reads = ended.reports.get("reads")
    assert reads is not None, text
    assert reads["wrong"] == [] and reads["alive"] == [], text
    if case == "closes and exits":
        exiting = [line.split(" ", 1)[1] for line in ended.seen if line.startswith("EXITING ")]
        assert exiting and exiting[0] != "None", text
        assert float(exiting[0]) < GONE_WITHIN, "the exit was done %s s after the signal\n%s" % (exiting[0], text)
        return
    assert reads["done"]["main"] > 0, text  # the interrupted read came back with its own value
    handler = ended.reports["handler"]
    if case == "sleeps":
        assert handler["reads"] >= READS_DURING, "the readers completed %d read(s) in the handler's %s s\n%s" % (
            handler["reads"], handler["took"], text)
    else:
        assert handler["answered"] and handler["took"] < RETURNS_WITHIN, \
            "reader B's next read: %s\n%s" % (handler, text)
