"""The main thread waits for a master's lock as any other thread does.

Python runs signal handlers on the main thread inside its waits, so the main thread's wait
for a master's lock is one of the package's own. Two things it must not lose on the way:

- A take of the script's own: a script may make several calls under one take of the lock
  (`with m._threadLock: m.read(..., noLock=True)`), or hold the lock of the simulated base
  driver or the REST base driver's lock of a master (made at its first request) for a while.
  A thread that takes the lock so in a loop gives it back between its takes only for a moment:
  the main thread gets it then, as a waiter of the host's lock would. A thread of the script
  loops on such a take of a master that answers at once (reading an index of its own without
  the guard's lock, or sleeping 1 ms); a second thread reads an index of its own in a loop;
  the main thread makes MAIN_READS reads of its own index. They end within TOTAL_LIMIT s,
  none longer than READ_LIMIT s (a millisecond or so each on a quiet machine), and every read
  of every thread gave its own value.

- A signal handler of any kind: a Python function, a built-in (`print`), a
  `functools.partial` of one. The interpreter's own loop, not the handler's call, notes that
  the pending handlers have run, and only where it runs Python code: after a built-in handler
  the interpreter still looks as if handlers were pending. The handler sets the main thread's
  place aside once, while it runs. Two readers of a master LATE s late read indexes of their
  own in a loop, pausing PAUSE s between reads; the main thread reads an index of its own
  in a loop, and a thread of the script sends SIGUSR1 to the main thread SIGNAL_AFTER s into
  each of its reads (it waits for the lock behind a reader, or for the master), SIGNALS in
  all (a read already over by then on a slow machine has none).
  Each of the main thread's reads takes at most READ_BOUND s (its turn comes after at most
  the two readers' exchanges: about 0.9 s with its own), the handler ran once for each
  signal, and every value is its thread's own. The main thread asks again as soon as its read
  is back: it must not take the lock ahead of readers that have waited for it, so both read
  on (at least READER_READS reads each meanwhile, about eight when they take turns, and one
  more after the last signal).

A starved main thread is not waited for for ever: GIVE_UP s into a read of the main thread
the script stops its other threads (the read then comes back, and the row fails with the
figures). A row never stalls the run: a script that does not end within its bound dumps its
threads (faulthandler) and is killed, and the row fails with the dump. The scripts run
against fake masters that the test process serves, a few at a time; each test checks its
own outcome."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (PRELUDE, SETUP_LIMIT, answering, exit_of, master, namespace, rest_fake, script_run,
                                 sim_fake, step, table_outcomes, tmg_ip_fake, tmg_usb_fake)

MAIN_READS = 20       # the main thread's reads beside the script's own take
TOTAL_LIMIT = 5.0     # ... end this soon together (about 0.05 s on a quiet machine)
READ_LIMIT = 2.0      # ... and each this soon
LATE = 0.3            # the master of the signal rows answers this late
PAUSE = 0.05          # ... and its readers pause this long between reads
SIGNALS = 8           # the main thread's reads that a signal lands in
SIGNAL_AFTER = 0.05   # ... this long into each
READ_BOUND = 2.0      # each of them returns this soon
READER_READS = 3      # each reader reads at least this often meanwhile (about eight times)
AFTER_LAST = 1.0      # the readers read on this long after the main thread's last read
GIVE_UP = 8.0         # a read of the main thread this long: the script stops its other threads
WATCHDOG = 45.0       # the script dumps its threads and ends this long after its go
END_LIMIT = 60.0      # the test waits this long for the script's end
WORKERS = 3           # scripts that run at once

INDEXES = {"main": 0x10, "first": 0x11, "second": 0x12}  # each thread's own index

# Before the script's go: each thread's own value (read alone, answered at once), the lock
# and the loop body of the row, and the watchdog once the test has said go.
COMMON = r'''
import faulthandler, functools, signal
INDEXES = %(indexes)r
OWN = {who: repr(m.read(PORT, index)) for who, index in INDEXES.items()}
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the threads' indexes are answered alike: %%r" %% OWN)
ready()
faulthandler.dump_traceback_later(%(watchdog)r, exit=True)  # a hung script dumps its threads and ends
stopping = threading.Event()
wrong = []  # what a read gave that is not its thread's own value
reads = {who: [] for who in INDEXES}  # when each read of each thread returned

def read_own(who, **kwargs):
    try:
        got = repr(m.read(PORT, INDEXES[who], **kwargs))
    except Exception as e:
        wrong.append("%%s: %%s: %%s" %% (who, type(e).__name__, e))
        time.sleep(0.05)
        return
    if got != OWN[who]:
        wrong.append("%%s read %%s, not its own %%s" %% (who, got, OWN[who]))
    reads[who].append(time.monotonic())

def until(condition, limit=10.0):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True

class Watch:
    """The main thread's reads: their spans, and the stop of the other threads when one of
    them has lasted GIVE_UP s."""

    def __init__(self):
        self.reading, self.took, self.gave_up = None, [], None

    def read(self, i):
        self.reading = (i, time.monotonic())
        read_own("main")
        self.took.append(round(time.monotonic() - self.reading[1], 3))
        self.reading = None

    def watch(self):
        while not stopping.is_set():
            now = self.reading
            if now is not None and time.monotonic() - now[1] > %(give_up)r:
                self.gave_up = now[0]
                stopping.set()
            time.sleep(0.01)

watch = Watch()
threading.Thread(target=watch.watch, name="watch", daemon=True).start()

def finish(threads, **more):
    stopping.set()
    for t in threads:
        t.join(10)
    faulthandler.cancel_dump_traceback_later()
    say("REPORT", json.dumps(["reads", dict(
        took=watch.took, gave_up=watch.gave_up, wrong=wrong, alive=[t.name for t in threads if t.is_alive()],
        done={who: len(times) for who, times in reads.items()}, **more)]))
    base.close()
    say("END")
'''

# A thread of the script loops on its own take of LOCK (doing `body()` under it), a second one
# reads; the main thread reads MAIN_READS times.
OWN_TAKE = r'''
def looper():
    while not stopping.is_set():
        with LOCK:
            body()

def reader():
    while not stopping.is_set():
        read_own("second")

threads = [threading.Thread(target=looper, name="looper", daemon=True),
           threading.Thread(target=reader, name="reader", daemon=True)]
for t in threads:
    t.start()
until(lambda: looped and reads["second"])  # both at work
for i in range(%(reads)d):
    watch.read(i)
finish(threads, looped=len(looped))
'''

# Each row's lock and what its loop does under it; `looped` notes each round.
TAKES = {
    # The master's lock, and reads of the looper's own index under it without the guard's take.
    "tmg-usb": r'''
LOCK = m._threadLock
looped = []

def body():
    read_own("first", noLock=True)
    looped.append(1)
''',
    # The lock of the simulated base driver, which the simulator's reads take.
    "simulator": r'''
LOCK = base._threadLock
looped = []

def body():
    time.sleep(0.001)
    looped.append(1)
''',
    # The REST base driver's lock of the master, made at the first request.
    "rest": r'''
LOCK = base._masterThreadLocks[m.address]
looped = []

def body():
    time.sleep(0.001)
    looped.append(1)
''',
}

# Two readers pausing between reads, the main thread's reads and a signal in each of them.
HANDLERS = {
    "a Python function": "def on_signal(signum, frame):\n    say('HANDLED', signum)\n",
    "print": "on_signal = print\n",
    "functools.partial": "on_signal = functools.partial(print, 'HANDLED')\n",
}

SIGNALLED = r'''
signal.signal(signal.SIGUSR1, on_signal)
main = threading.main_thread()
sent = []  # when each signal was sent
over = threading.Event()  # the main thread's reads are over

def reader(who):
    while not stopping.is_set():
        read_own(who)
        time.sleep(%(pause)r)

def signaller():
    """Sends the signal SIGNAL_AFTER s into each read of the main thread until SIGNALS have
    gone; a read that was over by then (a slow machine) has none."""
    following = 0  # the main thread's next read to signal
    while len(sent) < %(signals)d and not over.is_set():
        now = watch.reading
        if now is None or now[0] < following:
            time.sleep(0.002)
            continue
        following = now[0] + 1
        time.sleep(max(0.0, now[1] + %(after)r - time.monotonic()))
        if watch.reading is now:  # the same read still runs
            signal.pthread_kill(main.ident, signal.SIGUSR1)
            sent.append(time.monotonic())

threads = [threading.Thread(target=reader, args=(who,), name="reader " + who, daemon=True)
           for who in ("first", "second")]
for t in threads:
    t.start()
until(lambda: reads["first"] and reads["second"])  # both at work
begun = time.monotonic()
sending = threading.Thread(target=signaller, name="signaller", daemon=True)
sending.start()
i = 0
while len(sent) < %(signals)d and i < 2 * %(signals)d:
    watch.read(i)
    i += 1
ended = time.monotonic()
over.set()
sending.join(10)
time.sleep(%(after_last)r)
last = sent[-1] if sent else ended
finish(threads, sent=len(sent),
       during={who: len([t for t in reads[who] if begun <= t <= ended]) for who in ("first", "second")},
       after={who: len([t for t in reads[who] if t > last]) for who in ("first", "second")})
'''


def script(setup, body):
    return (PRELUDE + setup + COMMON % {"indexes": INDEXES, "watchdog": WATCHDOG, "give_up": GIVE_UP} + body)


# name: (fake, the master's set-up, network namespace, the script's own lines)
OWN_TAKE_CASES = {
    family: (answering(family, fake), master(family, 0), False, TAKES[family] + OWN_TAKE % {"reads": MAIN_READS})
    for family, fake in (("tmg-usb", lambda: tmg_usb_fake(0)), ("simulator", lambda: sim_fake(0)),
                         ("rest", lambda: rest_fake(0, "127.0.20.90")))
}

SIGNAL_FAMILIES = {"tmg-usb": (lambda: tmg_usb_fake(LATE), False), "tmg-ip": (lambda: tmg_ip_fake(LATE), True)}
SIGNAL_CASES = {
    "%s; %s" % (family, kind): (answering(family, fake), master(family, 0), netns, HANDLERS[kind] + SIGNALLED % {
        "pause": PAUSE, "signals": SIGNALS, "after": SIGNAL_AFTER, "after_last": AFTER_LAST})
    for family, (fake, netns) in SIGNAL_FAMILIES.items() for kind in HANDLERS
}


def run_case(case):
    fake, setup, netns, body = case
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        made = stack.enter_context(fake())
        run = stack.enter_context(script_run(script(setup, body), made.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        made.slow(info)
        run.tell()
        step(run, "END", END_LIMIT, "the script did not end")
        return exit_of(run, time.monotonic())


own_take_outcomes = table_outcomes(OWN_TAKE_CASES, param="take", run=run_case, workers=WORKERS)
signal_outcomes = table_outcomes(SIGNAL_CASES, param="handled", run=run_case, workers=WORKERS)


def outcome(ended):
    """The script's figures of its reads, and the text that a failure shows."""
    ended.check_clean()
    text = "output:\n%s\nstderr:\n%s" % ("\n".join(ended.seen), ended.errors)
    got = ended.reports.get("reads")
    assert got is not None, text
    assert got["wrong"] == [] and got["alive"] == [], text
    if got["gave_up"] is not None:
        pytest.fail("read %d of the main thread had not returned after %s s: the script stopped its other threads "
                    "(the main thread's reads took %s)\n%s" % (got["gave_up"], GIVE_UP, got["took"], text),
                    pytrace=False)
    return got, text


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("take", list(OWN_TAKE_CASES))
def test_a_take_of_the_scripts_own_does_not_starve_the_main_thread(own_take_outcomes, take):
    got, text = outcome(own_take_outcomes[take].result())
    took = got["took"]
    assert len(took) == MAIN_READS, text
    assert sum(took) < TOTAL_LIMIT and max(took) < READ_LIMIT, \
        "the main thread's reads took %.2f s, the longest %.2f s\n%s" % (sum(took), max(took), text)
    assert got["looped"] > 0 and got["done"]["second"] > 0, text


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("handled", list(SIGNAL_CASES))
def test_a_signal_handler_of_any_kind_sets_the_main_threads_place_aside_once(signal_outcomes, handled):
    ended = signal_outcomes[handled].result()
    got, text = outcome(ended)
    took = got["took"]
    assert got["sent"] == SIGNALS, text
    assert max(took) <= READ_BOUND, "the main thread's reads took %s s\n%s" % (took, text)
    # The handler's line: `print`'s begins with the signal's number, the others' with HANDLED.
    ran = [line for line in ended.seen if line.split(" ", 1)[0] in ("HANDLED", str(int(signal.SIGUSR1)))]
    assert len(ran) == SIGNALS, text
    assert min(got["during"].values()) >= READER_READS and min(got["after"].values()) >= 1, \
        "the readers' reads during the main thread's %d: %s, after the last signal: %s\n%s" % (
            len(took), got["during"], got["after"], text)


