"""Operations as Python sees them: every operation that the class builder places (instance,
static and class operations, constructors, property getters, abstract operations) carries
its qualified name, module, documentation text and signature, and binds like a def."""
import copy
import functools
import pickle
import inspect
import pydoc
import types

import pytest

import kestrix.base.Tarvosk as T
import kestrix.base._CorvaneBase as C
import kestrix.base._Quellin as Q
import kestrix.base._Corvane as V

from support.builder_probe import load_probe

P = load_probe()

Operation = type(T.Logger.__dict__["getLevel"])

# (class, name, how it is placed, signature, documentation text)
TABLE = [
    (T.Logger, "__init__", "instance", "(self, level=3, prefix='')", None),
    (T.Logger, "setLevel", "instance", "(self, level)", None),
    (T.Logger, "debug", "instance", "(self, msg, *args)", None),
    (T.DriverOptions, "getValidNames", "instance", "(self)", "Get valid names for driver options"),
    (T.ErrorHandler, "getErrorMsg", "static", "(errCode)", None),
    (T.Stat, "mean", "property", "(self)", "Get mean value"),
    (C.IoddBaseDriver, "getMaster", "instance", "(self, target, options=None, connect=False)",
     "Get master at the specified target."),
    (C.IoddMasterDriver, "read", "instance", "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)",
     None),
    (C.IoddMasterDriver, "readEvent", "instance", "(self, port=None, timeout=0)", None),
    (C.IoddMasterDriver, "getDefaultEventCheckPeriod", "static", "()", "Return default event check period (secs)"),
    (C.IoddMasterDriver.IpMasterCommands, "discoveryBlink", "instance", "(self)",
     "Activate discovery blinking for the master."),
    (C.DrvEnum, "fromStr", "class", "(cls, name)", None),
    (C.Corvane.EventSource, "fromSimple", "static", "(value)", "Get simple source (device or master)"),
    (Q.Sim, "__init__", "instance", "(self, master, port, iodd, baseDrv=None, content=False)", None),
    (Q.SimCore, "read", "instance", "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)", None),
    (V.BalluffMasterDriver, "driverName", "static", "()", "Returns driver name"),
    (V.IfmIpMasterDriver, "getDriverType", "static", "()", None),
    (P.Base1, "__init__", "instance", "(self, value=1)", None),
    (P.Base1, "make", "class", "(cls, v)", None),
    (P.Base1, "double", "property", "(self)", None),
    (P.Base1, "abstractOp", "instance", "(self, port, timeout=None)", None),
    (P.Base1, "driverName", "static", "()", None),
    (P.Base1.Inner, "who", "instance", "(self)", None),
]


def placed(cls, name, how):
    """The operation inside what the class namespace holds."""
    entry = cls.__dict__[name]
    wrapper = {"static": staticmethod, "class": classmethod, "property": property}.get(how)
    if wrapper is None:
        return entry
    assert isinstance(entry, wrapper)
    return entry.fget if how == "property" else entry.__func__


@pytest.mark.parametrize("cls,name,how,sig,doc", TABLE, ids=["%s.%s" % (t[0].__qualname__, t[1]) for t in TABLE])
def test_names_doc_and_signature(cls, name, how, sig, doc):
    op = placed(cls, name, how)
    assert type(op) is Operation
    assert (op.__name__, op.__qualname__, op.__module__) == (name, cls.__qualname__ + "." + name, cls.__module__)
    assert op.__doc__ == doc
    assert str(inspect.signature(op)) == sig
    if how == "static":
        assert getattr(cls, name) is op
    elif how == "class":  # bound to the class: the signature drops cls
        assert getattr(cls, name).__func__ is op
        assert str(inspect.signature(getattr(cls, name))) == "(" + sig[len("(cls, "):]
    elif how == "instance":
        assert getattr(cls, name) is op


def built_classes(scope, module_name, seen):
    for value in list(vars(scope).values()):
        if isinstance(value, type) and value.__module__ == module_name and value not in seen:
            seen.add(value)
            yield value
            yield from built_classes(value, module_name, seen)


def bare_pybind_function(obj):
    owner = getattr(obj, "__self__", None)
    return isinstance(obj, types.BuiltinFunctionType) and type(owner).__name__.startswith("pybind11_")


