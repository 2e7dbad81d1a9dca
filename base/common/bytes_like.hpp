#pragma once
// Data handed in to be written or sent: one rule for every driver family.
#include <pybind11/pybind11.h>

#include <cstddef>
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

// The data of a write to several ports: one value for every selected port, or, when
// `perPort` is true, a value per port by the port's position in the selection (each family
// says what per-port values are: a list, a list or tuple, ...). A value that serves several
// ports and is an iterator (a generator, iter(b"..."), map ...) is converted to bytes
// (bytesLike) once, when the first port takes it, and every port gets those bytes:
// converted per port, the first port would use the iterator up and every later port would
// get an empty value. Any other value is handed out as given, for the port's own handling
// (converted again it gives the same bytes; a pin's integer stays an integer). With
// `lastServesRest`, the last of the per-port values is also the value of every port past
// their end. Only data that the ports convert comes here, not values tested for their truth.
class PortValues {
  public:
    PortValues(py::handle values, bool perPort, bool lastServesRest = false);

    // The value of the port at position `i` of the selection: entry i (the host's IndexError
    // past the end; with `lastServesRest` the last entry past the end), or the one value.
    py::object at(std::size_t i);

  private:
    py::object shared();  // the value that serves several ports, converted on first use

    py::object values_;
    py::object shared_;  // the one value, or with lastServesRest the last entry
    std::size_t count_ = 0;
    bool perPort_;
    bool lastServesRest_;
    bool taken_ = false;
};

}  // namespace kx
