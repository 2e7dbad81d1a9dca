// IoddMasterDriver: the default disconnect actions, the disconnect bookkeeping against the
// driver registry, finding a network master again, and the connect-time statistics.
#include "_CorvaneBase/core/core.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/exchange_mark.hpp"
#include "common/http_pools.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase::master_core {
namespace {

Obj registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

void sleepSecs(double secs) { kx::pause(secs, module().attr("time")); }

// The longest wait for an event-timer tick that is still running at disconnect.
constexpr double tickWaitSecs = 3.5;
constexpr double tickPollSecs = 0.05;

// Waits, without `_threadLock` (the tick needs that lock for every event it handles), until
// the running tick of the stopped event timer has ended, `secs` at most: the deadline. With
// `graced`, inside a close of the base driver the wait ends with the close's grace
// (kx::tickWaitLeft).
double untilTickEnds(Obj self, double secs, bool graced = false) {
    Obj monotonic = module().attr("time").attr("monotonic");
    double deadline = kx::toFloat(monotonic()) + secs;
    for (;;) {
        if (!truthy(self.attr("_eventTimerCbActive"))) break;
        double left = deadline - kx::toFloat(monotonic());
        if (graced) left = kx::tickWaitLeft(self, left);
        if (left <= 0) break;
        sleepSecs(tickPollSecs);
    }
    return deadline;
}

// Joins the thread of the stopped event timer, until `deadline` (a moment at least).
void joinTimer(Obj timer, double deadline) {
    if (timer.is_none() || !truthy(timer.attr("is_alive")())) return;
    double left = deadline - kx::toFloat(module().attr("time").attr("monotonic")());
    timer.attr("join")(left > tickPollSecs ? left : tickPollSecs);
}

bool isCurrentThread(Obj timer) {
    return !timer.is_none() && timer.is(module().attr("threading").attr("current_thread")());
}

// Waits until the running tick of the stopped event timer has ended, then joins its thread.
void waitForTimerTick(Obj self, Obj timer) {
    if (isCurrentThread(timer)) return;  // a callback of the timer disconnects
    double deadline = untilTickEnds(self, tickWaitSecs, true);
    // A close that waited for the tick in vain: the master does not answer it, and the tick's
    // exchange with it ends now.
    if (truthy(self.attr("_eventTimerCbActive")) && kx::closeWaitedInVain(self))
        deadline = untilTickEnds(self, kx::BaseClose::kLeaveWait);
    joinTimer(timer, deadline);
}

Obj loggerOf(Obj iodd) { return py::getattr(iodd, "_logger", py::none()); }

// Errors after which reconnect tries again at once (up to the third attempt).
bool isToleratedNetworkError(py::error_already_set &e) {
    py::module_ m = module();
    Obj exceptions = m.attr("urllib3").attr("exceptions");
    for (const char *name : {"TimeoutError", "LocationValueError", "RequestError", "ConnectTimeoutError",
                             "ReadTimeoutError"}) {
        if (e.matches(exceptions.attr(name))) return true;
    }
    return e.matches(PyExc_TimeoutError) || e.matches(PyExc_OSError) ||
           e.matches(m.attr("json").attr("JSONDecodeError"));
}

}  // namespace

bool exchangeInterrupted(Obj master) { return kx::cutMasterExchangesHere(master); }

