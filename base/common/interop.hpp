#pragma once
// Small helpers for C++ code that works with Python objects.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kx {
namespace py = pybind11;

// The utility module kestrix.base.Tarvosk (imported on first use, then cached by
// the interpreter's module table).
py::module_ tarvosk();

// Raises an instance of `cls` built from `args` as the current Python exception.
template <typename... Args>
[[noreturn]] void raiseClass(py::handle cls, Args &&...args) {
    py::object exc = py::reinterpret_borrow<py::object>(cls)(std::forward<Args>(args)...);
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raises Tarvosk.<className>(args...).
template <typename... Args>
[[noreturn]] void raiseTarvosk(const char *className, Args &&...args) {
    raiseClass(tarvosk().attr(className), std::forward<Args>(args)...);
}


// The logger of the outside API object (CommonDriverManager.iodd._logger), or None.
py::object apiLogger();

// apiLogger() when it prints send/receive lines (level 11), else None: the line of every
// exchange is then neither made nor handed to a logger that drops it. A logger without a
// level of its own gets every line.
py::object sendRecvLogger();

// `value` printed as str() would.
std::string toStr(py::handle value);

// A new list with the items of `seq`. (py::list(aList) is the same list, not a copy:
// use this before walking a list that the loop body shortens.)
inline py::list listCopy(py::handle seq) {
    PyObject *out = PySequence_List(seq.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

// The truth value of `obj`, as `if obj:` takes it.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// int(value): a plain int also for a bool or an int enum member (py::int_ keeps
// those as they are); floats are cut and texts parsed, as int() does.
inline py::int_ pyInt(py::handle value) {
    PyObject *i = PyNumber_Long(value.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

// `a, b, ... = value` for n items, with the interpreter's own errors.
py::tuple unpack(py::handle value, std::size_t n);

// Host modules looked up by name.
py::module_ hostModule(const char *name);

}  // namespace kx
