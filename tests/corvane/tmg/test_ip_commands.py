"""The TMG-IP master command set: factory reset and the real-time clock."""
import datetime
import types

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import telegram

from .ip_fixtures import OPTIONS, base, fake, known, ns, vendor_table  # noqa: F401 (fixtures)

REG = C.IoddBaseDriver.commonDrivers
RESET_HEAD = "3200029D0010494F2D4C696E6B2D4465766963652D546F6F6C2D4465766963652D446973636F7665727900"


@pytest.fixture
def master(base, fake):
    m = C.TmgIpMasterDriver(base, fake.host, dict(OPTIONS, eventCheckPeriod=0))
    yield m
    if REG.checkMasterDriver(fake.host):
        REG.removeMasterDriver(fake.host, True)


def test_command_names(master):
    assert master.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")
    master.commands.discoveryBlink()


@pytest.mark.parametrize("word", ["wrong", "", 12345, None])
def test_factory_reset_refuses_a_wrong_word(master, fake, word):
    with pytest.raises(Tarvosk.DriverException, match="^Invalid factory reset password$"):
        master.commands.factoryReset(word)
    assert fake.count(0x9D) == 0


def test_factory_reset_takes_the_mac_from_discovery(master, fake, capsys):
    master.commands.factoryReset("kloba")
    assert fake.requests[-1] == bytes.fromhex(RESET_HEAD + "0019310AB201" + "00")
    assert len(fake.requests[-1]) == 50
    assert "kloba" not in capsys.readouterr().out


def test_factory_reset_word_is_a_setting(master, base, fake):
    master._masterInfo = dict(master._masterInfo, **{"MAC Address": "00:19:31:0a:b2:ff"})
    base.refreshOptions(dict(OPTIONS, factoryResetPassword="s3cret"))
    with pytest.raises(Tarvosk.DriverException, match="^Invalid factory reset password$"):
        master.commands.factoryReset("kloba")
    master.commands.factoryReset("s3cret")
    assert fake.requests[-1] == bytes.fromhex(RESET_HEAD + "0019310AB2FF" + "00")
    assert fake.count(0x96) == 0  # the MAC came from the master information


def test_factory_reset_without_a_mac(master, base, fake):
    fake.rule(0x96, "drop", times=100)
    with pytest.raises(Tarvosk.DriverException, match="MAC address of 127.0.10.1 unknown"):
        master.commands.factoryReset("kloba")
    assert fake.count(0x9D) == 0


def fixed_now(*when):
    class FixedNow(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(*when)
    return types.SimpleNamespace(datetime=FixedNow, timedelta=datetime.timedelta)


@pytest.mark.parametrize("now, web, tail", [
    ((2024, 1, 1, 12, 0, 0, 999000), 2.0, "6592A940"),
    ((2024, 1, 1, 12, 0, 0, 999000), 1.5, "40A99265"),
    ((1969, 12, 31, 23, 59, 59, 500000), 2.0, ""),  # the fraction is dropped toward zero: a count of 0
    ((1970, 1, 1, 0, 0, 1, 500000), 2.0, "01"),
])
def test_set_clock(master, fake, monkeypatch, now, web, tail):
    monkeypatch.setattr(C, "datetime", fixed_now(*now))
    master.webVersion = web
    fake.rule(0xB5, "reply", telegram(0x02, 0, b"\x07"))  # an error answer is not reported
    assert master.commands.setRTC() is None
    assert fake.requests[-1] == bytes.fromhex("090002B500" + tail)


def test_set_clock_before_1970_sends_nothing(master, base, fake, monkeypatch):
    monkeypatch.setattr(C, "datetime", fixed_now(1969, 12, 31, 23, 59, 58, 500000))
    with pytest.raises(OverflowError):
        master.commands.setRTC()
    base._processTMG(fake.host, "0500026700", None)  # sent after it: the last request
    assert fake.count(0xB5) == 0
