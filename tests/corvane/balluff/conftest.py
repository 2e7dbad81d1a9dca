"""Fixtures of the Balluff tests: a network namespace, the TMG-IP base driver, and a
Balluff master made of a fake TMG master and a fake web server on 127.0.11.1."""
import pytest

from peers import netns
from peers.tmg.balluff_web import BalluffWeb
from peers.tmg.fake_master import FakeTmgMaster

import kestrix.base._Corvane as C

HOST = "127.0.11.1"

OPTIONS = {"timeout": 0.2, "httpTimeout": 2.0, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
           "eventCheckPeriod": 0}


@pytest.fixture(autouse=True)
def vendor_table():
    """Vendor names looked up in a test load the vendor-ID table into the class: put it back."""
    M = C.IoddMasterDriver
    saved = M._vendors, M._vendorsVersion
    yield
    M._vendors, M._vendorsVersion = saved


@pytest.fixture
def ns():
    yield from netns.namespace_or_skip()


@pytest.fixture
def base(ns, api):
    C.IoddBaseDriver.clearMasterIps()
    drv = C.TmgIpBaseDriver(options=dict(OPTIONS))
    yield drv
    drv.close()
    C.IoddBaseDriver.clearMasterIps()


@pytest.fixture
def tmg(ns):
    with FakeTmgMaster(HOST, vendor_id=888, device_id=5328962, mac="00:19:31:0A:B2:77", broadcast=False) as m:
        yield m


@pytest.fixture
def web(ns, request):
    generation = getattr(request, "param", 2016)
    with BalluffWeb(HOST, generation=generation) as w:
        yield w


@pytest.fixture
def open_master(base, tmg, web):
    """Opens the Balluff master through the base driver (closed with the base driver)."""
    def opener(connect=True, **options):
        return base.getMaster(HOST, {"TMG-IP": dict(OPTIONS, **options)}, connect=connect)
    return opener
