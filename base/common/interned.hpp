#pragma once
// Attribute names made once per process as interned strings, for the lookups of hot paths.
//
// The interpreter caches a class attribute per (class, name object) only for an interned
// name: `obj.attr("sock")` makes a new string on every call, misses that cache and walks
// the class hierarchy, while `obj.attr(kx::name<"sock">())` hits it. `KX_NAME("sock")` is
// the same name, spelled as an expression.
#include <pybind11/pybind11.h>

#include "common/exit_stop.hpp"
#include "common/number.hpp"

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#define KX_NAME(text) (::kx::name<text>())

namespace kx {

template <std::size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&s)[N]) {  // NOLINT: implicit, so that name<"x"> reads naturally
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The interned str of the literal (kept for the process).
template <NameText T>
pybind11::handle name() {
    static PyObject *const s = PyUnicode_InternFromString(T.text);
    return s;
}

// `self.<name>` as the interpreter finds it, and whether that is still the operation `own`
// bound to `self` (not replaced on the instance, on its class or in a subclass). When it
// is, a caller in C++ may run the operation's C++ function itself: the same code runs,
// without the interpreter's call machinery in between; otherwise it calls `method`.
struct BoundOp {
    pybind11::object method;
    bool own;
};

// The function of `method` when it is a method bound to `self` (not a callable stored on
// the instance, nor a method of another object), else null.
inline PyObject *functionBoundTo(pybind11::handle method, pybind11::handle self) {
    if (!PyMethod_Check(method.ptr()) || PyMethod_GET_SELF(method.ptr()) != self.ptr()) return nullptr;
    return PyMethod_GET_FUNCTION(method.ptr());
}

inline BoundOp boundOp(pybind11::handle self, pybind11::handle name, pybind11::handle own) {
    PyObject *method = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!method) throw pybind11::error_already_set();
    PyObject *func = functionBoundTo(method, self);
    bool isOwn = func != nullptr && func == own.ptr();
    return {pybind11::reinterpret_steal<pybind11::object>(method), isOwn};
}

// The attribute `name` of the class `cls` itself (None when it has none). A reference is
// kept for the process, so that its address is never that of another object.
inline pybind11::handle classOwn(pybind11::handle cls, pybind11::handle name) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    PyObject *op = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (!op) {
        if (PyErr_Occurred()) throw pybind11::error_already_set();
        return pybind11::none().release();
    }
    return pybind11::handle(op).inc_ref();
}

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

// The operation `Name` as the class statement of the class `ClassOf()` placed it, looked
// up on first use and kept for the process.
template <NameText Name, auto ClassOf>
pybind11::handle ownOp() {
    static const pybind11::handle own = classOwn(ClassOf(), name<Name>());
    return own;
}

namespace detail {
// A result from Python as the C++ function of the operation gives it.
template <typename R>
R resultAs(pybind11::object value) {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_same_v<R, pybind11::object>) {
        return value;
    } else if constexpr (std::is_same_v<R, bool>) {
        int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) throw pybind11::error_already_set();
        return truth != 0;
    } else if constexpr (std::is_integral_v<R>) {
        return toInt<R>(value);
    } else if constexpr (std::is_floating_point_v<R>) {
        return static_cast<R>(toFloat(value));
    } else {
        return value.template cast<R>();
    }
}
}  // namespace detail

// `self.<Name>(args...)` on a hot path. While that is still the operation that the class
// statement of `ClassOf()` placed, bound to `self`, its C++ function runs at once as
// `fn(self, args...)`; when the instance, its class or a subclass replaced it, what the
// lookup found is called with `args`. The result is fn's type (a Python object for any
// pybind11 object type); a result from Python is converted to it: a Python object as it
// is, bool by its truth, anything else by a cast.
//     return kx::callOp<"_tcpWriteReadNoLock", tcpMasterClass>(self, writeReadNoLock, data, num);
template <NameText Name, auto ClassOf, typename Fn, typename... Args>
auto callOp(const pybind11::object &self, Fn &&fn, Args &&...args) {
    using Own = std::invoke_result_t<Fn, const pybind11::object &, Args...>;
    using R = std::conditional_t<std::is_base_of_v<pybind11::object, Own>, pybind11::object, Own>;
    BoundOp op = boundOp(self, name<Name>(), ownOp<Name, ClassOf>());
    if (op.own) return R(std::invoke(std::forward<Fn>(fn), self, std::forward<Args>(args)...));
    // The replacement runs on purpose: what it calls (a super() call) is ordinary work.
    CallOut running;
    return detail::resultAs<R>(op.method(std::forward<Args>(args)...));
}

}  // namespace kx