namespace {

// Ends the stream timer of the master without a word to the master (no stop command, no
// finishing read, no wait for the lock of an exchange in progress): cancelled, joined (1 s at
// most; a tick waiting for a lock gives up once its timer is cancelled), its file closed.
void endStreamTimer(Obj self) {
    Obj stream = py::getattr(self, "_pdTimer", py::none());
    if (!truthy(stream)) return;
    stream.attr("cancel")();
    if (!stream.is(module().attr("threading").attr("current_thread")())) {
        stream.attr("join")(kx::tickWaitLeft(self, 1.0));
        // A close that waited for the tick in vain: the master does not answer it, and the
        // tick's exchange with it ends now.
        if (truthy(stream.attr("is_alive")()) && kx::closeWaitedInVain(self)) stream.attr("join")(kx::BaseClose::kLeaveWait);
    }
    self.attr("_pdTimer") = py::none();
    self.attr("_pdIodd") = py::none();
    Obj file = py::getattr(self, "_pdFile", py::none());
    self.attr("_pdFile") = py::none();
    self.attr("_pdWriter") = py::none();
    if (truthy(file)) file.attr("close")();
}

// The timers of a master whose exchange this thread is inside (a signal handler of it
// disconnects): cancelled, nothing sent, no finishing read, no wait for the lock held below.
void abandonTimers(Obj self, Obj iodd) {
    Obj events = py::getattr(self, "_eventTimer", py::none());
    if (truthy(events)) {
        events.attr("cancel")();
        self.attr("_eventTimer") = py::none();
    }
    if (!truthy(py::getattr(self, "_pdTimer", py::none()))) return;
    logTo(loggerOf(iodd), "warning", "%s: Disconnecting inside an exchange while streaming active. Ending it.",
          self.attr("address"));
    endStreamTimer(self);
}

// Whether the master's base driver is closing (or closed): its close disconnects its masters.
bool baseClosing(Obj self) {
    Obj base = py::getattr(self, "baseDrv", py::none());
    return !base.is_none() && !truthy(py::getattr(base, "_active", py::bool_(true)));
}

// Stops the stream of `ports` as a disconnect does (streamProcessDataStop). The close of the
// base driver disconnects its masters and devices: a stop that cannot reach the master then
// (a UDP base driver has closed the socket its masters share) ends the stream here and is
// only warned about, for a device's disconnect (`ports` given) as for the whole master's, so
// that the close goes on to its other masters and devices and frees the registry. With
// `endAlways` (a clean-up never reports success while the stream runs) a failed stop ends the
// stream here whatever the failure. A stop that a clean-up of this thread interrupted fails
// as it is: that clean-up has ended the stream.
void stopStream(Obj self, Obj ports, Obj iodd, bool endAlways) {
    logTo(loggerOf(iodd), "warning", "%s: Disconnecting while streaming active. Stopping it.", self.attr("address"));
    try {
        self.attr("streamProcessDataStop")(ports);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        if (endAlways) endStreamTimer(self);
        if (!baseClosing(self) || kx::endedByCleanup(e)) throw e;
        logTo(loggerOf(iodd), "warning", "%s: Stream stop failed while the base driver closes: %s. Ending it.",
              self.attr("address"), e.value());
        endStreamTimer(self);
    }
}

// The stream of the ports that a clean-up of a device, which interrupted a call of its own
// thread, disconnects: stopped all the same (no clean-up reports success while the stream
// it was to stop still runs). From the stream's own callback, which runs in the tick between
// two of its exchanges while the tick holds the wire, the stream is stopped as the callback's
// own stop would stop it (a hardware stream's master is told to stop); from a signal
// handler, nothing is sent and the stream is ended here.
void stopPortStream(Obj self, Obj ports, Obj iodd) {
    if (!truthy(self.attr("isStreamingActive")(ports))) return;
    Obj timer = py::getattr(self, "_pdTimer", py::none());
    if (!timer.is(module().attr("threading").attr("current_thread")())) {
        logTo(loggerOf(iodd), "warning", "%s: Disconnecting inside an exchange while streaming active. Ending it.",
              self.attr("address"));
        endStreamTimer(self);
        return;
    }
    stopStream(self, ports, iodd, true);
    // A stop that a subclass replaced and that left the timer running: ended here.
    if (truthy(py::getattr(self, "_pdTimer", py::none()))) endStreamTimer(self);
}

}  // namespace

