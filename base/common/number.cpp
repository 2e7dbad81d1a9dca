#include "common/number.hpp"

#include <string>

namespace kx::detail {
namespace {
[[noreturn]] void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}
}  // namespace

void intFailed(py::handle value, bool isSigned, const char *ctype) {
    PyObject *v = value.ptr();
    if (v == nullptr) raise(PyExc_TypeError, "an integer is required, not nothing");
    // What the int conversion of the host would take: an index, or a number other than a
    // float that converts to int (the cast takes those too).
    py::object whole;
    if (!PyFloat_Check(v)) {
        PyObject *i = PyIndex_Check(v) ? PyNumber_Index(v)
                      : PyNumber_Check(v) ? PyNumber_Long(v)
                                          : nullptr;
        if (i == nullptr && PyErr_Occurred()) throw py::error_already_set();  // the value's own error
        if (i != nullptr) whole = py::reinterpret_steal<py::object>(i);
    }
    if (!whole) {
        raise(PyExc_TypeError,
              "'" + std::string(Py_TYPE(v)->tp_name) + "' object cannot be interpreted as an integer");
    }
    if (!isSigned && whole < py::int_(0)) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    raise(PyExc_OverflowError, std::string("Python int too large to convert to C ") + ctype);
}

void floatFailed(py::handle value) {
    PyObject *v = value.ptr();
    if (v != nullptr && (PyFloat_Check(v) || PyNumber_Check(v))) {
        PyObject *f = PyNumber_Float(v);  // the host's own error: "int too large to convert to float"
        if (f == nullptr) throw py::error_already_set();
        Py_DECREF(f);
    }
    raise(PyExc_TypeError, "must be real number, not " +
                               std::string(v != nullptr ? Py_TYPE(v)->tp_name : "nothing"));
}

}  // namespace kx::detail
