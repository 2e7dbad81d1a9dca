"""Fault tables of the IQ2 family against its fake masters, over TCP and over USB on a
pseudo-terminal: a parameter read while the master is silent, drips, resets, splits,
truncates, announces more than it sends, answers with a bad checksum or on the wrong
channel, answers late or unasked, floods or goes away. Each gives the right value or the
specified error within the configured time-out (times the attempts) plus a margin, and
the reads after it get the right value again."""
import os
import socket
import time

import pytest
import serial

import kestrix.base.Tarvosk as Tarvosk
from peers.iq2 import codec
from peers.iq2.master import Iq2PtyMaster

from .conftest import USB_OPTIONS

VALUE = b"IQ2-0001"
MARGIN = 0.6
TCP_TIMEOUT = 0.5     # tcpTimeout of the IP options
USB_TIMEOUT = 0.2     # timeout of the USB options
USB_ATTEMPTS = 3      # a silent USB master is asked this often
STALE = codec.frame(0x40, 0x92, b"IQ2-0002")  # a reply to the same request with another value


def read_outcome(master):
    try:
        return master._readParam(5, None)
    except Exception as e:  # noqa: BLE001  (the table names the kind)
        return e


def check(outcome, result):
    if isinstance(result, bytes):
        assert outcome == result
    else:
        assert isinstance(outcome, result[0]) and result[1] in str(outcome), repr(outcome)


# ---- TCP ----

TCP_TABLE = [
    pytest.param("peer", None, VALUE, 1, id="ok"),
    pytest.param("model", "silent", (socket.timeout, "timed out"), 1, id="silence"),
    pytest.param("peer", ("drip", 0.02), VALUE, 1, id="drip within the time-out"),
    pytest.param("peer", ("drip", 0.08), (socket.timeout, "timed out"), 1, id="drip past the time-out"),
    pytest.param("peer", "reset", (ConnectionResetError, ""), 1, id="reset"),
    pytest.param("peer", ("split", 3, 0.1), VALUE, 1, id="split"),
    pytest.param("peer", ("truncate", 5), (socket.timeout, "timed out"), 1, id="truncation"),
    pytest.param("model", "longlen", (socket.timeout, "timed out"), 1, id="length past the data"),
    pytest.param("model", "checksum", (Tarvosk.DriverException, "checksum error"), 1, id="bad checksum"),
    pytest.param("model", "channel", (Tarvosk.DriverException, "Wrong IQI response communication channel"), 1,
                 id="wrong channel"),
    pytest.param("model", "noconf", (Tarvosk.DriverException, "confirmation is absent"), 1, id="wrong command"),
    pytest.param("peer", ("delay", 0.8), (socket.timeout, "timed out"), 1, id="stale reply"),
    pytest.param("peer", ("extra", b"\x05" * 300000), VALUE, 1, id="flood after the reply"),
    pytest.param("peer", "close", (socket.timeout, "timed out"), 1, id="disconnect during the call"),
]


@pytest.mark.parametrize("where, fault, result, attempts", TCP_TABLE)
def test_tcp_read(master, peer, model, where, fault, result, attempts):
    (peer.script if where == "peer" else model.inject)(fault)
    t0 = time.monotonic()
    check(read_outcome(master), result)
    assert time.monotonic() - t0 < attempts * TCP_TIMEOUT + MARGIN
    if fault and fault[0] in ("delay", "drip"):
        peer.wait(lambda: False, timeout=1.0)  # the late bytes have come
    # a closed connection and a drip cost at most one more failed read; never a wrong value
    # (another parameter first: a reply left from the fault would show as its value)
    assert fault == "close" or master._readParam(16, None) == b"\x02\x05"
    outcomes = [read_outcome(master) for _ in range(3)]
    assert all(o == VALUE or isinstance(o, Exception) for o in outcomes) and outcomes[-1] == VALUE
    if fault not in ("close",):
        assert outcomes == [VALUE] * 3


def test_tcp_unasked_reply_between_reads_is_discarded(master, peer):
    assert master._readParam(5, None) == VALUE
    peer.push(STALE)
    assert peer.wait(lambda: False, timeout=0.2) is False  # the stray reply waits on the socket
    assert master._readParam(5, None) == VALUE


# ---- USB on a pseudo-terminal ----

