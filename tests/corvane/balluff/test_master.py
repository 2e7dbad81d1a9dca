"""BalluffMasterDriver: opening, web-server information by generation, web version and command sets."""
import json

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk

from peers.http_wire import SHORT_WAY
from peers.tmg.balluff_web import Raw

from .conftest import HOST, OPTIONS

B = C.BalluffMasterDriver
REG = C.IoddBaseDriver.commonDrivers


@pytest.mark.parametrize("web, pages, product", [
    (2013, ["/", "/home.htm", "/log.htm"], ""),
    (2016, ["/", "/log.htm"], "BNI PNT-502"),
    (2017, ["/", "/js/BniData.js", "/log.htm"], "BNI EIP-508"),
], indirect=["web"])
def test_information_by_generation(open_master, web, tmg, pages, product):
    m = open_master(connect=False)
    assert type(m) is B and m.driverName() == "Balluff"
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}
    assert m._FwMode == web.generation
    web.requests.clear()
    info = m.getMasterInfo()
    assert web.gets() == pages
    assert info["Product Name"] == product and info["Product Code"] == "BNI00CN"
    assert "Order Code" not in info and info["MAC Address"] == "00:19:31:0A:B2:77"
    assert (info["Web Version"], info["System uptime secs"], info["Free flash space"]) == ("2.1.0", 0.5, "12 kB")
    assert info["Vendor ID"] == 888 and "Stack Version" in info
    if web.generation == 2013:
        assert info["Module Location"] == "Hall 3" and "Name" not in info and "Station name" not in info
        assert m._strSysUptime == "System Uptime"
    else:
        assert info["Location"] == "Kln" and info["PLC Connection"] == "connected"  # ASCII only on "/"
        assert m._strSysUptime == ("System uptime" if web.generation == 2017 else "System Uptime")
    assert m.webVersion == 2.1 and isinstance(m.commands, B.BalluffMasterCommandsV2)


@pytest.mark.parametrize("text, number, v2", [("1.9.3", 1.9, False), ("2.0", 2.0, True), (None, 1.9, False)])
def test_web_version_chooses_the_command_set(open_master, web, text, number, v2):
    web.web_version = text  # None: the version comes from the revision script
    m = open_master(connect=False)
    assert m.webVersion == number
    assert isinstance(m.commands, B.BalluffMasterCommandsV2) is v2
    assert hasattr(m.commands, "getRTC") is v2
    if text is None:
        assert m._masterInfo["Web Version"] == "1.9.4711"


@pytest.mark.parametrize("connect, page", [
    (False, "<html></html>"),
    (True, "<html></html>"),
    (False, "<tr><td>Web Version</td>\n<td>x.y</td></tr>"),  # not a number
])
def test_no_web_version(open_master, web, connect, page):
    web.pages["/log.htm"] = page
    with pytest.raises(Tarvosk.DriverException, match="^Web version not found at 127.0.11.1$"):
        open_master(connect=connect)
    assert not REG.checkMasterDriver(HOST) and not REG.checkActiveMasterDriver(HOST)


@pytest.mark.parametrize("uptime, secs", [
    ("abc", None),                        # no number: uptime and flash space left out
    ("99999999999999999999", 1e17),       # beyond any C++ integer: divided as the host divides
    ("1" + "0" * 400, None),              # beyond a float: left out
])
def test_uptime(open_master, web, uptime, secs):
    web.uptime = uptime
    info = open_master(connect=False)._masterInfo
    assert info["Web Version"] == "2.1.0"
    if secs is None:
        assert "System uptime secs" not in info and "Free flash space" not in info
    else:
        assert info["System uptime secs"] == secs and info["Free flash space"] == "12 kB"


def test_broken_root_page_keeps_the_tmg_information(open_master, web):
    web.pages["/"] = "<html>nothing</html>"
    web.generation = 2016
    m = open_master(connect=False)
    assert m.getMasterWebServerInfo() is None
    assert m._masterInfo["Product Name"] == "BNI PNT-502-105-Z015"  # from the TMG information


