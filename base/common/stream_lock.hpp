#pragma once
// The master's lock taken by a sample of a process-data stream.
#include "common/held_lock.hpp"

#include <optional>

#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

// The stop event of the stream tick that runs on the calling thread: the `finished` event of
// `master`'s stream timer (`_pdTimer`, cancelled by the stream's stop) when the calling
// thread is that timer, else None. Every wait of the tick for a lock ends once it is set
// (TimedHeldLock's `stopped`): the stop holds such a lock, or waits for a thread that does,
// while it waits for the timer's thread to end.
py::object streamTickStop(py::handle master);

// A stream sample comes from the stream timer, which holds the framework's wire lock but
// not the master's lock (`_threadLock`), the one that guards the connection: the sample
// takes it, so that it never meets another request on the wire. It gives up (DriverException
// "Process data stream stopped") as soon as the stream is stopped meanwhile
// (streamTickStop): the stopping thread holds that lock while it waits for the timer to end,
// and a sample that waited on would run after the stop, on a connection the disconnect is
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
