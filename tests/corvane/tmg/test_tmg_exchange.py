"""TMG master driver frame: construction, port commands, the reply-port check, ISDU read and
write, and the refusals of exchanges made without raising."""
import pytest

import kestrix.base._Corvane as C
from support.tmg_scripted import ScriptedTmg, ScriptedTmgIp, TIMEOUT

Tarvosk = C.Tarvosk


@pytest.mark.parametrize("options, retries", [(None, 5), ({}, 5), ({"connectRetries": "2"}, 2),
                                              ({"connectRetries": 0}, 1), ({"connectRetries": -4}, 1)])
def test_construction(api, options, retries):
    m = ScriptedTmg(options=options, numPorts=0)
    assert m._retries == retries
    assert m._pdByteLenSupport is True
    assert m.numPorts == 0 and m._status == []


@pytest.mark.parametrize("valid, request_", [(True, "07 00 02 01 03 00 06"), (1, "07 00 02 01 03 00 06"),
                                             (False, "07 00 02 01 03 00 07"), (None, "07 00 02 01 03 00 07"),
                                             (0, "07 00 02 01 03 00 07")])
def test_set_write_process_data_valid(usb, valid, request_):
    usb.reply("06 00 02 01 03 00")
    assert usb.setWriteProcessDataValid(3, valid) == 3  # byte 4 of the reply
    assert usb.sent == [request_]
    assert usb.noLocks == [False]


def test_port_command_telegram(usb):
    usb.reply("06 00 02 01 07 05")
    assert usb._setCommand(2, C.TmgMasterDriver.PortCommand.PD_OUT_VALID, True) == 7  # reply port not compared
    assert usb.sent == ["07 00 02 01 02 00 06"]
    assert usb.noLocks == [True]


@pytest.mark.parametrize("reply, text", [
    ("06 00 02 02 01 03", "Unexpected master error code ttyTMG0: 3"),
    ("06 00 02 02 04 03", "Unexpected response ttyTMG0: 02.04.03"),
])
def test_port_command_refused_raises_master_failure(usb, reply, text):
    usb.reply(reply)
    with pytest.raises(Tarvosk.DriverException) as e:
        usb._setCommand(1, 0)
    assert str(e.value) == text


def test_port_command_refused_with_io_link_error(usb):
    usb.reply("08 00 02 05 01 80 11 00")
    with pytest.raises(Tarvosk.IOLinkException) as e:
        usb._setCommand(1, 0)
    assert e.value.code == 0x8011


def test_check_port_ret(usb):
    assert usb._checkPortRet(2, 2) is None
    with pytest.raises(Tarvosk.DriverException, match="^Invalid port data. Please send report!$"):
        usb._checkPortRet(2, 5)


class TestRead:
    @pytest.mark.parametrize("reply, value", [("0B 00 02 09 00 05 48 65 6C 6C 6F", b"Hello"),
                                              ("06 00 02 09 00 00", b"")])
    def test_request_and_value(self, usb, reply, value):
        usb.reply(reply)
        assert usb.read(0, 0x0010) == value
        assert usb.sent == ["08 00 02 02 00 10 00 00"]

    def test_index_low_byte_first_and_no_lock(self, usb):
        usb.reply("07 00 02 09 01 01 AA")
        assert usb.read(1, 0x1234, 7, noLock=True) == b"\xAA"
        assert usb.sent == ["08 00 02 02 01 34 12 07"]
        assert usb.noLocks == [True]

    @pytest.mark.parametrize("reply, text", [
        ("0A 00 02 09 00 05 48 65 6C 6C", "Invalid data length"),
        ("06 00 02 09 01 00", "Invalid port data. Please send report!"),
        ("05 00 02 09 00", "Invalid data length"),
    ])
    def test_malformed_replies(self, usb, reply, text):
        usb.reply(reply)
        with pytest.raises(Tarvosk.DriverException) as e:
            usb.read(0, 0x10)
        assert str(e.value) == text

    def test_no_reply_passes_through(self, usb):
        usb.reply(TIMEOUT)
        with pytest.raises(Tarvosk.DriverException, match="timeout"):
            usb.read(0, 0x10)

    @pytest.mark.parametrize("args", [(256, 0x10), (0, 0x10000), (0, 0x10, 256), (-1, 0x10)])
    def test_values_too_wide_send_nothing(self, usb, args):
        with pytest.raises(ValueError):
            usb.read(*args)
        assert usb.sent == []


class TestWrite:
    def test_request_and_result(self, usb):
        usb.reply("05 00 02 08 01")
        assert usb.write(1, 0x0018, 0, b"AB", None) == 0
        assert usb.sent == ["0B 00 02 03 01 18 00 00 02 41 42"]
        assert usb.noLocks == [False]

    def test_length_limits(self, usb):
        usb.reply("05 00 02 08 01", "05 00 02 08 01")
        usb.write(1, 0x10, 0, bytes(255), None)
        assert usb.sent[0].startswith("08 01 02 03")
        assert len(usb.sent[0].split()) == 264
        usb.write(1, 0x10, 0, b"", None)
        assert usb.sent[1] == "09 00 02 03 01 10 00 00 00"
        with pytest.raises(Tarvosk.DriverException, match="^Parameter length exceeded$"):
            usb.write(1, 0x10, 0, bytes(256), None)
        assert len(usb.sent) == 2

    def test_reply_for_other_port(self, usb):
        usb.reply("05 00 02 08 02")
        with pytest.raises(Tarvosk.DriverException, match="Invalid port data"):
            usb.write(1, 0x10, 0, b"\x01", None)


@pytest.mark.parametrize("call", [pytest.param(lambda m: m.read(1, 0x10), id="read"),
                                  pytest.param(lambda m: m.write(1, 0x10, 0, b"\x01", None), id="write")])
def test_io_link_error(usb, call):
    usb.reply("07 00 02 03 01 80 23")
    with pytest.raises(Tarvosk.IOLinkException) as e:
        call(usb)
    assert e.value.code == 0x8023
