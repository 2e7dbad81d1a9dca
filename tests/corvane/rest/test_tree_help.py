"""Browsing and help of the OpenAPI description: document choice, listing, schema
resolution and the help text at its three levels (golden texts on a small fixture
document; the shipped description is only run through)."""
import pytest

import kestrix.base._Corvane as C

RM = C.RestMasterDriver
Cmds = RM.RestMasterCommands

DOC = {
    "info": {"title": "Own", "version": "9.9"},
    "tags": [{"name": "gateway", "description": "gw"}, {"name": "ports", "description": "p1"},
             {"name": "ports", "description": "p2"}],
    "paths": {
        "/gateway/identification": {
            "get": {"tags": ["gateway"], "summary": "Ident ", "description": "Line one\nline two",
                    "responses": {"200": {"content": {"application/json": {
                        "schema": {"$ref": "#/components/schemas/Ident"}}}}}},
        },
        "/masters/{masterNumber}/ports/{portNumber}/status": {
            "get": {"tags": ["ports"], "summary": "Status",
                    "parameters": [{"$ref": "#/components/parameters/m"},
                                   {"name": "fmt", "in": "query", "schema": {"type": "string", "enum": ["a", "b"],
                                                                            "default": "b"}}],
                    "responses": {"200": {"content": {"application/json": {
                        "schema": {"type": "array", "items": {"type": "integer", "minimum": 0, "maximum": 255}},
                        "example": [1, 2]}}}}},
            "post": {"tags": ["ports"], "summary": "Set status",
                     "requestBody": {"content": {"application/json": {
                         "schema": {"type": "object", "required": ["mode"],
                                    "properties": {"mode": {"type": "string", "enum": ["ON", "OFF"]},
                                                   "level": {"type": "number", "minimum": 0}}},
                         "examples": {"on": {"value": {"mode": "ON"}}}}}}},
            "parameters": [],
        },
        "/masters/{masterNumber}/choice": {
            "get": {"tags": ["gateway"],
                    "responses": {"200": {"content": {"application/json": {"schema": {
                        "oneOf": [{"$ref": "#/components/schemas/Ident"},
                                  {"type": "object", "required": ["a"],
                                   "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}}],
                        "description": "one of two"}}}}}},
        },
    },
    "components": {
        "parameters": {"m": {"name": "masterNumber", "in": "path", "schema": {"type": "integer", "minimum": 1}}},
        "schemas": {"Ident": {"type": "object", "required": ["vendor"], "description": "identification",
                              "properties": {"vendor": {"type": "string", "description": "who"},
                                             "id": {"type": "integer"}},
                              "example": {"vendor": "v", "id": 1}}},
    },
}


@pytest.fixture
def own(master):
    master._tree = DOC
    return Cmds(master)


def test_document_choice_and_info(master, base):
    cmds = Cmds(master)
    version = base._tree["info"]["version"]
    assert cmds.getTreeInfo() == "Generic IO-Link Master REST API, Version " + version
    for empty in ({}, 0, None):
        master._tree = empty
        assert cmds._getTree() is base._tree
    master._tree = DOC
    assert cmds.getTreeInfo() == "Own REST API, Version 9.9"
    assert cmds.getTreeTags() == {"gateway": "gw", "ports": "p2"}


def test_get_tree(own):
    assert own.getTree() == list(DOC["paths"])
    assert own.getTree("status", port=True) == ["/masters/{masterNumber}/ports/{portNumber}/status"]
    assert own.getTree(masterNumber=True) == list(DOC["paths"])[1:]
    with pytest.raises(ValueError, match=r"^Not found: /masters/\{masterNumber\}/ports/\{portNumber\}/status/get$"):
        own.getTree("status/get", port=True)


def test_raw_listing_modes(own):
    adrs, summ, par, req, ret = own._rawGetTree("", False, False, False, None, None, 0, False)
    assert adrs == list(DOC["paths"]) and (summ, par, req, ret) == (None, None, None, None)
    adrs, summ, par, req, ret = own._rawGetTree("", False, False, False, None, None, 2, True)
    assert adrs[1:3] == ["/masters/{masterNumber}/ports/{portNumber}/status/get",
                         "/masters/{masterNumber}/ports/{portNumber}/status/post"]
    assert len(adrs) == 4 and len(summ) == len(par) == len(req) == len(ret) == 4   # "parameters" key skipped
    assert summ[0] == ("Ident ", "Line one\nline two")
    adrs = own._rawGetTree("status/post", True, False, False, None, None, 0, False)[0]
    assert adrs == ["/masters/{masterNumber}/ports/{portNumber}/status"]
    adrs = own._rawGetTree("status/post", True, False, False, None, None, 2, False)[0]
    assert adrs == ["/masters/{masterNumber}/ports/{portNumber}/status/post"]
    adrs, summ = own._rawGetTree("", False, False, False, "array", None, 2, True)[:2]
    assert adrs == ["/masters/{masterNumber}/ports/{portNumber}/status/get"] and len(summ) == 1
    assert own._rawGetTree("", False, False, False, None, "ports", 0, False)[0] == [
        "/masters/{masterNumber}/ports/{portNumber}/status"]


def test_schema_resolution():
    assert Cmds._getDef(DOC, {"a": 1}) == ({"a": 1}, "")
    ident = DOC["components"]["schemas"]["Ident"]
    chain = dict(DOC, components={"schemas": {"Ident": ident, "Alias": {"$ref": "#/components/schemas/Ident"}}})
    assert Cmds._getDef(chain, {"$ref": "#/components/schemas/Alias"}) == (ident, "`Alias`")
    assert Cmds._getParameters(DOC, []) is None and Cmds._getParameters(DOC, None) is None
    assert Cmds._getTypeName({"type": "string", "enum": ["x"]}) == "enum_string"
    assert Cmds._getTypeName({"type": "integer", "enum": [1]}) == "integer"
    assert Cmds._getSchema(DOC, {"schema": {"oneOf": []}})[0] == "object"
    assert Cmds._getTreeRef({"A": {"B": 5}}, "#/A/B") == (5, "`B`")


@pytest.mark.parametrize("adef", [1.5, "text", ["a"]])
def test_definition_of_the_wrong_kind_is_a_type_error(adef):
    with pytest.raises(TypeError):
        Cmds._getDef(DOC, adef)


def test_cycles_end_in_recursion_error():
    cyc = {"components": {"schemas": {"A": {"$ref": "#/components/schemas/B"}, "B": {"$ref": "#/components/schemas/A"}}}}
    with pytest.raises(RecursionError):
        Cmds._getDef(cyc, {"$ref": "#/components/schemas/A"})
    selfref = {"components": {"schemas": {"N": {"type": "object", "properties": {
        "next": {"type": "object", "properties": {"n": {"$ref": "#/components/schemas/N"}}}}}}}}
    with pytest.raises(RecursionError):
        Cmds._getPropInfo(selfref, "x", {"$ref": "#/components/schemas/N"}, None, False, False, False, 2)


@pytest.mark.parametrize("args, text", [
    (("  ", "port", "integer", ["port"], None), "  port: integer\n"),
    (("  ", "port", "integer", ["x"], None), "  port: integer *\n"),
    (("  ", "port", "integer", ["x"], False), "  port: integer\n"),
    (("  ", "port", "integer", [], None, True, {"minimum": 1, "maximum": 8}), "  port: integer\n    min: 1, max: 8\n"),
    (("  ", "n", "number", None, None, True, {"minimum": 0}), "  n: number\n    min: 0\n"),
    (("  ", "n", "number", None, None, True, {"maximum": 100.0}), "  n: number\n    max: 100.0\n"),
    (("  ", "mode", "enum_string", None, None, True, {"enum": ["AUTO", "MANUAL", 3], "default": "MANUAL"}),
     "  mode: enum_string\n    - AUTO\n    - MANUAL (default)\n    - 3\n"),
    (("  ", "mode", "enum_string", None, None, True, {"enum": []}), "  mode: enum_string\n    - \n"),
])
def test_simple_info(args, text):
    assert Cmds._getSimpleInfo(*args) == text


def test_example_info():
    assert Cmds._getExampInfo("  ", {"a": {"x": 1}, "b": 2}, True) == \
        "  *Examples*:\n    * a:\n      {'x': 1}\n    * b:\n      2\n"
    assert Cmds._getExampInfo("  ", {"x": 1}, False) == "  *Example*:\n    {'x': 1}\n"


HELP1 = """/gateway/identification
/masters/{masterNumber}/ports/{portNumber}/status
/masters/{masterNumber}/choice"""

HELP1_DESCR = """/gateway/identification # Ident 
  # Line one
line two
/masters/{masterNumber}/ports/{portNumber}/status # Status
/masters/{masterNumber}/choice
"""

HELP2 = """# REST API Version: 9.9
# * = optional
# tags:
#   gateway: gw
#   ports: p1
#   ports: p2
/gateway/identification/get: object
/masters/{masterNumber}/ports/{portNumber}/status/get(fmt: enum_string): array
/masters/{masterNumber}/ports/{portNumber}/status/post(object)
/masters/{masterNumber}/choice/get: object"""

HELP3_STATUS = """/masters/{masterNumber}/ports/{portNumber}/status/get
  Parameters:
    masterNumber: integer
      min: 1
    fmt: enum_string
      - a
      - b (default)
  Returns: array
    integer
      min: 0, max: 255
/masters/{masterNumber}/ports/{portNumber}/status/post
  Arguments: object
    mode: enum_string
      - ON
      - OFF
    level: number *
      min: 0"""

HELP3_CHOICE = """/masters/{masterNumber}/choice/get
  Returns: object
    oneOf:
      `Ident`: object
        vendor: string
          # who
        id: integer *
        *Example*:
          {'vendor': 'v', 'id': 1}
      object
        a: integer
        b: integer *
      # one of two"""


@pytest.mark.parametrize("adr, kw, text", [
    ("", {}, HELP1),
    ("?", {}, HELP1),
    ("?#", {}, HELP1_DESCR),
    ("??", {}, HELP2),
    ("status=", {"port": True}, HELP3_STATUS),
    ("status=??", {"port": True}, HELP3_STATUS),
    ("nothing??", {}, 'Error: Address "nothing" not found'),
    ("identification#?", {}, 'Error: Address "identification#" not found'),
])
def test_help_golden(own, adr, kw, text):
    assert own.helpTree(adr, doPrint=False, **kw) == text


def test_help_examples_and_combined(own):
    text = own.helpTree("/masters/{masterNumber}/choice=#", doPrint=False)
    assert text == HELP3_CHOICE
    one = own.helpTree("status/get=", port=True, doPrint=False)
    assert one.endswith("      min: 0, max: 255\n    *Example*:\n      [1, 2]")
    assert own.helpTree("???", typeFilter="nothing", doPrint=False) == HELP2.split("\n/")[0]
    four = own.helpTree("????", doPrint=False)
    assert four == own.helpTree("???", doPrint=False) and "*Example" not in four


def test_help_prints(own, capsys):
    assert own.helpTree("nothing") is None
    assert capsys.readouterr().out == 'Error: Address "nothing" not found\n'


def test_shipped_description_runs(master, capsys):
    cmds = Cmds(master)
    tree = cmds.getTree()
    assert tree[:2] == ["/gateway/identification", "/gateway/capabilities"]
    assert cmds.getTree(device=True)[0] == "/devices/{deviceAlias}/capabilities"
    assert cmds.getTree(port=True)[:2] == ["/masters/{masterNumber}/ports/{portNumber}/capabilities",
                                           "/masters/{masterNumber}/ports/{portNumber}/status"]
    assert cmds.getTreeTags()["gateway"] == "Access to parameters of the JSON gateway"
    full = cmds.helpTree("???", doPrint=False)
    assert full.startswith("# REST API Version: 1.0.0\n") and not full.endswith("\n")
    assert "Returns:" in full and "Arguments:" in full
    assert cmds.helpTree("=", doPrint=False).count("min:") > 5
    one = cmds.helpTree("/gateway/capabilities=", doPrint=False)
    assert "*Example*:" in one
