"""Host interfaces of the network base drivers: the operating system's list, the option
"interfaces", broadcast addresses and the log lines of a refresh."""
import collections
import socket

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as cb
from support.transport import FakeHttpDriver

Addr = collections.namedtuple("Addr", "family address netmask broadcast ptp")


def inet(address, netmask, broadcast=None):
    return Addr(socket.AF_INET, address, netmask, broadcast, None)


@pytest.fixture
def host_ifaces(monkeypatch):
    """Replaces the operating system's interface list; returns the dict to fill."""
    table = {}
    monkeypatch.setattr(cb.psutil, "net_if_addrs", lambda: table)
    return table


def test_host_list_skips_127_0_0_1_other_families_and_repeated_networks(host_ifaces):
    host_ifaces.update({
        "lo": [inet("127.0.0.1", "255.0.0.0"), Addr(socket.AF_INET6, "::1", "ffff::", None, None)],
        "eth0": [inet("192.168.1.10", "255.255.255.0", "192.168.1.255")],
        "eth1": [inet("192.168.1.20", "255.255.255.0", "192.168.1.255")],
        "eth2": [inet("10.1.2.3", "255.255.0.0")],  # no broadcast reported
        "lo:1": [inet("127.0.1.1", "255.0.0.0", "127.255.255.255")],
    })
    found, _, library, error = cb.EthBaseDriver.exist()
    assert found == [
        {"addr": "192.168.1.10", "netmask": "255.255.255.0", "broadcast": "192.168.1.255"},
        {"addr": "10.1.2.3", "netmask": "255.255.0.0", "broadcast": "10.1.255.255"},
        {"addr": "127.0.1.1", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"},
    ]
    assert library is None and error is None


def test_host_without_interfaces(host_ifaces, api):
    host_ifaces["lo"] = [inet("127.0.0.1", "255.0.0.0")]
    found, _, _, error = cb.EthBaseDriver.exist()
    assert found == [] and error == "no network interfaces found or specified"
    drv = FakeHttpDriver({"interfaces": "127.0.0.2"})
    with pytest.raises(Tarvosk.DriverException) as exc:
        drv.refreshOptions({})
    assert str(exc.value) == "FakeHttp: failed to get interfaces (not connected to network)"
    assert drv._addresses == [{"addr": "127.0.0.2", "netmask": "/24", "broadcast": "127.0.0.255"}]


@pytest.mark.parametrize("options, expected", [
    ({"interfaces": "10.0.0.5"}, [{"addr": "10.0.0.5", "netmask": "/24", "broadcast": "10.0.0.255"}]),
    ({"interfaces": ["10.1.2.3"], "netmask": 16}, [{"addr": "10.1.2.3", "netmask": 16, "broadcast": "10.1.255.255"}]),
    ({"interfaces": [{"addr": "172.16.3.4", "netmask": "255.255.0.0", "broadcast": "x", "name": "a"}]},
     [{"addr": "172.16.3.4", "netmask": "255.255.0.0", "broadcast": "172.16.255.255", "name": "a"}]),
    ({"interfaces": ("127.0.0.9", {"addr": "127.0.1.1", "netmask": "/30"})},
     [{"addr": "127.0.0.9", "netmask": "/24", "broadcast": "127.0.0.255"},
      {"addr": "127.0.1.1", "netmask": "/30", "broadcast": "127.0.1.3"}]),
])
def test_configured_interfaces(options, expected, host_ifaces, api):
    assert FakeHttpDriver(options)._addresses == expected


def test_empty_option_uses_host_interfaces(host_ifaces, api):
    host_ifaces["eth0"] = [inet("192.168.7.7", "255.255.255.0", "192.168.7.255")]
    assert FakeHttpDriver({"interfaces": []})._addresses[0]["addr"] == "192.168.7.7"


@pytest.mark.parametrize("entry, error", [
    ({"addr": "10.0.0.1"}, KeyError),
    ({"netmask": "/24"}, KeyError),
    ("10.0.0.300", ValueError),
    ({"addr": "10.0.0.1", "netmask": "/40"}, ValueError),
])
def test_bad_interface_entries_keep_the_old_list(entry, error, host_ifaces, api):
    drv = FakeHttpDriver({"interfaces": "127.0.0.2"})
    with pytest.raises(error):
        drv.refreshOptions({"interfaces": [entry]})
    assert drv._addresses[0]["addr"] == "127.0.0.2"


@pytest.mark.parametrize("mask", [24, "24", "/24", "255.255.255.0", "0.0.0.255"])
def test_broadcast_address_mask_forms(mask):
    assert cb.HttpBaseDriver._getBroadcastIP("192.168.5.77", mask) == "192.168.5.255"


def test_broadcast_address_of_empty_mask_is_the_address():
    assert cb.HttpBaseDriver._getBroadcastIP("192.168.5.77", "") == "192.168.5.77"


def test_refresh_logs_only_changes_and_passes_options_on(host_ifaces, api, capsys):
    drv = FakeHttpDriver({"interfaces": "127.0.0.2", "debugEventTimer": 1})
    assert drv.debugEventTimer == 1  # the next refreshOptions in the class order ran
    assert "FakeHttp: using host interface: 127.0.0.2, netmask /24" in capsys.readouterr().out
    drv.refreshOptions({"interfaces": "127.0.0.2"})
    assert "using host interface" not in capsys.readouterr().out
    host_ifaces["eth0"] = [inet("192.168.7.7", "255.255.255.0", "192.168.7.255")]
    drv.refreshOptions(None)
    assert "FakeHttp: host interface found: 192.168.7.7, netmask 255.255.255.0" in capsys.readouterr().out
