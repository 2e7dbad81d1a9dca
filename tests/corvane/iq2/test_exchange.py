"""The IQI exchange of an IQ2 master driver and its command layer, against the fake
master over TCP: the telegrams sent, the reply checks in their order with their texts,
the size check and the lock."""
import random
import threading

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers.iq2 import codec

M = V.Iq2MasterDriver


def test_checksum_matches_the_fakes_on_random_telegrams():
    rnd = random.Random(7)
    for _ in range(500):
        body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 40)))
        t = bytes([len(body) + 1, rnd.randrange(256)]) + body
        assert M._calc6bitChecksum(t) == codec.checksum(t)


def last(model):
    return model.log[-1]


@pytest.mark.parametrize("call, channel, cmd, data", [
    (lambda m: m._iolCmd(0x22), 0x40, 0x22, b""),
    (lambda m: m._readParam(5, None), 0x40, 0x12, b"\x05"),
    (lambda m: m._writeParam(38, b"\x00", None), 0x40, 0x11, b"\x26\x00"),
    (lambda m: m._writeParam(61, b"", None), 0x40, 0x11, b"\x3d"),
    (lambda m: m._serviceModeCmd(3, b"\x0a\x0b"), 0xC0, 0x7F, b"\x03\x0a\x0b"),
    (lambda m: m.commands.powerControl(True), 0x40, 0x13, b"\x01"),
    (lambda m: m.commands.powerControl(False), 0x40, 0x13, b"\x00"),
    (lambda m: m.commands.setIsduCacheMode(2), 0x40, 0x11, b"\x5a\x02\x00"),
    (lambda m: m.commands.interferenceActivateInvalidMSeq(1), 0x40, 0x11, b"\x16\x01\x00"),
    (lambda m: m.commands.interferenceActivateInvalidMSeq(0, 2), 0x40, 0x11, b"\x16\x00\x02"),
    (lambda m: m.commands.factoryReset(), 0x40, 0x11, b"\x27\x00"),
    (lambda m: m.commands.reboot(), 0x40, 0x11, b"\x26\x00"),
])
def test_command_layer_requests(master, model, call, channel, cmd, data):
    call(master)
    assert last(model) == (channel, cmd, data)


def test_reply_data_returned_unchanged(master, model):
    model.params[5] = b"\x00ab\xff"
    assert master._readParam(5, None) == b"\x00ab\xff"
    assert master._serviceModeCmd(5) == b"\x05"  # the fake echoes the service data


def test_master_command_set(master):
    assert master.commands._stat is master._getStat(-1)
    assert master.commands.getNames() == ("discoveryBlink", "factoryReset", "interferenceActivateInvalidMSeq",
                                          "powerControl", "reboot", "setIsduCacheMode")
    with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
        master.commands.discoveryBlink()


@pytest.mark.parametrize("call", [
    lambda m: m._readParam(256, None),
    lambda m: m.commands.setIsduCacheMode(256),
    lambda m: m.commands.interferenceActivateInvalidMSeq(-1),
    lambda m: m._iolCmd(300),
])
def test_values_that_do_not_fit_send_nothing(master, model, call):
    n = len(model.log)
    with pytest.raises(OverflowError):
        call(master)
    assert len(model.log) == n


@pytest.mark.parametrize("size, text", [
    (255, "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes"),
    (300, "IQI communication send data size is too big, more than 254 Bytes: 300 Bytes"),
])
def test_size_check(master, model, size, text):
    n = len(model.log)
    with pytest.raises(Tarvosk.DriverException) as err:
        master._iolCmd(0x23, bytes(size))
    assert err.value.message == text and len(model.log) == n


def test_longest_telegram_and_unframable_size(master, model):
    master._iolCmd(0x23, bytes(253))
    assert last(model) == (0x40, 0x23, bytes(253))
    with pytest.raises(Tarvosk.DriverException):
        master._iolCmd(0x23, bytes(254))
    assert last(model)[2] == bytes(253)


@pytest.mark.parametrize("fault, text", [
    ("checksum", "IQI telegram response checksum error"),
    (("error", 0x0102), "IQI communication error code 0x0102"),
    (("cached", True, 16, 0, 0x8011), "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x8011"),
    (("cached", False, 0x1234, 5, 0x8023),
     "ISDU write index: 4660, subindex: 5 cached operation failed. Error code: 0x8023"),
    ("channel", "Wrong IQI response communication channel"),
    ("noconf", "IQI command confirmation is absent"),
])
def test_reply_checks(master, model, fault, text):
    model.inject(fault)
    with pytest.raises(Tarvosk.DriverException) as err:
        master._readParam(5, None)
    assert err.value.message == text and err.value.code == -1
    assert master._readParam(5, None) == b"IQ2-0001"  # nothing is left behind


def test_error_telegram_before_channel_check_on_service_mode(master, model):
    model.inject(("error", 0x1802))
    with pytest.raises(Tarvosk.DriverException, match="IQI communication error code 0x1802"):
        master._serviceModeCmd(9)


def test_lock_held_during_the_hook_and_free_after(master, monkeypatch):
    seen = []
    real = master._iq2sendRcvNoLock

    def hook(data, stat):
        seen.append(master._threadLock.locked())
        return real(data, stat)

    monkeypatch.setattr(master, "_iq2sendRcvNoLock", hook, raising=False)
    master._iolCmd(0x22)
    assert seen == [True] and not master._threadLock.locked()
    with master._threadLock:
        master._iolCmd(0x22, noLock=True)
    assert not master._threadLock.locked()

    def failing(data, stat):
        raise OSError("wire gone")

    monkeypatch.setattr(master, "_iq2sendRcvNoLock", failing, raising=False)
    with pytest.raises(OSError):
        master._iolCmd(0x22)
    assert not master._threadLock.locked()


def test_exchanges_of_threads_never_mix(master, model):
    errors = []

    def worker(par):
        try:
            for _ in range(20):
                assert master._readParam(par, None) == model.params[par]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(p,)) for p in (5, 16, 24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
