import pytest

import kestrix.base._CorvaneBase as C


@pytest.fixture
def family():
    """The fake family, opened for the test and closed afterwards."""
    from support.fake_family import FakeFamily, closeAll

    drv = FakeFamily()
    yield drv
    closeAll()


@pytest.fixture
def master_ips():
    """The process-wide master-address registry, empty before and after the test."""
    C.IoddBaseDriver.clearMasterIps()
    yield C.IoddBaseDriver._masterIps
    C.IoddBaseDriver.clearMasterIps()
