"""The ifm request layer on a scripted transport: request texts byte for byte, reply codes,
the multi-address read, subscriptions, the data-tree walkers and the master information."""
import json

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers.ifm.model import IfmMasterModel

C = V.IfmCommDriver


class Script:
    """A transport that records its six arguments and answers canned replies in turn."""

    def __init__(self, *replies):
        self.replies = list(replies) or [{"code": 200, "data": {"value": 1}}]
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        return reply if isinstance(reply, (str, bytes)) else json.dumps(reply)

    @property
    def text(self):
        return self.calls[-1][1]


@pytest.fixture
def tree():
    return IfmMasterModel().tree


SN = "/deviceinfo/serialnumber/getdata"


@pytest.mark.parametrize("call, text", [
    (lambda s: C._getTlg("A", s, SN, None), '{"code":"request","cid":-1,"adr":"%s"}' % SN),
    (lambda s: C._getTlg("A", s, SN, None, data="", auth=()), '{"code":"request","cid":-1,"adr":"%s"}' % SN),
    (lambda s: C._getTlg("A", s, "x", None, data="0"), '{"code":"request","cid":-1,"adr":"x","data":{0}}'),
    (lambda s: C._getTlg("A", s, "x", None, data={"a": 1, "b": "\u00e4"}),
     '{"code":"request","cid":-1,"adr":"x","data":{"a":1,"b":"\\u00e4"}}'),
    (lambda s: C._getTlg("A", s, "x", None, data={"p": 1}, auth=("", b"")),
     '{"code":"request","cid":-1,"adr":"x","data":{"p":1},"auth":{"user":"","passwd":""}}'),
    (lambda s: C._getTlg("A", s, "x", None, auth=("user", "pass"), cid=7317),
     '{"code":"request","cid":7317,"adr":"x","auth":{"user":"dXNlcg==","passwd":"cGFzcw=="}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, 3), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":3}}'),
    (lambda s: C._setTlgValue("A", s, "/p/setdata", None, -1), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":-1}}'),
    (lambda s: C._setTlgValueStr("A", s, "/p", None, 5), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":"5"}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, 2.0), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":2.0}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, 1e-05), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":1e-05}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, "T"), '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":"T"}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, 3, duration=C.Duration.LIFETIME),
     '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":3,"duration":"lifetime"}}'),
    (lambda s: C._setTlgValue("A", s, "/p", None, 3, duration="uptime"),
     '{"code":"request","cid":-1,"adr":"/p/setdata","data":{"newvalue":3,"duration":"uptime"}}'),
    (lambda s: C._subscribe("A", s, "/e", None, "http://h:8080/cb", ""),
     '{"code":"request","cid":-1,"adr":"/e/datachanged/subscribe","data":{"callback":"http://h:8080/cb","datatosend":[""]}}'),
    (lambda s: C._subscribe("A", s, "/e/", None, "U", ["A", "B"], cid=7317, duration=C.Duration.UPTIME),
     '{"code":"request","cid":7317,"adr":"/e//datachanged/subscribe","data":{"callback":"U","datatosend":["A","B"],"duration":"uptime"}}'),
    (lambda s: C._unsubscribe("A", s, "/e", None, "U"),
     '{"code":"request","cid":-1,"adr":"/e/datachanged/unsubscribe","data":{"callback":"U"}}'),
    (lambda s: C._getTlgMulti("A", s, [SN, "/deviceinfo/serialnumber"], None),
     '{"code":"request","cid":-1,"adr":"/getdatamulti","data":{"datatosend":["/deviceinfo/serialnumber", "/deviceinfo/serialnumber"]}}'),
    (lambda s: C._getTlgMulti("A", s, [], None),
     '{"code":"request","cid":-1,"adr":"/getdatamulti","data":{"datatosend":[]}}'),
])
def test_request_texts(call, text):
    script = Script({"code": 200, "data": {}})
    call(script)
    assert script.text == text
    assert len(script.calls[-1]) == 6


def test_text_values_are_escaped_as_one_string():
    script = Script({"code": 200})
    hostile = 'x"},"adr":"/firmware/reboot/setdata'
    C._setTlgValue("A", script, "/devicetag/applicationtag", None, hostile)
    request = json.loads(script.text)
    assert request["adr"] == "/devicetag/applicationtag/setdata"
    assert request["data"] == {"newvalue": hostile}
    C._getTlg("A", script, hostile, None)
    assert json.loads(script.text)["adr"] == hostile
    C._subscribe("A", script, "/e", None, 'u"', ['a"b'])
    assert json.loads(script.text)["data"] == {"callback": 'u"', "datatosend": ['a"b']}


def test_transport_arguments_and_statistics():
    script = Script({"code": 200, "data": {"value": "0012"}})
    assert C._getTlgValue("A", script, SN, None, auth=("u", "p"), noLock=True, timeout=2.0) == "0012"
    assert script.calls[-1][0] == "A" and script.calls[-1][3:] == (("u", "p"), True, 2.0)


