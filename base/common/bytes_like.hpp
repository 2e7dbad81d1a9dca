#pragma once
// Data handed in to be written or sent: one rule for every driver family.
#include <pybind11/pybind11.h>

#include <string>

namespace kx {
namespace py = pybind11;

// `data` as a bytes object: bytes as it is (subclasses too), any other object with the
// buffer protocol (bytearray, memoryview, array.array ...) copied into one. Anything else
// raises TypeError "a byte string is expected, not <type>" before a byte is built from it:
// a number (bytes(3) would be three zero bytes), text, None, a list of numbers. `what`,
// when given, names the data in front of that text ("<what>: a byte string ...").
py::bytes bytesLike(py::handle data, const char *what = nullptr);

// The same bytes as a C++ string.
std::string bytesLikeString(py::handle data, const char *what = nullptr);

}  // namespace kx
