"""An ordinary close that runs inside another call of the package on its thread is not a
signal handler's: a function of a `RepeatTimer` that closes the base driver (a scheduled
shutdown; the timer's thread is inside the package for the timer's whole run), and the
registry's own removal of a base driver, which calls close() itself, also when a subclass
overrides close() and calls super().close().

Each case runs a script in a child interpreter against a fake master of one family served
by the test process, which answers LATE_BY seconds late. A thread of the script's reads
the master in a loop; while one of its reads is in flight, the base driver is closed. The
close returns as an ordinary close does (it may wait for the read in flight, but does not
wait a grace and then end the connection under it), and the read in flight gets its value
(on TMG-IP, whose close ends the base driver's socket first, it may fail with
DriverException).

The scripts of the table run at once, a few at a time; each test checks its own outcome."""
import contextlib
import json
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, exit_of, ifm_ip_fake, ifm_usb_fake, iq2_ip_fake,
                                 master, namespace, rest_fake, run_all, script_run, selected, tmg_ip_fake,
                                 tmg_usb_fake, turck_fake)

LATE_BY = 0.1     # each reply comes this late
INTO_READ = 0.05  # the close begins this long after a read began
PROMPT = 1.4      # the close ends within this (a handler's close waits 1.5 s, then ends the read)
ENDS_WITHIN = 20.0
WORKERS = 4
CHECK = 0


class Family:
    def __init__(self, fake, script, netns=False, ends_socket=False):
        self.fake, self.script, self.netns = fake, script, netns
        # The close ends the base driver's socket first (TMG-IP's shared UDP socket): the
        # read in flight on it fails with DriverException.
        self.ends_socket = ends_socket


FAMILIES = {
    "rest": Family(lambda: rest_fake(LATE_BY, "127.0.20.47"), master("rest", CHECK)),
    "turck": Family(lambda: turck_fake(LATE_BY), master("turck", CHECK), netns=True),
    "tmg-usb": Family(lambda: tmg_usb_fake(LATE_BY), master("tmg-usb", CHECK)),
    "tmg-ip": Family(lambda: tmg_ip_fake(LATE_BY), master("tmg-ip", CHECK), netns=True, ends_socket=True),
    "iq2-ip": Family(lambda: iq2_ip_fake(LATE_BY), master("iq2-ip", CHECK)),
    "ifm-usb": Family(lambda: ifm_usb_fake(LATE_BY), master("ifm-usb", CHECK)),
}

# How the base driver is closed; `closeIt()` reports the close's outcome.
CLOSERS = {
    "a RepeatTimer's function": r'''
def closeIt():
    done = threading.Event()

    def shutdown():
        timer.cancel()
        report("close", base.close)
        done.set()
    timer = Tarvosk.RepeatTimer("shutdown", 0.001, shutdown)
    timer.start()
    done.wait(30)
    timer.join(5)
''',
    "the registry's removal": r'''
def closeIt():
    report("close", C.IoddBaseDriver.commonDrivers.removeBaseDriver, type(base), True)
''',
}

MAIN = r'''
stop = threading.Event()
reading = threading.Event()
reads = []  # [began, outcome] of each read

def reader():
    while not stop.is_set():
        began = time.monotonic()
        reading.set()
        reads.append([began, outcome(m.readProcessData, PORT, None)])

ready()
thread = threading.Thread(target=reader, name="reader")
thread.start()
time.sleep(1.0)  # a few reads first
reading.clear()
reading.wait(10)
time.sleep(%r)
closing = time.monotonic()
closeIt()
stop.set()
thread.join(30)
# The read that was in flight as the close began: the last one that began before it.
inFlight = [got for began, got in reads if began < closing][-1]
say("REPORT", json.dumps(["in flight", inFlight]))
say("REPORT", json.dumps(["before", [got for began, got in reads if began < closing][:-1]]))
say("END")
''' % INTO_READ


def run_case(family, closer, main=MAIN):
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake())
        script = PRELUDE + OUTCOME + family.script + CLOSERS[closer] + main
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        since = time.monotonic()
        run.tell()
        return exit_of(run, since, ENDS_WITHIN)


CASES = {"%s; %s" % (name, closer): (name, closer) for closer in ("a RepeatTimer's function", "the registry's removal")
         for name in FAMILIES}


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "name"), lambda case: run_case(FAMILIES[case[0]], case[1]), WORKERS)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_an_ordinary_close_inside_a_call_leaves_the_read_in_flight_alone(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    assert "Traceback" not in ended.errors, ended.errors
    assert all("ok" in got for got in ended.reports["before"]), ended.reports["before"]
    closed = ended.reports.get("close")
    assert closed is not None and "ok" in closed, (closed, ended.errors)
    assert closed["took"] < PROMPT, closed
    in_flight = ended.reports.get("in flight")
    assert in_flight is not None, in_flight
    if FAMILIES[CASES[name][0]].ends_socket and "error" in in_flight:
        assert in_flight["driverException"], in_flight
    else:
        assert "ok" in in_flight, in_flight


# A subclass of the family's base driver overrides close() and calls super().close(): the
# registry's removal calls the override, whose call of the package's close is the package's
# own work, not an interruption. The read in flight is held OVERRIDE_LATE s by the master.
OVERRIDE_LATE = 2.2


def overridden(family):
    """The family's set-up lines, after which the base driver is of a subclass whose close()
    calls super().close() (the registry keeps it under the family's class)."""
    return master(family, CHECK) + r'''
FAMILY_TYPE = type(base)

class OwnBase(FAMILY_TYPE):
    def close(self):
        super().close()

base.__class__ = OwnBase
'''


CLOSERS["the registry's removal of an override"] = r'''
def closeIt():
    report("close", C.IoddBaseDriver.commonDrivers.removeBaseDriver, FAMILY_TYPE, True)
'''
OVERRIDE_FAMILIES = {
    "rest": Family(lambda: rest_fake(OVERRIDE_LATE, "127.0.20.49"), overridden("rest")),
    "ifm-ip": Family(lambda: ifm_ip_fake(OVERRIDE_LATE), overridden("ifm-ip"), netns=True),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("family", list(OVERRIDE_FAMILIES))
def test_a_close_override_called_by_the_registry_is_an_ordinary_close(family):
    ended = run_case(OVERRIDE_FAMILIES[family], "the registry's removal of an override")
    ended.check_clean()
    assert "Traceback" not in ended.errors, ended.errors
    closed = ended.reports.get("close")
    assert closed is not None and "ok" in closed, (closed, ended.errors)
    # The close leaves the request in flight to end on its pool (it cuts nothing).
    assert closed["took"] < 1.0, closed
    in_flight = ended.reports.get("in flight")
    assert in_flight is not None and "ok" in in_flight, in_flight