# ---- a handler above the main thread's wait in the host's lock -------------------------------
#
# Readers of a master that answers at once read; a thread of the script holds the master's
# lock with a take of its own from before the main thread's read until HOLD s after the
# signal, so the main thread's read waits for it in the host lock's own wait. SIGUSR1 comes to
# the main thread there: its handler sleeps HANDLER_SLEEP s. The readers read on meanwhile as
# fast as they do without it:
# the main thread, whose note of its wait stays while its handler runs, cannot take the lock
# then, and nobody may wait for it. The readers' reads in the middle of the handler (past
# SETTLE s into it, to its end) against the same span before the main thread's read and after
# it has returned (the main thread reads no more then), whichever had more (a busy machine may
# slow the readers in one of them): at least PACE_AT_LEAST as many (about as
# many; a handler that holds everybody up makes each take wait a few milliseconds for the
# main thread, where a read takes a millisecond or less: a tenth or less). A row that falls
# short is run again, up to TRIES times: a busy machine may stall the script in either span.
#
# The first reader reads in a loop; a second one pauses GAP s after each of its reads. A
# newcomer that waited for such a main thread would lose its time only where it finds the lock
# free: a lock that another thread holds it waits for in the host's wait, as it does anyway.
# Two readers that both read in a loop, of a master whose read holds the lock for nearly its
# whole span (REST's request, TMG-USB's exchange), each come back while the other one holds
# the lock: they would only take strict turns then, and lose so little that some runs keep the
# pace. Beside a reader that pauses, the first one comes back to a free lock, as a lone reader
# does.

