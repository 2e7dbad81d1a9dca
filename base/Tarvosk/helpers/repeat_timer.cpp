// RepeatTimer: a thread that calls a function every interval until cancelled.
#include "Tarvosk/helpers/helpers.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

#include <algorithm>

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
    py::object logger = self.attr("logger");
    if (logger.is_none()) logger = kx::apiLogger();
    py::object exc = err.value();
    std::string name = kx::toStr(self.attr("name"));
    if (!logger.is_none()) {
        logger.attr("error")("%s callback failed: %s", name, py::str(exc));
        py::object level = py::getattr(logger, "_logLevel", py::int_(0));
        if (level.cast<int>() >= 9) logger.attr("debug")("%s", kx::tarvosk().attr("format_exception")(exc));
    } else {
        py::module_::import("sys").attr("stderr").attr("write")(name + " callback failed: " + kx::toStr(exc) + "\n");
    }
}

void timerRun(py::object self) {
    py::object finished = self.attr("finished");
    double interval = self.attr("interval").cast<double>();
    py::object monotonic = py::module_::import("time").attr("monotonic");
    double wait = interval;
    while (!finished.attr("wait")(wait).cast<bool>()) {
        double t0 = monotonic().cast<double>();
        try {
            py::object fn = self.attr("function");
            fn(*py::tuple(self.attr("args")), **py::dict(self.attr("kwargs")));
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_Exception)) throw;
            reportFailure(self, err);
        }
        double dt = monotonic().cast<double>() - t0;
        if (dt > interval) {
            py::object logger = self.attr("logger");
            if (!logger.is_none()) {
                logger.attr("debugPeriodic")("%s callback took longer than timer period: per %ss, dt %.4fs",
                                             self.attr("name"), self.attr("interval"), dt);
            }
        }
        wait = std::max(interval - dt, 0.0001);
    }
}

void timerCancel(py::object self) { self.attr("finished").attr("set")(); }

}  // namespace

void defineRepeatTimer(py::module_ &m) {
    ClassStatement c(m, "RepeatTimer", py::make_tuple(threading().attr("Thread")),
                     "Calls a function every interval seconds until cancelled.");
    c.init(&timerInit, "name"_a, "interval"_a, "function"_a, "logger"_a = py::none(), "args"_a = py::none(),
           "kwargs"_a = py::none());
    c.method("run", &timerRun);
    c.method("cancel", &timerCancel);
    c.create();
}

}  // namespace tarvosk