class Stat:
    class Dur:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        self.receiveDuration = self.Dur()


@pytest.mark.parametrize("reply, result", [
    ({"code": 230, "data": {"x": 1}}, "OK but needs reboot (230)"),
    ({"code": 200}, None),
])
def test_write_results(reply, result):
    stat = Stat()
    assert C._setTlgValue("A", Script(reply), "/p", stat, 1) == result
    assert len(stat.receiveDuration.values) == 1


@pytest.mark.parametrize("reply, error, code, text", [
    ({"code": 231}, Tarvosk.RequestException, 231, "Request failed for A: OK but block request not finished (231)"),
    ({"code": 400}, Tarvosk.RequestException, 400, "Request failed for A: Bad request (400)"),
    ({"code": 299}, Tarvosk.RequestException, 299, "Request failed for A: code 299"),
    ({"code": 531, "error": "80"}, Tarvosk.IOLinkException, 128, None),
    ({"code": 230}, Tarvosk.RequestException, 230, "Request failed for A: OK but needs reboot (230)"),
])
def test_reply_codes_of_reads(reply, error, code, text):
    stat = Stat()
    with pytest.raises(error) as info:
        C._getTlgValue("A", Script(reply), SN, stat)
    assert info.value.code == code
    if text:
        assert str(info.value) == text
    assert len(stat.receiveDuration.values) == 1


def test_reads_return_values_unchanged_and_name_missing_members():
    assert C._getTlgValue("A", Script({"code": 200, "data": {"value": "007"}}), SN, None) == "007"
    with pytest.raises(KeyError, match="value"):
        C._getTlgValue("A", Script({"code": 200, "data": {}}), SN, None)
    with pytest.raises(KeyError, match="data"):
        C._getTlgData("A", Script({"code": 200}), SN, None)
    with pytest.raises(ValueError):
        C._getTlg("A", Script("not json"), SN, None)


class TestMultiRead:
    def test_keys_base_and_strip(self):
        reply = {"code": 200, "data": {"iolinkmaster/port[1]/mode": {"code": 200, "data": 3},
                                       "/other": {"code": 200, "data": 1}}}
        script = Script(reply)
        got = C._getTlgMulti("A", script, ["port[1]/mode/getdata"], None, base="/iolinkmaster/")
        assert json.loads(script.text)["data"]["datatosend"] == ["/iolinkmaster/port[1]/mode"]
        assert got == {"port[1]/mode": 3, "/other": 1}
        assert C._getTlgMulti("A", Script(reply), [], None, base="/iolinkmaster/", strip="") == {
            "/iolinkmaster/port[1]/mode": 3, "/other": 1}
        assert list(C._getTlgMulti("A", Script(reply), [], None, strip="/")) == ["iolinkmaster/port[1]/mode", "other"]

    @pytest.mark.parametrize("code, text", [(531, "IO-Link error"), (230, "OK but needs reboot"), (402, "code 402")])
    def test_failed_item(self, code, text):
        reply = {"code": 200, "data": {"/a": {"code": 200, "data": 1}, "/b": {"code": code}}}
        with pytest.raises(Tarvosk.DriverException) as info:
            C._getTlgMulti("A", Script(reply), ["/a", "/b"], None)
        assert str(info.value) == "Failed to read /b: " + text and info.value.code == -1


