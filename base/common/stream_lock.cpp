/*
 * Ties the master's lock to the stream's timer thread: both parts compare the calling Python
 * thread with `_pdTimer` and do nothing for other threads.
 */
#include "common/stream_lock.hpp"

#include "common/interop.hpp"

namespace kx {

py::object streamTickStop(py::handle master) {
    py::object timer = py::getattr(master, "_pdTimer", py::none());
    if (timer.is_none() || !hostModule("threading").attr("current_thread")().is(timer)) return py::none();
    return py::getattr(timer, "finished", py::none());
}

StreamSampleLock::StreamSampleLock(py::handle master, bool wanted) {
    if (!wanted) return;
    py::object timer = py::getattr(master, "_pdTimer", py::none());
    if (timer.is_none() || !hostModule("threading").attr("current_thread")().is(timer)) return;
    py::object lock = master.attr("_threadLock");
    TurnClaim turn(lock);  // before the requests that come meanwhile
    lock_.emplace(lock, -1.0, py::getattr(timer, "finished", py::none()));
    // The wait has no claim to the lock here, so the throw leaves the sample without touching the
    // connection.
    if (!lock_->held()) raiseTarvosk("DriverException", "Process data stream stopped");
}

}  // namespace kx
