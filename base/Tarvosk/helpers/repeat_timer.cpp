// RepeatTimer: a thread that calls a function every interval until cancelled.
#include "Tarvosk/helpers/helpers.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/foreign_call.hpp"
#include "common/number.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"
#include "common/operation.hpp"

#include <algorithm>
#include <cmath>

namespace tarvosk {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

py::module_ threading() { return py::module_::import("threading"); }

void timerInit(py::object self, py::object name, py::object interval, py::object function, py::object logger,
               py::object args, py::object kwargs) {
    threading().attr("Thread").attr("__init__")(self, "name"_a = name, "daemon"_a = true);
    self.attr("interval") = interval;
    self.attr("function") = function;
    self.attr("logger") = logger;
    self.attr("args") = args.is_none() ? py::tuple() : py::tuple(args);
    self.attr("kwargs") = kwargs.is_none() ? py::dict() : py::dict(kwargs);
    self.attr("finished") = threading().attr("Event")();
}

// A failing call is reported and the timer goes on: one bad tick must not end it.
void reportFailure(py::object self, py::error_already_set &err) {
    // At interpreter exit the exit stop ends the exchanges that timers wait on: their
    // failures are expected then, and not reported.
    if (kx::exiting()) return;
    py::object logger = self.attr("logger");
    if (logger.is_none()) logger = kx::apiLogger();
    py::object exc = err.value();
    std::string name = kx::toStr(self.attr("name"));
    if (!logger.is_none()) {
        logger.attr("error")("%s callback failed: %s", name, py::str(exc));
        py::object level = py::getattr(logger, "_logLevel", py::int_(0));
        if (kx::toInt<int>(level) >= 9) logger.attr("debug")("%s", kx::tarvosk().attr("format_exception")(exc));
    } else {
        py::module_::import("sys").attr("stderr").attr("write")(name + " callback failed: " + kx::toStr(exc) + "\n");
    }
}

// The n-th call is due at start + n x interval. Each wait runs to the next due time, so
// what a call and a wait overran is taken off the next wait and small overshoots never add
// up. A call that ends after the next due time is followed at once (after the shortest
// wait) by the call of the latest tick that is due; the ticks before it are skipped.
void timerRun(py::object self) {
    // The timer's thread is inside the package for its whole run; one started after the
    // exit stop began ends at once.
    kx::InsideCall inside(kx::InsideCall::Quiet);
    if (!inside) return;
    py::object finished = self.attr("finished");
    double interval = kx::toFloat(self.attr("interval"));
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double start = kx::toFloat(monotonic());
    const double minWait = 0.0001;
    long long tick = 1;  // the tick whose call comes next
    double wait = interval;
    // The wait between ticks gives the interpreter lock up, so it calls the host as foreign
    // code is called: a thread that the host ends in it at interpreter exit is parked there,
    // and nothing of this frame (the wait's arguments included) is given back without a
    // thread state.
    py::object waitFor = finished.attr("wait");
    auto cancelledWithin = [&](double secs) {
        int set = PyObject_IsTrue(kx::callForeignWith(waitFor, std::max(secs, minWait)).ptr());
        if (set < 0) throw py::error_already_set();
        return set == 1;
    };
    while (!cancelledWithin(wait)) {
        double t0 = kx::toFloat(monotonic());
        try {
            py::object fn = self.attr("function");
            py::tuple args(self.attr("args"));
            py::dict kwargs(self.attr("kwargs"));
            kx::CallOut running;  // the timer's function: what it calls is ordinary work
            kx::callForeign(fn, args, kwargs);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            py::error_already_set err = kx::anyFailure();
            reportFailure(self, err);
        }
        double t1 = kx::toFloat(monotonic());
        double dt = t1 - t0;
        ++tick;
        long long skipped = 0;
        if (interval > 0) {
            // The latest tick that is due by now; the ones between are not called.
            auto due = static_cast<long long>(std::floor((t1 - start) / interval));
            if (due > tick) {
                skipped = due - tick;
                tick = due;
            }
        }
        py::object logger = self.attr("logger");
        if (!logger.is_none()) {
            if (dt > interval) {
                if (skipped > 0) {
                    logger.attr("debugPeriodic")(
                        "%s callback took longer than timer period: per %ss, dt %.4fs, skipped %d tick(s)",
                        self.attr("name"), self.attr("interval"), dt, skipped);
                } else {
                    logger.attr("debugPeriodic")("%s callback took longer than timer period: per %ss, dt %.4fs",
                                                 self.attr("name"), self.attr("interval"), dt);
                }
            } else if (skipped > 0) {
                logger.attr("debugPeriodic")("%s timer fell behind: per %ss, skipped %d tick(s)", self.attr("name"),
                                             self.attr("interval"), skipped);
            }
        }
        wait = start + static_cast<double>(tick) * interval - t1;
    }
}

void timerCancel(py::object self) { self.attr("finished").attr("set")(); }

// Once the exit stop has begun, a timer would run past the stop that cancels timers: its
// start fails instead.
void timerStart(py::object self) {
    kx::refuseLasting("starting the timer " + kx::toStr(py::repr(self.attr("name"))));
    threading().attr("Thread").attr("start")(self);
}

}  // namespace

void defineRepeatTimer(py::module_ &m) {
    ClassStatement c(m, "RepeatTimer", py::make_tuple(threading().attr("Thread")),
                     "Calls a function every interval seconds until cancelled.");
    c.init(&timerInit, "name"_a, "interval"_a, "function"_a, "logger"_a = py::none(), "args"_a = py::none(),
           "kwargs"_a = py::none());
    c.place("run", kx::ungated(c.operation(py::cpp_function(&timerRun, py::name("run"), py::arg("self")), "run")));
    c.method("cancel", &timerCancel);
    c.method("start", &timerStart);
    defineExitStop(m, c.create());
}

}  // namespace tarvosk
