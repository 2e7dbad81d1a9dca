#pragma once
// Attribute names made once per process as interned strings, for the lookups of hot paths.
//
// The interpreter caches a class attribute per (class, name object) only for an interned
// name: `obj.attr("sock")` makes a new string on every call, misses that cache and walks
// the class hierarchy, while `obj.attr(kx::name<"sock">())` hits it.
#include <pybind11/pybind11.h>

#include <cstddef>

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

}  // namespace kx
