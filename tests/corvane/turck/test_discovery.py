"""Turck discovery on loopback: the broadcast and the directed request, the request-id
filter, dropped datagrams, the address a record is listed and read under."""
import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck import FakeTurckDiscovery, FakeTurckMaster
from peers.turck.codec import discovery_reply

B = C.TurckIpBaseDriver
MAC = "00:07:46:1a:2b:3c"


@pytest.fixture
def base(base):
    """The base driver with one discovery attempt, whose receiving ends after 2 s without a
    datagram: the replies of a busy machine's responders fit in (a directed discovery ends
    as soon as its reply is in)."""
    base.refreshOptions({"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}], "udpTimeout": 2.0,
                         "discoverRetries": 1})
    return base


def as_list(found):
    return found if isinstance(found, list) else [found]


def test_broadcast_finds_masters_and_reads_their_firmware(base):
    hosts = {"127.0.40.240": (MAC, "TBEN-S2-4IOL", "station-a"), "127.0.40.241": ("00:07:46:00:00:01", "M2", "")}
    with FakeTurckMaster("127.0.40.240") as fake, FakeTurckDiscovery("127.0.40.255", hosts) as disc:
        found = as_list(base.discover())
        assert len(disc.requests) >= 1
        request = disc.requests[0][0]
        assert request == bytes.fromhex("5E1306030201 01".replace(" ", "")) + bytes(57)
    by_addr = {r.address: r for r in found}
    assert set(by_addr) == set(hosts)
    a = by_addr["127.0.40.240"]
    assert (a.mac, a.vendorId, a.deviceId, a.name, a.vendor, a.productName, a.productCode) == (
        MAC, 317, 0, "station-a", "Turck", "TBEN-S2-4IOL", "TBEN-S2-4IOL")
    assert a.fwVersion == "1.2.0.10" and a.serial == "unknown"
    assert by_addr["127.0.40.241"].fwVersion.startswith("Error: failed to read master")
    assert fake.connections == 1
    assert not C.IoddBaseDriver.commonDrivers.checkMasterDriver("127.0.40.240")  # the probe is released


def test_directed_request_carries_mac_and_rid(base):
    host = "127.0.40.242"
    opts = {"addrCheck": True}
    with FakeTurckDiscovery(host, {host: (MAC, "M", "S")}) as disc:
        found = as_list(base.discover(host, opts, {"mac": MAC}))
        request = disc.requests[0][0]
    assert len(request) == 255 and request[20:26] == bytes.fromhex("0007461A2B3C") and request[141] == 0x2D
    assert request[142:148] == bytes.fromhex("00010000006C") and request[:7] == bytes.fromhex("5E13060304010C")
    assert [r.address for r in found] == [host] and opts == {"addrCheck": True}


@pytest.mark.parametrize("variant", ["short", "long", "head05", "utf8", "rid2c"])
def test_bad_directed_replies_are_dropped(base, variant):
    # nothing to find: a short window, since a reply coming late is dropped all the same
    base.refreshOptions({"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}], "udpTimeout": 0.3})
    host = "127.0.40.243"
    with FakeTurckDiscovery(host, {host: (MAC, "M", "S")}, variant) as disc:
        found = base.discover(host, None, {"mac": MAC})
    assert as_list(found) == [] or found == []


def test_broadcast_takes_any_request_id(base):
    with FakeTurckDiscovery("127.0.40.255", {"127.0.40.244": (MAC, "M", "S")}, "rid2c"):
        assert [r.address for r in as_list(base.discover())] == ["127.0.40.244"]


def test_the_sender_not_the_payload_chooses_the_address(base):
    host = "127.0.40.245"
    with FakeTurckMaster(host) as fake, FakeTurckDiscovery(host, {host: (MAC, "M", "S")}, "foreign_ip"):
        found = as_list(base.discover(host, None, {"mac": MAC}))
    assert [r.address for r in found] == [host] and found[0].fwVersion == "1.2.0.10"
    assert fake.connections == 1


def test_directed_discovery_of_a_name_or_unknown_mac_sends_nothing(base, monkeypatch):
    assert base.discover("not-an-address") == []
    monkeypatch.setattr(C.HttpBaseDriver, "_getMac", staticmethod(lambda addr: None))
    assert base.discover("127.0.40.246") == []
    assert base.discoverUdp("not-an-address", {"addrCheck": False}) == []
    with pytest.raises(ValueError):
        base.discoverUdp("127.0.40.246", None, None, "zz:00")


def test_decode_discover():
    data = discovery_reply("192.168.1.100", MAC, b"m" * 97, "")
    assert B._decodeDiscover(data) == ("192.168.1.100", MAC, "m" * 97, "", 0x2D)
    for bad, head in [(data[:255], "Invalid data length: "), (data + b"\0", "Invalid data length: "),
                      (data[:4] + b"\x05" + data[5:], "Invalid data: ")]:
        with pytest.raises(Tarvosk.RequestException) as exc:
            B._decodeDiscover(bad)
        assert str(exc.value) == head + repr(bad)
    assert B._reqDiscover() == bytes.fromhex("5E13060302 0101".replace(" ", "")) + bytes(57)


def test_discovery_hooks(base):
    data = discovery_reply("10.0.0.1", MAC, "M", "S", rid=0x2C)
    assert base._processDiscoverRet(b"x", "127.0.40.9") == (b"x", True)
    assert base._processDiscoverData(data, "127.0.40.9", {"rid": 45}) is None
    assert base._processDiscoverData(b"short", "127.0.40.9") is None
    assert base._processDiscoverData(data, "127.0.40.9", ["no lookup"]) is None
    entry = base._processDiscoverData(data, "127.0.40.9", {"rid": 0x2C})
    assert entry[0] == MAC and entry[2:] == (317, 0, "S", "Turck", "M", "M")
    assert base._checkAndStopStreaming(None) is None


def test_master_from_a_discovery_record_keeps_its_mac(base):
    host = "127.0.40.247"
    with FakeTurckMaster(host) as fake, FakeTurckDiscovery(host, {host: (MAC, "M", "S")}):
        record = as_list(base.discover(host, None, {"mac": MAC}))[0]
        before = len(fake.log)
        m = base.getMaster(record)
        assert m._masterInfo["MAC Address"] == MAC
        assert all(r.reqid != 0x01 for r in fake.log[before:])
