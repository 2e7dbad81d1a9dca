"""The REST command sets: address resolution, resource access, services, description tags,
and the SICK and Balluff variants."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C

from .conftest import bind_master

RM = C.RestMasterDriver
Cmds = RM.RestMasterCommands


@pytest.fixture
def cmds(master):
    return Cmds(master)


@pytest.mark.parametrize("call, path", [
    (dict(adr="gateway/configuration"), "/iolink/v1/gateway/configuration"),
    (dict(adr="/gateway/capabilities"), "/iolink/v1/gateway/capabilities"),
    (dict(adr="identification", masterNumber=1), "/iolink/v1/masters/1/identification"),
    (dict(adr="status", port=0, masterNumber=1), "/iolink/v1/masters/1/ports/1/status"),
    (dict(adr="status", port=0), "/iolink/v1/masters/1/ports/1/status"),   # no master number: master 1
    (dict(adr="identification", port=1, masterNumber=1, device=True), "/iolink/v1/devices/master1port2/identification"),
    (dict(adr="identification", port=1, device=True), "/iolink/v1/devices/master1port2/identification"),
    (dict(adr="identification", port=3, masterNumber=2, device="sensor34"), "/iolink/v1/devices/sensor34/identification"),
    (dict(adr="identification", masterNumber=1, device=True), "/iolink/v1/masters/1/identification"),
    (dict(adr="identification", masterNumber=2, base="api"), "/api/masters/2/identification"),
])
def test_get_value_paths(cmds, fake, call, path):
    fake.inject(path, 200, {"ok": 1})
    assert cmds.getValue(**call) == {"ok": 1}
    assert [(r.method, r.path) for r in fake.requests()] == [("GET", path)]


def test_statistics_of_the_port(cmds, fake, master):
    fake.inject("/iolink/v1/masters/1/ports/3/status", 200, {})
    before = master._getStat(2).receiveDuration.count
    cmds.getValue("status", port=2, masterNumber=1)
    assert master._getStat(2).receiveDuration.count == before + 1


def test_set_value_and_services(cmds, fake):
    cmds.setValue("configuration", {"iqConfiguration": "DIGITAL_INPUT"}, port=1, masterNumber=1)
    assert fake.store["masters/1/ports/2/configuration"] == {"iqConfiguration": "DIGITAL_INPUT"}
    assert cmds.reboot() is None and cmds.reset() is None
    assert (fake.rebooted, fake.reset_count) == (1, 1)
    fake.inject("/iolink/v1/svc", 200, {"data": 5})
    assert cmds.execService("svc/post", {"x": 1}, port=2) == 5
    fake.inject("/iolink/v1/svc", 200, {"other": 5})
    assert cmds.execService("svc/post", {"x": 1}) is None
    fake.inject("/iolink/v1/svc", 204, b"")
    assert cmds.execService("svc/delete", {"x": 1}) is None     # an empty reply: None, no type error
    fake.inject("/iolink/v1/svc", 204, b"")
    assert cmds.execService("svc/delete") is None
    fake.inject("/iolink/v1/", 204, b"")
    cmds.execService("post")
    reqs = [(r.method, r.path, r.body) for r in fake.requests()]
    assert reqs == [("POST", "/iolink/v1/masters/1/ports/2/configuration", {"iqConfiguration": "DIGITAL_INPUT"}),
                    ("POST", "/iolink/v1/gateway/reboot", None), ("POST", "/iolink/v1/gateway/reset", None),
                    ("POST", "/iolink/v1/svc", {"x": 1}), ("POST", "/iolink/v1/svc", {"x": 1}),
                    ("POST", "/iolink/v1/svc", {"x": 1}), ("DELETE", "/iolink/v1/svc", None),
                    ("POST", "/iolink/v1/", None)]


@pytest.mark.parametrize("adr", ["gateway/reboot", "gateway/reboot/POST", "gateway/x/get"])
def test_exec_service_refuses_other_modes(cmds, fake, adr):
    mode = adr.rsplit("/", 1)[1]
    with pytest.raises(ValueError, match="^Invalid request mode: %s. Valid are: post, delete$" % mode):
        cmds.execService(adr)
    assert fake.requests() == []


def test_config_names(cmds, fake):
    assert cmds.configNames() == {"locationTag": "hall", "functionTag": "test"}
    assert list(cmds.configNames({})) == ["locationTag", "functionTag"]
    fake.store["masters/1/identification"] = {"vendorName": "x"}
    assert cmds.configNames() == {}
    fake.clear_requests()
    cmds.configNames(applicationSpecificTag="my tag")
    names = {"locationTag": "a", "functionTag": "f"}
    cmds.configNames(names, locationTag="b")
    empty = {}
    cmds.configNames(empty, functionTag="g")
    assert names == {"locationTag": "b", "functionTag": "f"} and empty == {"functionTag": "g"}
    assert [r.body for r in fake.requests("POST")] == [{"applicationSpecificTag": "my tag"}, names,
                                                       {"functionTag": "g"}]
    assert {r.path for r in fake.requests()} == {"/iolink/v1/masters/1/identification"}


@pytest.mark.parametrize("args, adr", [
    (("status", True, False, False), "/masters/{masterNumber}/ports/{portNumber}/status"),
    (("identification", False, True, False), "/masters/{masterNumber}/identification"),
    (("identification", True, True, True), "/devices/{deviceAlias}/identification"),
    (("gateway/identification", False, False, False), "/gateway/identification"),
    (("status", 0, 0, 0), "/status"),
])
def test_help_address(args, adr):
    assert Cmds._getHelpAdr(*args) == adr


@pytest.mark.parametrize("adr, result", [
    ("/masters/{masterNumber}/ports/{portNumber}/status/get", ("/masters/{masterNumber}/ports/{portNumber}/status", "get")),
    ("/x/set", ("/x", "post")), ("/x/post", ("/x", "post")), ("/x/delete", ("/x", "delete")),
    ("/get", ("/get", None)), ("delete", ("", "delete")), ("/identification", ("/identification", None)),
    ("/x/GET", ("/x/GET", None)),
])
def test_is_adr_spec(adr, result):
    assert Cmds._isAdrSpec(adr) == result


def test_command_names(cmds):
    assert cmds._commands == ("configNames", "discoveryBlink", "execService", "getTree", "getTreeInfo", "getTreeTags",
                              "getValue", "helpTree", "reboot", "reset", "setValue")
    with pytest.raises(Tarvosk.NotSupportedError):
        cmds.discoveryBlink()


# ---- SICK ----

@pytest.fixture
def sick(master):
    return RM.SickRestMasterCommands(master)


def test_sick_port_owner(sick, fake, master):
    fake.port_owners[1] = 2
    assert sick.getPortOwner(0) == "Logic Editor"
    assert sick.getPortOwner() == ["Logic Editor", "Fieldbus", "Fieldbus", "Fieldbus"]
    assert [r.path for r in fake.requests()][-4:] == ["/api/PortOwner%d_Fieldbus" % i for i in range(1, 5)]
    sick.setPortOwner("logic editor", 1)
    assert fake.requests()[-1].body == {"data": {"PortOwner2_Fieldbus": 2}}
    for name in ("REST", "rest", "Rest"):
        sick.setPortOwner(name, 0)
        assert fake.port_owners[1] == 1
    assert len(sick.setPortOwner("Fieldbus")) == 4
    fake.port_owners[1] = 3
    with pytest.raises(KeyError):
        sick.getPortOwner(0)
    master.numPorts = 0
    fake.clear_requests()
    assert sick.getPortOwner() == [] and fake.requests() == []


@pytest.mark.parametrize("owner, port", [("Owner", 0), ("Owner", None), (1, 0)])
def test_sick_invalid_owner_sends_nothing(sick, fake, owner, port):
    with pytest.raises(ValueError, match="^Invalid port owner value$"):
        sick.setPortOwner(owner, port)
    assert fake.requests() == []


def test_sick_find_me_and_status(sick, fake):
    sick.findMe()
    assert fake.find_me is True and fake.requests()[-1].path == "/api/crown/ac/FindMe"
    for off in (False, 0, None):
        sick.findMe(off)
        assert fake.requests()[-1].body == {"data": {"Start": False}}
    fake.bad_status = True
    with pytest.raises(Tarvosk.DriverException, match=r"^failed \(status 5\)$"):
        sick.findMe()
    for status in (0, 0.0):
        sick._checkRet({"header": {"status": status}})
    with pytest.raises(Tarvosk.DriverException):
        sick._checkRet({"header": {"status": "0", "message": "m"}})
    fake.bad_status = False
    assert set(sick.setDataValue("crown/ac/FindMe", {"Start": True}, base="api")) == {"header", "data"}


def test_sick_tree_download(sick, fake, master):
    assert "Generic" in sick.getTreeInfo()               # the download fails with a RequestException
    assert master._tree == 0
    sick.getTreeTags()
    assert len(fake.requests(path="/iolink/v1/openapi")) == 1
    m2 = bind_master(master.baseDrv, fake)
    own = {"info": {"title": "SICK", "version": "2.0"}, "tags": [], "paths": {"/a": {"get": {}}}}
    fake.openapi = own
    s2 = RM.SickRestMasterCommands(m2)
    assert s2.getTreeInfo() == "SICK REST API, Version 2.0" and s2.getTree() == ["/a"]
    m3 = bind_master(master.baseDrv, fake)
    fake.inject("/iolink/v1/openapi", 200, {"code": 1, "iolinkError": {"code": 0x8011, "text": "busy"}})
    s3 = RM.SickRestMasterCommands(m3)
    with pytest.raises(Tarvosk.IOLinkException):
        s3.getTree()
    assert m3._tree is None
    fake.openapi = {}
    s3.getTree()                                        # empty document: generic tree, no second download
    s3.getTree()
    assert m3._tree == {} and len(fake.requests(path="/iolink/v1/openapi")) == 4


# ---- Balluff ----

def test_balluff_login_secret_never_logged(master, fake, capsys):
    cmds = RM.BalluffRestMasterCommands(master)
    cmds.login("s3cret")
    req = fake.requests()[-1]
    assert req.path == "/api/balluff/v1/users/login" and req.body == {"username": "admin", "password": "s3cret"}
    assert master._auth == "Bearer abc123"
    fake.store["masters/1/identification"] = {}
    cmds.setValue("identification", {"locationTag": "x"}, masterNumber=1)
    cmds.getValue("identification", masterNumber=1)
    post, get = fake.requests()[-2:]
    assert post.headers.get("Authorization") == "Bearer abc123" and "Authorization" not in get.headers
    fake.session = None
    cmds.login("s3cret", "root")
    assert master._auth is None
    out = capsys.readouterr().out
    assert "send" in out and "s3cret" not in out and "abc123" not in out
    master._auth = "Bearer abc123"
    master._masterInfo = {"Address": fake.target}
    assert "abc123" not in repr(master) and "abc123" not in repr(cmds)
