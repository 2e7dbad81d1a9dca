"""The interpreter exits cleanly while a background thread of the system is blocked in
Python code: when the thread wakes after finalisation began, the interpreter ends it
(pthread_exit, a forced unwind of its C++ frames), which every guard must let pass."""
import contextlib
import os
import subprocess
import time

import pytest

from support import exit_script
from support.child import command
from support.exit_script import (EXIT_LIMIT, FINALISER, FINALISER_CODE, HANDLER_FIRST, SETUP_LIMIT, Case, Fake,
                                 exit_of, master, rest_fake, script_run, table_outcomes, tmg_ip_fake)

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = r'''
import functools, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane  # noqa: F401
from kestrix.base import _Quellin
from support.api import install_api
from support.device_description import builtin_device

class Slow:  # a finalisation that takes a while, e.g. a driver's __del__ closing it
    def __del__(self, sleep=time.sleep):
        sleep(2.5)

keep = Slow()
# Blocks in C: the thread wakes while the interpreter finalises (after the exit hooks'
# 2 s for timers and during Slow's finalisation).
block = functools.partial(time.sleep, 3.0)

def master():
    install_api(0)
    if _Quellin.IoddBaseDriver.globalStat is None:
        _Quellin.IoddBaseDriver.globalStat = Tarvosk.Statistics([_Quellin.Sim])
    base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0.01})
    m = base.getSimMasterDrivers("sim")
    m.connect()
    return m
'''

BLOCKED = {
    "repeat timer callback": 'Tarvosk.RepeatTimer("t", 0.01, block).start()',
    "event tick": 'm = master()\nm.hasConnectionError = block',
    "stream tick": (
        'm = master()\n'
        'desc = builtin_device()\n'
        'drv = desc.createSim(m, 1)\n'
        'drv.connect({})\n'
        'drv.streamProcessDataStart(None, 10, iodd=desc)\n'
        'm.readStreamProcessData = block'
    ),
}


