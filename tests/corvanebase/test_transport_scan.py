"""Address-scan discovery of the HTTP base driver: direct addresses, ping scans and MAC
scans of small 127.0.0.x networks with fake HTTP masters, fake ping and fake MAC lookup
(and one real ping scan inside a network namespace when the test runs as root)."""
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as cb
from peers import HttpPeer, loopback_only  # noqa: F401  (fixture)
from peers.http_wire import RawHttpPeer, reply
from support.scripted_master import wait_until
from support.transport import FakeHttpDriver, info_reply, master_info

pytestmark = pytest.mark.usefixtures("loopback_only")

NET = {"addr": "127.0.0.17", "netmask": "/29"}  # 127.0.0.16 .. 127.0.0.23
MASTERS = ["127.0.0.18", "127.0.0.21"]


class FakeNet:
    """Stands in for icmplib's ping and getmac's lookup."""

    def __init__(self):
        self.alive = set()
        self.macs = {}
        self.pinged = []
        self.ping_threads = []
        self.ping_kwargs = set()
        self.refuse = False
        self.fail = set()
        self.lock = threading.Lock()

    def ping(self, address, **kwargs):
        with self.lock:
            self.pinged.append(address)
            self.ping_threads.append(threading.current_thread())
            self.ping_kwargs.add(tuple(sorted(kwargs.items())))
        if self.refuse:
            raise cb.icmplib.SocketPermissionError(False)
        if address in self.fail:
            raise RuntimeError("ping failed")
        return type("Host", (), {"is_alive": address in self.alive})()

    def get_mac_address(self, ip=None, **kwargs):
        return self.macs.get(ip)


@pytest.fixture
def fake_net(monkeypatch):
    net = FakeNet()
    monkeypatch.setattr(cb.icmplib, "ping", net.ping)
    monkeypatch.setattr(cb.getmac, "get_mac_address", net.get_mac_address)
    return net


@pytest.fixture
def masters():
    """Fake HTTP masters on MASTERS, all on one port; 127.0.0.20 answers 500."""
    first = HttpPeer(MASTERS[0], handler=lambda r: info_reply(r, master_info("P18", "S18")))
    peers = [first,
             HttpPeer(MASTERS[1], first.port, handler=lambda r: info_reply(r, master_info("P21", "S21"))),
             HttpPeer("127.0.0.20", first.port, handler=lambda r: (500, "broken"))]
    yield first.port
    for p in peers:
        p.stop()


@pytest.fixture
def drv(api, masters):
    d = FakeHttpDriver({"interfaces": [NET]})
    d.httpPort = masters
    yield d
    d.close()
    cb.IoddBaseDriver.clearMasterIps()


def scanning_lines(out):
    return out.count("FakeHttp 127.0.0.23: scanning 8 IPs")


def test_direct_address_of_a_master_gives_its_record(drv, fake_net):
    rec = drv.discover("127.0.0.18")
    assert isinstance(rec, cb.IoddMasterBridge)
    assert (rec.address, rec.mac, rec.vendorId, rec.deviceId, rec.name) == ("127.0.0.18", None, 310, 0, None)
    assert (rec.vendor, rec.productName, rec.productCode, rec.fwVersion, rec.serial) == (
        "Fake Vendor", "P18", "P18", "1.0", "S18")
    stat = drv.stats["127.0.0.18"].values
    assert stat["discoveryAddrRepeats"] == [0] and len(stat["discoveryAddrDuration"]) == 1
    assert fake_net.pinged == []


@pytest.mark.parametrize("address, found", [
    ("127.0.0.19", []),
    (["127.0.0.18"], "127.0.0.18"),
    (["127.0.0.19", "127.0.0.21"], ["127.0.0.21"]),
    (["127.0.0.18", "127.0.0.21"], ["127.0.0.18", "127.0.0.21"]),
])
def test_direct_address_lists(drv, fake_net, address, found):
    drv._discoverRetries = 3
    res = drv.discover(address, None, {"match": "ignored"})
    if isinstance(found, str):
        assert res.address == found
    else:
        assert [r.address for r in res] == found
    assert drv.askedInfo.count("127.0.0.19") <= 1  # a failed direct address is asked once


@pytest.mark.parametrize("options, asked", [(None, False), ({}, False), ({"addrCheck": True}, False),
                                            ({"addrCheck": False}, True)])
def test_address_check(drv, fake_net, options, asked):
    assert drv.discover("master.invalid", options) == []
    assert ("master.invalid" in drv.askedInfo) is asked


