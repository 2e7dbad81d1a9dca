"""Driver options of a family: the merge over option sets and designations, the copy with
additions and the in-place update of a family's section."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

merge = C.IoddBaseDriver.getDriverOptions


class Named:
    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


@pytest.mark.parametrize("optionslist,drvs,expected", [
    (None, "N", {}),
    ([], ["N"], {}),
    ([None, {}], "N", {}),
    ({"general": {"k": 1}, "N": {"k": 2}, "n": {"k": 3}}, "N", {"k": 3}),
    ({"general": {"k": 1}, "N": {"k": 2}}, Named("N"), {"k": 2}),
    ([{"N": {"k": 1}}, {"general": {"k": 2}}], ["N"], {"k": 2}),
    ({"general": {"k": 1}, "A": {"k": 2}, "B": {"j": 3}}, ["A", "B"], {"k": 1, "j": 3}),
    ({"general": {"k": 1}, "sim": {"k": 5}}, "sim", {"k": 5}),
    ({"general": {"a": 1}, "Other": {"a": 9}}, "N", {"a": 1}),
], ids=["none", "empty-list", "false-entries", "lower-wins", "designation-object", "later-set-wins",
        "general-again-per-designation", "lower-case-name", "other-family-ignored"])
def test_merge(optionslist, drvs, expected):
    assert merge(optionslist, drvs) == expected


def test_merge_shares_values_and_copies_nothing_else():
    section = {"list": [1]}
    options = {"N": section}
    result = merge(options, "N")
    assert result["list"] is section["list"] and result is not section
    assert options == {"N": {"list": [1]}}


def test_merge_refuses_bad_input():
    with pytest.raises(TypeError):
        merge({"general": None}, "N")
    with pytest.raises(AttributeError):
        merge({"general": {}}, 5)
    with pytest.raises(AttributeError):
        merge((("general", {}),), "N")


def test_merge_of_driver_options_store():
    from support.fake_family import FakeFamily

    store = Tarvosk.DriverOptions([FakeFamily])
    store["general"] = {"k": 1, "g": 0}
    store["fake"] = {"k": 2}  # stored under the canonical name
    assert merge(store, FakeFamily) == {"k": 2, "g": 0}


def test_family_merge_ignores_drvs(family):
    options = {"general": {"g": 0}, "FAKE": {"k": 1}, "OTHER": {"k": 2}}
    assert family.getOptions(options, ["OTHER"]) == {"g": 0, "k": 1}
    assert family.getOptions([options, {"fake": {"k": 3}}]) == {"g": 0, "k": 3}


class TestCopy:
    def test_without_options(self):
        assert C.IoddBaseDriver.optionsCopy(None, extra=1) == {"extra": 1}

    def test_with_options(self):
        given = {"general": {"a": 1}}
        copy = C.IoddBaseDriver.optionsCopy(given, extra=2)
        assert copy == {"general": {"a": 1}, "extra": 2} and given == {"general": {"a": 1}}
        assert copy["general"] is given["general"]

    def test_options_without_copy(self):
        with pytest.raises(AttributeError):
            C.IoddBaseDriver.optionsCopy(5)


class TestUpdate:
    def test_creates_the_section_under_the_exact_name(self):
        options = {}
        C.IoddBaseDriver.updateDriverOptions(options, "TMG-IP", {"a": 1})
        assert options == {"TMG-IP": {"a": 1}}

    def test_updates_the_lower_case_section_in_place(self):
        section = {"a": 1, "b": 2}
        options = {"tmg-ip": section}
        C.IoddBaseDriver.updateDriverOptions(options, Named("TMG-IP"), {"a": 5})
        assert options == {"tmg-ip": {"a": 5, "b": 2}} and options["tmg-ip"] is section

    def test_exact_name_before_lower_case(self):
        options = {"TMG-IP": {}, "tmg-ip": {}}
        C.IoddBaseDriver.updateDriverOptions(options, "TMG-IP", {"a": 1})
        assert options == {"TMG-IP": {"a": 1}, "tmg-ip": {}}