void disconnectDefault(Obj self, Obj ports, Obj options, Obj check, Obj iodd, Obj defMode) {
    // The whole master's disconnect, or a device's: nothing of it beside another thread's close
    // (that close disconnects the master's devices; the device's port is taken back there).
    if (!kx::disconnectBegins(self)) return;
    if (!truthy(iodd)) iodd = kx::tarvosk().attr("CommonDriverManager").attr("iodd");
    // An exchange of this thread with the master, or an HTTP request of this thread to it (a
    // signal handler interrupted it): its connection is ended, and it fails once the handler
    // returns.
    bool interrupted = kx::masterInterruptedHere(self);
    if (interrupted) {
        // The exchange's connection is ended by the caller; nothing more is said on it.
        if (ports.is_none()) {
            Obj timer = py::getattr(self, "_eventTimer", py::none());
            abandonTimers(self, iodd);
            // A close of this thread whose master did not answer (no handler's or callback's
            // call here, so nothing of the master's is held below): the event check's tick,
            // whose exchange with the master that close has ended, is waited for a moment, so
            // that no thread of the master runs once the close returns.
            if (kx::endedByCloseHere(self) && kx::interruptedDepth() == 0 && !isCurrentThread(timer))
                joinTimer(timer, untilTickEnds(self, kx::BaseClose::kLeaveWait));
        } else {
            stopPortStream(self, ports, iodd);
        }
        return;
    }
    if (ports.is_none()) {
        Obj timer;
        {
            HeldLock held(self.attr("_threadLock"));
            timer = self.attr("_eventTimer");
            self.attr("_stopEventTimer")(true);
        }
        waitForTimerTick(self, timer);
    }
    if (truthy(self.attr("isStreamingActive")(ports))) stopStream(self, ports, iodd, false);
    if (!truthy(options) || truthy(check)) return;
    Obj mode = options.attr("get")("disconnectPortMode", defMode);
    if (mode.is_none()) return;
    try {
        if (py::isinstance<py::str>(mode)) mode = masterEnum("Mode").attr("fromStr")(mode);
        self.attr("setPortModes")(ports, mode);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        // Best effort: a port mode that cannot be set does not fail the disconnect.
        logTo(loggerOf(iodd), "info", "%s", py::str(e.value()));
    }
}

void disconnectMaster(Obj self, Obj options, Obj force, Obj removeDriverOrigin, Obj checkOnly) {
    if (!kx::disconnectBegins(self)) return;  // another thread's close disconnects the master
    Obj reg = registry();
    Obj address = self.attr("address");
    if (!truthy(reg.attr("checkActiveMasterDriver")(address))) return;
    Obj ports = reg.attr("getPorts")(address);
    if (truthy(ports)) {
        if (!truthy(force)) {
            kx::raiseTarvosk("VelmiraException", "Master has active connections to devices: " + kx::toStr(address) +
                                                     ". Use force to disconnect anyway.");
        }
        if (!truthy(checkOnly)) {
            py::list drivers(ports.attr("values")());
            for (py::handle drv : drivers) {
                Obj iodd = drv.attr("_connectediodd");
                if (truthy(iodd)) kx::callOverridable(iodd, "disconnect");
                if (truthy(drv.attr("connected")())) kx::callOverridable(drv, "disconnect", options);
            }
        }
    }
    if (truthy(checkOnly)) return;
    self.attr("_connected") = false;
    if (!truthy(removeDriverOrigin)) reg.attr("removeActiveMasterDriver")(address, force);
}

void reconnect(Obj self, Obj /*options*/) {
    py::module_ m = module();
    bool isTcp = py::isinstance(self, m.attr("TcpMasterDriver"));
    bool isUdp = py::isinstance(self.attr("baseDrv"), m.attr("UdpBaseDriver"));
    int attempts = (isTcp || isUdp) ? 5 : 1;
    Obj address = self.attr("address");
    Obj info = py::none();
    for (int n = 0; n < attempts; ++n) {
        try {
            Obj reply = m.attr("icmplib").attr("ping")(address, "count"_a = 1, "timeout"_a = 0.5, "privileged"_a = false);
            if (truthy(reply.attr("is_alive"))) {
                if (isTcp) self.attr("tcpReconnect")();
                info = self.attr("getMasterInfo")();
                break;
            }
            sleepSecs(0.3);
        } catch (py::error_already_set &e) {
            if (e.matches(kx::tarvosk().attr("CommException"))) {
                sleepSecs(0.3);
            } else if (isToleratedNetworkError(e)) {
                if (n == 2) break;
            } else {
                throw;
            }
        }
    }
    if (truthy(info)) return;
    Obj masterInfo = self.attr("_masterInfo");
    std::string product;
    if (truthy(masterInfo)) {
        product = kx::toStr(masterInfo.attr("get")("Product Name", py::none())) + " (" +
                  kx::toStr(masterInfo.attr("get")("Product Code", py::none())) + ")";
    } else {
        product = kx::toStr(info);
    }
    kx::raiseTarvosk("DriverException", "Master not found: " + kx::toStr(address) + " - " + product);
}

void connectStat(Obj self, Obj dt) {
    HeldLock held(self.attr("_threadLock"));
    if (!truthy(self.attr("stat")))
        self.attr("stat") = moduleAttr("IoddBaseDriver").attr("globalStat").attr("getMasterStatistics")(self);
    self.attr("stat").attr("masterConnectDuration").attr("add")(dt);
}

}  // namespace corvanebase::master_core
