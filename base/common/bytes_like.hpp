#pragma once
// Data handed in to be written or sent: one rule for every driver family.
#include <pybind11/pybind11.h>

#include <string>

namespace kx {
namespace py = pybind11;

// `data` as a bytes object, as bytes() takes it: bytes as it is (subclasses too), any
// other object with the buffer protocol (bytearray, memoryview, array.array ...) or with
// __bytes__ copied into one, and any iterable of byte values (list, tuple, range, deque,
// generator ...) converted with bytes()'s errors (ValueError for a value out of range,
// TypeError for an item that is no integer). An integer (bool and int enums included),
// a text or None raises TypeError "a byte string is expected, not <type>" before a byte
// is built from it (bytes(3) would be three zero bytes). `what`, when given, names the
// data in front of that text ("<what>: a byte string ...").
py::bytes bytesLike(py::handle data, const char *what = nullptr);

// The same bytes as a C++ string.
std::string bytesLikeString(py::handle data, const char *what = nullptr);

}  // namespace kx
