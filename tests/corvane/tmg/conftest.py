"""Fixtures of the TMG protocol core tests: the scripted masters of support.tmg_scripted."""
import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, ScriptedTmgIp


@pytest.fixture(autouse=True)
def vendor_statistics():
    """A fresh statistics tree over the device-driver list, as the vendor module builds it."""
    base = C.IoddBaseDriver
    old = base.globalStat
    base.globalStat = C.Tarvosk.Statistics(C.driverlist)
    yield base.globalStat
    base.globalStat = old


@pytest.fixture
def usb(api):
    """A scripted TMG master without the IP class (as over USB), 4 ports."""
    return ScriptedTmg()


@pytest.fixture
def ip(api):
    """A scripted TMG master over IP, 4 ports."""
    return ScriptedTmgIp()

