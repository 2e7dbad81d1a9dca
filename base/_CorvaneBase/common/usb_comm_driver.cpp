// UsbCommDriver: the event store of one USB master, kept in its master driver and
// read under the master driver's lock. Besides the ports it keeps the events of the
// DIO channels that the master reports beyond its ports.
#include "_CorvaneBase/common/comm_drivers.hpp"
#include "_CorvaneBase/common/common_support.hpp"

namespace corvanebase::comm_drivers {
using namespace pybind11::literals;

namespace {

// Adds what the driver object holds (events, their order, counters and buffer size) to the
// arguments and leaves the work to processEventEx.
py::object processEvent(py::object self, py::object port, py::object ret, py::object address,
                        py::object parseRawEvent, py::object processMasterEvents, py::object store) {
    // The order queue is created by the first call that stores. A call with store false leaves
    // eventOrder as it is, possibly None.
    if (py::bool_(store) && self.attr("eventOrder").is_none())
        self.attr("eventOrder") = py::module_::import("collections").attr("deque")();
    // A caller that names no handler gets the Tmg one, looked up on self so that a subclass can
    // replace it.
    if (!py::bool_(processMasterEvents)) processMasterEvents = self.attr("_processUsbMasterTmgEventsState");
    // An object without numPorts counts as having 0 ports.
    py::object numPorts = py::getattr(self, "numPorts", py::int_(0));
    return processEventEx(port, ret, address, self.attr("events"), self.attr("eventOrder"),
                          self.attr("eventCounters"), self.attr("_eventBufferSize"), parseRawEvent,
                          processMasterEvents, store, numPorts, true);
}

py::object statusEventAvailable(py::object self, py::object port) {
    // The update runs before the lock is taken, so the lock covers only the reading of the store.
    self.attr("_checkUpdateEvents")();
    common::HeldLock held(self.attr("_threadLock"));
    py::object events = self.attr("events");
    // With a port the answer is a single bool. Without one, portsWithEvents builds it from the
    // whole store. Both returns happen while the lock is held.
    if (!port.is_none()) return py::bool_(hasEvents(events.attr("get")(port)));
    return portsWithEvents(events, self.attr("numPorts"));
}

}  // namespace

void addUsbCommDriverOpsImpl(kx::ClassStatement &cls) {
    py::object none = py::none();
    // The defaults tie in with processEvent: None selects the Tmg handler, and events are stored
    // unless the caller says otherwise.
    cls.method("_processEvent", &processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "processMasterEvents"_a = none, "store"_a = true);
    // This registered name is the one processEvent looks up as its default, so both must change
    // together. The Std variant below differs only in its rule argument.
    cls.method("_processUsbMasterTmgEventsState", &masterEventsState<kTmgEventsRule, false>, "mode"_a, "code"_a,
               "instance"_a, "address"_a, "port"_a);
    cls.method("_processUsbMasterStdEventsState", &masterEventsState<kStdEventsRule, false>, "mode"_a, "code"_a,
               "instance"_a, "address"_a, "port"_a);
    cls.method("_getStatusEventAvailableFromBuffer", &statusEventAvailable, "port"_a = none,
               py::doc("Returns event available of event buffer."));
}

}  // namespace corvanebase::comm_drivers
