"""The interpreter exits cleanly while a background thread of the system is blocked in
Python code: when the thread wakes after finalisation began, the interpreter ends it
(pthread_exit, a forced unwind of its C++ frames), which every guard must let pass."""
import os
import subprocess

import pytest

from support.child import command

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
