// SimMasterDriver: the event queues of a simulated master. Whoever simulates what a
// master would report raises it with triggerEvent; each port keeps at most 10
// events, and the framework's event machinery takes them out with readEvent in
// arrival order. Master events keep the wrong-device and lost-device state.
#include "_Quellin/master/sim_master.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Used both as the length limit of a queue and in the test for a full one; the arrival order stays
// correct only if the two agree.
constexpr int kEventsPerPort = 10;

// Returns the core's status entry of the port. Its element 0 tells whether events are waiting:
// triggerEvent sets it, and readEvent recomputes it.
py::object eventFlag(py::handle self, py::handle port) {
    return self.attr("core").attr("evPdOutStatus")[port];
}

// Queues the event and records its port in the arrival order, both under the lock. Each queued
// event has one entry in that order, and this balance is what lets readEvent find the right queue.
void triggerEvent(py::object self, py::object port, py::object code, py::object evtype, py::object mode,
                  py::object source) {
    self.attr("checkValid")();
    HeldLock lock(self.attr("_threadLock"));
    py::list counters = self.attr("eventCounters");
    // Counted per port with a Python integer, which does not overflow. Events that a full queue
    // drops have still used up their number, so a gap shows that some were lost.
    py::object counter = py::object(counters[port]) + py::int_(1);
    counters[port] = counter;
    py::object time = py::module_::import("time").attr("time")();
    py::tuple event = py::make_tuple(code, evtype, mode, source, counter, time, py::none());
    py::list events = self.attr("events");
    py::object queue = events[port];
    // An empty queue is replaced by a new one as well, not only a missing one.
    if (queue.is_none() || !truthy(queue)) {
        queue = modAttr("deque")("maxlen"_a = kEventsPerPort);
        events[port] = queue;
    }
    // The arrival order keeps no more entries of a port than its queue keeps events:
    // the port's oldest entry goes with the event the full queue drops.
    if (py::len(queue) == static_cast<size_t>(kEventsPerPort)) self.attr("_removeEventOrder")(port);
    // A full deque drops its oldest event by itself here. With 10 events waiting, the 11th pushes
    // out the first, and 10 remain.
    queue.attr("append")(event);
    self.attr("_addEventOrder")(port);
    eventFlag(self, port)[py::int_(0)] = true;
    // Only events of the master itself affect the wrong-device and lost-device state; for other
    // sources the work ends here.
    if (!source.equal(deviceEnum("EventSource", "MASTER"))) return;
    bool tmg = py::object(self.attr("core").attr("_masterEventMode")).equal(py::str("TMG"));
    // The two dictionaries are handed over for the handler to update. Any mode other than TMG uses
    // the standard handler.
    masterBase().attr(tmg ? "_processMasterTmgEventsState" : "_processMasterStdEventsState")(
        mode, code, py::none(), self.attr("address"), port, self.attr("_wrongDevice"), self.attr("_lostDevice"));
}

py::tuple noEvent() { return py::make_tuple(py::none(), py::none(), false); }

// Takes the port from the arrival order first and then the oldest event from that port's queue.
// The result is a tuple of port, event and a flag that is false on all paths here; port and event
// are None if nothing is waiting.
py::tuple readEvent(py::object self, py::object port, py::object timeout) {
    checkComm(self);
    HeldLock lock(self.attr("_threadLock"));
    py::object p;
    try {
        p = self.attr("_removeEventOrder")(port);
    } catch (py::error_already_set &err) {
        // These two exceptions mean that the order has no matching entry, which is the normal case
        // of no event. Others are passed on.
        if (err.matches(PyExc_IndexError) || err.matches(PyExc_ValueError)) return noEvent();
        throw;
    }
    // The port returned by the order is used from here on, since the argument may be None.
    py::object queue = self.attr("events")[p];
    if (queue.is_none() || !truthy(queue)) return noEvent();
    py::object event = queue.attr("popleft")();
    // The flag stays set while more events wait on this port and is cleared with the last one.
    eventFlag(self, p)[py::int_(0)] = py::bool_(truthy(queue));
    return py::make_tuple(p, event, false);
}

// Stands in for enabling and disabling the event check, so that callers can use both on a
// simulated master without effect.
void noOp(py::object self) {}

// Picks the table by the core's event mode. The two functions below go through this method, so an
// override of it changes their answers too.
py::object getMasterEventDef(py::object self) {
    return modAttr("CommonMasterDriver").attr("_masterEvents")[self.attr("core").attr("_masterEventMode")];
}

bool isMasterEventCode(py::object self, py::object code) { return self.attr("getMasterEventDef")().contains(code); }

py::object getMasterEventName(py::object self, py::object code, py::object mode) {
    return masterBase().attr("getMasterEventNameEx")(self.attr("getMasterEventDef")(), code, mode);
}

py::tuple hasData(py::object self) {
    py::object queue = self.attr("core").attr("_pdStreamData");
    // The stream queue may be None, which counts as no data, just like an empty one.
    bool avail = !queue.is_none() && !truthy(queue.attr("empty")());
    return py::make_tuple(avail, py::none());
}

}  // namespace

void addDriverEventOps(ClassStatement &c) {
    // The default source is evaluated once, when the class is defined, so the enumeration must be
    // available by then.
    c.method("triggerEvent", &triggerEvent, "port"_a, "code"_a, "evtype"_a, "mode"_a,
             "source"_a = deviceEnum("EventSource", "MASTER"));
    c.method("readEvent", &readEvent, "port"_a = py::none(), "timeout"_a = 0);
    c.method("getStatusEventAvailable", Forward1{"getStatusEventAvailable", true}, "port"_a = py::none());
    c.method("getStatusPdInvalid", Forward1{"getStatusPdInvalid", true}, "port"_a);
    c.method("disableEventChecking", &noOp);
    c.method("enableEventChecking", &noOp);
    c.method("getMasterEventDef", &getMasterEventDef);
    c.method("isMasterEventCode", &isMasterEventCode, "code"_a);
    c.method("getMasterEventName", &getMasterEventName, "code"_a, "mode"_a = py::none());
    c.method("_hasData", &hasData);
}

}  // namespace quellin
