"""Settable values by description (IoddBaseDriver._getSetValue)."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

lookup = C.IoddBaseDriver._getSetValue
MODES = {0: "Off", 1: "Input", 2: "Inverted input", 3: "In"}


def test_help_text(capsys):
    assert lookup({1: "On", 0: "Off"}) is None
    assert capsys.readouterr().out == "1: On\n0: Off\n"
    assert lookup({1: "On", 0: "Off"}, "?", getStr=True) == "1: On\n0: Off"
    assert lookup({1: "On"}, "?", getStr="yes") == "1: On"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("values,value,expected", [
    ({1: "Input", 2: "Output"}, "input", 1),
    ({1: "In", 2: "Input"}, "in", 1),
    ({1: "Out", 2: "Input"}, "inp", 2),
    ({7: "Only"}, "", 7),
    ({7: "A", 8: "B"}, 8, 8),
    ({0: "Off"}, 0, 0),
])
def test_found(values, value, expected):
    assert lookup(values, value) == expected


@pytest.mark.parametrize("values,value,error,message", [
    (MODES, "in", Tarvosk.DriverException, "Value not unique: 'in'"),
    ({0: "Off", 1: "On"}, "O", Tarvosk.DriverException, "Value not unique: 'O'"),
    ({5: "Off", 6: "On"}, "o", Tarvosk.DriverException, "Value not unique: 'o'"),
    ({1: "A", 2: "B"}, "", Tarvosk.DriverException, "Value not unique: ''"),
    ({1: "A"}, "x", ValueError, "Value not found: 'x'"),
    ({1: "A"}, 3, ValueError, "Value not found: '3'"),
    ({1: "A"}, [1], ValueError, "Value not found: '[1]'"),
])
def test_refused(values, value, error, message):
    with pytest.raises(error) as err:
        lookup(values, value)
    assert str(err.value) == message


def test_description_must_be_text():
    with pytest.raises(AttributeError):
        lookup({1: 5}, "x")
