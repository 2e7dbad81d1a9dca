#include "common/stream_lock.hpp"

#include "common/exit_stop.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace kx {

constexpr double kStreamLockStep = 0.05;

StreamSampleLock::StreamSampleLock(py::handle master, bool wanted) {
    if (!wanted) return;
    py::object timer = py::getattr(master, "_pdTimer", py::none());
    if (timer.is_none() || !hostModule("threading").attr("current_thread")().is(timer)) return;
    py::object lock = master.attr("_threadLock");
    py::object finished = py::getattr(timer, "finished", py::none());
    TurnClaim turn(lock);  // before the requests that come meanwhile
    while (!py::bool_(lock.attr("acquire")("timeout"_a = kStreamLockStep))) {
        if (!finished.is_none() && py::bool_(finished.attr("is_set")()))
            raiseTarvosk("DriverException", "Process data stream stopped");
    }
    lock_ = std::move(lock);
}

StreamSampleLock::~StreamSampleLock() {
    // A thread ended by the host at interpreter exit unwinds without a thread state: the lock
    // goes with the interpreter then.
    if (!held() || !hasThreadState()) return;
    // No exception may leave a destructor: a failing release is reported as unraisable.
    PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), py::str("release").ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
}

}  // namespace kx
