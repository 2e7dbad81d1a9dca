"""A request that went out again owes the replies of its earlier sends: what ends the call
after the repeat's reply came (Ctrl-C, a SIGALRM handler's TimeoutError, raised in the script's
own logger or statistics) leaves them owed, so that no later read takes the late reply of an
earlier send for its own.

The master's time-out is 1 s with 2 receive retries: the driver sends the read of index A again
2 s after its first send. The master answers that first send LATE s after it, the repeat at
once, and every request after that SLOW s late (the reads then wait on the wire, where a late
reply finds them). Inside the repeat's exchange, at the script's hook (the receive line of the
logger, the receive figure or the exchange's figure of the statistics object given to the read),
the signal is raised on the main thread, once (or not at all: the read returns its own value).
Then the main thread reads index B and another thread index C, in a loop, until well after the
late reply came: each read gives its own value, and the first one waits for the late reply and
its own, not for a time-out more."""
import contextlib
import json

import pytest

from support.exit_script import (FAMILY_FAKES, MASTERS, OUTCOME, PRELUDE, SETUP_LIMIT, TRAPS, answering,
                                 namespace, run_all, script_run, selected)

# Its time bounds (fractions of a second around a late reply or a signal) need a machine
# that is not full of other tests: it runs in the serial pass of scripts/test.sh.
pytestmark = pytest.mark.serial

TIMEOUT = 1      # the master's time-out (s); the repeat goes out after 2 of them
LATE = 2.6       # the first send's reply comes this late, after the repeat was answered
SLOW = 0.2       # the requests after the repeat are answered this late
A, B, C = 0x10, 0x11, 0x12  # the interrupted read, the main thread's reads, the thread's reads

BODY = TRAPS + r'''
LATE = ARGS["late"]
own = {index: repr(m.read(PORT, index)) for index in (ARGS["A"], ARGS["B"], ARGS["C"])}
ready()  # the test makes the master answer late
armed[0] = True
start = time.monotonic()
try:
    value = repr(m.read(PORT, ARGS["A"], 0, stat))
    first = "returned" if value == own[ARGS["A"]] else "returned " + value
except BaseException as e:
    first = type(e).__name__
say("FIRST", json.dumps([first, not armed[0], round(time.monotonic() - start, 2)]))

until = start + LATE + 1.0  # well after the late reply
got = {"B": [], "C": []}

def reads(name, index):
    while time.monotonic() < until:
        began = time.monotonic()
        try:
            value = repr(m.read(PORT, index))
        except Exception as e:
            value = "%s: %s" % (type(e).__name__, e)
        got[name].append([value == own[index], value, round(time.monotonic() - began, 2)])

thread = threading.Thread(target=reads, args=("C", ARGS["C"]))
thread.start()
reads("B", ARGS["B"])
thread.join()
say("READS", json.dumps(got))
'''

HOOKS = ("logger", "receiveDuration", "sendReceiveDuration")
# Each family with each hook and signal, and once with no signal: the read returns the repeat's
# reply, and the late one is still owed.
CASES = {(family, hook, kind): (family, hook, kind) for family in ("tmg-ip", "balluff")
         for hook, kinds in [(h, ("KeyboardInterrupt", "TimeoutError")) for h in HOOKS] + [("none", ("none",))]
         for kind in kinds}


def run_case(case):
    family, hook, kind = case
    make, _ = FAMILY_FAKES[family]
    script = PRELUDE + OUTCOME + MASTERS[family] % {"check": 0, "long": TIMEOUT} + BODY
    with contextlib.ExitStack() as stack:
        stack.enter_context(namespace())
        fake = stack.enter_context(answering(family, make)())
        args = dict(fake.args, hook=hook, kind=kind, late=LATE, A=A, B=B, C=C)
        run = stack.enter_context(script_run(script, args))
        run.expect("READY", SETUP_LIMIT)
        peer = fake.peer
        peer.rule(None, "late", LATE)        # the first send of A
        peer.rule(None, "answer")            # its repeat, at once
        peer.rule(None, "late", SLOW, times=10 ** 6)
        run.tell()
        first = json.loads(run.expect("FIRST", SETUP_LIMIT))
        reads = json.loads(run.expect("READS", SETUP_LIMIT))
        return first, reads, run.errors()


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "case"), run=run_case)


@pytest.mark.parametrize("case", list(CASES), ids=["-".join(c) for c in CASES])
def test_a_late_reply_to_an_earlier_send_answers_no_other_read(outcomes, case):
    family, hook, kind = case
    (first, fired, took), reads, errors = outcomes[case].result()
    assert fired == (hook != "none"), "the signal was not raised inside the exchange"
    # Without a signal the read returns, and with its own value ("returned" only then).
    assert first == (kind if hook != "none" else "returned"), errors
    # Sent again after two time-outs and answered at once: the repeat waits for no late reply.
    assert 2 * TIMEOUT - 0.1 <= took < LATE, "the read took %s s" % took
    for name, values in reads.items():
        assert values, (name, errors)
        assert all(ok for ok, _, _ in values), (name, values)
    # The main thread's first read waits for the late reply (LATE - 2 * TIMEOUT), then for its own
    # (SLOW): not for more owed replies until their deadline, a time-out and more after the repeat.
    assert reads["B"][0][2] < LATE - 2 * TIMEOUT + SLOW + 0.5, reads["B"]
