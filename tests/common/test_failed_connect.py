"""A master's connect that fails after it registered the master as active (here: the thread
of its event check, or of Turck's connection refresh timer, cannot start) is undone: the
failure reaches the caller, the master is left not connected and not registered as active,
its connection closed, and a later connect works in full, its timer running. A request to stop
that the undo meets in one of its steps goes on in place of the connect's failure, the last one
where it meets two.

Each family's master runs in a script in a subprocess against the family's fake served by
the test process, with the exit scripts' runner, prelude and master set-ups
(support.exit_script); the script reports each call's outcome."""
import contextlib
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk

from support.exit_script import (
    FAMILY_FAKES, OUTCOME, PRELUDE, SETUP_LIMIT, STATE, Fake, exit_of, master, namespace, script_run)

# The master, connected by its set-up, is disconnected; its connect then meets a RepeatTimer
# whose thread cannot start, as when the system has no thread left; once timers start again
# it is connected once more.
UNSTARTABLE = STATE + r'''
m.disconnect()
real = Tarvosk.RepeatTimer

class Unstartable(real):
    def start(self):
        raise RuntimeError("can't start new thread")

def timers():
    return [t.name.split(" (")[0] for t in threading.enumerate() if isinstance(t, real) and t.is_alive()]

Tarvosk.RepeatTimer = Unstartable
report("connect", m.connect)
report("state", state)
Tarvosk.RepeatTimer = real
report("again", m.connect)
report("then", state)
report("timers", timers)
m.disconnect()
say("END")
'''

SIM = r'''
from kestrix.base import _Quellin
m = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 1}).getSimMasterDrivers("sim")
m.connect()
'''


@contextlib.contextmanager
def no_master():
    made = Fake({}, lambda info: None)
    made.sent = None
    yield made


# name: (fake, in a network namespace, the master's set-up, the timer a connect starts)
ROWS = {"%s, event check" % family: (*FAMILY_FAKES[family], master(family, 1), "EventTimer")
        for family in FAMILY_FAKES}
ROWS["turck, connection refresh"] = (*FAMILY_FAKES["turck"], master("turck", 0), "connection timer")
ROWS["simulator, event check"] = (no_master, False, SIM, "EventTimer")


@pytest.mark.parametrize("row", list(ROWS))
def test_a_connect_whose_timer_cannot_start_is_undone(row):
    make, netns, setup, timer = ROWS[row]
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(make())
        run = stack.enter_context(script_run(PRELUDE + OUTCOME + setup + UNSTARTABLE, fake.args))
        run.expect("END", SETUP_LIMIT)
        ended = exit_of(run, time.monotonic())
    ended.check_clean()
    got = ended.reports
    try:
        assert got["connect"]["error"] == "RuntimeError: can't start new thread"
        assert got["state"]["ok"] == "[False, False]"  # not connected, not registered as active
        assert "ok" in got["again"]
        assert got["then"]["ok"] == "[True, True]"
        assert got["timers"]["ok"] == repr([timer])  # the new connect's timer runs
    except (AssertionError, KeyError) as e:
        raise AssertionError("%r\nreports: %s\nstderr:\n%s" % (e, got, ended.errors)) from None


# The simulator's connect fails after it started its event check; its undo meets a request to stop
# in the stop of the event check (Ctrl-C in the wait for the timer's thread) and another in the
# removal of the master's registration (a handler's SystemExit), each raised once the step's own
# work is done. The later one reaches the caller; every step is taken all the same.
@pytest.mark.parametrize("first, last", [(KeyboardInterrupt, SystemExit), (SystemExit, KeyboardInterrupt)],
                         ids=["Ctrl-C, then SystemExit", "SystemExit, then Ctrl-C"])
def test_the_last_request_to_stop_that_the_undo_meets_reaches_the_caller(first, last):
    from kestrix.base import _Quellin

    base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 1})
    try:
        m = base.getSimMasterDrivers("sim")
        setup, stop, remove = m._setupEventTimer, m._stopEventTimer, m._disconnectMaster

        def setup_then_fail():
            setup()
            raise Tarvosk.DriverException("the connect fails")

        def stop_then(*args):
            stop(*args)
            raise first()

        def remove_then(*args):
            remove(*args)
            raise last(3) if last is SystemExit else last()

        m._setupEventTimer, m._stopEventTimer, m._disconnectMaster = setup_then_fail, stop_then, remove_then
        try:
            m.connect()
            ended = None
        except BaseException as e:  # noqa: BLE001 - which request to stop came out is the point
            ended = e
        finally:
            del m._setupEventTimer, m._stopEventTimer, m._disconnectMaster
        assert type(ended) is last, repr(ended)
        assert not m.connected()
        assert m.address not in _Quellin.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
        deadline = time.monotonic() + 2  # the cancelled timer's thread ends in a moment
        while any(t.name.startswith("EventTimer") for t in threading.enumerate()) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [t.name for t in threading.enumerate() if t.name.startswith("EventTimer")] == []
    finally:
        base.close()
