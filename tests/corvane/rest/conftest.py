"""Fixtures of the REST family: fake masters on 127.0.20.x, the one REST base driver, and a
protocol master driver bound to a fake."""
import pytest

import kestrix.base._Corvane as C
from peers import loopback_only  # noqa: F401  (fixture)
from peers.rest import FakeRestMaster


@pytest.fixture
def fake():
    with FakeRestMaster("127.0.20.1") as f:
        yield f


@pytest.fixture
def fake2():
    with FakeRestMaster("127.0.20.2") as f:
        yield f


@pytest.fixture
def restore_discover_timeout():
    old = C.RestIpBaseDriver._discoverTimeout
    yield
    C.RestIpBaseDriver._discoverTimeout = old


@pytest.fixture
def base(api, loopback_only, restore_discover_timeout):  # noqa: F811
    drv = C.RestIpBaseDriver(options={"interfaces": "127.0.20.1"})
    yield drv
    if drv._active:
        drv.close()


class BoundRestMaster(C.RestMasterDriver):
    """The protocol master with the driver triple of the REST IP family, bound by hand."""
    getDriverType = staticmethod(lambda: C.RestIp)
    getBaseDriverType = staticmethod(lambda: C.RestIpBaseDriver)
    driverName = staticmethod(lambda: "REST-IP")


def bind_master(base, fake, numPorts=4):
    """A RestMasterDriver that talks to `fake` through the base driver's exchange."""
    m = BoundRestMaster(base, fake.target, {}, False, numPorts)
    m._commAddr = fake.target
    m._sendRcv = base._sendRcv
    return m


@pytest.fixture
def master(base, fake):
    return bind_master(base, fake)
