"""A SIGTERM handler that closes the base driver and exits,

    signal.signal(signal.SIGTERM, lambda *a: (base.close(), sys.exit(0)))

on the HTTP families (REST, ifm-IP, each HTTP way), while the script's main thread reads
multi data from the master in a loop and the master's events are checked every 0.1 s. The
process ends with code 0 soon after the signal, wherever in the loop the signal comes. Each
case puts the signal at one point that the package's HTTP requests pass on the main thread:

- "queue held": a thread of the script's own holds the mutex of the master's pool queue
  until the main thread waits for it, takes the signal and releases the mutex just after.
  The main thread then takes the mutex with the handler pending: the handler must not run
  between the take and the release (its SystemExit would leave the mutex taken, and
  urllib3's exit hook, which empties the queue, would wait for it for ever);
- "response let go": the signal comes the second time something asks whether a response of
  the master is closed (urllib3's `closed`: on urllib3's path the package's body read asks
  first; then io's finalizer asks as the last reference to the response goes, and drops
  what a handler raised there, so that the call went on as if no signal had come). Where
  nothing asks any more, the signal comes a few reads later in the loop itself.

The fake masters run in a network namespace of the test's own (fixed ports); the scripts of
the table run at once, a few at a time, and each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (MULTI_IFM, MULTI_REST, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, exit_of,
                                 ifm_ip_fake, master, namespace, rest_fake, run_all, script_run, selected)

CHECK = 0.1        # the master's event check (s)
GONE_WITHIN = 6.0  # the process is gone this soon after the signal
WORKERS = 4        # scripts that run at once

# One pass of the main thread's loop: multi data of the master.
OPS = {"rest": MULTI_REST, "ifm-ip": MULTI_IFM}

# Where the signal comes: `tick(n)`, called after the n-th pass of the loop, sets it up.
ENDINGS = {
    "queue held": r'''
import threading

def waits_for_queue(main):
    """Whether the main thread waits for the queue's mutex: its innermost Python frame is the
    pool's take or give-back (or the host queue's `with` in it)."""
    frame = sys._current_frames().get(main)
    return frame is not None and frame.f_code.co_name in ("_get_conn", "_put_conn", "__enter__")

def hold(places, main):
    with places.mutex:
        while not waits_for_queue(main):
            time.sleep(0.002)
        time.sleep(0.05)
        say("SIGNAL")
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)  # this thread takes it
        time.sleep(0.05)

def tick(n):
    if n == 3:
        places = next(p.pool for p in base._http.pools._container.values() if p.host == ARGS["host"])
        threading.Thread(target=hold, args=(places, threading.main_thread().ident), name="queue holder",
                         daemon=True).start()
''',
    "response let go": r'''
import urllib3.response

plain_closed = urllib3.response.HTTPResponse.closed
armed, asked, fired = [], [], []

def closed(self):
    if armed and not fired:
        asked.append(True)
        if len(asked) == 2:
            fired.append(True)
            say("SIGNAL")
            signal.raise_signal(signal.SIGTERM)  # the handler runs at the next step, in here
    return plain_closed.fget(self)

urllib3.response.HTTPResponse.closed = property(closed)

def tick(n):
    if n == 3:
        armed.append(True)
    if n == 30 and not fired:
        fired.append(True)
        say("SIGNAL")
        signal.raise_signal(signal.SIGTERM)
''',
}

MAIN = r'''
import signal
signal.signal(signal.SIGTERM, lambda *a: (base.close(), sys.exit(0)))
ready()
n = 0
while True:
    op()
    n += 1
    tick(n)
'''

FAKES = {"rest": rest_fake, "ifm-ip": ifm_ip_fake}
WAYS = {"short way": SHORT_WAY, "urllib3's path": URLLIB3_WAY}

CASES = {"%s, %s; %s" % (family, way, ending): (family, way, ending)
         for family in FAKES for way in WAYS for ending in ENDINGS}


def run_case(family, way, ending):
    """Runs the script until its process is gone; an Ended whose `took` counts from the
    signal."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(FAKES[family]())
        script = PRELUDE + master(family, CHECK) + OPS[family] + ENDINGS[ending] + MAIN
        run = stack.enter_context(script_run(script, fake.args, WAYS[way]))
        json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        run.tell()
        run.expect("SIGNAL", SETUP_LIMIT)
        return exit_of(run, time.monotonic(), GONE_WITHIN)


@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the scripts of the tests this session runs from this module, WORKERS at a time
    (a network namespace is its thread's); a future per case."""
    return run_all(CASES, selected(request, "name"), lambda case: run_case(*case), WORKERS)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_sigterm_handler_that_closes_and_exits_ends_the_process(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