class FaultyPty(Iq2PtyMaster):
    """The pty master with stream faults besides `lateBy`: `drip` seconds between the bytes
    of a reply, `flood` bytes sent after it, `hangup` closes the terminal instead of
    answering."""
    drip = 0.0
    flood = b""
    hangup = False

    def _send(self, reply):
        if self.hangup:
            os.close(self._master)
            return False
        if reply is None:
            return True
        if self.lateBy and self._stop.wait(self.lateBy):
            return False
        try:
            if self.drip:
                for i in range(len(reply)):
                    if self._stop.wait(self.drip):
                        return False
                    os.write(self._master, reply[i:i + 1])
            else:
                os.write(self._master, reply + self.flood)
        except OSError:
            pass
        return True


@pytest.fixture
def usbFaulty(usb):
    pty = FaultyPty()
    usb.masters.append(pty)
    m = usb.base.getMaster(pty.device, dict(USB_OPTIONS), connect=True)
    m.pty = pty
    return m


USB_TABLE = [
    pytest.param({}, VALUE, 1, id="ok"),
    pytest.param({"inject": ["silent"] * USB_ATTEMPTS}, (Tarvosk.DriverException, "Invalid message size"),
                 USB_ATTEMPTS, id="silence"),
    pytest.param({"drip": 0.01}, VALUE, 1, id="drip within the time-out"),
    pytest.param({"inject": ["lenonly"] * USB_ATTEMPTS}, (serial.SerialTimeoutException, "timed out"), USB_ATTEMPTS,
                 id="truncation"),
    pytest.param({"inject": ["longlen"]}, VALUE, 1, id="length byte above the size"),
    pytest.param({"inject": ["checksum"]}, (Tarvosk.DriverException, "checksum error"), 1, id="bad checksum"),
    pytest.param({"inject": ["channel"]}, (Tarvosk.DriverException, "Wrong IQI response communication channel"), 1,
                 id="wrong channel"),
    pytest.param({"lateBy": 0.5, "options": {"receiveRetries": 1, "timeout": USB_TIMEOUT}}, (Tarvosk.DriverException, "Invalid message size"),
                 1, id="stale reply"),
    pytest.param({"hangup": True}, (serial.SerialException, "device disconnected"), 1,
                 id="disconnect during the call"),
]


@pytest.mark.parametrize("setup, result, attempts", USB_TABLE)
def test_usb_read(usbFaulty, setup, result, attempts):
    pty = usbFaulty.pty
    usbFaulty.refreshOptions(setup.get("options", {}))
    pty.model.inject(*setup.get("inject", []))
    pty.drip = setup.get("drip", 0.0)
    pty.lateBy = setup.get("lateBy", 0.0)
    pty.hangup = setup.get("hangup", False)
    t0 = time.monotonic()
    check(read_outcome(usbFaulty), result)
    assert time.monotonic() - t0 < attempts * USB_TIMEOUT + MARGIN
    pty.drip = pty.lateBy = 0.0
    if pty.hangup:
        return  # the terminal is gone: the master is reconnected by its owner, not by a read
    if setup.get("lateBy"):
        time.sleep(setup["lateBy"] + 0.2)  # the late replies have come
    # another parameter first: a reply left from the fault would show as its value
    assert usbFaulty._readParam(16, None) == b"\x02\x05"
    assert [read_outcome(usbFaulty) for _ in range(2)] == [VALUE] * 2


def test_usb_flood_after_a_reply_is_not_read_as_later_replies(usbFaulty):
    pty = usbFaulty.pty
    pty.flood = b"\x07" * 50000
    assert usbFaulty._readParam(5, None) == VALUE
    pty.flood = b""
    time.sleep(0.2)
    # The fake writes the flood only as fast as the line is drained, so on a busy machine it
    # may outlast a request's drain (50 ms at most): such a request fails (two at most; an
    # undrained line fails for every few KiB of flood), no flood byte is ever taken as a
    # value, and once the flood has passed every reply is right.
    outcomes = []
    while len(outcomes) < 3 and (not outcomes or outcomes[-1] != VALUE):
        outcomes.append(read_outcome(usbFaulty))
    assert all(o == VALUE or isinstance(o, Exception) for o in outcomes), outcomes
    assert outcomes[-1] == VALUE, outcomes
    assert [read_outcome(usbFaulty) for _ in range(3)] == [VALUE] * 3


@pytest.mark.xfail(strict=True, reason="over USB a reply shorter than its length byte is accepted (the IQ2 rule), so a drip cut by the time-out reaches the checksum")
def test_usb_drip_past_the_time_out_is_a_time_out(usbFaulty):
    usbFaulty.pty.drip = 0.05
    outcome = read_outcome(usbFaulty)
    assert isinstance(outcome, (serial.SerialTimeoutException, Tarvosk.DriverException))
    assert "checksum" not in str(outcome)