HOLD = 0.3            # the script's own take of the master's lock lasts this long after the signal
HANDLER_SLEEP = 2.0   # the handler sleeps this long
SETTLE = 0.5          # the readers' pace is taken this long into the handler, until its end
PACE_AT_LEAST = 0.5   # the readers' reads in the handler's middle against as long without it
TRIES = 3
GAP = 0.005           # the second reader's pause after each of its reads

LOCKS = {
    "tmg-usb": "m._threadLock",
    "tmg-ip": "base._threadLock",  # the base driver's: its socket is the masters' wire
    "simulator": "base._threadLock",
    "rest": "base._masterThreadLocks[m.address]",
}

# The handler, sleeping SLEEP s: Python code of its own, or a built-in whose call shows in no
# Python frame (a C function that ignores the handler's arguments). `handled` notes the spans
# of the former.
SLEEPING_HANDLERS = {
    "a Python function": r'''
def on_signal(signum, frame):
    begun = time.monotonic()
    time.sleep(SLEEP)
    handled.append((begun, time.monotonic()))
''',
    # libc's poll(NULL, 0, SLEEP ms) through ctypes, the handler's arguments beside them.
    "a built-in": r'''
import ctypes
poll = ctypes.CDLL(None).poll
poll.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.py_object]
on_signal = functools.partial(poll, None, 0, int(SLEEP * 1000))
''',
}

