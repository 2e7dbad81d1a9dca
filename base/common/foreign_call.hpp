#pragma once
// Calls of Python code that is not the package's own (a callback of the script's, a timer's
// function, a simulated device's source of samples), made so that a thread the host ends
// inside it at interpreter exit leaves the package's frames alone.
//
// Such code may block for as long as it likes: past the exit stop's bound, into the
// interpreter's finalisation. When it then takes the interpreter lock back, Python before
// 3.14 ends the thread with pthread_exit, a forced unwind of every C++ frame above it with no
// thread state: each py::object those frames hold (an argument tuple, a bound method, the
// samples of a stream tick) would be given back, and freed, without a thread state, while
// the main thread finalises. The process dies of that (SIGSEGV). So the call catches the
// thread's end where it begins and parks the thread there for good, touching nothing of
// Python, as Python 3.14 parks every such thread: none of the package's frames unwinds, and
// the process ends around it with its own exit code. The call holds no reference of its own
// across the call (its arguments are the caller's), so nothing is given back on that path.
#include <pybind11/pybind11.h>

#include <utility>

namespace kx {
namespace py = pybind11;

// Parks the calling thread for good, touching nothing of Python: for a thread that the
// host ends at interpreter exit (no thread state), which nothing may unwind.
[[noreturn]] void parkForGood();

// `callable(*args, **kwargs)`: `args` a tuple, `kwargs` a dict or null (both borrowed, kept
// alive by the caller). The result, or the error raised, as a call through pybind11 gives
// it. A thread ended by the host inside the call is parked there (see above).
py::object callForeign(py::handle callable, py::handle args, py::handle kwargs = py::handle());

// The same with positional arguments, converted as pybind11's call converts them.
template <typename... Args>
py::object callForeignWith(py::handle callable, Args &&...args) {
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    return callForeign(callable, packed);
}

}  // namespace kx
