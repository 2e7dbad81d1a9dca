"""Discovery of TMG masters, master information and blink."""
import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import FakeTmgMaster, event_telegram, stream_telegram, telegram
from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)


@pytest.fixture
def second(ns):
    with FakeTmgMaster("127.0.10.2", vendor_id=888, device_id=5328962, mac="00:19:31:0A:B2:FF", name="BNI",
                       firmware="205") as m:
        yield m


@pytest.fixture
def patient(base):
    """The base driver with a receive time-out of 2 s: a broadcast discovery receives until
    the replies fall silent that long, so a busy machine's fake masters are all heard."""
    base.refreshOptions(dict(OPTIONS, timeout=2.0))
    return base


def test_broadcast_discovery_lists_each_master_once(patient, fake, second):
    base = patient
    found = base.discover()
    by_addr = {r.address: r for r in found}
    assert sorted(by_addr) == ["127.0.10.1", "127.0.10.2"]
    rec = by_addr["127.0.10.2"]
    assert (rec.mac, rec.vendorId, rec.deviceId, rec.name, rec.fwVersion, rec.serial) == (
        "00:19:31:0A:B2:FF", 888, 5328962, "BNI", "2.0.5", "unknown")
    assert rec.productName == "BNI PNT-502-105-Z015"
    assert second.requests[0] == bytes([0x2B, 0, 2, 0x96, 0, 0x10]) + b"IO-Link-Device-Tool-Device-Discovery\x00"


def test_directed_discovery_asks_one_master(base, fake, second):
    found = base.discover(second.host)
    records = found if isinstance(found, list) else [found]
    assert [r.address for r in records] == [second.host]
    assert fake.count(0x96) == 0


def test_undecodable_answer_is_skipped(patient, ns, second, capsys):
    base = patient
    with FakeTmgMaster("127.0.10.3", discovery_answer=bytes([30, 0, 2, 0x96]) + b"A" * 26) as bad:
        found = base.discover()
        assert [r.address for r in found] == [second.host]
        assert bad.count(0x96) >= 1
    assert "undecodable discovery answer from 127.0.10.3 skipped" in capsys.readouterr().out


def test_events_and_streams_met_by_discovery(patient, fake, second, capsys):
    base = patient
    base._registerMasterIp(fake.host)
    unknown_event = ("127.0.10.9", event_telegram(1))
    known_stream = (fake.host, stream_telegram(1, b"\x01\x02"))
    second.rule(0x96, "before", [unknown_event, known_stream])
    found = base.discover()
    assert sorted(r.address for r in found) == [fake.host, second.host]
    assert "127.0.10.9" not in base.events
    # the known master's stream nobody asked for is stopped at the end of the discovery
    assert fake.requests[-1] == bytes.fromhex("0500021e01")
    assert base._pdUnknownStreams == {}
    assert "TMG-IP: Unexpected streaming detected at 127.0.10.1 port 1. Stopping it." in capsys.readouterr().out


def test_master_information_registers_the_address(base, second):
    info = base.getMasterInfo(second.host, None)
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code",
                          "Firmware Version", "Stack Version"]
    assert (info["Vendor ID"], info["Firmware Version"], info["Stack Version"]) == (888, "2.0.5", "2.0.1")
    assert second.host in C.IoddBaseDriver._masterIps["TMG-IP"]


@pytest.mark.parametrize("reply, text", [
    (telegram(0x67, 0, b"\x01" * 14), "Master Error (127.0.10.2): " + ".".join(["01"] * 14)),
    (telegram(0x02, 0, b"\x05"), "Master Error (127.0.10.2): 02.00.05"),
])
def test_master_information_that_cannot_be_used(base, second, reply, text):
    second.rule(0x67, "reply", reply)
    with pytest.raises(Tarvosk.MasterException) as info:
        base.getMasterInfo(second.host, None)
    assert str(info.value) == text
    assert second.host not in C.IoddBaseDriver._masterIps.get("TMG-IP", [])


def test_static_decoder_for_both_transports():
    info = C.TmgIpBaseDriver._getMasterInfo(bytes.fromhex("312E3000000003785150423230310000"), "/dev/ttyACM0")
    assert info["Firmware Version"] == "1...0" and info["Address"] == "/dev/ttyACM0"
    with pytest.raises(Tarvosk.MasterException):
        C.TmgIpBaseDriver._getMasterInfo(b"\x00" * 14, "x")


def test_blink_through_a_discovery_record(base, second):
    rec = base.discover(second.host)
    rec = rec[0] if isinstance(rec, list) else rec
    base.discoveryBlink(rec)
    assert second.requests[-1] == bytes.fromhex("0500029800")
