"""The IQ2 IP base driver: construction and options, UDP discovery of IQ2 masters on
loopback (directed and broadcast, short replies, duplicates), the master information of
an address, and the discovery blink."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers import netns
from peers.iq2.discovery import Iq2Responder
from peers.iq2.master import Iq2TcpMaster
from peers.udp import construct_beside_holder, held_port_warning

from .conftest import ip_options, next_host, registry


@pytest.fixture
def ns():
    """A network namespace of the test's own, or the test is skipped where none can be made.
    The driver binds 0.0.0.0:30718 with SO_REUSEPORT and the responders listen on the
    loopback network's broadcast address: on the host's network a discovery would hear the
    responders of another process (a second test run), whose driver could take replies
    meant for this one."""
    yield from netns.namespace_or_skip()


@pytest.fixture
def quick(ns, ipbase):
    """Discovery in one pass whose receiving ends after 2 s without a datagram: the
    replies of a busy machine's responders fit in; a directed discovery ends as soon as
    its reply is in."""
    ipbase._discoverRetries = 1
    ipbase._udpTimeout = 2.0
    ipbase._udp.settimeout(2.0)
    return ipbase


@pytest.mark.parametrize("held", [False, True])
def test_discovery_port_held_by_another_program_is_told(ns, api, capsys, held):
    """Another program (a second script with its own IQ2 base driver) keeps port 30718 with
    sharing: the driver shares it still and says that replies may reach the other program."""
    construct_beside_holder(
        held, 30718, lambda: V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"}).close())
    out = capsys.readouterr().out
    assert (held_port_warning("IQ2-IP", 30718) in out) == held, out


def fields(record):
    return (record.address, record.mac, record.vendorId, record.deviceId, record.name, record.vendor,
            record.productName, record.productCode, record.fwVersion, record.serial)


class TestConstruction:
    def test_state(self, ipbase):
        assert (ipbase._version, ipbase._build, ipbase._datum) == ("1.7.1", "0001", "2025/05/05")
        assert ipbase._active and ipbase._discoverRetries == 3 and ipbase._udpport == 30718
        assert ipbase._hasConnErr == {} and ipbase._pdStreamBuffer == {} and ipbase._httpTimeout == 2.0
        assert ipbase._udp.getsockname() == ("0.0.0.0", 30718)
        assert ipbase.getDriverInfo() == {"name": "IQ2-IP", "version": "1.7.1", "build": "0001", "date": "2025/05/05"}

    def test_second_driver_refused(self, ipbase):
        with pytest.raises(Tarvosk.DriverException, match="^IQ2-IP already active.$"):
            V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"]})
        assert registry.getBaseDriver(V.Iq2IpBaseDriver) is ipbase and ipbase._active

    def test_timeout_option(self, ipbase):
        ipbase.refreshOptions({"interfaces": ["127.0.50.1"], "timeout": 4.5})
        assert ipbase._httpTimeout == 4.5
        ipbase.refreshOptions({"interfaces": ["127.0.50.1"]})
        assert ipbase._httpTimeout == 4.5

    def test_blink_not_supported(self, ipbase):
        with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
            ipbase.discoveryBlink("127.0.50.3")


class TestDiscovery:
    def test_directed(self, quick):
        host = next_host()
        with Iq2Responder(host, mac=b"\x00\x1a\x2b\x3c\x4d\x5e", size=40):
            record = quick.discover(host)
        assert fields(record) == (host, "00:1a:2b:3c:4d:5e", 576, 0, None, "IQ2", "iqInterface", None, None,
                                  "unknown")

    @pytest.mark.parametrize("size, found", [(29, False), (30, True)])
    def test_reply_size(self, quick, size, found):
        host = next_host()
        with Iq2Responder(host, size=size):
            result = quick.discover(host)
        assert (result != []) is found

    def test_broadcast_with_duplicates(self, quick):
        a, b = next_host(), next_host()
        with Iq2Responder(a, mac=b"\x01" * 6, broadcast=True, copies=2), \
                Iq2Responder(b, mac=b"\x02" * 6, broadcast=True):
            records = quick.discover()
        # each responder once, whatever the order of the addresses (.99 and .100, or .249 and .10 at the wrap)
        assert sorted((r.address, r.mac) for r in records) == sorted([(a, "01:01:01:01:01:01"),
                                                                       (b, "02:02:02:02:02:02")])


class TestMasterInfo:
    def test_probe_is_removed_again(self, ipbase, peer):
        info = ipbase.getMasterInfo(peer.host, None)
        assert info["Serial Number"] == "IQ2-0001" and info["Address"] == peer.host
        assert not registry.checkMasterDriver(peer.host)
        assert peer.host in V.IoddBaseDriver._masterIps["IQ2-IP"]
        assert ipbase.getMasterInfo(peer.host, None)["Stack Version"] == "2.5"  # a second call works

    def test_registered_master_answers_from_its_cache(self, ipbase, master, peer, model):
        n = len(model.log)
        assert ipbase.getMasterInfo(peer.host, None) is master._masterInfo
        assert len(model.log) == n
