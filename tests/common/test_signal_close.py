"""A signal handler that cleans up while the main thread is inside an exchange with a
master: the usual way to shut down on SIGTERM,

    signal.signal(signal.SIGTERM, lambda *a: (base.close(), sys.exit(0)))

The handler runs on the main thread, inside the read it interrupted, while that read holds
the master's exchange lock. Each case runs a script in a child interpreter against a fake
master of one family served by the test process: the master answers LATE_BY seconds late
(well within the driver's time-out of LONG seconds), the script's main thread reads an
ISDU index, and the test sends SIGTERM INTO_READ seconds into the read. The handlers:

- closes the base driver and exits: the process exits with code 0 soon, well before the
  late reply, with no crash text and no raw AttributeError (the close ends the interrupted
  exchange's connection instead of waiting for the lock its own thread holds);
- makes a request to the interrupted master, then closes and exits: the request fails at
  once with DriverException (it would wait for ever for that lock);
- closes and returns: the close itself succeeds, and the interrupted read fails at once
  with the family's DriverException;
- on the HTTP families (REST, ifm-IP, both HTTP ways) also a master's disconnect alone that
  returns: the same. There the fake master counts what it got: the interrupted read went out
  once (a cut request is not sent again, on a retry or a new connection).

The scripts of the table run at once, a few at a time; each test checks its own outcome.

A handler's request during a stream stop of the main thread (the stop itself, or a
disconnect with the stream running; TMG-IP, Balluff): the stop's finishing read waits for
the master's late reply to the stop telegram while it holds the stream's wire lock, and
SIGTERM comes INTO_READ seconds into the stop. Likewise during a REST master's event poll,
which holds the master's poll lock. The handler's request to the same master fails at once
with DriverException (it would wait for ever for the lock its own thread holds), then the
handler closes and exits."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, balluff_fake, exit_of,
                                 ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake,
                                 run_all, script_run, selected, tmg_ip_fake, tmg_usb_fake, turck_fake)

LATE_BY = 10.0    # the master's reply comes this late (the drivers wait up to LONG)
INTO_READ = 0.4   # SIGTERM comes this long after the read began
GONE_WITHIN = 6.0  # the process is gone this soon after the signal (the reply would come after LATE_BY)
PROMPT = 3.0      # a call that fails "at once" takes less than this
WORKERS = 4       # scripts that run at once
CHECK = 0         # the master's event check: off, the read is the one inside the exchange

STREAM = "m.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=False)\n"


class Family:
    """`requests(fake)`: the list of HTTP requests the fake master got (HTTP families)."""

    def __init__(self, fake, script, netns=False, env=SHORT_WAY, requests=None):
        self.fake, self.script, self.netns, self.env, self.requests = fake, script, netns, env, requests


def rest_requests(fake):
    return fake.peer.peer.requests


def ifm_requests(fake):
    return fake.peer.http.requests


FAMILIES = {
    "tmg-usb": Family(tmg_usb_fake, master("tmg-usb", CHECK)),
    "iq2-usb": Family(iq2_usb_fake, master("iq2-usb", CHECK)),
    "tmg-ip": Family(tmg_ip_fake, master("tmg-ip", CHECK), netns=True),
    "tmg-ip with a stream": Family(tmg_ip_fake, master("tmg-ip", CHECK) + STREAM, netns=True),
    "balluff with a stream": Family(balluff_fake, master("balluff", CHECK) + STREAM, netns=True),
    "ifm-ip, short way": Family(ifm_ip_fake, master("ifm-ip", CHECK), netns=True, requests=ifm_requests),
    "ifm-ip, urllib3's path": Family(ifm_ip_fake, master("ifm-ip", CHECK), netns=True, env=URLLIB3_WAY,
                                     requests=ifm_requests),
    "ifm-usb": Family(ifm_usb_fake, master("ifm-usb", CHECK)),
    "iq2-ip": Family(iq2_ip_fake, master("iq2-ip", CHECK)),
    "turck": Family(turck_fake, master("turck", CHECK), netns=True),
    "rest, short way": Family(lambda answer: rest_fake(answer, "127.0.20.43"), master("rest", CHECK),
                              requests=rest_requests),
    "rest, urllib3's path": Family(lambda answer: rest_fake(answer, "127.0.20.44"), master("rest", CHECK),
                                   env=URLLIB3_WAY, requests=rest_requests),
}

# The handlers. The script reads after READING; a handler that returns lets the read's
# outcome be reported.
HANDLERS = {
    "close and exit": "lambda *a: (base.close(), sys.exit(0))",
    "request, close and exit": "lambda *a: (report('request', m.read, PORT, 0x10), base.close(), sys.exit(0))",
    "close and return": "lambda *a: report('close', base.close)",
    "disconnect and return": "lambda *a: m.disconnect()",
}

MAIN = r'''
import signal
signal.signal(signal.SIGTERM, %s)
ready()
say("READING")
report("read", m.read, PORT, 0x10)
say("END")
'''


def run_case(family, handler):
    """Runs the script of `family` with `handler` until its process is gone; returns an
    Ended, and the seconds from the signal to the end as its `took`."""
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(LATE_BY))
        script = PRELUDE + OUTCOME + family.script + MAIN % HANDLERS[handler]
        run = stack.enter_context(script_run(script, fake.args, family.env))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        before = len(family.requests(fake)) if family.requests else 0
        run.tell()
        run.expect("READING", SETUP_LIMIT)
        time.sleep(INTO_READ)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        ended = exit_of(run, sent, GONE_WITHIN)
        if family.requests:
            time.sleep(0.3)  # a request sent just before the end reaches the fake's list
            ended.requests = len(family.requests(fake)) - before
        return ended


CASES = {"%s; %s" % (name, handler): (name, handler) for name in FAMILIES for handler in HANDLERS
         if handler != "disconnect and return"}
# A master's disconnect alone, on the HTTP families (it ends the request to that master).
CASES.update({"%s; disconnect and return" % name: (name, "disconnect and return")
              for name, family in FAMILIES.items() if family.requests})


@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the scripts of the tests this session runs from this module, WORKERS at a time
    (a network namespace is its thread's); a future per case."""
    return run_all(CASES, selected(request, "name"), lambda case: run_case(FAMILIES[case[0]], case[1]), WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_signal_handler_that_closes_the_driver_during_a_read(outcomes, name):
    family, handler = CASES[name]
    ended = outcomes[name].result()
    ended.check_clean()
    assert "AttributeError" not in ended.errors, ended.errors
    assert "Failed to get lock" not in ended.errors, ended.errors
    assert "Traceback" not in ended.errors, ended.errors
    if handler == "request, close and exit":
        got = ended.reports.get("request")
        assert got is not None and got.get("driverException"), (got, ended.errors)
        assert got["took"] < PROMPT, got
    if handler == "close and return":
        closed = ended.reports.get("close")
        assert closed is not None and "ok" in closed, (closed, ended.errors)
    if handler.endswith("and return"):
        got = ended.reports.get("read")
        assert got is not None and got.get("driverException"), (got, ended.errors)
        assert got["took"] < INTO_READ + PROMPT, got
        assert "END" in ended.seen
    if FAMILIES[family].requests:
        # The interrupted read went out once: no retry, no new connection, nothing else sent.
        assert ended.requests == 1, ended.requests


# What the main thread does when the signal comes, and the handler's request to the same
# master: (family, the main thread's call, the handler's request).
HELD_CASES = {
    "tmg-ip; stream stop": ("tmg-ip with a stream", "m.streamProcessDataStop()", "m.read(PORT, 0x10)"),
    "tmg-ip; disconnect with a stream": ("tmg-ip with a stream", "m.disconnect()", "m.read(PORT, 0x10)"),
    "balluff; stream stop": ("balluff with a stream", "m.streamProcessDataStop()", "m.read(PORT, 0x10)"),
    "balluff; disconnect with a stream": ("balluff with a stream", "m.disconnect()", "m.read(PORT, 0x10)"),
    "rest; event poll": ("rest, short way", "m.readEvent(PORT)", "m.readEvent(PORT)"),
}

HELD_MAIN = r'''
import signal
signal.signal(signal.SIGTERM, lambda *a: (report("request", lambda: %s), base.close(), sys.exit(0)))
ready()
say("CALLING")
report("call", lambda: %s)
say("END")
'''


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", list(HELD_CASES))
def test_a_handlers_request_during_a_stop_or_a_poll_fails_at_once(case):
    name, call, request = HELD_CASES[case]
    family = FAMILIES[name]
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(LATE_BY))
        script = PRELUDE + OUTCOME + family.script + HELD_MAIN % (request, call)
        run = stack.enter_context(script_run(script, fake.args, family.env))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        run.expect("CALLING", SETUP_LIMIT)
        time.sleep(INTO_READ)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        ended = exit_of(run, sent, GONE_WITHIN)
    ended.check_clean()
    assert "Traceback" not in ended.errors, ended.errors
    got = ended.reports.get("request")
    assert got is not None and got.get("driverException"), (got, ended.errors)
    assert got["took"] < PROMPT, got