def test_ping_scan_finds_the_masters_of_the_network(drv, fake_net, api, capsys):
    fake_net.alive = {"127.0.0.16", "127.0.0.18", "127.0.0.20", "127.0.0.21"}
    res = drv.discover()
    assert sorted(r.address for r in res) == MASTERS
    assert sorted(fake_net.pinged) == ["127.0.0.%d" % i for i in range(16, 24)]
    assert fake_net.ping_kwargs == {(("count", 1), ("privileged", False), ("timeout", 0.5))}
    assert fake_net.ping_threads[0] is threading.main_thread() and not drv._firstPing
    assert all(t.name.endswith(" (_pingThreadId)") for t in fake_net.ping_threads[1:])  # the host's own names
    for addr in MASTERS:
        assert drv.stats[addr].values["discoveryAllRepeats"] == [0]
    out = capsys.readouterr().out
    assert scanning_lines(out) == 1
    assert "FakeHttp discover: 127.0.0.18, Fake Vendor P18 (P18), fw 1.0" in out


def test_ping_scan_without_masters_repeats_and_skips_the_blacklist(drv, fake_net, api, capsys):
    drv._discoverRetries = 3
    fake_net.alive = {"127.0.0.19"}  # answers ping, refuses HTTP: blacklisted
    assert drv.discover() == []
    assert scanning_lines(capsys.readouterr().out) == 3
    assert fake_net.pinged.count("127.0.0.19") == 1
    assert fake_net.pinged.count("127.0.0.17") == 3


def test_host_answering_with_an_error_is_skipped_not_blacklisted(drv, fake_net):
    fake_net.alive = {"127.0.0.20"}
    drv._discoverRetries = 2
    assert drv.discover() == []
    assert fake_net.pinged.count("127.0.0.20") == 2


@pytest.mark.parametrize("netmask, count, scanned", [
    ("/22", 1024, False), ("255.255.252.0", 1024, False), ("/23", 512, True),
    ("/1", 2 ** 31, False), ("/0", 2 ** 32, False),  # more addresses than a C int holds
])
def test_networks_above_512_addresses_are_not_scanned(drv, fake_net, api, capsys, netmask, count, scanned):
    drv._discoverRetries = 2
    drv.refreshOptions({"interfaces": [{"addr": "127.0.4.1", "netmask": netmask}]})
    assert drv.discover() == []
    out = capsys.readouterr().out
    assert out.count("discard scanning (too much addresses: %d)" % count) == (0 if scanned else 1)
    assert len(fake_net.pinged) == (1024 if scanned else 0)


def pool_hosts(d):
    return sorted(key.key_host for key in d._http.pools.keys())


def test_discovery_keeps_no_connection_to_hosts_that_are_no_masters(drv, fake_net, masters):
    """A scan probes every host that answers ping: the pools of those that are no masters are
    closed when it ends (kept-alive connections, or sockets in CLOSE-WAIT after a host closed
    its side); masters found, masters connected and pools made before keep theirs."""
    not_found = reply(404, b"no master")
    drv.getHttp("127.0.0.20:%d/info" % masters, None)  # a pool made before the discovery
    drv.addConnected("127.0.0.22")
    fake_net.alive = {"127.0.0.16", "127.0.0.17", "127.0.0.18", "127.0.0.19", "127.0.0.20", "127.0.0.22"}
    with RawHttpPeer("127.0.0.16", lambda r, i: not_found, masters) as stays_open, \
            RawHttpPeer("127.0.0.17", lambda r, i: [not_found, "close"], masters) as closes, \
            RawHttpPeer("127.0.0.22", lambda r, i: not_found, masters) as connected:
        assert [r.address for r in drv.discover()] == ["127.0.0.18"]  # .19 refuses, .20 answers 500
        assert pool_hosts(drv) == ["127.0.0.18", "127.0.0.20", "127.0.0.22"]
        assert wait_until(lambda: stays_open.open == 0)
        assert closes.connections == stays_open.connections == connected.open == 1


@pytest.mark.parametrize("netmask", ["29", "/29", "255.255.255.248"])
def test_netmask_forms_scan_the_same_network(drv, fake_net, netmask):
    drv.refreshOptions({"interfaces": [{"addr": "127.0.0.17", "netmask": netmask}]})
    drv.discover()
    assert sorted(fake_net.pinged) == ["127.0.0.%d" % i for i in range(16, 24)]


