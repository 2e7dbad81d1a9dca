#include "common/foreign_call.hpp"

#include "common/exit_stop.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace kx {

void parkForGood() {
    for (;;) ::pause();
}

py::object callForeign(py::handle callable, py::handle args, py::handle kwargs) {
    PyObject *result;
    try {
        result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    } catch (abi::__forced_unwind &) {
        // The host ends the thread (it took the interpreter lock back after finalisation
        // began): nothing above this frame may unwind without a thread state.
        if (!hasThreadState()) parkForGood();
        throw;
    }
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace kx
