"""Every vendor test gets a statistics tree of its own, as the vendor module builds it, and
leaves the process-wide statistics as it found them (the framework's tests expect none)."""
import pytest

import kestrix.base._Corvane as C


@pytest.fixture(autouse=True)
def vendor_statistics():
    old = C.IoddBaseDriver.globalStat
    C.IoddBaseDriver.globalStat = C.Tarvosk.Statistics(C.driverlist)
    yield C.IoddBaseDriver.globalStat
    C.IoddBaseDriver.globalStat = old