@pytest.mark.parametrize("module", [T, C, Q, V, P], ids=lambda m: m.__name__)
def test_every_placed_operation_is_named_and_has_a_signature(module):
    wrong = []
    for cls in built_classes(module, module.__name__, set()):
        for name, entry in vars(cls).items():
            if isinstance(entry, (staticmethod, classmethod)):
                inner = [entry.__func__]
            elif isinstance(entry, property):
                inner = [f for f in (entry.fget, entry.fset) if f is not None]
            else:
                inner = [entry]
            for op in inner:
                if bare_pybind_function(op):
                    wrong.append((cls.__qualname__, name, "bare pybind11 function"))
                elif type(op) is Operation:
                    if (op.__qualname__, op.__module__) != (cls.__qualname__ + "." + name, module.__name__):
                        wrong.append((cls.__qualname__, name, op.__qualname__, op.__module__))
                    inspect.signature(op)
    assert wrong == []


def test_documentation_text_alone():
    doc = Q.SimMasterCore.getSimDevices.__doc__
    assert doc.startswith("Get simulation devices.\n\nports: one port") and "(self" not in doc


def test_instance_operations_bind_like_a_def():
    log = T.Logger(level=3)
    bound = log.setLevel
    assert isinstance(bound, types.MethodType) and bound.__self__ is log and bound.__func__ is T.Logger.setLevel
    assert str(inspect.signature(bound)) == "(level)"
    T.Logger.setLevel(log, 5)                      # through the class with an explicit self
    assert log.getLevel() == 5
    T.Logger.setLevel(self=log, level=6)
    assert T.Logger.getLevel(log) == 6
    bound(level=7)
    assert log._logLevel == 7
    with pytest.raises(TypeError):
        log.setLevel()
    with pytest.raises(TypeError):
        log.setLevel(1, 2)
    op = T.Logger.__dict__["setLevel"]
    assert op.__get__(None, T.Logger) is op and repr(op) == "<operation Logger.setLevel>"


def test_static_and_class_operations_through_class_and_instance():
    b = P.Base1(2)
    assert b.kind is P.Base1.kind and b.kind() == P.Base1.kind() == "probe"
    made = b.make(8)
    assert type(made) is P.Base1 and made.value == 8 and b.make.__self__ is P.Base1
    mode = C.IoddMasterDriver.Mode.fromStr       # inherited from DrvEnum, bound to the subclass
    assert mode.__self__ is C.IoddMasterDriver.Mode and mode.__func__ is C.DrvEnum.__dict__["fromStr"].__func__


def test_one_operation_type_for_all_modules():
    for cls, name in [(P.Base1, "hook"), (C.IoddMasterDriver, "read"), (Q.SimCore, "read")]:
        assert type(cls.__dict__[name]) is Operation
    assert Operation.__module__ == "kestrix.base" and Operation.__name__ == "operation"


def test_copies_and_pickles_refer_to_the_same_operation():
    table = {"read": C.IoddMasterDriver.read, "blink": C.IoddMasterDriver.IpMasterCommands.discoveryBlink}
    assert all(copy.deepcopy(table)[k] is v for k, v in table.items())
    assert pickle.loads(pickle.dumps(T.Logger.setLevel)) is T.Logger.setLevel


def test_decorators_and_help_see_the_names_and_signature():
    @functools.wraps(T.Logger.setLevel)
    def wrapper(*args, **kwargs):
        return T.Logger.setLevel(*args, **kwargs)

    assert (wrapper.__qualname__, wrapper.__module__) == ("Logger.setLevel", "kestrix.base.Tarvosk")
    assert str(inspect.signature(wrapper)) == "(self, level)"

    assert str(inspect.signature(T.Logger)) == "(level=3, prefix='')"  # the class: its __init__ less self
    text = pydoc.render_doc(T.Logger, renderer=pydoc.plaintext)
    assert "setLevel(self, level)" in text and "__init__(self, level=3, prefix='')" in text
    text = pydoc.render_doc(C.IoddBaseDriver.getMaster, renderer=pydoc.plaintext)
    assert "getMaster(self, target, options=None, connect=False)" in text
    assert "Get master at the specified target." in text
    text = pydoc.render_doc(C.IoddMasterDriver.IpMasterCommands, renderer=pydoc.plaintext)
    assert "discoveryBlink(self)" in text and "Activate discovery blinking for the master." in text
