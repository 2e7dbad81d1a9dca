#pragma once
// The master's lock taken by a sample of a process-data stream.
#include "common/held_lock.hpp"

#include <optional>

#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

// A stream sample comes from the stream timer, which holds the framework's wire lock but
// not the master's lock (`_threadLock`), the one that guards the connection: the sample
// takes it, so that it never meets another request on the wire. It waits in steps of 50 ms
// and gives up (DriverException "Process data stream stopped") once the stream is stopped
// meanwhile: the stopping thread holds that lock while it waits for the timer to end, and a
// sample that waited on would run after the stop, on a connection the disconnect is
// closing. The lock is taken through the guard (TimedHeldLock), so its holder is noted.
// Any other caller takes nothing (held() is false). Held until the scope ends.
class StreamSampleLock {
public:
    // `wanted`: the caller reads without the master's own locking (noLock).
    StreamSampleLock(py::handle master, bool wanted);
    StreamSampleLock(const StreamSampleLock &) = delete;
    StreamSampleLock &operator=(const StreamSampleLock &) = delete;

    bool held() const { return lock_ && lock_->held(); }

private:
    std::optional<TimedHeldLock> lock_;
};

}  // namespace kx