def test_basic_driver_from_the_balluff_section(base, tmg, web):
    m = base.getMaster(HOST, {"TMG-IP": dict(OPTIONS), "Balluff": {"useBasicDriver": True}})
    assert type(m) is C.TmgIpMasterDriver
    assert tmg.codes()[0] == 0x67  # the vendor check ran
    assert web.requests == []


def test_discovery_record_target_skips_the_vendor_check(base, tmg, web):
    rec = base._genMasterBridge(HOST, "00:19:31:0A:B2:77", 888, 5328962, "BNI", "Balluff", "p", "c", "1.0", "x")
    m = base.getMaster(rec, {"TMG-IP": dict(OPTIONS)})
    assert type(m) is B and tmg.codes()[0] == 0x99


def test_an_active_address_is_refused_first(open_master, base, web):
    m = open_master(connect=True)
    n = len(web.requests)
    with pytest.raises(Tarvosk.DriverException, match="^Master already active for 127.0.11.1$"):
        B(base, HOST, dict(OPTIONS), True)
    assert len(web.requests) == n
    text = repr(m)
    assert json.loads(text)["IoddMasterDriver"]["driverInfo"]["name"] == "Balluff"
    m.disconnect()


def test_web_page_access(open_master, web):
    m = open_master(connect=False)
    m._postHtmlRaw("/x", "text ä")
    m._postHtmlRaw("/x", {"a b": "c&d", "e": 1}, auth=("user", ""))
    m._postHtmlRaw("/x", b"\x00\x01")
    posts = [r for r in web.requests if r[1] == "/x"]
    assert [r[2] for r in posts] == ["text ä".encode(), b"a+b=c%26d&e=1", b"\x00\x01"]
    assert [r[3] for r in posts] == [None, "Basic dXNlcjo=", None]
    web.pages["/o.jsn"] = '{"b": 1, "a": 2, "b": 3}'
    assert list(m._getJson("/o.jsn").items()) == [("b", 3), ("a", 2)]
    web.pages["/lines"] = "a\r\nb\x0bc\n"
    assert m._getHtml("/lines") == ["a", "b", "c"]
    assert m._getHtml("/missing") == ["<html>Not found</html>"]  # an error page is read like any other
    with pytest.raises(Tarvosk.DriverException, match='^Identifier "nothing" not found$'):
        B._findLineData(["a"], "nothing", 0, ">", "<")


@pytest.mark.parametrize("kept_alive", [False, True], ids=["new connection", "kept-alive connection"])
def test_a_page_read_without_a_body_fails(open_master, web, kept_alive):
    m = open_master(connect=False)
    web.keep_alive = kept_alive
    web.pages["/cut"] = Raw(b"HTTP/1.1 200 OK\r\nContent-Type: applic")
    web.pages["/no-body"] = Raw(b"HTTP/1.1 200 OK\r\n\r\n")
    web.pages["/empty"] = ""
    m._getHtml("/empty")
    if kept_alive and SHORT_WAY:  # the driver reads the reply itself and sees where its head ends
        cut = "^Reply from 127.0.11.1 cut off inside its header block$"
    else:  # urllib3 takes the end of the connection for the end of the head: a 200 without a body
        cut = "^Page read failed for 127.0.11.1/cut: the reply has no body$"
    with pytest.raises(Tarvosk.DriverException, match=cut):
        m._getHtml("/cut")
    m._getHtml("/empty")
    with pytest.raises(Tarvosk.DriverException,
                       match="^Page read failed for 127.0.11.1/no-body: the reply has no body$"):
        m._getHtml("/no-body")
    assert m._getHtml("/empty") == []  # a page that says it is empty


def test_master_without_web_server(base, tmg):
    with pytest.raises(Tarvosk.DriverException, match="^Web version not found at 127.0.11.1$"):
        base.getMaster(HOST, {"TMG-IP": dict(OPTIONS)})
    assert not REG.checkMasterDriver(HOST)
