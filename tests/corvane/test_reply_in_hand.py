"""A reply in hand is never owed: once an exchange has taken its reply off the wire, what
interrupts it afterwards (Ctrl-C, a SIGALRM handler's TimeoutError) leaves nothing for the
next exchange with that master to wait for.

The master answers at once. The script's own code runs inside the exchange after the reply
came: the API object's logger (at its receive line) or the statistics object of the call
(at its receive duration), where the signal is raised on the main thread, once. The read
ends with the handler's exception; the next reads of the master take far less than one
time-out (an owed reply would be waited for until the interrupted exchange's deadline) and
give their own values.

The rows are the families and the places where code of the script runs between the reply's
arrival and the moment the exchange notes it taken: the TMG-IP exchange of TMG-IP and
Balluff (receive line, statistics), TMG-USB (receive line, statistics) and ifm-USB
(statistics; its receive line comes after the reply is noted taken)."""
import contextlib
import json

import pytest

from support.exit_script import (FAMILY_FAKES, MASTERS, OUTCOME, PRELUDE, SETUP_LIMIT, TRAPS, answering,
                                 namespace, reports_of, run_all, script_run, selected)

TIMEOUT = 4     # the masters' time-out: an owed reply would hold the next read up to 1-2 of them
PROMPT = 2.0    # the next reads take less than this (half a time-out)
A, B = 0x10, 0x11  # the interrupted read and the next one (answering(): b"reader 0", b"reader 1")

BODY = TRAPS + r'''
expected = {"read B": outcome(m.read, PORT, ARGS["B"]), "read A": outcome(m.read, PORT, ARGS["A"])}
armed[0] = True
try:
    m.read(PORT, ARGS["A"], 0, stat)
    first = "returned"
except BaseException as e:
    first = type(e).__name__
say("FIRST", json.dumps([first, not armed[0]]))
report("read B", m.read, PORT, ARGS["B"])
report("read A", m.read, PORT, ARGS["A"])
say("EXPECTED", json.dumps(expected))
say("END")
'''

HOOKS = {"tmg-ip": ("logger", "receiveDuration"), "balluff": ("logger", "receiveDuration"),
         "tmg-usb": ("logger", "receiveDuration"), "ifm-usb": ("receiveDuration",)}

CASES = {(family, hook, kind): (family, hook, kind) for family, hooks in HOOKS.items() for hook in hooks
         for kind in ("KeyboardInterrupt", "TimeoutError")}


def run_case(case):
    family, hook, kind = case
    make, netns = FAMILY_FAKES[family]
    script = PRELUDE + OUTCOME + MASTERS[family] % {"check": 0, "long": TIMEOUT} + BODY
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(answering(family, make)())
        args = dict(fake.args, hook=hook, kind=kind, A=A, B=B)
        run = stack.enter_context(script_run(script, args))
        first, fired = json.loads(run.expect("FIRST", SETUP_LIMIT))
        expected = json.loads(run.expect("EXPECTED", SETUP_LIMIT))
        run.expect("END", SETUP_LIMIT)
        reports = reports_of(run.seen)
        return first, fired, expected, reports, run.errors()


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "case"), run=run_case)


@pytest.mark.parametrize("case", list(CASES), ids=["-".join(c) for c in CASES])
def test_the_next_read_waits_for_no_reply_already_taken(outcomes, case):
    family, hook, kind = case
    first, fired, expected, reports, errors = outcomes[case].result()
    assert fired, "the signal was not raised inside the exchange"
    assert first == kind, errors
    assert all("ok" in got for got in expected.values()), expected
    for name, got in reports.items():
        assert got.get("ok") == expected[name]["ok"], (name, got, expected[name])
        assert got["took"] < PROMPT, (name, got)
    assert set(reports) == set(expected)