@pytest.mark.parametrize("start", BLOCKED.values(), ids=list(BLOCKED))
def test_interpreter_exits_while_a_background_call_is_blocked(start):
    script = PRELUDE + start + "\ntime.sleep(0.2)\n"  # the next tick blocks
    done = subprocess.run(command(script, TESTS), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


# ---- code of the script's own still blocked when the exit stop gives up --------------------
# The exit stop waits at most STOP_BOUND s for the threads inside the package. A callback of
# the script's own (or the simulator's source of samples) that blocks longer is still
# running when the interpreter finalises, with a module-level object's slow finaliser
# keeping the process alive meanwhile: the callback wakes then, its thread is ended by the
# host inside the package's call of it, and none of the package's frames may be unwound
# without a thread state. The process ends with the script's own exit code.

STOP_BOUND = 10.0  # the exit stop's longest wait for the threads inside
OWN_CODE = 7       # the script's own exit code

# The callback blocks past the stop's bound in short sleeps, so that it wakes as soon as the
# interpreter finalises, while the finaliser still runs, however late the stop began.
# It blocks once, on a thread other than the main one (a source of samples is asked once by
# the stream's start too); what it returns is a source's sample.
BLOCKING = r'''
entered = threading.Event()
SAMPLE = None

def blocking(*args):
    if not entered.is_set() and threading.current_thread() is not threading.main_thread():
        entered.set()
        for _ in range(int(%r / 0.05)):
            time.sleep(0.05)
    return SAMPLE
''' % (STOP_BOUND + 5.0)

BLOCKED_END = r'''
entered.wait(30)
say("END")
raise SystemExit(%d)
''' % OWN_CODE

SIM_MASTER = r'''
from kestrix.base import _Quellin
from support.device_description import builtin_device
base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0})
m = base.getSimMasterDrivers("sim")
m.connect()
desc = builtin_device()
drv = desc.createSim(m, 1)
drv.connect({})
PORT = 1
'''


def _answering(make):
    """The fake that `make()` gives, answering at once throughout."""
    @contextlib.contextmanager
    def fake():
        with make() as made:
            made.slow = lambda info: None
            yield made
    return fake


@contextlib.contextmanager
def _no_fake():
    yield Fake({}, lambda info: None)


def _blocked(setup, start, fake=_no_fake, netns=False):
    return Case(fake, BLOCKING + setup + "ready()\n" + start, end=BLOCKED_END, finaliser=True, netns=netns,
                limit=STOP_BOUND + FINALISER + EXIT_LIMIT)


STREAM_CALLBACK = "m.streamProcessDataStart(PORT, sampleTimeMs=50, callback=blocking)\n"

OWN_CODE_BLOCKED = {
    "simulator stream callback": _blocked(SIM_MASTER, STREAM_CALLBACK),
    "simulator process-data source": _blocked(
        SIM_MASTER, "SAMPLE = (bytes(drv.pdInByteLength), False)\ndrv.setReadProcessData(blocking)\n"
        "m.streamProcessDataStart(PORT, sampleTimeMs=50)\n"),
    "tmg-ip stream callback": _blocked(master("tmg-ip", 0), STREAM_CALLBACK,
                                       _answering(lambda: tmg_ip_fake(0)), netns=True),
    "rest stream callback": _blocked(master("rest", 0),
                                     "m.streamProcessDataStart(PORT, sampleTimeMs=50, timedSampling=True, "
                                     "callback=blocking)\n", _answering(rest_fake)),
}

own_code_outcomes = table_outcomes(OWN_CODE_BLOCKED)


@pytest.mark.timeout(300)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(OWN_CODE_BLOCKED))
def test_code_of_the_scripts_own_blocked_past_the_exit_stop(own_code_outcomes, name):
    ended = own_code_outcomes[name].result()
    assert ended.code == OWN_CODE, "exit code %s after %.1f s; stderr:\n%s" % (ended.code, ended.took, ended.errors)
    assert not ended.fatal(), ended.errors
    assert "FINALISING" in ended.seen, ended.seen  # the callback did block into the finalisation


# ---- a thread that the exit stop left behind comes back into the package -------------------
# A RepeatTimer's function of the script's own blocks past the stop's bound, so the stop
# gives up on it. The script's own exit handler, which runs after the stop, then lets it go
# on, and it reads its simulated master, whose device takes 1.5 s to answer (a step of the
# device that sleeps in C); finalisation begins meanwhile, a module-level object's slow
# finaliser keeping the process alive. A read in progress then would be ended by the host
# inside the package's code, its frames unwound without a thread state (the process died of
# SIGSEGV): the thread parks as it calls in, and the process ends with the script's own code.
LEFT_BEHIND = r'''
import functools
m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, 1.5)
entered, released = threading.Event(), threading.Event()

def held():
    if not entered.is_set():
        entered.set()
        released.wait(60)
        say("READING")
        m.read(PORT, 0x10)

def after_stop():
    released.set()
    time.sleep(0.5)  # the read would be under way as the interpreter finalises

Tarvosk.RepeatTimer("held", 0.01, held).start()
entered.wait(30)
say("END")
raise SystemExit(%d)
''' % OWN_CODE


def test_a_thread_left_behind_by_the_exit_stop_parks_as_it_calls_in():
    script = HANDLER_FIRST + exit_script.PRELUDE + FINALISER_CODE + master("simulator", 0) + LEFT_BEHIND
    with script_run(script, {}) as run:
        run.expect("END", SETUP_LIMIT)
        ended = exit_of(run, time.monotonic(), STOP_BOUND + FINALISER + EXIT_LIMIT)
    assert ended.code == OWN_CODE, "exit code %s after %.1f s; stderr:\n%s" % (ended.code, ended.took, ended.errors)
    assert not ended.fatal(), ended.errors
    assert "READING" in ended.seen and "FINALISING" in ended.seen, ended.seen
