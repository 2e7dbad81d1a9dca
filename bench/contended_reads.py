"""Threads of a script that read one prompt master in a loop: what the order among the
waiters for the master's lock costs them, and whether the main thread gets its share.

Each case is a script in a child interpreter (as a user's script is) whose threads read one
master in a loop for SPAN seconds: a TMG-IP master and a REST master on the loopback, each
fake master served by this process and answering at once, and the simulator. The main thread
is one of the readers: N threads are the main thread and N-1 threads of the script's own,
started together. The rows:

    <family>: one thread                      the main thread's reads alone, in SPAN s: the
                                              reference of the next rows (no goal)
    <family>: N threads / one thread          the reads of N threads together against that
                                              reference                goal >= GOALS[family][N]
    <family>: N threads, main / others        the main thread's reads against the mean of the
                                              other threads' reads          goal 0.85 - 1.15

Total. A TMG-IP or REST read holds the master's lock for its whole exchange, the interpreter's
lock (GIL) given back while it waits on the socket, so the threads' exchanges take turns at
the master and N threads make about as many reads as one (ideal about 1). A lock that hands
itself over to the next waiter at every release (a thread switch each time, where a newcomer
could simply take it again) falls well below. The goals are 0.9 of what the drivers made
before their waiters lined up (the build b15d685), on an 8-core machine (the median of
alternating rounds); figures scatter by a tenth or more from one run to the next, so compare
the medians of a few runs on a quiet machine.

Share. The main thread waits for a master like any other thread: its reads are within 15 % of
the mean of the other readers' reads. A wait that reaches the main thread later than the others
(a look at the lock in steps, a wake-up it must first take the GIL for) shows here as a share
well below 1 while the total stays where it was.

The simulator. A simulated master has no wire and no lock around a read: a read is the
interpreter's own work on the simulated device (the base driver's lock is taken only for a
moment at its end, to add the read's time to the statistics), so the readers' reads overlap,
taking turns at the GIL rather than at a master's lock. Its figures measure how the interpreter
and the machine's scheduler share the GIL among threads (the total scatters from about 0.6 to 2
from run to run with the machine's load) and nothing of the order among the waiters for a
master's lock, so they are printed for information, without a goal.

    python bench/contended_reads.py [seconds] [family ...]   (default: 6 s; tmg-ip rest simulator)

The TMG-IP part needs root for a network namespace of its own (fixed ports 1999 and 2000).
"""
import contextlib
import json
import sys

import benchlib  # noqa: F401  (the path to the test stand-ins and fakes)

from support.exit_script import OUTCOME, PRELUDE, SETUP_LIMIT, master, namespace, rest_fake, script_run, sim_fake, \
    tmg_ip_fake

SPAN = 6.0
THREADS = (2, 4, 8)
GOALS = {
    "tmg-ip": {2: 0.74, 4: 0.70, 8: 0.71},
    "rest": {2: 0.84, 4: 0.71, 8: 0.72},
    "simulator": None,  # informational: the simulator's reads overlap (see above)
}
SHARE = (0.85, 1.15)  # the main thread's reads / the other threads' mean
FAKES = {
    "tmg-ip": (lambda: tmg_ip_fake(0), True),
    "rest": (lambda: rest_fake(0, "127.0.20.240"), False),
    "simulator": (lambda: sim_fake(0), False),
}

# Reader 0 is the main thread; the others start with it at the barrier, and every reader
# reads until the same moment.
READS = r'''
import threading
counts = [0] * %(threads)d
errors = []
until = []
start = threading.Barrier(%(threads)d, action=lambda: until.append(time.monotonic() + %(span)r))

def reads(i):
    start.wait(60)
    end = until[0]
    while time.monotonic() < end:
        try:
            m.read(PORT, 0x10)
        except Tarvosk.IOLinkException:
            pass  # the master's own answer: an exchange all the same
        except Exception as e:
            errors.append("reader %%d: %%s: %%s" %% (i, type(e).__name__, e))
            return
        counts[i] += 1

others = [threading.Thread(target=reads, args=(i,), daemon=True) for i in range(1, %(threads)d)]
ready()
for t in others:
    t.start()
reads(0)
for t in others:
    t.join(30)
say("COUNTS", json.dumps({"counts": counts, "errors": errors}))
base.close()
say("END")
'''


def run(family, threads, span):
    """The reads of each of `threads` readers over `span` s, the main thread's first."""
    make, netns = FAKES[family]
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(make())
        script = PRELUDE + OUTCOME + master(family, 0) + READS % {"threads": threads, "span": span}
        child = stack.enter_context(script_run(script, fake.args))
        child.expect("READY", SETUP_LIMIT)
        child.tell()
        got = json.loads(child.expect("COUNTS", span + 60))
        child.expect("END", 30)
        if got["errors"]:
            raise RuntimeError("%s, %d threads: %s" % (family, threads, got["errors"][:3]))
        return got["counts"]


def main(argv):
    span = SPAN
    if argv and argv[0].replace(".", "", 1).isdigit():
        span = float(argv.pop(0))
    families = argv or list(FAKES)
    goals = benchlib.Goals("contended_reads")
    for family in families:
        alone = run(family, 1, span)[0]
        print("%-46s %d reads in %.0f s" % ("%s: one thread" % family, alone, span))
        for n in THREADS:
            counts = run(family, n, span)
            total, main_thread = sum(counts), counts[0]
            others = sum(counts[1:]) / (n - 1)
            detail = "%d reads (main %s, others %s)" % (total, main_thread, " ".join(map(str, counts[1:])))
            share_detail = "main %d, others' mean %.0f" % (main_thread, others)
            total_label = "%s: %d threads / one thread" % (family, n)
            share_label = "%s: %d threads, main / others" % (family, n)
            if GOALS[family] is None:
                goals.info(total_label, total / alone, detail=detail)
                goals.info(share_label, main_thread / others, detail=share_detail)
            else:
                goals.check(total_label, total / alone, GOALS[family][n], detail=detail)
                goals.within(share_label, main_thread / others, *SHARE, detail=share_detail)
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
