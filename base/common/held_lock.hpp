#pragma once
// Scoped acquisition of a host lock (threading.Lock / RLock kept as an attribute).
#include <pybind11/pybind11.h>

#include <utility>

namespace kx {
namespace py = pybind11;

// Holds the lock for the guard's lifetime; released however the scope ends. The
// acquire waits in the host's lock, which releases the GIL while it waits.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), name(kAcquire));
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    ~HeldLock() {
        // No exception may leave a destructor: a failing release is reported as unraisable.
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), name(kRelease));
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    enum Op { kAcquire, kRelease };
    // The two names, made once as interned strings (kept for the process): a look-up with
    // them hits the interpreter's type-attribute cache and makes no string per exchange.
    static PyObject *name(Op op) {
        static PyObject *const names[] = {PyUnicode_InternFromString("acquire"), PyUnicode_InternFromString("release")};
        return names[op];
    }

    py::object lock_;
};

}  // namespace kx
