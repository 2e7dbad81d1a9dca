"""Fault table of the TMG-USB family against its fake master on a pseudo-terminal: an
ISDU read while the master is silent, drips, splits, stops half way, announces more than
it sends, answers with a bad marker or the wrong code, floods the line with events or
junk, or goes away. Each gives the right value or the specified error within the
configured time-out (times the receive passes) plus a margin, and the reads after it get
the right value again."""
import time

import pytest
import serial

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.bench import OPTIONS
from peers.tmg_usb.master import event, telegram

READ_1 = "0800020201000000"  # ISDU read, port 1, index 0
VALUE = (bytes([16]) + bytes(range(16)), 9, 1)
TIMEOUT = OPTIONS["timeout"]
PASSES = OPTIONS["receiveRetries"]
MARGIN = 0.6


def outcome(line):
    try:
        return line._processTMG(READ_1, None, "09", retPort=True)
    except Exception as e:  # noqa: BLE001  (the table names the kind)
        return e


TABLE = [
    pytest.param({}, VALUE, 0, id="ok"),
    pytest.param({"silent": 1}, (serial.SerialTimeoutException, "timed out"), 0, id="silence"),
    pytest.param({"split": 1}, VALUE, 0, id="drip"),
    pytest.param({"split": 3}, VALUE, 0, id="split"),
    pytest.param({"script": [telegram(0x09, 1, b"\x00\x00\x01\x02\x03")[:6]]},
                 (Tarvosk.DriverException, "not enough data received (6/10)"), 0, id="truncation"),
    pytest.param({"script": [b"\xff\xff\x02\x09\x01\x00"]},
                 (Tarvosk.DriverException, "not enough data received (6/65535)"), 0, id="length past the data"),
    pytest.param({"script": [b"\x05\x00\x03\x09\x01"]}, (Tarvosk.DriverException, "Invalid data format"), 0,
                 id="bad marker"),
    pytest.param({"script": [telegram(0x0E, 1)]}, (Tarvosk.DriverException, "Unexpected response"), 0,
                 id="wrong code"),
    pytest.param({"after": event(1) * 2000}, VALUE, 0, id="flood of events"),
    pytest.param({"after": b"\xff" * 50000}, VALUE, 1, id="flood of junk"),
]


@pytest.mark.parametrize("setup, result, spoiled", TABLE)
def test_isdu_read(line, setup, result, spoiled):
    for name, value in setup.items():
        setattr(line.peer, name, value)
    t0 = time.monotonic()
    got = outcome(line)
    assert time.monotonic() - t0 < PASSES * TIMEOUT + MARGIN
    if isinstance(result, tuple) and isinstance(result[0], bytes):
        assert got == result
    else:
        assert isinstance(got, result[0]) and result[1] in str(got), repr(got)
    line.peer.split = 0
    # junk on the line costs the next read (as its reply) and no more; never a wrong value
    outcomes = [outcome(line) for _ in range(3)]
    assert all(isinstance(o, Tarvosk.DriverException) for o in outcomes[:spoiled])
    assert outcomes[spoiled:] == [VALUE] * (3 - spoiled)


def test_disconnect_during_the_call(line):
    line.peer.silent = 1
    line.peer.unplug()
    t0 = time.monotonic()
    with pytest.raises((serial.SerialException, OSError)):
        line._processTMG(READ_1, None, "09", retPort=True)
    assert time.monotonic() - t0 < PASSES * TIMEOUT + MARGIN


def test_stale_reply_is_not_the_next_answer(line):
    line.peer.silent = 1
    assert isinstance(outcome(line), serial.SerialTimeoutException)
    line.peer.write(telegram(0x09, 1, b"\x00\x00\xaa\xbb"))  # the late answer comes now
    time.sleep(0.1)
    assert outcome(line) == VALUE
