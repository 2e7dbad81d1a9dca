#pragma once
// Scoped acquisition of a host lock (threading.Lock / RLock kept as an attribute).
#include "common/interned.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace kx {
namespace py = pybind11;

// Holds the lock for the guard's lifetime; released however the scope ends. The
// acquire waits in the host's lock, which releases the GIL while it waits.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr(name<"acquire">())(); }
    ~HeldLock() {
        // A thread ended by the host at interpreter exit unwinds without a thread state:
        // the lock is not touched then (the interpreter is going away with it).
        if (py::detail::get_thread_state_unchecked() == nullptr) return;
        // No exception may leave a destructor: a failing release is reported as unraisable.
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), name<"release">().ptr());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
};

}  // namespace kx
