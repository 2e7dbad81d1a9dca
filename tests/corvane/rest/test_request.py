"""The REST request step: wire forms of the body, decoding, timing and the mapping of REST
error objects to exceptions; the thin forms that write a value or tolerate a code."""
import json

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C

RC = C.RestCommDriver
ReqMode = C.HttpBaseDriver.ReqMode


class Stat:
    class Dur:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        self.receiveDuration = Stat.Dur()


@pytest.mark.parametrize("data, method, body", [
    (None, "GET", None),
    ('{"a":1}', "POST", {"a": 1}),                    # text goes out unchanged
    (b"\x01\xff", "POST", [1, 255]),
    ({"value": 5}, "POST", {"value": 5}),
    ({}, "POST", {}),
])
def test_body_wire_forms(base, fake, data, method, body):
    fake.store["x"] = {"ok": 1}
    RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/x", None, data)
    req = fake.requests()[-1]
    assert (req.method, req.body) == (method, body)


def test_compact_json_and_request_modes(base, fake):
    RC._setTlgValue(fake.target, base._sendRcv, "/iolink/v1/v", None, b"\x00\x10")
    RC._setTlgValueStr(fake.target, base._sendRcv, "/iolink/v1/w", None, "txt")
    fake.store["y"] = 1
    RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/y", None, req=ReqMode.REQ_DELETE)
    RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/z", None, req=ReqMode.REQ_POST)
    v, w, y, z = fake.requests()
    assert v.method == "POST" and v.body == {"value": [0, 16]}
    assert w.body == {"value": "txt"}
    assert (y.method, z.method) == ("DELETE", "POST")


def test_raw_body_has_no_blanks(base):
    seen = []

    def send(address, adr, body, stat, auth, noLock, timeout, req=None):
        seen.append((address, adr, body, stat, auth, noLock, timeout, req))
        return ""

    assert RC._getTlg("1.2.3.4", send, "/p", None, {"value": [1, 2], "b": "x"}, "Bearer t", None, True, 3) is None
    assert seen == [("1.2.3.4", "/p", '{"value":[1,2],"b":"x"}', None, "Bearer t", True, 3, None)]


@pytest.mark.parametrize("reply, result", [
    ([1, 2, 3], [1, 2, 3]),
    ({"code": 0, "x": 1}, {"code": 0, "x": 1}),
    (7, 7),
    (b'"text"', "text"),
])
def test_replies_returned_unchanged(base, fake, reply, result):
    fake.inject("/iolink/v1/r", 200, reply)
    stat = Stat()
    assert RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/r", stat) == result
    assert len(stat.receiveDuration.values) == 1


def test_no_content_records_time(base, fake):
    fake.inject("/iolink/v1/r", 204, b"")
    stat = Stat()
    assert RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/r", stat) is None
    assert len(stat.receiveDuration.values) == 1


@pytest.mark.parametrize("status, reply, exc, code, text", [
    (400, {"code": 5}, "RequestException", 5, "Request failed for %s: None (5)"),
    (400, {"code": 103, "text": "gone"}, "RequestException", 103, "Request failed for %s: gone (103)"),
    (200, {"code": 1, "iolinkError": {"code": 0x8030, "text": "out of range"}}, "IOLinkException", 0x8030,
     "out of range"),
    # an IO-Link error without a whole-number code is a failed request
    (400, {"code": 9, "text": "t", "iolinkError": {"code": "x"}}, "RequestException", 9,
     "Request failed for %s: t (9)"),
    (200, "not json", "RequestException", 0, "Request failed for %s: Invalid JSON data"),
    # a text of another JSON type is still the message, the code stays the code
    (200, {"code": 9, "iolinkError": {"code": 7, "text": 5}}, "IOLinkException", 7, "5"),
    # a code beyond any C++ integer is kept as the number it is
    (200, {"code": 9, "iolinkError": {"code": 2**70}}, "IOLinkException", 2**70,
     "IO-Link error code 0x400000000000000000"),
])
def test_error_mapping(base, fake, status, reply, exc, code, text):
    fake.inject("/iolink/v1/e", status, reply if not isinstance(reply, str) else reply.encode())
    stat = Stat()
    with pytest.raises(getattr(Tarvosk, exc)) as ei:
        RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/e", stat)
    assert ei.value.code == code
    assert str(ei.value.message) == (text % fake.target if "%s" in text else text)
    assert len(stat.receiveDuration.values) == (0 if "JSON" in text else 1)


def test_iolink_error_without_text_uses_standard_text(base, fake):
    fake.inject("/iolink/v1/e", 200, {"code": 1, "iolinkError": {"code": 0x8011}})
    with pytest.raises(Tarvosk.IOLinkException) as ei:
        RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/e", None)
    assert ei.value.code == 0x8011
    assert ei.value.message == Tarvosk.ErrorHandler.getErrorMsg(0x8011)


def test_http_error_without_error_object(base, fake):
    fake.inject("/iolink/v1/e", 500, b"<html>")
    with pytest.raises(Tarvosk.DriverException, match="Failed to read request for"):
        RC._getTlg(fake.target, base._sendRcv, "/iolink/v1/e", None)


@pytest.mark.parametrize("reply, noneCode, outcome", [
    ({"code": 103, "text": "x"}, 103, None),
    ({"code": 104, "text": "x"}, 103, Tarvosk.RequestException),
    ({"code": 1, "iolinkError": {"code": 0x8011, "text": "t"}}, 1, Tarvosk.IOLinkException),
])
def test_none_code(base, fake, reply, noneCode, outcome):
    fake.inject("/iolink/v1/n", 400, reply)
    call = lambda: RC._getTlgWithNoneCode(fake.target, base._sendRcv, "/iolink/v1/n", None, noneCode)  # noqa: E731
    if outcome is None:
        assert call() is None
    else:
        with pytest.raises(outcome):
            call()


def test_class_tables():
    assert sorted(RC._httpCodes) == [200, 201, 204, 400, 403, 404, 500]
    assert RC.FORMAT == "?format=byteArray"
    assert C.RestIpBaseDriver._jsonCodes is RC._jsonCodes
    PS = RC.PortStatus
    assert [PS.OPERATE.active(), PS.PREOPERATE.active(), PS.COMM_ERROR.active(), PS.NOT_CONNECTED.active()] == \
        [True, True, False, False]
    assert PS.fromStr("operate") is PS.OPERATE and str(PS.COMM_ERROR) == "COMM_ERROR"
    assert [c.__name__ for c in C.RestIpBaseDriver.__mro__][:9] == [
        "RestIpBaseDriver", "HttpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "RestBaseDriver",
        "RestIpCommDriver", "RestCommDriver", "IpCommDriver", "CommDriver"]
    assert isinstance(C.RestIpBaseDriver._discoverTimeout, float)
