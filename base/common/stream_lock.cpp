#include "common/stream_lock.hpp"

#include "common/interop.hpp"

namespace kx {

constexpr double kStreamLockStep = 0.05;

StreamSampleLock::StreamSampleLock(py::handle master, bool wanted) {
    if (!wanted) return;
    py::object timer = py::getattr(master, "_pdTimer", py::none());
    if (timer.is_none() || !hostModule("threading").attr("current_thread")().is(timer)) return;
    py::object lock = master.attr("_threadLock");
    py::object finished = py::getattr(timer, "finished", py::none());
    TurnClaim turn(lock);  // before the requests that come meanwhile
    lock_.emplace(lock, kStreamLockStep);
    while (!lock_->held()) {
        if (!finished.is_none() && py::bool_(finished.attr("is_set")()))
            raiseTarvosk("DriverException", "Process data stream stopped");
        lock_->take(kStreamLockStep);
    }
}

}  // namespace kx
