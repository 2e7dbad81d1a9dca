// TMG over IP: the event poll of the base driver, the buffer readers, and the master
// driver's event operations with the shared suspension counter.
#include "_Corvane/tmg/ip.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

void changeCounter(Obj master, int delta) {
    Obj base = master.attr("baseDrv");
    // The counter has a small lock of its own: the wire lock may be held by the caller.
    kx::HeldLock held(base.attr("_eventCheckLock"));
    base.attr("_eventCheckDisabled") = py::int_(kx::toInt<long long>(base.attr("_eventCheckDisabled")) + delta);
}

}  // namespace

Obj baseReadEvent(Obj self, Obj address, Obj port, Obj /*timeout*/) {
    return self.attr("_readEventBuffer")(address, port);
}

Obj baseStatusEventAvailable(Obj self, Obj address, Obj port, Obj numPorts) {
    return self.attr("_getStatusEventAvailableFromBuffer")(address, port, numPorts);
}

void checkUpdateEvents(Obj self, Obj address) {
    double t0 = now();
    if (kx::toInt<long long>(self.attr("_eventCheckDisabled")) != 0) return;
    if (t0 - kx::toFloat(self.attr("_lastEventCheckTime")) < kx::toFloat(self.attr("minEventcheckTime"))) return;
    if (!kx::truthy(address)) return;
    self.attr("lastConnTime")[address] = t0;
    static const char kPoll[] = {0x05, 0x00, 0x02, 0x67, 0x00};
    self.attr("_sendTMG")(address, py::bytes(kPoll, sizeof kPoll), self.attr("_getStat")(address, -1));
}

Obj masterReadEvent(Obj self, Obj port, Obj /*timeout*/) {
    py::tuple got = kx::unpack(self.attr("baseDrv").attr("readEvent")(self.attr("address"), port), 2);
    Obj p = got[0];
    Obj ev = got[1];
    if (p.is_none()) return py::make_tuple(py::none(), py::none(), false);
    Obj numPorts = self.attr("numPorts");
    if (kx::toInt<long long>(p) >= kx::toInt<long long>(numPorts)) return py::make_tuple(p - numPorts, ev, true);
    return py::make_tuple(p, ev, false);
}

Obj masterStatusEventAvailable(Obj self, Obj port) {
    return self.attr("baseDrv").attr("getStatusEventAvailable")(self.attr("address"), port, self.attr("numPorts"));
}

void disableEventChecking(Obj self) { changeCounter(self, +1); }

void enableEventChecking(Obj self) { changeCounter(self, -1); }

EventCheckOff::EventCheckOff(Obj master) : master_(std::move(master)) { master_.attr("disableEventChecking")(); }

EventCheckOff::~EventCheckOff() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!kx::hasThreadState()) return;
    PyObject *r = PyObject_CallMethod(master_.ptr(), "enableEventChecking", nullptr);
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(master_.ptr());
    }
}

}  // namespace corvane::tmgip
