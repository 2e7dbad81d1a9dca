#pragma once
// Python numbers taken into C++ numbers with the host's own errors.
//
// pybind11's `.cast<long long>()` reports a value it cannot take (an int beyond the
// C++ type, a text) with its own cast error, which reaches Python as a RuntimeError
// "Unable to cast Python instance ...". These take the same values as that cast and
// report the rest as the interpreter's int and float conversions do: OverflowError for
// a number outside the type's range, TypeError for a value that is no number.
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace kx {
namespace py = pybind11;

namespace detail {
[[noreturn]] void intFailed(py::handle value, bool isSigned, const char *ctype);
[[noreturn]] void floatFailed(py::handle value);

template <typename T>
constexpr const char *cTypeName() {
    if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_same_v<T, unsigned>) return "unsigned int";
    else if constexpr (std::is_same_v<T, long>) return "long";
    else if constexpr (std::is_same_v<T, unsigned long>) return "unsigned long";
    else if constexpr (std::is_same_v<T, long long>) return "long long";
    else if constexpr (std::is_same_v<T, unsigned long long>) return "unsigned long long";
    else if constexpr (std::is_same_v<T, short>) return "short";
    else if constexpr (std::is_same_v<T, unsigned short>) return "unsigned short";
    else if constexpr (std::is_same_v<T, signed char>) return "signed char";
    else return "unsigned char";
}
}  // namespace detail

// `value` as the C++ integer T: an int (a bool, an object with __index__) in T's range.
// Otherwise OverflowError (an int outside the range), TypeError (no integer: a float, a
// text, None), or the error that the value's own __index__ raises.
template <typename T>
T toInt(py::handle value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "toInt takes integer types");
    py::detail::make_caster<T> caster;
    if (caster.load(value, true)) return py::detail::cast_op<T>(std::move(caster));
    detail::intFailed(value, std::is_signed_v<T>, detail::cTypeName<T>());
}

// The same for an item or attribute of an object (obj.attr("x"), obj[key]).
template <typename T, typename Policy>
T toInt(const py::detail::accessor<Policy> &value) {
    py::object held = value;
    return toInt<T>(held);
}

// `value` as a C++ double: an int or a float (or an object that converts as a number).
// Otherwise OverflowError (an int too large for a float) or TypeError (no number).
inline double toFloat(py::handle value) {
    py::detail::make_caster<double> caster;
    if (caster.load(value, true)) return py::detail::cast_op<double>(std::move(caster));
    detail::floatFailed(value);
}

template <typename Policy>
double toFloat(const py::detail::accessor<Policy> &value) {
    py::object held = value;
    return toFloat(held);
}

}  // namespace kx
