"""Fixtures of the TMG-IP tests: the network namespace, the base driver and fake masters."""
import pytest

from peers import netns
from peers.tmg.fake_master import FakeTmgMaster

import kestrix.base._Corvane as C

INTERFACES = [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]
OPTIONS = {"timeout": 0.2, "interfaces": INTERFACES}


@pytest.fixture
def ns():
    """A network namespace of the test's own (ports 1999 and 2000 are fixed)."""
    yield from netns.namespace_or_skip()


@pytest.fixture
def base(ns, api):
    """The TMG-IP base driver on local port 2000, closed after the test."""
    C.IoddBaseDriver.clearMasterIps()
    drv = C.TmgIpBaseDriver(options=dict(OPTIONS))
    yield drv
    drv.close()
    C.IoddBaseDriver.clearMasterIps()


@pytest.fixture
def fake(ns):
    """One fake TMG master on 127.0.10.1."""
    with FakeTmgMaster("127.0.10.1") as m:
        yield m


@pytest.fixture
def known(base, fake):
    """The fake master known to the base driver, as after a master-information request."""
    base._registerMasterIp(fake.host)
    return fake


@pytest.fixture(autouse=True)
def vendor_table():
    """Vendor names looked up in a test load the vendor-ID table into the class: put it back."""
    M = C.IoddMasterDriver
    saved = M._vendors, M._vendorsVersion
    yield
    M._vendors, M._vendorsVersion = saved
