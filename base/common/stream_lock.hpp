#pragma once
// The master's lock taken by a sample of a process-data stream.
#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

// A stream sample comes from the stream timer, which holds the framework's wire lock but
// not the master's lock (`_threadLock`), the one that guards the connection: the sample
// takes it, so that it never meets another request on the wire. It waits in steps of
// `step` seconds and gives up (DriverException "Process data stream stopped") once the
// stream is stopped meanwhile: the stopping thread holds that lock while it waits for the
// timer to end, and a sample that waited on would run after the stop, on a connection the
// disconnect is closing. False when the caller is no stream timer (nothing is taken);
// true when the caller now holds the lock and must release it.
bool takeLockForStream(py::handle master, double step = 0.05);

}  // namespace kx
