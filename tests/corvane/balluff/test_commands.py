"""The Balluff command sets: login, names, reboot, log, clock and LED status."""
import datetime

import pytest

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg.fake_master import telegram


@pytest.fixture
def cmds(open_master):
    m = open_master(connect=True)
    yield m.commands
    m.disconnect()


def test_command_names(cmds):
    assert cmds.getNames() == ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getRTC",
                               "getStatus", "login", "logout", "reboot", "setRTC")


def test_login(cmds, web, capsys):
    assert cmds.login("BNI") is None
    assert web.posts("/user.htm") == [b"Password=BNI"]
    with pytest.raises(Tarvosk.DriverException, match="^Login failed: Wrong password.$"):
        cmds.login("guess-me")
    web.password = "never"
    web.pages.clear()
    assert "guess-me" not in capsys.readouterr().out


def test_login_with_an_unknown_answer(cmds, web, monkeypatch):
    monkeypatch.setattr(web, "post", lambda path, body, auth: (200, 'function chkDialog()\n switch ("12") {', None))
    with pytest.raises(Tarvosk.DriverException, match="^Login failed: unknown result$"):
        cmds.login("x")
    monkeypatch.setattr(web, "post", lambda path, body, auth: (200, "<html></html>", None))
    with pytest.raises(Tarvosk.DriverException, match='^Identifier "chkDialog\\(\\)" not found$'):
        cmds.login("x")


@pytest.mark.parametrize("switch, failure", [
    ("\u00e4", None),               # one character, two bytes in UTF-8
    ("\u20ac", None),               # one character, three bytes
    ("12", "unknown result"),
    ("", "unknown result"),
])
def test_login_switch_is_one_character(cmds, web, monkeypatch, switch, failure):
    page = "\n".join(["function chkDialog()", '{ switch ("%s") {' % switch, 'case "%s":' % switch, "  // ok", "  {",
                      '  msg = "Successfully logged in.";', "}}"])
    monkeypatch.setattr(web, "post", lambda path, body, auth: (200, page, None))
    if failure is None:
        assert cmds.login("x") is None
    else:
        with pytest.raises(Tarvosk.DriverException, match="^Login failed: %s$" % failure):
            cmds.login("x")


def test_logout_and_clear_log(cmds, web):
    assert cmds.logout() is None and cmds.clearLog() is None
    assert web.posts("/user.htm") == [b"Logout=Logout"]
    assert web.posts("/intf.jsn") == [b"command=ClearLog"]


def test_config_names(cmds, web):
    assert cmds.configNames() == {"Name": "Press 1", "Location": "Kln", "Contact": "Ops"}
    assert web.posts("/config.htm") == []
    assert cmds.configNames(location="new") is None
    assert cmds.configNames({"LOCATION": "new"}, contact="ignored") is None
    posted = b"ModuleDesc=Press+1&ModuleLoca=new&ModuleCont=Ops"
    assert web.posts("/config.htm") == [posted, posted]
    n = web.gets().count("/")
    cmds.configNames("a", "b", "c")  # all given: no information read
    assert web.gets().count("/") == n
    assert web.posts("/config.htm")[-1] == b"ModuleDesc=a&ModuleLoca=b&ModuleCont=c"


def test_reboot(cmds, web):
    assert cmds.reboot("admin", "pass") is None
    assert web.requests[-1][3] == "Basic YWRtaW46cGFzcw=="
    with pytest.raises(Tarvosk.DriverException) as info:
        cmds.reboot("admin", "wrong-secret")
    assert str(info.value) == "Reboot failed: Unauthorized (401)"


@pytest.mark.parametrize("log, expected", [
    ([[7, 3, "d", 9, "m"], [8, 4, "e", 11, "n"]], [[7, "Error", "d", "SYS", "m"], [8, "Warning", "e", "WEB_IF", "n"]]),
    ([[1, 9, "d", 12, "m"]], [[1, 9, "d", 12, "m"]]),  # codes outside the tables as they came
    (["no entries"], []),
    ([], []),
])
def test_log(cmds, web, log, expected):
    web.log = log
    assert cmds.getLog() == expected


def test_status(cmds, web):
    status = cmds.getStatus()
    assert list(status) == ["C/Q", "DIO", "US", "UA", "SF", "BF", "US2", "UA2"]
    assert status["C/Q"] == ["IO-Link", "n.C.", "1", "0"]
    assert status["DIO"] == ["> Imax", "short circuit", "green", "zzzz"]
    assert (status["US"], status["UA"], status["SF"], status["BF"]) == ("OK", "Low", "No Error",
                                                                       "No data exchange or no config")
    assert (status["US2"], status["UA2"]) == ("Error", "off")
    raw = cmds.getStatus(decode=False)
    assert raw["C/Q"][0] == "green" and raw["US"] == "green" and raw["DIO"][3] == "zzzz"
    del web.status["US2"], web.status["UA2"]
    partial = cmds.getStatus()
    assert partial["US2"] is None and partial["UA2"] is None and partial["US"] == "OK"


def test_clock(cmds, tmg):
    assert cmds.getRTC() == "2020-09-13 12:26:40"
    assert cmds.getRTC(None) == datetime.datetime(2020, 9, 13, 12, 26, 40)
    tmg.clock = 0
    assert cmds.getRTC("%Y-%m-%d") == "1970-01-01"
    tmg.rule(0xB6, "reply", telegram(0x02, 0, b"\x05"))
    with pytest.raises(Tarvosk.DriverException, match="^Unexpected response 127.0.11.1: 02.00.05$"):
        cmds.getRTC()


def test_v1_commands_share_the_tmg_commands(open_master, web, tmg):
    web.web_version = "1.5.0"
    m = open_master(connect=False)
    assert not hasattr(m.commands, "getRTC")
    m.commands.factoryReset("kloba")
    assert tmg.requests[-1][-7:-1] == bytes.fromhex("0019310AB277")
    m.commands.setRTC()
    assert tmg.codes()[-1] == 0xB5
