#pragma once
// Attribute and item names for the hot paths of the drivers: `obj.attr(KX_NAME("name"))`
// looks the name up with one interned string made on first use, instead of making and
// hashing a new string on every call as `obj.attr("name")` does.
#include <pybind11/pybind11.h>

#define KX_NAME(text)                                                                   \
    (::pybind11::handle([]() -> PyObject * {                                            \
        static PyObject *const interned = PyUnicode_InternFromString(text); /* kept */ \
        return interned;                                                                \
    }()))

namespace kx {

// obj.name, or None when obj has no such attribute; a missing attribute raises no
// AttributeError on the way where the interpreter allows it.
inline pybind11::object optionalAttr(pybind11::handle obj, pybind11::handle name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw pybind11::error_already_set();
#else
    value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
        PyErr_Clear();
    }
#endif
    return value ? pybind11::reinterpret_steal<pybind11::object>(value) : pybind11::object(pybind11::none());
}

}  // namespace kx
