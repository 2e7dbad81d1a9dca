"""The class builder makes ordinary Python classes: MRO, super(), overrides and enums."""
import enum
import inspect

import pytest

import kestrix.base.Tarvosk as T
from support.builder_probe import load_probe


P = load_probe()


class Combined(P.Base1, P.Mixin, T.MasterCommands):
    def __init__(self, value):
        super().__init__(value)            # the built constructor through super()
        T.MasterCommands.__init__(self, None)

    def hook(self):                        # overrides a built operation
        return "over:" + super().hook()

    def reboot(self):
        return "rebooting"


def test_mro_across_two_modules():
    assert Combined.__mro__[1:4] == (P.Base1, P.Mixin, T.MasterCommands)
    c = Combined(4)
    assert c.value == 4 and c.mixinName() == "mixin"
    assert "reboot" in c.getNames()
    assert c.__dict__["value"] == 4  # plain instance dictionary


def test_cpp_caller_sees_python_override():
    assert P.Base1().describe() == "Base1:base"
    assert Combined(1).describe() == "Base1:over:base"


def test_static_class_property_and_nested():
    assert Combined.kind() == P.Base1.kind() == "probe"
    made = Combined.make(6)
    assert type(made) is Combined and made.value == 6
    c = P.Base1(3)
    assert c.double == 6
    c.double = 10
    assert c.value == 5
    assert P.Base1.TABLE == {"a": 1}
    assert P.Base1.Inner.__qualname__ == "Base1.Inner" and P.Base1.Inner.__module__ == "_builder_probe"
    assert P.Base1.Inner().who() == "inner"
    assert P.Base1.__doc__ == "Probe base."
    assert P.Base1(value=2).value == 2


def test_operation_tied_to_its_defining_class():
    class Sub(P.Tied):  # inherits the tied operation: its next class is still Base1
        pass

    class Over(P.Tied):
        def hook(self):
            return "over:" + super().hook()

    assert Sub().hook() == P.Tied().hook() == "tied:base"
    assert Over().describe() == "Base1:over:tied:base"
    assert list(P.Tied.__dict__).index("describe") < list(P.Tied.__dict__).index("hook")
    hook = P.Tied.__dict__["hook"]
    assert hook.__qualname__ == "Tied.hook" and str(inspect.signature(hook)) == "(self)"


def test_abstract_checks_arguments_then_raises():
    b = P.Base1()
    with pytest.raises(T.NotImplementedAbstract):
        b.abstractOp(1)
    with pytest.raises(T.NotImplementedAbstract):
        b.abstractOp(port=1, timeout=2)
    with pytest.raises(TypeError):
        b.abstractOp()
    with pytest.raises(TypeError):
        b.abstractOp(1, 2, 3)
    with pytest.raises(NotImplementedError):
        P.Base1.driverName()


def test_enum_with_operations():
    C = P.Color
    assert issubclass(C, enum.IntEnum) and list(C) == [C.RED, C.GREEN]
    assert C(2) is C.GREEN and C.GREEN == 2 and str(C.GREEN) == "GREEN"
    assert C.fromStr("green") is C.GREEN and C.RED.isRed() and not C.GREEN.isRed()
    assert "fromStr" not in C.__members__ and "isRed" not in C.__members__


def test_keyword_arguments_of_builtin_operations():
    log = T.Logger(level=4, prefix="")
    assert log._logLevel == 4
    with pytest.raises(TypeError):
        T.Logger(lvl=3)
