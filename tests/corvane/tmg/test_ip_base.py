"""TmgIpBaseDriver: construction, options, time-out, close and the class-level queries."""
import socket

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.udp import construct_beside_holder, held_port_warning

from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)


def test_defaults_and_driver_info(base):
    assert (base._udpTimeout, base._httpTimeout) == (0.2, 5.0)
    assert (base._discoverRetries, base._sendRetries, base._recvRetries) == (3, 4, 2)
    assert base.minEventcheckTime == 1.0 and base._udpport == 1999
    assert base._udp.getsockname()[1] == 2000
    assert base._udp.gettimeout() == 0.2
    assert base.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.11", "build": "0008", "date": "2024/03/14"}
    assert base.isValid()
    assert C.TmgIpBaseDriver.getMasterDriverType() is C.TmgIpMasterDriver
    assert C.TmgIpBaseDriver.driverName() == "TMG-IP"
    assert not C.TmgIpBaseDriver.isMasterEventCode(0x1234)


def test_one_driver_per_process_and_reopen(base):
    with pytest.raises(Tarvosk.DriverException, match="^TMG-IP already active.$"):
        C.TmgIpBaseDriver(options=dict(OPTIONS))
    assert base._udp is not None  # the registered driver is untouched
    base.close()
    assert base._udp is None and not base.isValid()
    assert not C.IoddBaseDriver.commonDrivers.checkBaseDriverActive(C.TmgIpBaseDriver)
    base.refreshOptions(dict(OPTIONS, timeout=1.5))  # no socket to touch
    assert base._udpTimeout == 1.5
    again = C.TmgIpBaseDriver(options=dict(OPTIONS))
    again.close()


@pytest.mark.parametrize("value, expected", [(0, 1), (-3, 1), (7.9, 7), ("5", 5)])
def test_discover_retries_option(base, value, expected):
    base.refreshOptions(dict(OPTIONS, discoverRetries=value))
    assert base._discoverRetries == expected


def test_timeouts(base):
    base.refreshOptions(dict(OPTIONS, timeout=5.0))
    assert base._udp.gettimeout() == 5.0
    base.setTimeout(0.5)
    assert base._udp.gettimeout() == 0.5 and base._udpTimeout == 5.0
    base.setTimeout()
    assert base._udp.gettimeout() == 5.0
    base.initHttp()
    pool = base._http
    base.refreshOptions(dict(OPTIONS, timeout=5.0, httpTimeout=9.0))
    assert base._httpTimeout == 9.0 and base._http is pool


def test_failed_constructor_frees_the_port(ns, api):
    # The option fails after the socket was bound: the driver is not registered and
    # local port 2000 is free again.
    with pytest.raises(ValueError):
        C.TmgIpBaseDriver(options=dict(OPTIONS, discoverRetries="many"))
    assert not C.IoddBaseDriver.commonDrivers.checkBaseDriverActive(C.TmgIpBaseDriver)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 2000))
    s.close()


@pytest.mark.parametrize("held", [False, True])
def test_local_port_held_by_another_program_is_told(ns, api, capsys, held):
    # Another program keeps local port 2000 with sharing (as a second tool's driver would):
    # the driver shares it still, and says that replies may reach the other program.
    def construct():
        drv = C.TmgIpBaseDriver(options=dict(OPTIONS))
        assert drv._udp.getsockname()[1] == 2000
        drv.close()

    construct_beside_holder(held, 2000, construct)
    out = capsys.readouterr().out
    assert (held_port_warning("TMG-IP", 2000) in out) == held, out
