"""The request engine: one telegram written and one reply read and checked per request,
refusals turned into exceptions, the connection-error flag, the statistics and the lock."""
import threading

import pytest
import serial

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import telegram

READ_1 = "0800020201000000"  # ISDU read, port 1, index 0


def test_text_and_bytes_send_the_same(line, api, capsys):
    line._sendTMGdata(READ_1)
    line._sendTMGdata(bytes.fromhex(READ_1))
    line._recvTMG(None), line._recvTMG(None)
    assert line.peer.requests == [bytes.fromhex(READ_1)] * 2
    out = capsys.readouterr().out
    assert "TMG-USB %s: send %s" % (line.address, READ_1) in out
    assert "TMG-USB %s: send %s" % (line.address, bytes.fromhex(READ_1)) in out


@pytest.mark.parametrize("confCode", [None, "09", 9])
def test_expected_code_forms(line, confCode):
    line.peer.params[(1, 0)] = b"\x05\x06"
    request = READ_1 if confCode is not None else "0500020E01"
    expected = 0x09 if confCode is not None else 0x0E
    payload, code, port = line._processTMG(request, None, confCode, retPort=True)
    assert code == expected and port == 1


def test_payload_with_and_without_port(line):
    line.peer.params[(1, 0)] = b"\x05\x06"
    assert line._processTMG(READ_1, None, "09") == (b"\x01\x02\x05\x06", 9, None)
    assert line._processTMG(READ_1, None, "09", retPort=True) == (b"\x02\x05\x06", 9, 1)


@pytest.mark.parametrize("reply, exc, text", [
    (telegram(0x02, 1, b"\x07"), Tarvosk.DriverException, "^Unexpected master error code {addr}: 7$"),
    (telegram(0x02, 2, b"\x07"), Tarvosk.DriverException, r"^Unexpected response {addr}: 02\.02\.07$"),
    (telegram(0x0E, 1), Tarvosk.DriverException, r"^Unexpected response {addr}: 0E\.01$"),
    (telegram(0x02, 1, b"\x80\x11"), Tarvosk.IOLinkException, "0x8011"),
])
def test_refusals(line, reply, exc, text):
    line.peer.script.append(reply)
    with pytest.raises(exc, match=text.format(addr=line.address)) as info:
        line._processTMG(READ_1, None, "09", retPort=True)
    if exc is Tarvosk.IOLinkException:
        assert info.value.code == 0x8011


def test_own_text_and_no_raise(line):
    line.peer.script += [telegram(0x02, 1, b"\x80\x11"), telegram(0x02, 1, b"\x80\x11")]
    with pytest.raises(Tarvosk.DriverException, match="^my text$"):
        line._processTMG(READ_1, None, "09", errStr="my text")
    assert line._processTMG(READ_1, None, "09", raiseErr=False) == (None, b"\x02\x01\x80\x11", None)


def test_malformed_reply_is_refused_whatever_raiseErr(line):
    line.peer.script.append(b"\x05\x00\x03\x09\x01")
    with pytest.raises(Tarvosk.DriverException, match=r"^Invalid data format: 05\.00\.03\.09\.01$"):
        line._processTMG(READ_1, None, "09", raiseErr=False)


def test_statistics_of_an_exchange(line):
    stat = line._getStat(1)
    before = stat.sendReceiveDuration.count, stat.receiveDuration.count
    line._processTMG(READ_1, stat, "09")
    assert (stat.sendReceiveDuration.count, stat.receiveDuration.count) == (before[0] + 1, before[1] + 1)
    line._processTMG(READ_1, None, "09")  # nothing recorded, nothing fails


def test_write_failure_sets_the_connection_error(line):
    real, line.handle = line.handle, serial.serial_for_url("loop://")
    try:
        line.handle.close()  # writes fail
        with pytest.raises(serial.SerialException):
            line._processTMG(READ_1, None, "09")
        assert line.hasConnectionError() is True and not line._threadLock.locked()
        line.handle.open()
        line._sendTMGdata(READ_1)
        assert line.hasConnectionError() is False
    finally:
        line.handle.close()
        line.handle = real


def test_waits_after_the_write(line, sleeps):
    sleeps.clear()
    line._sendTMGdata(READ_1, 0)
    line._sendTMGdata(READ_1, -1)
    assert sleeps == []
    line._sendTMGdata(READ_1)
    assert sleeps == [0.0001]
    for _ in range(3):
        line._recvTMG(None)
    sleeps.clear()
    line._sendTMGnoLock(READ_1, None)  # no pause by default
    assert sleeps == []
    line._sendTMG(READ_1, None)
    line._processTMG(READ_1, None, "09")
    assert sleeps == [0.0001, 0.0001]


def test_an_exchange_holds_the_master_and_the_line(line):
    seen = []
    receive = type(line)._recvTMG

    def spy(self, stat, readStream=False):
        seen.append((self._threadLock.locked(), self._commThreadLock.locked()))
        return receive(self, stat, readStream)

    line._recvTMG = spy.__get__(line)
    line._processTMG(READ_1, None, "09")
    assert seen == [(True, True)]
    assert not line._threadLock.locked() and not line._commThreadLock.locked()


def test_a_request_waits_for_a_stream_read(line):
    """The stream timer reads under the line's lock: a request in between waits for it
    and gets its own reply, not a telegram meant for the stream."""
    done = []
    line._commThreadLock.acquire()
    worker = threading.Thread(target=lambda: done.append(line._processTMG(READ_1, None, "09")))
    worker.start()
    try:
        worker.join(0.2)
        assert worker.is_alive() and line.peer.requests == []
    finally:
        line._commThreadLock.release()
    worker.join(5)
    assert done and done[0][1] == 9


def test_master_gone_fails_without_holding_the_line(line):
    line.peer.unplug()  # the master's end of the line is closed
    with pytest.raises((serial.SerialException, OSError)):
        line._processTMG(READ_1, None, "09")
    assert not line._threadLock.locked() and not line._commThreadLock.locked()