class TestTreeWalkers:
    @pytest.mark.parametrize("sub", ["/deviceinfo/serialnumber", "deviceinfo/serialnumber", "/deviceinfo/serialnumber/"])
    def test_address_forms(self, tree, sub):
        assert C._getTreeSub(tree, sub, retData=True)["identifier"] == "serialnumber"

    def test_walk_results(self, tree):
        assert C._getTreeSub(tree, "") is tree["subs"] and C._getTreeSub(tree, "/", True) is tree["subs"]
        assert C._getTreeSub(tree, SN)["type"] == "service"
        assert C._getTreeSub(tree, "/deviceinfo/serialnumber")[0]["identifier"] == "getdata"
        assert C._getTreeSub(tree, "//deviceinfo", raiseException=False) is None
        with pytest.raises(Tarvosk.NotSupportedError, match='^"Probe" is not supported by this master$'):
            C._getTreeSub(tree, "/nothing", name="Probe")
        with pytest.raises(Tarvosk.NotSupportedError, match="^Not supported by this master$"):
            C._getTreeSub(tree, "/nothing")

    def test_first_sibling_wins(self):
        t = {"subs": [{"identifier": "a", "type": "structure", "subs": []},
                      {"identifier": "a", "type": "structure", "subs": [{"identifier": "b", "type": "service"}]}]}
        assert C._getTreeSub(t, "a/b", raiseException=False) is None
        assert C._hasService(t, "a") is False

    def test_services(self, tree):
        assert C._getServices(tree, SN) == [SN] and C._getServices(tree, SN[1:]) == [SN[1:]]
        assert C._getServices(tree, "/deviceinfo", "getdata", stripGetSetData=True)[:2] == [
            "/deviceinfo/vendor", "/deviceinfo/productcode"]
        assert C._getServices(tree, "/deviceinfo", "getdata", stripGetSetData=True, strip="/deviceinfo/")[0] == "vendor"
        assert C._getServices(tree, "/deviceinfo/")[0] == "/deviceinfo//vendor/getdata"
        assert C._getServicesEnd(tree, "/deviceinfo", "getdata")[:2] == ["vendor", "productcode"]
        assert C._getServices(tree, "devicetag") == ["/devicetag/applicationtag/getdata", "/devicetag/applicationtag/setdata"]
        assert C._hasService(tree, "/timer[1]/interval") and not C._hasService(tree, "/timer[3]/interval")

    def test_deep_tree_raises_instead_of_crashing(self):
        deep = {"identifier": "x", "type": "service"}
        for _ in range(100000):
            deep = {"identifier": "n", "type": "structure", "subs": [deep]}
        with pytest.raises(RecursionError):
            C._getServices({"subs": [deep]}, "")

    def test_value_info(self, tree):
        info = C._getTreeValueInfo(tree, "/iolinkmaster/port[1]/powercontrol/getdata")
        assert info[0] == {0: "off", 1: "on"} and info[1] == "enum" and info[2]["valuelist"]
        assert C._getTreeValueInfo(tree, "/iolinkmaster/port[1]/powercontrol/setdata") == info
        assert C._getTreeValueInfo(tree, "/iolinkmaster/port[1]/mode", raiseException=False) == (
            None, "number", {"min": 0, "max": 65535})
        assert C._getTreeType(tree, "firmware/reboot", raiseException=False) == "service"
        with pytest.raises(TypeError, match="^ifm: cannot get enum list: /iolinkmaster/port\\[1\\]/mode is not an enum$"):
            C._getTreeValueList(tree, "/iolinkmaster/port[1]/mode/getdata")
        with pytest.raises(Tarvosk.NotSupportedError):
            C._getTreeValueInfo(tree, "/nothing", raiseException=False)


def test_master_information_order_and_fieldbus(tree):
    model = IfmMasterModel()
    model.points["/deviceinfo/fieldbustype"] = 1

    def transport(address, text, *rest):
        return json.dumps(model.answer(text))

    info = C._getMasterInfo("A", model.tree, None, transport, None)
    assert list(info) == ["Address", "Product Name", "Vendor Name", "Product Code", "Serial Number",
                          "Hardware Revision", "Firmware Version", "Fieldbus Type", "Application Tag"]
    assert info["Fieldbus Type"] == "EtherNet/IP" and info["Product Name"] == info["Product Code"]
    model.points["/deviceinfo/fieldbustype"] = "1"  # a text that the value list's integers do not hold
    assert C._getMasterInfo("A", model.tree, None, transport, None)["Fieldbus Type"] == "1"
    assert C._getTagInfo("A", model.tree, transport, None) == {"applicationtag": "line 1"}


def test_enums():
    assert [m.value for m in C.Duration] == ["lifetime", "uptime", "once"] and str(C.Duration.ONCE) == "once"
    assert [C.PortStatus(v).active() for v in range(4)] == [False, True, True, False]
    assert str(C.PortStatus.OPERATE) == "OPERATE"
    assert V.IfmIpBaseDriver._getError(404) == V.IfmIpBaseDriver._getErrorDescription(404) == "Service not found"
    assert len(V.IfmIpBaseDriver._codes) == 14
    assert C()._checkUpdateEvents() is None


M = V.IfmMasterDriver
DOCS = [
    (C._getTlg, "Request data and return result"),
    (V.IfmIpBaseDriver._getError, "Get error text"),
    (V.IfmIpBaseDriver._getErrorDescription, "Get error description"),
    (V.IfmIpBaseDriver.driverName, "Returns driver name"),
    (V.IfmUsbSerialBaseDriver.driverName, "Returns driver name"),
    (M._getTlgValueWithNoneCode, "Return value or None if code is noneCode"),
    (M._getTlgValueNotExist, "Return value or None if service not existing"),
    (M._getTlgValueNotAvail, "Return value or None if service not available"),
    (M._setTlgValueWithNoneCode, "Set new value and check if code is noneCode"),
    (M.__repr__, "Returns the object data in JSON format"),
    (M.IfmMasterCommands.getTree, "Get ifm parameter/command tree for tree access"),
    # operations without a documentation text of their own
    (C._getTlgValue, None), (C._getServices, None), (C.PortStatus.active, None), (C._checkUpdateEvents, None),
    (V.IfmBaseDriver._getTree, None), (V.IfmIpBaseDriver._getCodeText, None), (M._setTlgValueNotExist, None),
    (M.getStreamingSpec, None), (M.IfmMasterCommands.configNames, None), (M.IfmMasterCommands.helpTree, None),
]


@pytest.mark.parametrize("op, doc", DOCS, ids=[op.__qualname__ for op, _ in DOCS])
def test_documentation_texts(op, doc):
    assert op.__doc__ == doc
