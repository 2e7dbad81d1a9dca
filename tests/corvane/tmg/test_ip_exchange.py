"""The TMG-IP exchange engine and the receiver against a fake master."""
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import FakeTmgMaster, event_telegram, telegram

from .helpers import Sender, StatRecorder
from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

INFO = "0500026700"


def test_request_forms_and_reply_split(base, known):
    payload, code, port = base._processTMG(known.host, INFO, None)
    assert (code, port) == (0x67, 0) and payload == known.info_payload()
    assert base._processTMG(known.host, bytes.fromhex(INFO), None)[0] == payload
    # an ISDU read of page 1 expects 0x09; the engine always splits the port off
    payload, code, port = base._processTMG(known.host, "0800020201000000", None, confCode="09")
    assert (code, port, payload) == (9, 1, bytes([16]) + known.page1)
    for ret_port in (False, True):
        got = base._processTMG(known.host, "0800020201000000", None, confCode=9, retPort=ret_port)
        assert got == (bytes([16]) + known.page1, 9, 1)
    assert known.requests[0] == bytes.fromhex(INFO)


@pytest.mark.parametrize("reply, error, text", [
    (telegram(0x02, 1, b"\x11"), Tarvosk.DriverException, "Unexpected master error code 127.0.10.1: 17"),
    (telegram(0x02, 3, b"\x11"), Tarvosk.DriverException, "Unexpected response 127.0.10.1: 02.03.11"),
    (bytes.fromhex("0500026700"), Tarvosk.DriverException, "Unexpected response 127.0.10.1: 67.00"),
    (telegram(0x05, 1, b"\x80\x11\x00"), Tarvosk.IOLinkException, "IO-Link error code 0x8011"),
    (bytes.fromhex("0500036700"), Tarvosk.DriverException, "Invalid data format: 05.00.03.67.00"),
    (bytes.fromhex("08000209010000"), Tarvosk.DriverException, "Wrong data length: 7/8 Bytes"),
])
def test_refused_and_malformed_replies(base, known, reply, error, text):
    known.rule(0x0E, "reply", reply)
    with pytest.raises(error) as info:
        base._processTMG(known.host, "0500020E01", None)
    assert str(info.value) == text
    if error is Tarvosk.IOLinkException:
        assert info.value.code == 0x8011


def test_refusal_returned_or_named_by_the_caller(base, known):
    known.rule(0x0E, "reply", telegram(0x05, 1, b"\x80\x11"))
    assert base._processTMG(known.host, "0500020E01", None, raiseErr=False) == (None, b"\x05\x01\x80\x11", None)
    known.rule(0x0E, "reply", telegram(0x05, 1, b"\x80\x11"))
    with pytest.raises(Tarvosk.DriverException, match="^Failed to set port mode.$"):
        base._processTMG(known.host, "0500020E01", None, errStr="Failed to set port mode.")


def test_repeat_after_timeout_feeds_statistics(base, known):
    known.rule(0x67, "drop")
    stat = StatRecorder()
    base._processTMG(known.host, INFO, stat)
    assert known.count(0x67) == 2
    assert stat.sendRepeats.values == [1]
    assert stat.sendReceiveDuration.values[0] >= 2 * 0.2  # the first try's waits are included
    assert stat.receiveRepeats.values == [0]


def test_all_tries_time_out(base, known, capsys):
    known.rule(0x67, "drop", times=10)
    stat = StatRecorder()
    with pytest.raises(TimeoutError):
        base._processTMG(known.host, INFO, stat)
    assert known.count(0x67) == 4
    assert base.hasConnectionError(known.host) is True
    assert stat.sendRepeats.values == [] and stat.sendReceiveDuration.values == []
    assert "TMG-IP: send timeout (127.0.10.1): 0500026700" in capsys.readouterr().out
    known.clear_rules()
    base._processTMG(known.host, INFO, None)
    assert base.hasConnectionError(known.host) is False


def test_late_reply_never_answers_the_next_request(base, known):
    known.rule(0x67, "duplicate")
    base._processTMG(known.host, INFO, None)
    time.sleep(0.05)  # the second copy waits on the socket
    payload, code, _ = base._processTMG(known.host, "0500029800", None)
    assert code == 0x98


