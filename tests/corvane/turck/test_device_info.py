"""Identification texts of devices (getDeviceInfo), the statistics command on eight
ports, the lost-device state through the event timer, the HTTP address scan and the
master description."""
import json

import pytest

import kestrix.base._Corvane as C
from peers.turck import Device, FakeTurckMaster
from peers.turck.master import GOM_ISDU, GOM_STAT

NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
Mode = C.IoddMasterDriver.Mode


def isdu_reads(fake):
    return len(fake.requests(GOM_ISDU, idx=72))


def test_device_info_of_one_port_and_of_a_list(m, fake):
    fake.devices[2].params[0x15] = b"SN\x00-1\x00\x00"
    info = m.getDeviceInfo(2)
    assert info["vendorName"] == "Turck"
    assert info["serialNumber"] == "SN-1" and info["productName"] == "Sensor"
    assert info["vendorText"] is None  # index 0x11 answers with an error: no text
    assert m.getDeviceInfo([2]) == [info]
    assert len(m.getDeviceInfo()) == 4


def test_device_info_skips_inactive_ports_and_stops_at_a_failed_vendor_name(m, fake):
    fake.block[6 + 16] = (fake.block[6 + 16] & 0xF0) | 0x04  # port 1 in SIO: not activated
    before = isdu_reads(fake)
    assert m.getDeviceInfo(1) == {} and isdu_reads(fake) == before
    fake.devices[3].errors[0x10] = 0x8011
    before = isdu_reads(fake)
    assert m.getDeviceInfo(3) == {} and isdu_reads(fake) == before + 1
    assert m.getDeviceInfo(0, 16) == {"vendorName": "Turck"}


def test_device_info_name_lookup_errors_are_not_taken_for_read_errors(m, fake, api):
    # Only the read and decoding of an index count as a failed index; a description the
    # name cannot be taken from is the caller's error and ends the call.
    api._getIndexVar = lambda index: {"name": "index%d" % index} if index < 0x19 else {"label": "x"}
    before = isdu_reads(fake)
    with pytest.raises(KeyError):
        m.getDeviceInfo(2, [0x10, 0x19])
    assert isdu_reads(fake) == before + 1


def test_device_info_of_a_device_without_texts_is_empty(m, fake):
    fake.devices[0] = Device(params={k: b"" for k in range(0x10, 0x19)})
    assert m.getDeviceInfo(0) == {}


def test_statistics_of_eight_ports(base, host):
    with FakeTurckMaster(host, ports=8) as fake:
        m = base.getMaster(host, NO_EVENTS, connect=True)
        before = len(fake.requests(GOM_STAT))
        stats = m.commands.getStatistics()
        assert len(stats) == 8 and len(fake.requests(GOM_STAT)) == before + 8
        assert [r.port for r in fake.requests(GOM_STAT)[before:]] == list(range(8))


def test_lost_device_state_through_the_event_timer(base, fake):
    m = base.getMaster(fake.host, connect=True)  # event checking on
    fake.push_event(2, 0xC8 | 0x30, 0xFF22)
    assert fake.peer.wait(lambda: base.getLostDeviceInfo(m.address, 2) is True, 5)
    fake.push_event(2, 0x88 | 0x30, 0xFF21)
    assert fake.peer.wait(lambda: base.getLostDeviceInfo(m.address, 2) is False, 5)


def test_http_scan_reads_hosts_with_the_turck_prefix(base, host, monkeypatch):
    other = "127.0.40.253"
    monkeypatch.setattr(base, "_checkMacs", lambda *a, **k: {host: "00:07:46:aa:bb:cc", other: "00:11:22:33:44:55"})
    base.refreshOptions({"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}], "discoverRetries": 1})
    with FakeTurckMaster(host):
        found = base.discoverHttp()
    found = found if isinstance(found, list) else [found]
    assert [r.address for r in found] == [host] and found[0].productName == "TBEN-S2-4IOL"
    assert not C.IoddBaseDriver.commonDrivers.checkMasterDriver(host)


def test_master_description_port_info(m):
    info = json.loads(repr(m))["IoddMasterDriver"]
    assert list(info) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert info["portInfo"] == ["OPERATE"] * 4
    m._portModes = []
    assert json.loads(repr(m))["IoddMasterDriver"]["portInfo"] == []
    m._portModes = None
    assert json.loads(repr(m))["IoddMasterDriver"]["portInfo"] == "undefined"
    m.baseDrv._active = False
    assert json.loads(repr(m)) == {"IoddMasterDriver": "invalid"}
    m.baseDrv._active = True


def test_device_info_read_that_gives_nothing_fails_that_index_only(m, fake):
    # Port 1 has no device: its read gives None, which fails that index like any read
    # error; the ports read with it keep their texts.
    del fake.devices[1]
    assert m.getDeviceInfo(1, [1], None) == {}
    assert m.getDeviceInfo([1, 2], [0x10]) == [{}, {"vendorName": "Turck"}]


def test_device_info_lets_a_stop_request_through(m, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(m, "read", interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.getDeviceInfo(2, [0x10])
