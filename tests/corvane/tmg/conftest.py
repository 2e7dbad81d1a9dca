"""Fixtures of the TMG protocol core tests: the scripted masters of support.tmg_scripted."""
import pytest

from support.tmg_scripted import ScriptedTmg, ScriptedTmgIp


@pytest.fixture
def usb(api):
    """A scripted TMG master without the IP class (as over USB), 4 ports."""
    return ScriptedTmg()


@pytest.fixture
def ip(api):
    """A scripted TMG master over IP, 4 ports."""
    return ScriptedTmgIp()


@pytest.fixture(params=["usb", "ip"])
def master(request, api):
    """Each scripted master in turn, 4 ports."""
    return ScriptedTmg() if request.param == "usb" else ScriptedTmgIp()
