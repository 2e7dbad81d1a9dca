"""TMG process-data streaming: limits, the start telegram and its reply, stream telegrams."""
import platform

import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, ScriptedTmgIp, frame, tg, TIMEOUT

Tarvosk = C.Tarvosk


@pytest.mark.parametrize("system", ["Linux", "Darwin", "Windows"])
def test_streaming_spec(usb, ip, monkeypatch, system):
    monkeypatch.setattr(platform, "system", lambda: system)
    win = system == "Windows"
    assert ip.getStreamingSpec() == (5, 10, 255, 50.0 if win else 10.0)
    assert usb.getStreamingSpec() == (10, 1, 255, 50.0 if win else 0.5)


class TestStart:
    @pytest.mark.parametrize("payload, result", [("00 0A", (0, 100)), ("00 0C", (0, 120)), ("00", (0, 100))])
    def test_ip_start(self, ip, payload, result):
        ip.streamBuffer.put(b"old")
        ip.reply(frame(0x1E, 2, tg(payload)))
        assert ip.streamProcessDataStartCmd(2, 100) == result
        assert ip.sent == ["09 00 02 1E 02 0A 00 00 00"]
        assert ip.streamBuffer.empty()
        assert ip.noLocks == [False]  # over UDP the exchange takes the wire lock itself

    def test_usb_start_runs_without_lock(self, usb):
        usb.reply(frame(0x1E, 1, tg("00")))
        assert usb.streamProcessDataStartCmd(1, 20) == (0, 20)
        assert usb.sent == ["09 00 02 1E 01 14 00 00 00"] and usb.noLocks == [True]

    def test_refusal_falls_back_to_timed_sampling(self, ip, capsys):
        ip.reply(frame(0x1E, 2, tg("01 0A")))
        assert ip.streamProcessDataStartCmd(2, 100) == (-1, 100.0)
        assert "INFO: 127.0.10.5: PD streaming failed, switch to timed sampling" in capsys.readouterr().out
        ip.reply(frame(0x1E, 2, tg("01 0A")))
        assert ip.streamProcessDataStartCmd(2, 100, False) == (1, 100)

    def test_timed_sampling_sends_nothing(self, usb):
        usb.streamBuffer.put(b"old")
        assert usb.streamProcessDataStartCmd(1, 5) == (-1, 5.0)
        assert usb.streamProcessDataStartCmd(1, 100, True) == (-1, 100.0)
        assert usb.sent == [] and usb.streamBuffer.empty()

    def test_limits_fail_before_anything(self, ip):
        ip.streamBuffer.put(b"old")
        with pytest.raises(Tarvosk.VelmiraException, match="Too low sample time"):
            ip.streamProcessDataStartCmd(2, 5)
        assert ip.sent == [] and not ip.streamBuffer.empty()

    @pytest.mark.parametrize("reply, exc", [(frame(0x1E, 2), Tarvosk.DriverException),
                                            (frame(0x02, 2, b"\x01"), Tarvosk.DriverException)])
    def test_bad_replies(self, ip, reply, exc):
        ip.reply(reply)
        with pytest.raises(exc):
            ip.streamProcessDataStartCmd(2, 100)


class TestSamples:
    def test_ip_sample(self, ip):
        assert ip.parseStreamProcessDataCmd(tg("08 00 02 20 01 11 22 08"), False) == b"\x11\x22"
        assert ip._status[1] == 8

    def test_usb_sample_ignores_trailing_bytes(self, usb):
        value = usb.parseStreamProcessDataCmd(tg("0B 00 02 20 01 00 03 11 22 08 99"), False)
        assert value == bytearray(b"\x11\x22") and isinstance(value, bytearray)
        assert usb._status[1] == 8

    def test_stop_reply_while_finishing(self, ip, usb):
        assert ip.parseStreamProcessDataCmd(tg("05 00 02 1E 01"), True) is None
        assert usb.parseStreamProcessDataCmd(tg("05 00 02 1F 01"), True) is None
        assert usb.parseStreamProcessDataCmd(tg("05 00 02 1E 01"), True) is None  # another code: dropped

    @pytest.mark.parametrize("side, reply, handed", [("ip", "05 00 02 1E 01", True),
                                                     ("usb", "05 00 02 1F 01", True),
                                                     ("usb", "05 00 02 1E 01", False)])
    def test_stop_reply_met_by_a_tick_while_the_stop_is_pending(self, request, side, reply, handed):
        """A tick that reads the reply to a stop sent meanwhile leaves it for the stop's
        finishing read; a reply of another code is still no stream data."""
        master = request.getfixturevalue(side)
        master._pdStopPending = True
        if not handed:
            with pytest.raises(Tarvosk.DriverException, match="^Failed reading stream data: " + reply + "$"):
                master.parseStreamProcessDataCmd(tg(reply), False)
            return
        assert master.parseStreamProcessDataCmd(tg(reply), False) is None
        assert master.streamBuffer.get_nowait() == tg(reply) and master.streamBuffer.empty()
        master.reply(frame(0x1E, 2, tg("00 0A")))
        master.streamProcessDataStartCmd(2, 100)  # a new stream: no stop pending
        with pytest.raises(Tarvosk.DriverException, match="^Failed reading stream data: "):
            master.parseStreamProcessDataCmd(tg(reply), False)

    def test_other_telegram_fails(self, ip):
        with pytest.raises(Tarvosk.DriverException, match="^Failed reading stream data: 05 00 02 1E 01$"):
            ip.parseStreamProcessDataCmd(tg("05 00 02 1E 01"), False)
        with pytest.raises(Tarvosk.DriverException, match="Invalid data format"):
            ip.parseStreamProcessDataCmd(tg("05 00 03 20 01"), True)
        with pytest.raises(Tarvosk.DriverException):
            ip.parseStreamProcessDataCmd(tg("05 00"), True)

    def test_buffer_before_wire(self, ip):
        ip._pdPort = 1
        ip.streamBuffer.put(tg("07 00 02 20 01 AA 08"))
        ip.reply(tg("07 00 02 20 01 BB 08"))
        assert ip.parseStreamProcessDataCmd(None, False) == b"\xAA"
        assert len(ip.replies) == 1
        assert ip.parseStreamProcessDataCmd(b"", False) == b"\xBB"
        ip.reply(TIMEOUT)
        with pytest.raises(Tarvosk.DriverException, match="timeout"):
            ip.parseStreamProcessDataCmd(None, False)

    def test_short_usb_sample(self, usb):
        with pytest.raises(Tarvosk.DriverException):
            usb.parseStreamProcessDataCmd(tg("08 00 02 20 01 00 05 11"), False)