ABOVE_WAIT = r'''
LOCK = %(lock)s
SLEEP = %(sleep)r
GAPS = %(gaps)r  # each reader's pause between its reads
spans = {who: [] for who in INDEXES}  # (begun, ended) of each read
handled = []  # (begun, ended) of the handler
%(handler)s
signal.signal(signal.SIGUSR1, on_signal)
main = threading.main_thread()

def reader(who):
    while not stopping.is_set():
        begun = time.monotonic()
        read_own(who)
        spans[who].append((begun, time.monotonic()))
        if GAPS[who]:
            time.sleep(GAPS[who])

held = threading.Event()
sent = []

def holder():
    """Holds the lock from before the main thread's read until HOLD s after the signal."""
    with LOCK:
        held.set()
        until(lambda: sent)
        time.sleep(%(hold)r)

readers = [threading.Thread(target=reader, args=(who,), name="reader " + who, daemon=True)
           for who in %(readers)r]
for t in readers:
    t.start()
until(lambda: all(reads[who] for who in %(readers)r))  # at work
quiet = time.monotonic()
time.sleep(%(sleep)r - %(settle)r)  # the readers' pace before: as long as the span in the handler
holding = threading.Thread(target=holder, name="holder", daemon=True)
holding.start()
held.wait(10)

def signaller():
    until(lambda: watch.reading)  # the main thread's read has begun ...
    time.sleep(%(hold)r / 3)  # ... and waits in the host's wait by now
    sent.append(time.monotonic())
    signal.pthread_kill(main.ident, signal.SIGUSR1)

sending = threading.Thread(target=signaller, name="signaller", daemon=True)
sending.start()
watch.read(0)
returned = time.monotonic()
sending.join(10)
holding.join(10)
time.sleep(%(sleep)r)
# The handler's span: from the signal (a built-in handler notes nothing of its own).
begun, ended = handled[0] if handled else (sent[0], sent[0] + SLEEP) if sent else (returned, returned)
span = ended - begun - %(settle)r

def within(start, end):
    """How many reads the readers made between `start` and `end`."""
    return sum(1 for who in %(readers)r for b, e in spans[who] if start <= b and e <= end)

finish(readers + [holding, sending], handled=len(handled), sent=len(sent), took_main=round(returned - begun, 3),
       during=within(begun + %(settle)r, ended), before=within(quiet, quiet + span),
       after=within(returned, returned + span), span=span)
'''

