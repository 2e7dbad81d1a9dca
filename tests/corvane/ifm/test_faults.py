"""Fault tables of the ifm family against its fake masters: the JSON exchange over HTTP
(a fake master on port 80 of 127.0.30.77) and over USB on a pseudo-terminal, while the
master is silent, drips, resets, splits, truncates, sends too much or a corrupt byte,
answers late, adds unasked bytes, floods or drops the connection. Each gives the right
value or the specified error within the configured time-out plus a margin, and the
exchanges after it get the right value."""
import json
import time

import pytest
import serial
import urllib3

import kestrix.base.Tarvosk as Tarvosk

SN = "/deviceinfo/serialnumber/getdata"
REQ = '{"code":"request","cid":1,"adr":"%s"}' % SN
VALUE = b'{"code":200,"data":{"value":"000123"}}'
TIMEOUT = 0.5
MARGIN = 0.6  # the USB exchange's: a few header reads of 0.2 s too many run past it
# A busy machine's delay over HTTP: a wait for the late reply (3 s) or for the whole drip
# would end the exchange without an error.
IP_MARGIN = 1.5
STALE = b'HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{"code":200,"data":{"value":"999999"}}  '


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001  (the table names the kind)
        return e


def check(got, result):
    if isinstance(result, bytes):
        assert got == result
    else:
        assert isinstance(got, result[0]) and result[1] in str(got), repr(got)


IP_TABLE = [
    pytest.param(None, VALUE, id="ok"),
    pytest.param(("delay", 3.0), (urllib3.exceptions.ReadTimeoutError, "Read timed out"), id="silence"),
    pytest.param(("drip", 0.05), (urllib3.exceptions.ReadTimeoutError, "Read timed out"), id="drip"),
    pytest.param("reset", (Tarvosk.DriverException, "Connection aborted"), id="reset"),
    pytest.param(("split", 5, 0.1), VALUE, id="split"),
    pytest.param(("truncate", 5), (Tarvosk.DriverException, "IncompleteRead"), id="truncation"),
    pytest.param("corrupt", VALUE[:-1] + bytes([VALUE[-1] ^ 0xFF]), id="corrupt byte (the JSON check refuses it)"),
    pytest.param(("extra", STALE), VALUE, id="unasked reply"),
    pytest.param(("extra", STALE * 20000), VALUE, id="flood"),
    pytest.param("close", (Tarvosk.DriverException, "Connection aborted"), id="disconnect during the call"),
]


@pytest.mark.parametrize("fault, result", IP_TABLE)
def test_ip_exchange(ipBench, fault, result):
    peer = ipBench.peer(77)
    base = ipBench.base
    peer.script(fault)
    t0 = time.monotonic()
    got = outcome(lambda: base._sendRcv(peer.host, REQ, timeout=TIMEOUT))
    assert time.monotonic() - t0 < TIMEOUT + IP_MARGIN
    check(got, result)
    if fault == "corrupt":
        with pytest.raises(ValueError):
            json.loads(got)
    assert [base._sendRcv(peer.host, REQ, timeout=TIMEOUT) for _ in range(2)] == [VALUE] * 2


def test_ip_drip_bounded_after_the_pool_is_renewed(ipBench):
    """A new time-out option renews the connection pool; the overall limit of a request
    still holds for a reply that comes a byte at a time."""
    base = ipBench.base
    before = base._httpTimeout
    base.refreshOptions({"timeout": 2})
    try:
        peer = ipBench.peer(77)
        peer.script(("drip", 0.05))
        t0 = time.monotonic()
        got = outcome(lambda: base._sendRcv(peer.host, REQ, timeout=TIMEOUT))
        assert time.monotonic() - t0 < TIMEOUT + IP_MARGIN
        check(got, (urllib3.exceptions.ReadTimeoutError, "Read timed out"))
    finally:
        base.refreshOptions({"timeout": before})


def test_ip_reply_over_the_size_limit(ipBench):
    peer = ipBench.peer(77)
    peer.raw = b"{" + b" " * (17 << 20) + b"}"
    with pytest.raises(Tarvosk.DriverException, match="larger than the limit of 16777216 bytes"):
        ipBench.base._sendRcv(peer.host, REQ, timeout=2)
    peer.raw = None
    assert ipBench.base._sendRcv(peer.host, REQ, timeout=TIMEOUT) == VALUE


USB_TABLE = [
    pytest.param({}, "000123", id="ok"),
    pytest.param({"silent": True}, (serial.SerialTimeoutException, "timed out"), id="silence"),
    pytest.param({"split": 7}, "000123", id="split"),
    pytest.param({"cut": 3}, (json.JSONDecodeError, "Unterminated string"), id="truncation"),
    pytest.param({"lengthField": "1000000000"}, (serial.SerialTimeoutException, "timed out"),
                 id="length announcing nothing"),
    pytest.param({"lengthField": "0000000045"}, (Tarvosk.DriverException, "Invalid frame length"),
                 id="length out of range"),
    pytest.param({"header": b"\x02\x01"}, (Tarvosk.DriverException, "Invalid header received: 02.01.31"),
                 id="bad header"),
    pytest.param({"raw": b"\x01\x0110000"},
                 (Tarvosk.DriverException, "Incomplete header received: 01.01.31.30.30.30.30"),
                 id="incomplete header (refused and flushed)"),
    pytest.param({"delay": 0.5}, (serial.SerialTimeoutException, "timed out"), id="stale reply"),
    pytest.param({"extra": b"\x01\x01" + b"9" * 5000}, "000123", id="stray tail after the reply"),
]


@pytest.mark.parametrize("knobs, result", USB_TABLE)
def test_usb_exchange(master, knobs, result):
    peer = master.peer
    saved = {name: getattr(peer, name) for name in knobs}
    for name, value in knobs.items():
        setattr(peer, name, value)
    stat = master._getStat(-1)
    before = stat.receiveDuration.count
    t0 = time.monotonic()
    got = outcome(lambda: master._getTlgValue(SN, stat))
    assert time.monotonic() - t0 < 2 * 0.2 + MARGIN  # two header reads of the USB options' 0.2 s
    if isinstance(result, str):
        assert got == result
    else:
        assert isinstance(got, result[0]) and result[1] in str(got), repr(got)
    if {"silent", "delay"} & set(knobs):
        assert stat.receiveDuration.count == before  # no header came: nothing is recorded
    assert not master.hasConnectionError()
    for name, value in saved.items():
        setattr(peer, name, value)
    deadline = time.monotonic() + 5
    while peer.handled < len(peer.frames) and time.monotonic() < deadline:
        time.sleep(0.01)  # a late reply has come
    # another resource first: a reply left from the fault would show as its value
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "ifm electronic gmbh"
    assert master._getTlgValue(SN, None) == "000123"
