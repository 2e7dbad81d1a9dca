"""Call overhead of the operations that the class builder places in a class.

Each figure compares a call of a cheap built operation, made the way Python code makes
it, with a direct call of the same pybind11 function that the operation wraps:

- instance operation, `log.getLevel()` against `getLevel(log)` (Tarvosk.Logger);
- the same with a keyword argument, `log.setLevel(level=3)` against `setLevel(log, level=3)`;
- static operation, `IoddMasterDriver.getDefaultEventCheckPeriod()` against the function
  reached the same way (a class attribute holding `staticmethod(function)`), so that both
  sides pay the same attribute lookup.

Goal: ratio (built operation / direct call) <= 1.10. For reference, the last line gives the
same figure for the form the builder used to place (an `instancemethod` around the function,
which makes a bound method on every call); it has no goal.

    python bench/method_call.py [calls per round, default 200000]
"""
import ctypes
import sys
import timeit

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as CorvaneBase

GOAL = 1.10
ROUNDS = 9


def wrapped(cls, name):
    """The pybind11 function behind a placed operation (instance, static or class)."""
    placed = cls.__dict__[name]
    inner = getattr(placed, "__func__", placed)  # staticmethod/classmethod: the callable inside
    return getattr(inner, "__kx_function__", None) or getattr(inner, "__func__", inner)




def instancemethod(func):
    new = ctypes.pythonapi.PyInstanceMethod_New
    new.argtypes, new.restype = [ctypes.py_object], ctypes.py_object
    return new(func)


def figure(label, built, direct, names, number, goal=GOAL):
    # Rounds of the two forms alternate, so that load on the machine hits both alike.
    times = {built: [], direct: []}
    for _ in range(ROUNDS):
        for stmt in (built, direct):
            times[stmt].append(timeit.timeit(stmt, globals=names, number=number) / number)
    b, d = min(times[built]), min(times[direct])
    ratio = b / d
    if goal is None:
        print("%-44s %7.1f ns  direct %7.1f ns  ratio %.3f (reference, no goal)" % (label, b * 1e9, d * 1e9, ratio))
        return True
    verdict = "ok" if ratio <= goal else "MISSED"
    print("%-44s %7.1f ns  direct %7.1f ns  ratio %.3f (goal <= %.2f) %s"
          % (label, b * 1e9, d * 1e9, ratio, goal, verdict))
    return ratio <= goal


def main():
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    log = Tarvosk.Logger(level=3, prefix="")
    master = CorvaneBase.IoddMasterDriver
    names = {
        "log": log,
        "master": master,
        "getLevel": wrapped(Tarvosk.Logger, "getLevel"),
        "setLevel": wrapped(Tarvosk.Logger, "setLevel"),
    }
    names["Plain"] = type("Plain", (), {"period": staticmethod(wrapped(master, "getDefaultEventCheckPeriod"))})
    print("operation type:", type(Tarvosk.Logger.__dict__["getLevel"]).__name__)
    ok = figure("Logger.getLevel() (instance)", "log.getLevel()", "getLevel(log)", names, number)
    ok &= figure("Logger.setLevel(level=3) (keyword)", "log.setLevel(level=3)", "setLevel(log, level=3)",
                 names, number)
    ok &= figure("IoddMasterDriver.getDefaultEventCheckPeriod()", "master.getDefaultEventCheckPeriod()",
                 "Plain.period()", names, number)
    names["oldlog"] = type("OldLogger", (Tarvosk.Logger,), {"getLevel": instancemethod(names["getLevel"])})()
    figure("previous form: instancemethod getLevel()", "oldlog.getLevel()", "getLevel(oldlog)", names, number,
           goal=None)
    print("bench/method_call.py: %s" % ("all 3 goals met" if ok else "goals missed"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
