"""A clean-up from a signal handler or from a stream's callback always finishes.

What a handler's clean-up interrupts is the whole call in progress on its thread, not only
an exchange: a data-storage download of a TMG master is several exchanges with pauses
between them, while the call holds the master's locks. Each case runs a script in a child
interpreter against a fake master of one family served by the test process; the script's
main thread downloads data storage in a loop, and the test sends SIGTERM INTO_LOOP seconds
into the loop (inside a pause or an exchange of one of the downloads). The handler:

- closes the base driver and exits: the process exits with code 0 soon, the close neither
  refused ("busy") nor held up by the interrupted call's locks;
- closes the base driver and returns: the close succeeds, the interrupted download fails
  with DriverException once the handler has returned, the next download fails too, and the
  master receives nothing after the close began.

Python runs a handler wherever the interrupted call runs Python code, not only where it
waits: the TMG-USB rows "in the write of ..." raise the signal from inside the serial
line's own write of one telegram of the first download (a wrapper of pySerial's write), so
that the handler runs inside it.

The kernel gives a process's signal to any of its threads, and Python's own handler notes it
there; only the main thread runs the script's handler, the next time it runs Python code or
the package's own steps let it. The rows "taken by another thread" send SIGTERM to a thread
of the script's own once the first download's first chunk has reached the master: the
handler runs inside that download, at the pause after a chunk, not once the download is
done.

A close from a stream's callback, while another thread reads in a loop, in each family with
a stream: on TMG-USB the callback runs inside the tick that holds the line's lock, and the
reader holds the master's lock while it waits for the line. The close returns, the
stream's timer ends and the process exits cleanly."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, STATE, exit_of, ifm_usb_fake, iq2_ip_fake,
                                 iq2_usb_fake, master, namespace, run_all, script_run, selected, tmg_ip_fake,
                                 tmg_usb_fake, turck_fake)

GONE_WITHIN = 3.0  # the process that closes and exits is gone this soon after the signal
ENDS_WITHIN = 20.0  # a script that goes on after its handler is done this soon
SETTLE = 0.5        # after the close, what the master got is counted again this much later
WORKERS = 4
CHECK = 100         # an event check runs beside the downloads

VALUES = "(0x1234, 0x56789A, 0xCAFE, [(0x18, 0), (0x40, 1)], {0x18: {0: b'application tag'}, 0x40: {1: bytes(range(40))}}, 0)"


class Family:
    """`received(fake)`: what the fake master has received so far (a list)."""

    def __init__(self, fake, script, received, netns=False):
        self.fake, self.script, self.received, self.netns = fake, script, received, netns


FAMILIES = {
    "tmg-usb": Family(lambda: tmg_usb_fake(0), master("tmg-usb", CHECK), lambda fake: fake.peer.requests),
    "tmg-ip": Family(lambda: tmg_ip_fake(0), master("tmg-ip", CHECK), lambda fake: fake.peer.requests, netns=True),
}

HANDLERS = {
    "close and exit": "lambda *a: (say('CLOSING'), base.close(), sys.exit(0))",
    "close and return": "lambda *a: (say('CLOSING'), report('close', base.close), HANDLED.append(True))",
}

# The loop goes on after a failed download, as a service would; it ends after the download
# that a handler which returns interrupted.
LOOP = r'''
import signal
HANDLED = []
signal.signal(signal.SIGTERM, %s)
ready()
%s
say("LOOPING")
while True:
    got = outcome(m.setDataStorage, 0, *%s)
    if HANDLED:
        say("REPORT", json.dumps(["interrupted", got]))
        break
report("next", m.setDataStorage, 0, *%s)
say("REPORT", json.dumps(["state", state()]))
say("END")
'''


# The script raises SIGTERM itself inside the line's write of the first telegram of the
# loop that `WRITES[where]` picks (its bytes, a TMG-USB telegram).
IN_WRITE = r'''
import os
real_write = m.handle.write
armed = [True]

def write(data):
    if armed[0] and (%s)(bytes(data)):
        armed[0] = False
        os.kill(os.getpid(), signal.SIGTERM)
    return real_write(data)

m.handle.write = write
'''
# A thread of the script's own takes the signal, once the test says so.
TAKER = r'''
def take():
    sys.stdin.readline()
    signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

threading.Thread(target=take, name="signal taker", daemon=True).start()
'''
TAKEN = "taken by another thread in the chunks"

WRITES = {
    "the start": "lambda t: t[3] == 0x18",
    "the first chunk": "lambda t: t[3] == 0x17 and t[5] == 0",
    "the last chunk": "lambda t: t[3] == 0x17 and t[5] & 0x80",
}


def run_case(family, handler, into):
    """Runs the loop of `family` with `handler`, SIGTERM `into` seconds into the loop (or,
    `into` a key of WRITES, from inside that write); an Ended with `received`, what the
    master got from the signal on (SETTLE after the end), and `took`, the seconds from the
    signal to the end."""
    in_write, taken = into in WRITES, into == TAKEN
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake())
        script = (PRELUDE + OUTCOME + STATE + family.script + (IN_WRITE % WRITES[into] if in_write else "") +
                  LOOP % (HANDLERS[handler], TAKER if taken else "", VALUES, VALUES))
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        run.tell()
        run.expect("LOOPING", SETUP_LIMIT)
        if taken:
            first_chunk = lambda: any(r[3] == 0x17 for r in list(family.received(fake)))  # noqa: E731
            deadline = time.monotonic() + SETUP_LIMIT
            while not first_chunk() and time.monotonic() < deadline:
                time.sleep(0.002)
            run.tell()
        elif not in_write:
            time.sleep(into)
            run.proc.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        run.expect("CLOSING", SETUP_LIMIT)
        before = len(family.received(fake))
        limit = GONE_WITHIN if handler == "close and exit" else ENDS_WITHIN
        ended = exit_of(run, sent, limit)
        time.sleep(SETTLE)
        ended.received = [repr(r) for r in list(family.received(fake))[before:]]
        return ended


# The signal comes inside the first download's pause after its start (0.5 s), and later in
# the loop (the download's chunks, the next download).
INTO = (0.5, 0.8, 1.1, 1.6)
CASES = {"%s; %s; %.1f s in" % (name, handler, into): (name, handler, into)
         for name in FAMILIES for handler in HANDLERS for into in INTO}
CASES.update({"tmg-usb; %s; in the write of %s" % (handler, where): ("tmg-usb", handler, where)
              for handler in HANDLERS for where in WRITES})
CASES.update({"%s; %s; %s" % (name, handler, TAKEN): (name, handler, TAKEN) for name in FAMILIES for handler in HANDLERS})


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), lambda case: run_case(FAMILIES[case[0]], *case[1:]), WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_handler_closes_between_the_exchanges_of_a_download(outcomes, name):
    family, handler, into = CASES[name]
    ended = outcomes[name].result()
    ended.check_clean()
    assert "busy" not in ended.errors and "Traceback" not in ended.errors, ended.errors
    if handler == "close and exit":
        assert ended.took < GONE_WITHIN, ended.took
        return
    closed = ended.reports.get("close")
    assert closed is not None and "ok" in closed, (closed, ended.errors)
    assert closed["took"] < 1.0, closed
    interrupted = ended.reports.get("interrupted")
    assert interrupted is not None and interrupted.get("driverException"), (interrupted, ended.errors)
    following = ended.reports.get("next")
    assert following is not None and "error" in following, following
    assert "AttributeError" not in following["error"], following
    assert ended.reports.get("state") == [False, False], ended.reports
    # Nothing went out on the line or socket after the close began.
    assert ended.received == [], ended.received


STREAM_CLOSE = STATE + r'''
closed = threading.Event()

def callback(*args):
    if not closed.is_set():
        closed.set()
        report("close", base.close)

stop = threading.Event()

def reader():
    while not stop.is_set():
        try:
            m.readProcessData(PORT, None)
        except Exception:
            pass

ready()
thread = threading.Thread(target=reader, name="reader")
thread.start()
time.sleep(0.3)
m.streamProcessDataStart(PORT, sampleTimeMs=50, callback=callback)
timer = m._pdTimer
closed.wait(10)
stop.set()
thread.join(10)
timer.join(2)
say("REPORT", json.dumps(["after", {"reader alive": thread.is_alive(), "state": state(),
                                     "timer alive": timer.is_alive()}]))
say("END")
'''


# The families with a stream, each with its fake (answering at once) and whether it needs a
# network namespace of its own.
STREAMING = {
    "tmg-usb": (lambda: tmg_usb_fake(0), False),
    "tmg-ip": (lambda: tmg_ip_fake(0), True),
    "turck": (turck_fake, True),
    "iq2-ip": (lambda: iq2_ip_fake(0), False),
    "ifm-usb": (lambda: ifm_usb_fake(0), False),
    "iq2-usb": (lambda: iq2_usb_fake(0), False),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("family", list(STREAMING))
def test_a_stream_callback_closes_while_another_thread_reads(family):
    make, netns = STREAMING[family]
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(make())
        script = PRELUDE + OUTCOME + master(family, 0) + STREAM_CLOSE
        run = stack.enter_context(script_run(script, fake.args))
        run.expect("READY", SETUP_LIMIT)
        since = time.monotonic()
        run.tell()
        ended = exit_of(run, since, ENDS_WITHIN)
    ended.check_clean()
    closed = ended.reports.get("close")
    assert closed is not None and "ok" in closed, (closed, ended.errors)
    assert closed["took"] < 3.0, closed
    assert ended.reports.get("after") == {"reader alive": False, "state": [False, False], "timer alive": False}, \
        ended.reports
