"""Fixtures of the simulator tests: a simulation base driver (closed afterwards), its masters,
and the double of the simulated device driver class."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin
from quellin.sim_doubles import FakeSim


def closeSimBase():
    registry = _Quellin.IoddBaseDriver.commonDrivers
    if registry.checkBaseDriverActive(_Quellin.SimBaseDriver):
        registry.getBaseDriver(_Quellin.SimBaseDriver).close()


@pytest.fixture
def statistics():
    """A fresh statistics tree of the kind the vendor module sets when it loads (the vendor
    module's own tree, once imported, would carry counts over from other tests)."""
    old = _Quellin.IoddBaseDriver.globalStat
    _Quellin.IoddBaseDriver.globalStat = Tarvosk.Statistics([FakeSim])
    yield _Quellin.IoddBaseDriver.globalStat
    _Quellin.IoddBaseDriver.globalStat = old


@pytest.fixture
def make_base(statistics):
    """Makes the (one) simulation base driver of the process; it is closed afterwards."""
    closeSimBase()
    made = []

    def make(options=None, portNumbering=0):
        drv = _Quellin.SimBaseDriver(None, options, portNumbering)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        if drv.isValid():
            drv.close()
    closeSimBase()


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def sim(base):
    """The initial master "sim": 16 ports, event mode TMG, plugged in, not connected."""
    return base.getSimMasterDrivers("sim")


@pytest.fixture
def conn(sim):
    """The master "sim", connected without the event-check timer, ports in OPERATE."""
    sim.connect(check=True)
    return sim


@pytest.fixture
def sim_class(monkeypatch):
    """The double stands in for the module's simulated device driver class `Sim`."""
    monkeypatch.setattr(_Quellin, "Sim", FakeSim, raising=False)
    return FakeSim
