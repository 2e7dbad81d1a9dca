#include "common/stream_lock.hpp"

#include "common/interop.hpp"

using namespace pybind11::literals;

namespace kx {

bool takeLockForStream(py::handle master, double step) {
    py::object timer = py::getattr(master, "_pdTimer", py::none());
    if (timer.is_none() || !hostModule("threading").attr("current_thread")().is(timer)) return false;
    py::object lock = master.attr("_threadLock");
    py::object finished = py::getattr(timer, "finished", py::none());
    while (!py::bool_(lock.attr("acquire")("timeout"_a = step))) {
        if (!finished.is_none() && py::bool_(finished.attr("is_set")()))
            raiseTarvosk("DriverException", "Process data stream stopped");
    }
    return true;
}

}  // namespace kx
