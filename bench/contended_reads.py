"""Threads of a script that read one prompt master in a loop: what the order among the
waiters for the master's lock costs them.

Each case is a script in a child interpreter (as a user's script is) whose threads read one
master in a loop for SPAN seconds: the simulator (no wire), a TMG-IP master and a REST master
on the loopback, each fake master served by this process and answering at once. Figure: the
reads of N threads together against the reads of one thread alone on the same master, in the
same run:

    reads with N threads / reads with one thread            goal >= GOALS[family][N]

One thread alone pays no wait for the lock; N threads share the one master, whose exchanges
take turns, so the ideal is about 1. A lock that hands itself over to the next waiter at
every release (a thread switch each time, where a newcomer could simply take it again) falls
well below. The goals are 0.9 of what the drivers made before their waiters lined up, on an
8-core machine (the median of alternating rounds); figures scatter by a tenth or more from one
run to the next, so compare the medians of a few runs on a quiet machine.

    python bench/contended_reads.py [seconds] [family ...]   (default: 6 s; simulator tmg-ip rest)

The TMG-IP part needs root for a network namespace of its own (fixed ports 1999 and 2000).
"""
import contextlib
import json
import os
import sys
import time

import benchlib  # noqa: F401  (the path to the test stand-ins and fakes)

from support.exit_script import OUTCOME, PRELUDE, SETUP_LIMIT, master, namespace, rest_fake, script_run, sim_fake, \
    tmg_ip_fake

SPAN = 6.0
THREADS = (2, 4, 8)
GOALS = {
    "simulator": {2: 0.77, 4: 0.75, 8: 0.84},
    "tmg-ip": {2: 0.74, 4: 0.70, 8: 0.71},
    "rest": {2: 0.84, 4: 0.71, 8: 0.72},
}
FAKES = {
    "simulator": (lambda: sim_fake(0), False),
    "tmg-ip": (lambda: tmg_ip_fake(0), True),
    "rest": (lambda: rest_fake(0, "127.0.20.240"), False),
}

READS = r'''
import threading
stopping = threading.Event()
counts = [0] * %(threads)d
errors = []

def reads(i):
    while not stopping.is_set():
        try:
            m.read(PORT, 0x10)
        except Tarvosk.IOLinkException:
            pass  # the master's own answer: an exchange all the same
        except Exception as e:
            errors.append("%%s: %%s" %% (type(e).__name__, e))
            return
        counts[i] += 1

threads = [threading.Thread(target=reads, args=(i,), daemon=True) for i in range(%(threads)d)]
ready()
for t in threads:
    t.start()
time.sleep(%(span)r)
stopping.set()
for t in threads:
    t.join(30)
say("COUNTS", json.dumps({"counts": counts, "errors": errors}))
base.close()
say("END")
'''


def run(family, threads, span):
    """The reads that `threads` threads made together over `span` s."""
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
        return sum(got["counts"]), got["counts"]


def main(argv):
    span = SPAN
    if argv and argv[0].replace(".", "", 1).isdigit():
        span = float(argv.pop(0))
    families = argv or list(FAKES)
    goals = benchlib.Goals("contended_reads")
    for family in families:
        alone, _ = run(family, 1, span)
        print("%-46s %d reads in %.0f s" % ("%s: one thread" % family, alone, span))
        for n in THREADS:
            total, counts = run(family, n, span)
            goals.check("%s: %d threads / one thread" % (family, n), total / alone, GOALS[family][n],
                        detail="%d reads (%s)" % (total, " ".join(map(str, counts))))
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