ABOVE_WAIT_FAMILIES = {
    "tmg-usb": (lambda: tmg_usb_fake(0), False),
    "tmg-ip": (lambda: tmg_ip_fake(0), True),
    "simulator": (lambda: sim_fake(0), False),
    "rest": (lambda: rest_fake(0, "127.0.20.91"), False),
}
# Each family with one reader and two (the second pausing GAP s after each read) and a Python
# function's handler; with one reader and a built-in's.
ABOVE_WAIT_CASES = {
    "%s; %d reader%s; %s" % (family, n, "s" if n > 1 else "", kind): (
        answering(family, fake), master(family, 0), netns, ABOVE_WAIT % {
            "lock": LOCKS[family], "sleep": HANDLER_SLEEP, "hold": HOLD, "settle": SETTLE,
            "readers": ("first", "second")[:n], "gaps": {"first": 0, "second": GAP},
            "handler": SLEEPING_HANDLERS[kind]})
    for family, (fake, netns) in ABOVE_WAIT_FAMILIES.items() for kind in SLEEPING_HANDLERS
    for n in ((1, 2) if kind == "a Python function" else (1,))
}


def paced(got):
    """The readers' reads in a span as long as the handler's without it: before the main
    thread's read and after it, whichever span the machine let them make more in."""
    return max(got["before"], got["after"])


def run_above_wait(case):
    """Runs the case until the readers keep their pace, TRIES times at most; the last outcome."""
    for _ in range(TRIES):
        ended = run_case(case)
        got = ended.reports.get("reads") or {}
        if not got.get("after") or got.get("during", 0) >= PACE_AT_LEAST * paced(got):
            return ended
    return ended


