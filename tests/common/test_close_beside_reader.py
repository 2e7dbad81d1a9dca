"""A close is bounded by the exchanges in progress when it began.

A thread of the script reads the master in a loop (a read of one exchange, or an operation
of several); the main thread or a SIGTERM handler closes the base driver while a read is in
flight. Once the close has begun, no read that begins later reaches the master: each fails
at once with DriverException, so a reader that loops cannot keep the close waiting (the
host's locks are not fair: the reader would take the master's lock back after each read
before the close had it). An operation in flight sends none of its remaining exchanges, so
the close does not wait for the rest of it. A handler that closes and exits ends the
process soon after the exchange in flight.

Each case runs a script in a child interpreter against a fake master of one family served
by the test process; the master answers LATE s late. The scripts of the table run at once,
a few at a time; each test checks its own outcome."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, exit_of, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake,
                                 master, namespace, rest_fake, run_all, script_run, selected, tmg_ip_fake,
                                 tmg_usb_fake, turck_fake, balluff_fake)

WORKERS = 4
ENDS_WITHIN = 30.0


class Family:
    def __init__(self, fake, script, netns=False):
        self.fake, self.script, self.netns = fake, script, netns


def families(late):
    return {
        "rest": Family(lambda: rest_fake(late, "127.0.20.48"), master("rest", 0)),
        "turck": Family(lambda: turck_fake(late), master("turck", 0), netns=True),
        "tmg-usb": Family(lambda: tmg_usb_fake(late), master("tmg-usb", 0)),
        "tmg-ip": Family(lambda: tmg_ip_fake(late), master("tmg-ip", 0), netns=True),
        "balluff": Family(lambda: balluff_fake(late), master("balluff", 0), netns=True),
        "iq2-ip": Family(lambda: iq2_ip_fake(late), master("iq2-ip", 0)),
        "iq2-usb": Family(lambda: iq2_usb_fake(late), master("iq2-usb", 0)),
        "ifm-usb": Family(lambda: ifm_usb_fake(late), master("ifm-usb", 0)),
    }


# What the reader does in its loop: a read of one exchange, or a data-storage upload (many
# exchanges with the master, where the family has one).
READS = {
    "read": "m.readProcessData(PORT, None)",
    "operation": "m.getDataStorage(PORT)",
}
OPERATION_FAMILIES = ("tmg-usb", "tmg-ip", "balluff")

MAIN = r'''
import signal
stop = threading.Event()
reading = threading.Event()
reads = []  # [began, outcome] of each read
closing = []

def reader():
    while not stop.is_set():
        began = time.monotonic()
        reading.set()
        reads.append([began, outcome(lambda: %(read)s)])

def summary():
    began = closing[0]
    say("REPORT", json.dumps(["in flight", [got for b, got in reads if b < began][-1:]]))
    say("REPORT", json.dumps(["later", [got for b, got in reads if b >= began]]))

def on_term(signum, frame):
    closing.append(time.monotonic())
    base.close()
    stop.set()
    summary()
    say("END")
    os._exit(0)

ready()
thread = threading.Thread(target=reader, name="reader", daemon=True)
thread.start()
time.sleep(0.5)
reading.clear()
reading.wait(10)
time.sleep(0.05)
if %(by_signal)r:
    signal.signal(signal.SIGTERM, on_term)
    say("SIGNAL_ME")
    time.sleep(60)
closing.append(time.monotonic())
report("close", base.close)
stop.set()
thread.join(30)
summary()
say("END")
'''


def run_case(family, read, late, by_signal):
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake())
        script = PRELUDE + OUTCOME + family.script + MAIN % {"read": READS[read], "by_signal": by_signal}
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        since = time.monotonic()
        if by_signal:
            run.expect("SIGNAL_ME", SETUP_LIMIT)
            since = time.monotonic()
            run.proc.send_signal(signal.SIGTERM)
        ended = exit_of(run, since, ENDS_WITHIN)
        ended.late = late
        return ended


CASES = {}
for _late in (0.3, 1.5):
    for _name, _family in families(_late).items():
        for _read in READS:
            if _read == "operation" and _name not in OPERATION_FAMILIES:
                continue
            for _by_signal in (False, True):
                if _by_signal and _late != 1.5:
                    continue
                _key = "%s; %s; %s s late; %s" % (_name, _read, _late, "SIGTERM handler" if _by_signal else "main thread")
                CASES[_key] = (_family, _read, _late, _by_signal)


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), lambda case: run_case(*case), WORKERS)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_close_beside_a_reader_waits_only_for_the_exchange_in_progress(outcomes, name):
    ended = outcomes[name].result()
    _family, read, late, by_signal = CASES[name]
    assert ended.code == 0, (ended.code, ended.errors)
    assert "Traceback" not in ended.errors, ended.errors
    later = ended.reports["later"]
    # No read that began once the close had begun was sent: each failed at once (it waited
    # at most for the master's lock, held by the exchange in flight), with DriverException
    # (or, once the close has disconnected the master, a data-storage call's
    # MasterNotConnectedException).
    for got in later:
        assert "error" in got, later
        assert got["driverException"] or got["error"].startswith("MasterNotConnectedException"), later
        assert got["took"] < late + 1.0, later
    in_flight = ended.reports["in flight"]
    if in_flight and "error" in in_flight[0]:
        assert in_flight[0]["driverException"], in_flight
    if by_signal:
        # The process ends soon after the exchange in flight (and the close's own).
        assert ended.took < 4 * late + 1.5, ended.took
    else:
        closed = ended.reports["close"]
        assert "ok" in closed, closed
        # The exchange in flight, and the close's own exchanges with the master at most.
        assert closed["took"] < 4 * late + 1.0, closed
