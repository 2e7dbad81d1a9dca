// IoddMasterDriver: the body of the event-check timer. Each tick reads the pending events,
// settles wait events, logs, collects and hands the events to the API's callbacks, and
// the stop of the timer. A failing tick is logged; it never ends the timer.
#include "_CorvaneBase/core/core.hpp"
#include "common/exit_stop.hpp"
#include "common/foreign_call.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

#include <vector>

using namespace pybind11::literals;

namespace corvanebase::master_core {
namespace {

Obj lockOf(Obj self) { return self.attr("_threadLock"); }

void setCbActive(Obj self, bool active) {
    HeldLock held(lockOf(self));
    self.attr("_eventTimerCbActive") = active;
}

// A read time-out of any transport: urllib3, pySerial (when installed) or a socket.
bool isReadTimeout(py::error_already_set &e) {
    py::module_ m = module();
    Obj exceptions = m.attr("urllib3").attr("exceptions");
    if (e.matches(exceptions.attr("ConnectTimeoutError")) || e.matches(exceptions.attr("ReadTimeoutError")) ||
        e.matches(m.attr("socket").attr("timeout")))
        return true;
    Obj serial = py::getattr(m, "serial", py::none());
    if (serial.is_none()) return false;
    Obj serialTimeout = py::getattr(serial, "SerialTimeoutException", py::none());
    return !serialTimeout.is_none() && e.matches(serialTimeout);
}

// The traceback text for a warning: only when the logger shows debug lines.
Obj tracebackText(Obj logger, py::error_already_set &e) {
    if (logger.is_none()) return py::str("");
    if (kx::toInt<int>(py::getattr(logger, "_logLevel", py::int_(0))) < 9) return py::str("");
    return kx::tarvosk().attr("format_exception")(e.value());
}

struct ReadResult {
    Obj port = py::none();
    Obj drvev = py::none();
    Obj dioEvent = py::bool_(false);
};

ReadResult unpack(Obj result) {
    py::tuple t(result);
    if (py::len(t) != 3) throw py::value_error("readEvent must answer (port, event, dioEvent)");
    return ReadResult{t[0], t[1], t[2]};
}

// The first read of a tick; failures are counted and logged, never raised.
ReadResult firstRead(Obj self, Obj logger, bool connectionError) {
    try {
        ReadResult r = unpack(self.attr("readEvent")("timeout"_a = 2.0));
        self.attr("_nConnErr") = 0;
        return r;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        if (isReadTimeout(e)) {
            logTo(logger, "debug", "Failed to read event: %s", e.value());
        } else if (connectionError || kx::toInt<long long>(self.attr("_nConnErr")) < 3) {
            logTo(logger, "debug", "Failed to read event: %s", e.value());
            self.attr("_nConnErr") = kx::toInt<long long>(self.attr("_nConnErr")) + 1;
        } else {
            logTo(logger, "warning", "Failed to read event: %s%s", e.value(), tracebackText(logger, e));
        }
        return ReadResult{};
    }
}

// The next read of the same tick, while the master reports an event available.
ReadResult nextRead(Obj self, Obj logger) {
    try {
        if (truthy(self.attr("isSpeedSlow")())) return ReadResult{};
        Obj available = self.attr("getStatusEventAvailable")();
        if (!truthy(py::module_::import("builtins").attr("any")(available))) return ReadResult{};
        if (!truthy(self.attr("_connected"))) return ReadResult{};
        return unpack(self.attr("readEvent")());
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        logTo(logger, "warning", "Failed to read event: %s", e.value());
        return ReadResult{};
    }
}

// Calls one API callback with the event as its device object decodes it. Runs without
// `_threadLock`, so that a callback may use the operations of this master.
void deliver(Obj self, Obj logger, Obj entry, const ReadResult &ev) {
    try {
        Obj callback = entry[py::int_(0)];
        Obj iodd = entry[py::int_(1)];
        py::ssize_t count = py::len(module().attr("inspect").attr("signature")(callback).attr("parameters"));
        if (!truthy(iodd.attr("connected"))) return;
        // The API's callback, run between two reads of the tick: the disconnect of a close in
        // progress waits for this tick, so what the callback calls counts as a callback's
        // (kx::interruptedDepth), as a stream's callback's does: a clean-up of it beside
        // another thread's close returns at once.
        kx::WaitPoint running;
        py::tuple decoded(iodd.attr("_parseEvent")(ev.drvev, ev.port, ev.dioEvent, count));
        Obj event = decoded[0];
        if (py::isinstance<py::tuple>(event)) {
            py::tuple args(event);
            if (count == 6 && py::len(args) > 0) args = py::tuple(args[py::slice(0, py::len(args) - 1, 1)]);
            kx::callForeign(callback, args);
        } else {
            kx::callForeignWith(callback, event);
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        logTo(logger, "warning", "%s port %s: Event callback failed: %s%s", self.attr("address"), ev.port, e.value(),
              tracebackText(logger, e));
    }
}

// Settles, logs and collects one event under the lock; answers the callbacks to serve.
std::vector<Obj> handleEvent(Obj self, const ReadResult &ev) {
    std::vector<Obj> entries;
    HeldLock held(lockOf(self));
    Obj size = self.attr("_getEventCollectionSize")(ev.port);
    py::tuple decoded(self.attr("_processWaitEvent")(ev.port, ev.drvev, ev.dioEvent));
    self.attr("logEvent")(ev.port, decoded[0], decoded[1]);
    if (size > py::int_(0)) collectEvent(self, ev.port, ev.drvev, ev.dioEvent, size, decoded[0]);
    Obj all = self.attr("_eventCallback");
    if (!all.is_none()) entries.push_back(all);
    Obj perPort = self.attr("_eventCallbacks");
    if (truthy(perPort)) {
        Obj entry = perPort[ev.port];
        if (!entry.is_none()) entries.push_back(entry);
    }
    return entries;
}

void runTick(Obj self, Obj logger) {
    logTo(logger, "debugPeriodic", "Event callback triggered: %s", self.attr("address"));
    if (!truthy(self.attr("_connected"))) return;
    bool connectionError = truthy(self.attr("hasConnectionError")());
    ReadResult ev = firstRead(self, logger, connectionError);
    while (truthy(ev.drvev) && truthy(self.attr("_connected"))) {
        std::vector<Obj> entries = handleEvent(self, ev);
        for (const Obj &entry : entries) deliver(self, logger, entry, ev);
        ev = nextRead(self, logger);
    }
}

}  // namespace

void eventTimerCallback(Obj self) {
    {
        HeldLock held(lockOf(self));
        if (truthy(self.attr("_eventTimerCbActive"))) return;  // the previous tick still runs
        self.attr("_eventTimerCbActive") = true;
    }
    Obj logger = kx::apiLogger();
    try {
        runTick(self, logger);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::optional<py::error_already_set> failure = kx::caughtFailure();
        if (!failure) {
            setCbActive(self, false);
            throw;
        }
        py::error_already_set &e = *failure;
        // One bad tick (a master's bad port number, a naming error) is reported; the
        // timer goes on with the next tick.
        try {
            logTo(logger, "warning", "%s: Event check failed: %s%s", self.attr("address"), e.value(),
                  tracebackText(logger, e));
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            if (!kx::caughtFailure()) {
                setCbActive(self, false);
                throw;
            }
        }
    }
    setCbActive(self, false);
}

void stopEventTimer(Obj self, Obj disconnect) {
    self.attr("_checkLock")();
    Obj timer = self.attr("_eventTimer");
    if (timer.is_none()) return;
    try {
        timer.attr("cancel")();
    } catch (py::error_already_set &) {
        self.attr("_eventTimer") = py::none();
        throw;
    }
    self.attr("_eventTimer") = py::none();
    logTo(kx::apiLogger(), "info", "Stopped event checking timer: %s", self.attr("address"));
    self.attr("_stopEventCallback")(disconnect);
}

}  // namespace corvanebase::master_core