# One script at a time: the fake masters are served by the test process, and the scripts of a
# table that run at once would share its pace, which then bounds the readers' pace both with
# and without the handler.
above_wait_outcomes = table_outcomes(ABOVE_WAIT_CASES, param="above", run=run_above_wait, workers=1)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("above", list(ABOVE_WAIT_CASES))
def test_a_handler_above_the_main_threads_host_wait_keeps_the_readers_pace(above_wait_outcomes, above):
    got, text = outcome(above_wait_outcomes[above].result())
    python = above.endswith("a Python function")
    assert got["sent"] == 1 and got["handled"] == (1 if python else 0) and got["done"]["main"] == 1, text
    # The read returned once the handler had: the signal came while the main thread waited.
    assert got["took_main"] >= HANDLER_SLEEP - 0.1, "the main thread's read was over before the signal came\n" + text
    during, without = got["during"], paced(got)
    assert without > 0 and during >= PACE_AT_LEAST * without, \
        "the readers made %d reads in the handler's last %.1f s, %d and %d in as long before and after it\n%s" % (
            during, got["span"], got["before"], got["after"], text)


# ---- the hand-over to a main thread parked in the host's wait --------------------------------
#
# A thread of the script and the main thread each read a master LATE_BY s late in a loop, each
# taking the master's lock back as soon as it has given it back; while one reads, the other
# waits in the host lock's own wait. Both run on one processor, as on a busy machine: the
# thread that gives the lock back runs on while the waiter it woke waits for the processor,
# and the host's lock does not hand itself over, so the thread that comes back would take it
# again first. It lets the waiter take it first instead, so the two take turns, and each of
# the main thread's HANDED reads waits for exactly one read of the other thread. Without the
# hand-over the main thread's reads wait for none and for two (or more) in turn. A read out of
# turn may still happen now and then: at most OUT_OF_TURN of them.

LATE_BY = 0.05        # the master answers this late
HANDED = 20           # the main thread's reads
OUT_OF_TURN = 4       # ... of which at most this many did not wait for exactly one of the reader's

HAND_OVER = r'''
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # the main thread and the reader on one processor
ended = []  # when each of the reader's reads returned

def reader():
    while not stopping.is_set():
        m.read(PORT, INDEXES["first"])
        ended.append(time.monotonic())

threads = [threading.Thread(target=reader, name="reader", daemon=True)]
threads[0].start()
until(lambda: ended)  # at work
waited = []  # the reader's reads that ended during each of the main thread's
for i in range(%(reads)d):
    before = len(ended)
    m.read(PORT, INDEXES["main"])
    waited.append(len(ended) - before)
finish(threads, waited=waited)
'''

HAND_OVER_FAMILIES = {
    "tmg-usb": (lambda: tmg_usb_fake(LATE_BY), False),
    "tmg-ip": (lambda: tmg_ip_fake(LATE_BY), True),
    "rest": (lambda: rest_fake(LATE_BY, "127.0.20.92"), False),
}
HAND_OVER_CASES = {family: (answering(family, fake), master(family, 0), netns, HAND_OVER % {"reads": HANDED})
                   for family, (fake, netns) in HAND_OVER_FAMILIES.items()}

hand_over_outcomes = table_outcomes(HAND_OVER_CASES, param="handed", run=run_case, workers=WORKERS)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("handed", list(HAND_OVER_CASES))
def test_a_thread_that_reads_in_a_loop_hands_the_lock_to_the_main_threads_host_wait(hand_over_outcomes, handed):
    got, text = outcome(hand_over_outcomes[handed].result())
    waited = got["waited"]
    assert len(waited) == HANDED, text
    out_of_turn = [n for n in waited[1:] if n != 1]
    assert len(out_of_turn) <= OUT_OF_TURN, \
        "the reader's reads that ended during each of the main thread's: %s\n%s" % (waited, text)
