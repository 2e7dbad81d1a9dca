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
