"""Fault table of the TMG-IP family against its fake master on UDP: a master-information
request while the master is silent, answers late, twice, in pieces, cut short, with too
much, with a wrong marker, code or length, from another address, or floods the driver's
port with datagrams. Each gives the right reply or the specified error within the tries'
time-outs plus a margin, and the next requests get their own replies."""
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import FakeTmgMaster, event_telegram, telegram

from .helpers import Sender
from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

INFO = "0500026700"
TIMEOUT = OPTIONS["timeout"]
TRIES = 4          # the engine's tries of one request
WAITS = 2          # receive waits of one try
MARGIN = 0.8


def outcome(base, host):
    try:
        return base._processTMG(host, INFO, None)
    except Exception as e:  # noqa: BLE001  (the table names the kind)
        return e


def half(req):
    return telegram(0x67, 0, b"\x01" * 40)[:20]


TABLE = [
    pytest.param([], "ok", 1, id="ok"),
    pytest.param([("drop", None, 10)], (TimeoutError, "timed out"), TRIES, id="silence"),
    pytest.param([("delay", 0.3, 1)], "ok", 2, id="late reply, then the repeat"),
    pytest.param([("duplicate", None, 1)], "ok", 1, id="reply twice"),
    pytest.param([("reply", half, 1)], (Tarvosk.DriverException, "Wrong data length"), 1, id="cut short"),
    # a datagram is read up to 1024 bytes: the rest of the announced length is missing
    pytest.param([("reply", telegram(0x67, 0, bytes(60000)), 1)],
                 (Tarvosk.DriverException, "Wrong data length: 1024/60005 Bytes"), 1, id="oversize datagram"),
    pytest.param([("reply", bytes.fromhex("0500036700"), 1)], (Tarvosk.DriverException, "Invalid data format"), 1,
                 id="bad marker"),
    pytest.param([("reply", telegram(0x98, 0, b"\x00"), 1)], (Tarvosk.DriverException, "Unexpected response"), 1,
                 id="wrong code"),
    pytest.param([("reply", bytes.fromhex("09000267"), 1)], (Tarvosk.DriverException, "Wrong data length: 4/9 Bytes"), 1,
                 id="length past the data"),
]


@pytest.mark.parametrize("rules, result, tries", TABLE)
def test_master_information(base, known, rules, result, tries):
    for action, arg, times in rules:
        known.rule(0x67, action, arg, times)
    t0 = time.monotonic()
    got = outcome(base, known.host)
    assert time.monotonic() - t0 < tries * WAITS * TIMEOUT + MARGIN
    if result == "ok":
        assert got[1] == 0x67 and got[0] == known.info_payload()
    else:
        assert isinstance(got, result[0]) and result[1] in str(got), repr(got)
    known.clear_rules()
    time.sleep(0.35)  # whatever came late has come
    payload, code, _ = base._processTMG(known.host, "0500029800", None)
    assert code == 0x98
    assert base._processTMG(known.host, INFO, None)[0] == known.info_payload()


def test_answer_from_another_address_times_out(base, known, ns):
    with FakeTmgMaster("127.0.10.2") as other:
        base._registerMasterIp(other.host)
        known.rule(0x67, "from", other.host, times=10)
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            base._processTMG(known.host, INFO, None)
        assert time.monotonic() - t0 < TRIES * WAITS * TIMEOUT + MARGIN
        known.clear_rules()
        assert base._processTMG(known.host, INFO, None)[0] == known.info_payload()


def test_flood_of_datagrams_during_requests(base, known):
    # events of the master and junk from an address that is no master's
    with Sender(known, event_telegram(1), period=0.001), \
            Sender(known, b"\xff" * 1400, period=0.001, source="127.0.10.9"):
        for _ in range(5):
            t0 = time.monotonic()
            assert base._processTMG(known.host, INFO, None)[0] == known.info_payload()
            assert time.monotonic() - t0 < TRIES * WAITS * TIMEOUT + MARGIN


def test_junk_from_the_master_is_an_error_not_a_value(base, known):
    known.rule(0x67, "before", [(None, b"\xff" * 1400)])
    with pytest.raises(Tarvosk.DriverException, match="^Invalid data format"):
        base._processTMG(known.host, INFO, None)
    time.sleep(0.1)
    assert base._processTMG(known.host, INFO, None)[0] == known.info_payload()
