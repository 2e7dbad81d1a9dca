"""Helpers of the simulated-device tests."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

Mode = _Quellin.IoddMasterDriver.Mode
InspectionLevel = _Quellin.IoddMasterDriver.InspectionLevel
DataStorageCfg = _Quellin.IoddMasterDriver.DataStorageCfg
EventMode = _Quellin.Corvane.EventMode
EventType = _Quellin.Corvane.EventType
ParamState = _Quellin.SimCore.ParamState


def raises(cls, text):
    """pytest.raises for an exception of `cls` whose message is exactly `text`."""
    return pytest.raises(getattr(Tarvosk, cls) if isinstance(cls, str) else cls, match="^%s$" % re.escape(text))


def isdu(text):
    return raises("IOLinkException", text)


def events(master, port):
    """(code, mode) of the events queued for the port, oldest first."""
    return [(e[0], e[2]) for e in (master.events[port] or [])]


def configure(master, port, mode, inspLevel=None, vid=None, did=None, dsCfg=None):
    """Configures a port in the master core (no connection needed)."""
    master.core.setPortConfig(port, mode, None, None, None, dsCfg, None, inspLevel, vid, did, True, False)


def core_of(desc, master, port=1):
    """A simulated device of `desc` on `port` of `master`; returns its model (SimCore)."""
    return desc.createSim(master, port).core