def test_replies_of_other_masters_are_parked_once(base, known, ns, capsys):
    with FakeTmgMaster("127.0.10.2", broadcast=False) as other:
        base._registerMasterIp(other.host)
        first, second = telegram(0x67, 0, b"first"), telegram(0x67, 0, b"second")
        known.rule(0x67, "before", [(other.host, first), (other.host, second)])
        assert base._processTMG(known.host, INFO, None)[1] == 0x67  # not failed by the second one
        assert base._readBuffer == {other.host: second}
        assert "second data from 127.0.10.2 replaces its parked reply" in capsys.readouterr().out
        # the receiver hands a parked reply to the next receive for that master
        assert base._recvTMG(other.host, None) == (second, other.host)
        # an exchange drops a parked reply before it sends: the answer is the master's own
        base._readBuffer[other.host] = first
        assert base._processTMG(other.host, INFO, None)[0] == other.info_payload()


def test_answer_from_another_address_is_not_taken(base, known, ns):
    with FakeTmgMaster("127.0.10.2", broadcast=False) as other:
        base._registerMasterIp(other.host)
        known.rule(0x67, "from", other.host)
        payload, code, _ = base._processTMG(known.host, INFO, None)
        assert known.count(0x67) == 2 and payload == known.info_payload()
        assert list(base._readBuffer) == [other.host]


def test_unknown_senders_are_dropped(base, known, capsys):
    stray = [("127.0.10.99", telegram(0x67, 0, b"x")), ("127.0.10.99", event_telegram(1))]
    known.rule(0x67, "before", stray)
    base._processTMG(known.host, INFO, None)
    assert base._readBuffer == {}
    assert "127.0.10.99" not in base.events
    assert "unknown sender 127.0.10.99 dropped" in capsys.readouterr().out


def test_events_during_an_exchange_go_to_the_event_store(base, known, capsys):
    known.rule(0x67, "before", [(None, event_telegram(1)), (None, event_telegram(2))])
    stat = StatRecorder()
    assert base._processTMG(known.host, INFO, stat)[1] == 0x67
    assert len(stat.receiveDuration.values) == 3  # each measured from the start of the receive
    # no master driver is registered here, so the store keeps no port for them
    assert "127.0.10.1: event for unknown port 2 dropped" in capsys.readouterr().out


def test_receive_ends_after_its_time_whatever_arrives(base, known):
    base._sendRetries = 1
    known.rule(0x67, "drop", times=10)
    with Sender(known, event_telegram(0), period=0.05):
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            base._processTMG(known.host, INFO, None)
        # 2 receive waits of 0.2 s, not as long as events arrive (they do for as long as the
        # test runs); the margin is a busy machine's
        assert time.monotonic() - start < 2 * 0.2 + 1.5


def test_socket_error_is_not_repeated(base, known):
    with pytest.raises(OSError):
        base._processTMG("127.0.10.1.5", INFO, None)
    assert known.count(0x67) == 0


def test_exchange_waits_for_the_reply_not_after_the_send(base, known, monkeypatch):
    """The master driver's default wait of 1 ms after a send is the receive's own wait for
    the datagram: the exchange sleeps nowhere, and a bare send still waits as asked."""
    slept = []
    real = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (slept.append(s), real(s)))
    assert base._processTMG(known.host, INFO, None, wait=0.001)[1] == 0x67
    assert slept == []
    base._sendTMGdata(known.host, INFO, 0.001)
    assert slept == [0.001]


def test_malformed_event_does_not_fail_the_exchange(base, known, capsys):
    # an event telegram cut short: nothing to decode, and the reply behind it still answers
    known.rule(0x67, "before", [(None, bytes.fromhex("0600020401ff"))])
    payload, code, _ = base._processTMG(known.host, INFO, None)
    assert code == 0x67 and payload == known.info_payload()
    assert "malformed event telegram of 127.0.10.1 dropped" in capsys.readouterr().out


SHORT = bytes.fromhex("030002")


@pytest.mark.parametrize("source", [None, "127.0.10.2"])  # the awaited master, another known one
def test_short_datagram_is_refused_not_taken_as_a_reply(base, known, source):
    base._registerMasterIp("127.0.10.2")
    known.rule(0x67, "before", [(source, SHORT)])
    with pytest.raises(Tarvosk.DriverException, match=r"^Telegram too short: 03\.00\.02$"):
        base._processTMG(known.host, INFO, None)
    assert base._readBuffer == {}


def test_short_datagram_waiting_before_the_request_is_refused(base, known):
    # what waits on the socket before a request is sorted first: a short one is refused there
    base._registerMasterIp("127.0.10.2")
    known.send(SHORT, source="127.0.10.2")
    with pytest.raises(Tarvosk.DriverException, match=r"^Telegram too short: 03\.00\.02$"):
        base._processTMG(known.host, INFO, None)
    assert base._readBuffer == {} and known.count(0x67) == 0
    assert base._processTMG(known.host, INFO, None)[1] == 0x67
