// Events of an IQ2 master: the event flag of the port status says one waits; command
// 0x28 fetches it, the transport's event store (_iq2processEvent) parses and files it.
// The standard IO-Link port events are the master event table of IQ2 masters.
#include "_Corvane/iq2/iq2.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;
namespace pure = kx::pure::iq2;

namespace corvane::iq2 {
namespace {

constexpr int kReadEvent = 0x28;
// One tick of the event-check timer reads at most this many events: a master whose event
// flag stays set can then not keep the timer's thread for ever.
constexpr long kMaxEventsPerTick = 16;

py::tuple noEvent() { return py::make_tuple(py::none(), py::none(), false); }

pure::EventReply parse(py::handle ret) {
    try {
        return pure::parseEvent(bytesOf(ret));
    } catch (const std::out_of_range &e) {
        driverError(e.what());
    }
}

py::tuple readEvent(py::object self, py::object /*port*/, py::object /*stat*/, py::object timeout) {
    // A tick of the event-check timer starts with a call that gives a timeout; the further
    // reads of the same tick come without one. A tick reads a bounded number of events and
    // ends as soon as its timer is stopped (a disconnect waits for the running tick).
    py::object current = py::module_::import("threading").attr("current_thread")();
    py::object timer = py::getattr(self, "_eventTimer", py::none());
    if (truthy(timeout) && current.is(timer)) {
        self.attr("_iq2TickThread") = current;
        self.attr("_iq2TickEvents") = 0;
    }
    bool tickThread = current.is(py::getattr(self, "_iq2TickThread", py::none()));
    if (tickThread) {
        if (!current.is(timer)) return noEvent();
        if (kx::toInt<long>(py::getattr(self, "_iq2TickEvents", py::int_(0))) >= kMaxEventsPerTick) return noEvent();
    }
    py::object stat = self.attr("_getStat")(0);
    if (!truthy(self.attr("getStatusEventAvailable")(0))) return noEvent();
    py::object ret = self.attr("_iolCmd")(kReadEvent, py::bytes(""), stat);
    if (parse(ret).code == 0) return noEvent();  // the master's queue is empty after all
    if (tickThread) self.attr("_iq2TickEvents") = kx::toInt<long>(py::getattr(self, "_iq2TickEvents", py::int_(0))) + 1;
    py::object parser = moduleAttr("Iq2MasterDriver").attr("_parseRawEvent");
    py::object event = self.attr("_iq2processEvent")(0, ret, self.attr("address"), parser, "store"_a = false);
    return py::make_tuple(0, event, false);
}

py::tuple parseRawEvent(py::object ret, py::object port, py::object /*address*/, py::object eventCounters) {
    pure::EventReply e = parse(ret);
    py::object common = moduleAttr("CommonMasterDriver");
    py::int_ q(e.qualifier);
    py::object type = common.attr("_evTypeFromRaw")(q);
    py::object mode = common.attr("_evModeFromRaw")(q);
    if (!eventCounters.contains(port)) eventCounters[port] = 0;
    eventCounters[port] = py::object(eventCounters[port]) + py::int_(1);
    bool master = e.sourceIsMaster();
    py::object source = moduleAttr("Corvane").attr("EventSource").attr("fromSimple")(master);
    py::tuple event = py::make_tuple(e.code, type, mode, source, eventCounters[port], now(), py::none());
    return py::make_tuple(event, e.instance(), master, port);
}

py::object masterEventDef() { return moduleAttr("CommonMasterDriver").attr("_masterEvents")["STD"]; }

bool isMasterEventCode(py::object code) { return masterEventDef().contains(code); }

py::object masterEventName(py::object code, py::object mode) {
    return masterAttr("getMasterEventNameEx")(masterEventDef(), code, mode);
}

}  // namespace

void addEventOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("readEvent", &readEvent, "port"_a = none, "stat"_a = none, "timeout"_a = 0);
    cls.staticmethod("_parseRawEvent", &parseRawEvent, "ret"_a, "port"_a, "address"_a, "eventCounters"_a);
    cls.staticmethod("isMasterEventCode", &isMasterEventCode, "code"_a);
    cls.staticmethod("getMasterEventName", &masterEventName, "code"_a, "mode"_a = none);
    cls.staticmethod("getMasterEventDef", &masterEventDef);
}

}  // namespace corvane::iq2
