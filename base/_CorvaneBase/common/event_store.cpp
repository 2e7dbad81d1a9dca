// CommDriver: the event store shared by the network and USB masters. Raw events are
// decoded by a parser, master events update the wrong-device and lost-device state,
// and events are kept per port, at most `_eventBufferSize` of them, with one queue
// of ports in arrival order. A full port queue drops its oldest event together with
// that port's oldest order entry, so the order queue is bounded as well.
#include "_CorvaneBase/common/comm_drivers.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/common/common_support.hpp"
#include "_CorvaneBase/common/event_codec.hh"

namespace corvanebase::comm_drivers {
using namespace pybind11::literals;

namespace {

// Ports of a store are the master's port numbers 0 .. numPorts-1 (and, with
// `dioChannels`, the DIO channels numPorts .. 2*numPorts-1).
bool isMasterPort(py::handle port, py::handle numPorts, bool dioChannels) {
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())) return false;
    py::object p = py::reinterpret_borrow<py::object>(port);
    py::object n = py::reinterpret_borrow<py::object>(numPorts);
    if (p >= py::int_(0) && p < n) return true;
    return dioChannels && p >= n && p < n * py::int_(2);
}

py::object newDeque(py::object maxlen) {
    return py::module_::import("collections").attr("deque")("maxlen"_a = maxlen);
}

}  // namespace

py::object processEventEx(py::object port, py::object ret, py::object address, py::object events,
                          py::object eventOrder, py::object eventCounters, py::object eventBufferSize,
                          py::object parseRawEvent, py::object processMasterEventsState, py::object store,
                          py::object numPorts, bool dioChannels) {
    py::tuple parsed = common::unpack(parseRawEvent(ret, port, address, eventCounters), 4);
    py::object event = parsed[0];
    py::object instance = parsed[1];
    py::object sourceIsMaster = parsed[2];
    port = parsed[3];
    bool keep = py::bool_(store);

    // The port comes from the master's data: an event that names a port the master does not
    // have is not kept. An event without a port (a master or gateway event) is kept.
    if (keep && !numPorts.is_none() && !port.is_none() && !isMasterPort(port, numPorts, dioChannels)) {
        common::logApi("warning", "%s: event for unknown port %s dropped", address, port);
        return py::none();
    }
    if (py::bool_(sourceIsMaster)) {
        py::object code = event[py::int_(0)];
        py::object mode = event[py::int_(2)];
        processMasterEventsState(mode, code, instance, address, port);
    }
    if (keep) {
        if (!events.contains(port)) events[port] = newDeque(eventBufferSize);
        py::object queue = events[port];
        py::object maxlen = queue.attr("maxlen");
        if (!maxlen.is_none() && py::len(queue) >= kx::toInt<size_t>(maxlen)) {
            // The oldest event of the port gives way: so does its order entry.
            try {
                eventOrder.attr("remove")(port);
            } catch (py::error_already_set &err) {
                if (!err.matches(PyExc_ValueError)) throw;
            }
        }
        queue.attr("append")(event);
        eventOrder.attr("append")(port);
    }
    return event;
}

namespace {

void commInit(py::object self) {
    self.attr("events") = py::dict();
    self.attr("eventCounters") = py::dict();
    self.attr("eventOrder") = py::none();
    self.attr("_eventBufferSize") = 10;
    self.attr("_wrongDevice") = py::dict();
    self.attr("_lostDevice") = py::dict();
}

py::object processEventExOp(py::object port, py::object ret, py::object address, py::object events,
                            py::object eventOrder, py::object eventCounters, py::object eventBufferSize,
                            py::object parseRawEvent, py::object processMasterEventsState, py::object store,
                            py::object numPorts) {
    return processEventEx(port, ret, address, events, eventOrder, eventCounters, eventBufferSize, parseRawEvent,
                          processMasterEventsState, store, numPorts);
}

void processEventTmg(py::object self, py::object ret, py::object address) {
    py::bytes telegram = asBytes(ret);
    std::string_view view(telegram);
    kx::pure::TmgEventTelegram parts;
    try {
        parts = kx::pure::splitTmgEventTelegram(
            {reinterpret_cast<const std::uint8_t *>(view.data()), view.size()});
    } catch (const kx::pure::EventTooShort &e) {
        throw py::index_error(e.what());
    }
    py::bytes raw(reinterpret_cast<const char *>(parts.rawEvent.data()), parts.rawEvent.size());
    self.attr("_processEvent")(py::int_(parts.port), raw, address,
                               moduleAttr("CommDriver").attr("_parseTmgRawEvent"));
}

}  // namespace

bool hasEvents(py::handle queue) { return !queue.is_none() && py::len(queue) > 0; }

py::list portsWithEvents(py::handle events, py::handle numPorts) {
    py::list avail;
    py::ssize_t n = kx::toInt<py::ssize_t>(py::int_(py::reinterpret_borrow<py::object>(numPorts)));
    for (py::ssize_t i = 0; i < n; ++i) avail.append(py::bool_(hasEvents(events.attr("get")(i))));
    return avail;
}

void applyMasterEventRule(const char *rule, bool perAddress, py::object self, py::object mode, py::object code,
                          py::object instance, py::object address, py::object port) {
    py::object wrongDevice = self.attr("_wrongDevice");
    py::object lostDevice = self.attr("_lostDevice");
    if (perAddress) {
        wrongDevice = wrongDevice[address];
        lostDevice = lostDevice[address];
    }
    common::masterAttr(rule)(mode, code, instance, address, port, wrongDevice, lostDevice);
}

void addCommDriverOpsImpl(kx::ClassStatement &cls) {
    cls.init(&commInit);
    cls.method("_processEventTmg", &processEventTmg, "ret"_a, "address"_a = py::none());
    cls.staticmethod("_processEventEx", &processEventExOp, "port"_a, "ret"_a, "address"_a, "events"_a,
                     "eventOrder"_a, "eventCounters"_a, "eventBufferSize"_a, "parseRawEvent"_a,
                     "processMasterEventsState"_a, "store"_a, "numPorts"_a = py::none());
    cls.staticmethod("_parseTmgRawEvent", &parseTmgRawEvent, "ret"_a, "port"_a, "address"_a, "eventCounters"_a);
    cls.staticmethod("_parseRestEvent", &parseRestEvent, "ret"_a, "port"_a, "address"_a, "eventCounters"_a);
}

}  // namespace corvanebase::comm_drivers
