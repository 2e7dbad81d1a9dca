#include "common/connect_undo.hpp"

#include "common/base_close.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
#include <optional>

namespace kx {
namespace {

void warn(py::handle master, const py::error_already_set &e) {
    py::object logger = apiLogger();
    if (logger.is_none()) return;
    logger.attr("warning")("%s %s: cleaning up after failed connect: %s", master.attr("driverName")(),
                           master.attr("address"), e.value());
}

}  // namespace

void undoConnect(py::handle master, bool registered, const std::function<void()> &drop) {
    CleanupSteps steps;
    auto step = [&](const std::function<void()> &body) {
        if (std::optional<py::error_already_set> e = steps.run(body)) steps.run([&] { warn(master, *e); });
    };
    step([&] {
        // Stopped as at a disconnect: nothing starts in its place.
        if (py::getattr(master, "_eventTimer", py::none()).is_none()) return;
        // The connect that fails may hold the lock itself (it set the timer up under it).
        py::object lock = master.attr("_threadLock");
        CleanupLock held(lock, heldHere(lock));
        master.attr("_stopEventTimer")(true);
    });
    if (drop) step(drop);
    step([&] { master.attr("_connected") = false; });
    // The framework's own removal: the master is not connected any more, so the registry
    // does not call its disconnect back.
    if (registered) step([&] { master.attr("_disconnectMaster")(py::none(), true); });
    steps.finish();
}

void refuseIfClosedDuringConnect(py::handle master) {
    if (!closedMeanwhile(master)) return;
    raiseTarvosk("DriverException", "Master " + toStr(master.attr("address")) +
                                        ": the base driver was closed during the connect; the connect was undone.");
}

}  // namespace kx