def test_mac_scan(drv, fake_net, api):
    class Other(cb.IoddBaseDriver):
        @staticmethod
        def driverName():
            return "Other"
    Other()._registerMasterIp("127.0.0.21")
    fake_net.alive = {"127.0.0.16", "127.0.0.17", "127.0.0.18", "127.0.0.19", "127.0.0.20", "127.0.0.21"}
    fake_net.macs = {"127.0.0.16": "00:02:01:00:00:16", "127.0.0.17": "11:22:33:44:55:66",
                     "127.0.0.18": "00:02:01:00:00:18", "127.0.0.19": "00:00:00:00:00:00",
                     "127.0.0.20": "00:02:01:00:00:20", "127.0.0.21": "00:02:01:00:00:21"}
    res = drv.discover(macStart="00:02:01:")
    assert [r.address for r in res] == ["127.0.0.18"]
    assert sorted(fake_net.pinged) == ["127.0.0.%d" % i for i in range(17, 23)]  # not .16 and .23
    assert drv.askedInfo == ["127.0.0.18", "127.0.0.20"]  # not the foreign MAC, not the claimed .21
    assert all(t.name.endswith(" (_macThreadId)") for t in fake_net.ping_threads)


def test_mac_scan_without_answers_makes_one_attempt(drv, fake_net, api, capsys):
    drv._discoverRetries = 3
    assert drv.discover(macStart="00:02:01:") == []
    assert scanning_lines(capsys.readouterr().out) == 1


def test_zero_retries_make_no_attempt(drv, fake_net):
    drv._discoverRetries = 0
    assert drv.discover() == [] and drv.discover("127.0.0.18") == []
    assert fake_net.pinged == [] and drv.askedInfo == []


def test_missing_ping_permission_reaches_the_caller_every_time(drv, fake_net):
    fake_net.refuse = True
    for calls in (1, 2):
        with pytest.raises(Tarvosk.DriverException, match="^No permission to send ping ICMP packets. For fixing"):
            drv.discover()
        assert drv._firstPing and not drv._threadLock.locked()
        assert fake_net.pinged == ["127.0.0.16"] * calls  # nothing probed after the refusal


def test_ping_probe_runs_first_address_not_blacklisted_in_the_caller(drv, fake_net):
    blacklist = ["127.0.0.16"]
    assert drv._checkPing(["127.0.0.16", "127.0.0.17", "127.0.0.18"], blacklist) == {}
    assert fake_net.pinged[0] == "127.0.0.17" and fake_net.ping_threads[0] is threading.main_thread()
    assert drv._checkPing([]) == {} and drv._checkMacs("127.0.0.0", range(0)) == {}


def test_ping_probe_blacklists_connection_failures(drv, fake_net):
    fake_net.alive = {"127.0.0.19", "127.0.0.18"}
    blacklist = []
    res = drv._checkPing(["127.0.0.19", "127.0.0.18"], blacklist)
    assert list(res) == ["127.0.0.18"] and blacklist == ["127.0.0.19"]


def test_failing_mac_probe_gives_back_its_permit(fake_net, monkeypatch):
    failures = []
    monkeypatch.setattr(threading, "excepthook", lambda args: failures.append(args.exc_type))
    fake_net.fail = {"127.0.0.1"}
    fake_net.alive = {"127.0.0.2"}
    fake_net.macs = {"127.0.0.2": "00:02:01:00:00:02"}
    assert cb.HttpBaseDriver._checkMacs("127.0.0.0", range(1, 3), None, 1) == {"127.0.0.2": "00:02:01:00:00:02"}
    assert failures == [RuntimeError]


@pytest.mark.parametrize("answer, mac", [(None, None), ("", None), ("00:00:00:00:00:00", None),
                                         ("00:02:01:aa:bb:cc", "00:02:01:aa:bb:cc")])
def test_mac_lookup(fake_net, answer, mac):
    fake_net.macs = {"127.0.0.5": answer}
    assert cb.HttpBaseDriver._getMac("127.0.0.5") == mac


SCRIPT = textwrap.dedent("""
    import kestrix.base._CorvaneBase as cb

    class Scan(cb.HttpBaseDriver):
        @staticmethod
        def driverName():
            return "Scan"
        def getMasterInfo(self, address, stat=None):
            return {"Vendor Name": "v", "Product Name": "p", "Firmware Version": "1", "Serial Number": address}

    d = Scan()
    print(sorted(d._checkPing(["127.0.0.1", "127.0.0.2", "127.0.0.3"])))
""")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"), reason="needs root and ip netns")
def test_real_ping_scan_inside_a_network_namespace(tmp_path):
    """icmplib as the scan calls it: unprivileged echo sockets, opened for the namespace."""
    ns = "kxscan" + uuid.uuid4().hex[:8]
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        pytest.skip("network namespaces not available")
    try:
        run = ["ip", "netns", "exec", ns]
        subprocess.run(run + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(run + ["sh", "-c", "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"], check=True)
        script = tmp_path / "scan.py"
        script.write_text(SCRIPT)
        out = subprocess.run(run + [sys.executable, "-P", str(script)], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "['127.0.0.1', '127.0.0.2', '127.0.0.3']"
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
