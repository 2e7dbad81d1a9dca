#pragma once
// The callable type of the operations that the class builder places in a class.
//
// An operation wraps one bound C++ function (a pybind11 cpp_function) and shows it to
// Python as a def in a class body would: it binds like a plain function (instance
// operations; staticmethod, classmethod and property take it as they take a function),
// and carries __name__, __qualname__ ("Class.op", "Outer.Inner.op"), __module__,
// __doc__ (the documentation text alone, None without one) and __signature__ (built on
// first use from the function's parameter names and default values). Calls go through
// vectorcall straight to the wrapped function; the type is a method descriptor, so
// `obj.op()` creates no bound method.
#include <pybind11/pybind11.h>

#include <string>

namespace kx {
namespace py = pybind11;

// A new operation wrapping `func`. `doc`: the documentation text (None: the wrapped
// pybind11 function's own text, if any). `signature`: an inspect.Signature (None: built
// from the wrapped function when first asked for).
py::object makeOperation(py::handle func, const std::string &name, const std::string &qualname,
                         const std::string &module, py::object doc = py::none(),
                         py::object signature = py::none());

// `operation` with its calls left out of the call gate (common/exit_stop.hpp): for the body
// of a thread of the package, which enters the gate itself and ends quietly when refused.
py::object ungated(py::object operation);

// The operation type (one per process, shared by the modules).
PyTypeObject *operationType();

}  // namespace kx
