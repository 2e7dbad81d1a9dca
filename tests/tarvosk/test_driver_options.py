"""DriverOptions: per-driver option sections with case-insensitive names."""
import pytest

import kestrix.base.Tarvosk as Tarvosk


class TmgIp:
    @staticmethod
    def driverName():
        return "TMG-IP"


class Sim:
    @classmethod
    def driverName(cls):
        return "Sim"


INVALID_FOO = "Invalid driver options name: 'foo'. Valid names are: ('general', 'TMG-IP', 'Sim')"


@pytest.fixture
def opts():
    return Tarvosk.DriverOptions([TmgIp, Sim])


def test_class_and_valid_names(opts):
    assert isinstance(opts, dict) and len(opts) == 0
    assert opts.getValidNames() == ("general", "TMG-IP", "Sim")
    assert opts._lowerNames == ("general", "tmg-ip", "sim")
    assert Tarvosk.DriverOptions.getValidNames.__doc__ == "Get valid names for driver options"


@pytest.mark.parametrize("name", ["tmg_ip", "Tmg-Ip", "TMG-IP", "TMG_IP"])
def test_item_access_normalises(opts, name):
    section = opts[name]
    assert section is opts["TMG-IP"] and list(opts) == ["TMG-IP"]


def test_item_access_adds_empty_section_and_changes_in_place(opts):
    assert opts["general"] == {} and len(opts) == 1
    opts["SIM"]["noZeroInit"] = True
    assert dict.__getitem__(opts, "Sim") == {"noZeroInit": True}


def test_plain_dict_operations_see_stored_names(opts):
    opts["sim"]["x"] = 1
    assert "Sim" in opts and "sim" not in opts and opts.get("sim") is None
    assert opts.get("Sim") == {"x": 1}


@pytest.mark.parametrize("op", ["get", "set"])
def test_invalid_name(opts, op):
    with pytest.raises(ValueError) as err:
        opts["foo"] if op == "get" else opts.__setitem__("foo", {})
    assert str(err.value) == INVALID_FOO and len(opts) == 0


@pytest.mark.parametrize("bad", [[1], "x", None])
def test_options_must_be_dicts(opts, bad):
    opts["Sim"] = {"keep": 1}
    with pytest.raises(TypeError, match="^Invalid type. Driver options have to be dictionaries$"):
        opts["Sim"] = bad
    with pytest.raises(TypeError):
        opts._setOptions({"Sim": {}, "general": bad})
    assert opts == {"Sim": {"keep": 1}}


def test_name_without_lower_case_form(opts):
    with pytest.raises(AttributeError):
        opts[1]


class TestSetOptions:
    def test_later_duplicate_wins(self, opts):
        first, second = {"a": 1}, {"b": 2}
        opts._setOptions({"sim": first, "SIM": second})
        assert list(opts) == ["Sim"] and opts["Sim"] is second

    def test_validates_before_changing(self, opts):
        opts["general"]["x"] = 1
        with pytest.raises(ValueError):
            opts._setOptions({"sim": {}, "foo": {}})
        assert opts == {"general": {"x": 1}}
        opts._setOptions({})
        assert opts == {}

    def test_initial_options(self):
        o = Tarvosk.DriverOptions([TmgIp, Sim], {"tmg_ip": {"eventCheckPeriod": 2}})
        assert o == {"TMG-IP": {"eventCheckPeriod": 2}}
        with pytest.raises(TypeError):
            Tarvosk.DriverOptions([TmgIp], {}, {})
        with pytest.raises(TypeError):
            Tarvosk.DriverOptions([TmgIp], {"general": 3})


class TestCopyAndReset:
    def test_copy_is_a_deep_driver_options(self, opts):
        opts["sim"]["x"] = [1]
        cp = opts.copy()
        assert type(cp) is Tarvosk.DriverOptions and cp == opts
        assert cp.getValidNames() == opts.getValidNames()
        cp["sim"]["x"].append(2)
        opts["general"]["y"] = 1
        assert opts == {"Sim": {"x": [1]}, "general": {"y": 1}} and cp == {"Sim": {"x": [1, 2]}}

    def test_reset_restores_construction_state_every_time(self):
        o = Tarvosk.DriverOptions([TmgIp, Sim], {"Sim": {"noZeroInit": True}})
        o["sim"]["noZeroInit"] = False
        o["general"]["x"] = 1
        assert o.reset() is None
        assert o == {"Sim": {"noZeroInit": True}}
        o["sim"]["noZeroInit"] = False
        o.reset()
        assert o == {"Sim": {"noZeroInit": True}}

    def test_reset_without_initial_options_empties(self, opts):
        opts["general"]["x"] = 1
        opts.reset()
        assert opts == {}
