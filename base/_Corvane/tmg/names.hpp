#pragma once
// Attribute and operation names of the TMG exchange paths, each made once as an interned
// string. A look-up with an interned name hits the interpreter's type-attribute cache
// (a name made afresh per call never does, so each such look-up walks the whole class
// hierarchy of the driver) and allocates nothing; operations are called through
// vectorcall, without a bound method object in between. Overrides on the class or the
// instance are found exactly as by `obj.name(...)`.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace corvane::tmg {
namespace py = pybind11;

class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    // Made on first use (under the interpreter lock) and kept for the process.
    PyObject *ptr() const {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(text_);
            if (!obj_) throw py::error_already_set();
        }
        return obj_;
    }
    const char *text() const { return text_; }

private:
    const char *text_;
    mutable PyObject *obj_ = nullptr;
};

// A tuple of keyword names for `callKw`, made once.
class KwNames {
public:
    template <std::size_t N>
    explicit constexpr KwNames(const Name *const (&names)[N]) : names_(names), count_(N) {}
    PyObject *ptr() const {
        if (!obj_) {
            PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(count_));
            if (!t) throw py::error_already_set();
            for (std::size_t i = 0; i < count_; ++i) {
                PyObject *n = names_[i]->ptr();
                Py_INCREF(n);
                PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), n);
            }
            obj_ = t;
        }
        return obj_;
    }

private:
    const Name *const *names_;
    std::size_t count_;
    mutable PyObject *obj_ = nullptr;
};

inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// obj.<name>
inline py::object getAttr(py::handle obj, const Name &name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// obj.<name> = value
inline void setAttr(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

namespace detail {
template <typename T>
py::object toObject(T &&value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
        return py::reinterpret_borrow<py::object>(value);
    } else {
        return py::cast(std::forward<T>(value));
    }
}

template <typename... Args>
py::object vectorcallMethod(py::handle obj, const Name &name, PyObject *kwnames, Args &&...args) {
    constexpr std::size_t n = sizeof...(Args);
    std::array<py::object, n> owned{{toObject(std::forward<Args>(args))...}};
    std::array<PyObject *, n + 1> argv{};
    argv[0] = obj.ptr();
    for (std::size_t i = 0; i < n; ++i) argv[i + 1] = owned[i].ptr();
    std::size_t positional = n + 1 - (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(PyObject_VectorcallMethod(name.ptr(), argv.data(), positional, kwnames));
}
}  // namespace detail

// obj.<name>(args...)
template <typename... Args>
py::object call(py::handle obj, const Name &name, Args &&...args) {
    return detail::vectorcallMethod(obj, name, nullptr, std::forward<Args>(args)...);
}

// obj.<name>(positional..., kw1=..., kw2=...): the last len(kw) arguments are passed by
// the keyword names `kw`.
template <typename... Args>
py::object callKw(py::handle obj, const Name &name, const KwNames &kw, Args &&...args) {
    return detail::vectorcallMethod(obj, name, kw.ptr(), std::forward<Args>(args)...);
}

}  // namespace corvane::tmg
