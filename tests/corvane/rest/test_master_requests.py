"""The REST master driver object: resource addresses, request wrappers bound to the master's
transport and authorization, and its JSON self-description."""
import json

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C

RM = C.RestMasterDriver
ReqMode = C.HttpBaseDriver.ReqMode


@pytest.mark.parametrize("call, result", [
    (lambda: RM._getBaseAdr(), "/iolink/v1/"),
    (lambda: RM._getBaseAdr("api/v2"), "/api/v2/"),
    (lambda: RM._getBaseAdr("/api/v2"), "/api/v2/"),
    (lambda: RM._getBaseAdr("api/v2/"), "/api/v2/"),
    (lambda: RM._getBaseAdr(""), "/"),
    (lambda: RM._getGatewayAdr(), "/iolink/v1/gateway/"),
    (lambda: RM._getGatewayEventAdr(), "/iolink/v1/gateway/events"),
    (lambda: RM._getMastersAdr("x"), "/x/masters"),
    (lambda: RM._getMasterAdr(2, "x"), "/x/masters/2/"),
    (lambda: RM._getPortAdr(0), "/iolink/v1/masters/1/ports/1/"),
    (lambda: RM._getPortAdr(7, 2), "/iolink/v1/masters/2/ports/8/"),
    (lambda: RM._getPortAdr("X02"), "/iolink/v1/masters/1/ports/X02/"),
    (lambda: RM._getDsAdr(3), "/iolink/v1/masters/1/ports/4/datastorage"),
    (lambda: RM._getDevAdr(0), "/iolink/v1/devices/master1port1/"),
    (lambda: RM._getDevAdr((2, 0)), "/iolink/v1/devices/master2port1/"),
    (lambda: RM._getDevAdr("sensor7"), "/iolink/v1/devices/sensor7/"),
    (lambda: RM._getDevAdr(1, "/api"), "/api/devices/master1port2/"),
    (lambda: RM._getBlockAdr(1), "/iolink/v1/devices/master1port2/blockparametrization"),
    (lambda: RM._getIolEventAdr(1), "/iolink/v1/devices/master1port2/events"),
    (lambda: RM._getParamAdr(16), "parameters/16/value"),
    (lambda: RM._getParamAdr(24, 2), "parameters/24/subindices/2/value"),
    (lambda: RM._getParamAdr(24, -1), "parameters/24/value"),
])
def test_addresses(call, result):
    assert call() == result


@pytest.mark.parametrize("call, exc", [
    (lambda: RM._getDevAdr((1, 2, 3)), ValueError),
    (lambda: RM._getPortAdr(None), TypeError),
    (lambda: RM._getParamAdr(1, None), TypeError),
])
def test_address_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_wrappers(master, fake):
    fake.store["r"] = {"a": 1}
    assert master._getTlg("/iolink/v1/r", None) == {"a": 1}
    master._getTlg("/iolink/v1/r", None, {})
    fake.store["d"] = 1
    master._getTlg("/iolink/v1/d", None, req=ReqMode.REQ_DELETE)
    master._getTlg("/iolink/v1/d", None, {"x": 1}, req=ReqMode.REQ_DELETE)
    master._setTlgValue("/iolink/v1/v", None, b"\x01\x02")
    master._setTlgValueStr("/iolink/v1/v", None, b"\x01\x02")
    got = [(r.method, r.body) for r in fake.requests()]
    assert got == [("GET", None), ("POST", {}), ("DELETE", None), ("POST", {"x": 1}), ("POST", {"value": [1, 2]}),
                   ("POST", {"value": [1, 2]})]
    fake.inject("/iolink/v1/n", 400, {"code": 103, "text": "x"})
    assert master._getTlgWithNoneCode("/iolink/v1/n", None, 103) is None
    fake.inject("/iolink/v1/n", 400, {"code": 104, "text": "x"})
    with pytest.raises(Tarvosk.RequestException):
        master._getTlgWithNoneCode("/iolink/v1/n", None, 103)


def test_fields_and_repr(master, fake, monkeypatch):
    assert (master._commAddr, master._auth, master._pdOutValid, master._cqIqInStates) == (fake.target, None, True, None)
    master._masterInfo = {"Address": fake.target}
    master._portModes = [None, C.IoddMasterDriver.Mode.OPERATE]
    desc = json.loads(repr(master))["IoddMasterDriver"]
    assert desc["portInfo"] == ["None", "OPERATE"] and desc["masterInfo"] == {"Address": fake.target}
    assert desc["driverInfo"]["name"] == "REST-IP" and desc["connected"] is False
    assert repr(master).startswith('{\n    "IoddMasterDriver"')
    master._portModes = []
    assert json.loads(repr(master))["IoddMasterDriver"]["portInfo"] == []
    monkeypatch.setattr(type(master), "isValid", lambda self: False)
    fake.clear_requests()
    assert repr(master) == '{\n    "IoddMasterDriver": "invalid"\n}' and fake.requests() == []


def test_class_tables():
    M, D = C.IoddMasterDriver.Mode, C.IoddMasterDriver.DioMode
    assert RM._modeCQmap == {M.INACTIVE: "DEACTIVATED", M.SIO_INPUT: "DIGITAL_INPUT", M.SIO_OUTPUT: "DIGITAL_OUTPUT",
                             M.OPERATE: ("IOLINK_MANUAL", "IOLINK_AUTOSTART")}
    assert RM._modeCQmap[8] == RM._modeCQmap[M.OPERATE] and RM._modeDIOmap[0] == "NOT_SUPPORTED"
    assert sorted(RM._dsmodeMap) == [0, 1, 2, 3, 4]
    assert RM.RestMasterCommands._annots == ("allOf", "oneOf", "anyOf")
    assert RM.SickRestMasterCommands._portOwners == {0: "Fieldbus", 1: "REST", 2: "Logic Editor"}
    assert "SickRestMasterCommands" not in vars(C)
    assert RM.SickRestMasterCommands.__qualname__ == "RestMasterDriver.SickRestMasterCommands"
