// IpCommDriver: the event stores of a network base driver, one per master address,
// read under the base driver's lock; the per-master queries that IP master drivers
// forward to their base driver; the firmware probe of discovery.
#include "_CorvaneBase/common/comm_drivers.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "_CorvaneBase/common/common_support.hpp"

namespace corvanebase::comm_drivers {
using namespace pybind11::literals;

namespace {

// Has no maximum length of its own: processEventEx bounds the order queue by removing an entry
// whenever a full port queue drops an event.
py::object newDeque() { return py::module_::import("collections").attr("deque")(); }

py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

// Events are kept only for the ports of a master registered at `address`. A TMG master
// (one that maps its ports to DIO channels) also reports the DIO pins of its ports as the
// channels numPorts .. 2*numPorts-1: those are kept as well, as in the USB store.
struct StorePorts {
    py::object numPorts;
    bool dioChannels;
};

// An address without a registered master gets 0 ports, so processEventEx drops stored events that
// name a port there but still keeps those without one. The presence of _getDioPort is what marks a
// master with DIO channels.
StorePorts storePortsAt(py::object address) {
    py::object drvman = registry();
    if (!py::bool_(drvman.attr("checkMasterDriver")(address))) return {py::int_(0), false};
    py::object master = drvman.attr("getMasterDriver")(address);
    return {py::getattr(master, "numPorts", py::int_(0)), py::hasattr(master, "_getDioPort")};
}

void ipInit(py::object self) {
    // Must run first: the base initializer sets eventOrder to None, which the next line replaces
    // with a dictionary of one order queue per address.
    moduleAttr("CommDriver").attr("__init__")(self);
    self.attr("eventOrder") = py::dict();
}

// With an address, the result is that master's state, or False if it has no entry. With None or an
// empty address, the whole _hasConnErr object is returned as it is, not a copy.
py::object hasConnectionError(py::object self, py::object address) {
    py::object errors = self.attr("_hasConnErr");
    if (py::bool_(address)) return errors.attr("get")(address, false);
    return errors;
}

// An unknown address or port gives False, and the lookup creates no entry for it.
py::object getLostDeviceInfo(py::object self, py::object address, py::object port) {
    return self.attr("_lostDevice").attr("get")(address, py::dict()).attr("get")(port, false);
}

// Unlike getLostDeviceInfo, an unknown address or port gives None here.
py::object getWrongDeviceInfo(py::object self, py::object address, py::object port) {
    return self.attr("_wrongDevice").attr("get")(address, py::dict()).attr("get")(port);
}

// Takes one event out of the store of a master and returns it with its port. The order queue and
// the port queue each lose one entry under the same lock, which keeps one order entry per stored
// event.
py::tuple readEventBuffer(py::object self, py::object address, py::object port) {
    // Runs before the lock is taken, so its work is not covered by the guard below.
    self.attr("_checkUpdateEvents")(address);
    common::HeldLock held(self.attr("_threadLock"));
    py::object order = self.attr("eventOrder").attr("get")(address);
    if (hasEvents(order)) {
        if (port.is_none()) {
            // With the order 2, 1, 2 and no port asked for, this takes the first 2, and the oldest
            // event of port 2 is returned.
            port = order.attr("popleft")();
        } else if (order.contains(port)) {
            // Removes the first entry of the port, which belongs to its oldest event: asking for
            // port 1 in the order 2, 1, 2 leaves 2, 2.
            order.attr("remove")(port);
        } else {
            port = py::none();
        }
    }
    if (port.is_none()) return py::make_tuple(py::none(), py::none());
    py::object queue = self.attr("events").attr("get")(address, py::dict()).attr("get")(port);
    if (!hasEvents(queue)) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(port, queue.attr("popleft")());
}

// Prepares the state of an address on its first event and hands it to processEventEx. Without
// store, events and order stay None and no port limit applies, but counting and the master event
// rule still run.
py::object processEvent(py::object self, py::object port, py::object ret, py::object address,
                        py::object parseRawEvent, py::object processMasterEvents, py::object store) {
    py::object events = py::none();
    py::object order = py::none();
    StorePorts ports{py::none(), false};
    if (py::bool_(store)) {
        py::object allEvents = self.attr("events");
        // Both dictionaries get their entry together, so testing one is enough. Code that removes
        // an address from one must remove it from the other as well.
        if (!allEvents.contains(address)) {
            allEvents[address] = py::dict();
            self.attr("eventOrder")[address] = newDeque();
        }
        events = allEvents[address];
        order = self.attr("eventOrder")[address];
        ports = storePortsAt(address);
    }
    py::object counters = self.attr("eventCounters");
    // Needed even when nothing is stored, because the parser counts into this dictionary.
    if (!counters.contains(address)) counters[address] = py::dict();
    py::object wrong = self.attr("_wrongDevice");
    // The wrong-device and lost-device entries are also created as a pair. applyMasterEventRule
    // indexes both by address and would raise a KeyError without them.
    if (!wrong.contains(address)) {
        wrong[address] = py::dict();
        self.attr("_lostDevice")[address] = py::dict();
    }
    // A caller that names no handler gets the TMG rule.
    if (!py::bool_(processMasterEvents)) processMasterEvents = self.attr("_processIpMasterTmgEventsState");
    return processEventEx(port, ret, address, events, order, counters[address], self.attr("_eventBufferSize"),
                          parseRawEvent, processMasterEvents, store, ports.numPorts, ports.dioChannels);
}

// A given port yields a single bool, no port a list with one bool per port. With numPorts 4 and
// events for port 2 alone the list is False, False, True, False; the default of 0 gives an empty
// list.
py::object statusEventAvailable(py::object self, py::object address, py::object port, py::object numPorts) {
    self.attr("_checkUpdateEvents")(address);
    common::HeldLock held(self.attr("_threadLock"));
    py::object events = self.attr("events").attr("get")(address, py::dict());
    if (!port.is_none()) return py::bool_(hasEvents(events.attr("get")(port)));
    return portsWithEvents(events, numPorts);
}

// Closes a master driver that was opened only to read its firmware version, so
// that the address is free for a later connect.
void releaseProbe(py::object drvman, py::object addr, py::object master) {
    // Failures are logged and not passed on, so that cleaning up replaces neither the version nor
    // the error of the probe.
    try {
        if (py::bool_(master.attr("connected")())) kx::callOverridable(master, "disconnect");
        // Checked after the disconnect, since the address may or may not still be registered by
        // then.
        if (py::bool_(drvman.attr("checkMasterDriver")(addr))) drvman.attr("removeMasterDriver")(addr, true);
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds through this exception, and the runtime aborts the process
        // if a catch-all handler swallows it.
        throw;
    } catch (...) {
        py::error_already_set err = kx::anyFailure();
        common::logApi("warning", "%s: failed to release master: %s", addr, err.value());
    }
}

// Uses the driver registered at the address if there is one and leaves it open; otherwise it opens
// one for the query and releases it on success and on failure alike.
py::object tryGetFwVer(py::object self, py::object addr) {
    py::object drvman = registry();
    py::object opened = py::none();
    py::object fwVer;
    try {
        py::object master;
        if (py::bool_(drvman.attr("checkMasterDriver")(addr))) {
            master = drvman.attr("getMasterDriver")(addr);
        } else {
            // Set only once getMaster has returned, so a failed open leaves nothing to release
            // here.
            master = opened = self.attr("getMaster")(addr);
        }
        fwVer = master.attr("getCachedMasterInfo")()[py::str("Firmware Version")];
    } catch (py::error_already_set &err) {
        // The release comes before the type check, so a driver opened here is also closed when the
        // error is passed on.
        if (!opened.is_none()) releaseProbe(drvman, addr, opened);
        // Only a DriverException becomes a text result; other Python errors reach the caller.
        if (!common::isTarvoskError(err, "DriverException")) throw;
        std::string text = kx::toStr(err.value());
        // An error text "timeout" gives "Error: failed to read master (timeout)"; an empty one
        // leaves out the brackets.
        if (!text.empty()) text = " (" + text + ")";
        text = "failed to read master" + text;
        common::logApi("warning", "%s: %s", addr, text);
        return py::str("Error: " + text);
    }
    if (!opened.is_none()) releaseProbe(drvman, addr, opened);
    return fwVer;
}

}  // namespace

void addIpCommDriverOpsImpl(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&ipInit);
    cls.method("hasConnectionError", &hasConnectionError, "address"_a = none,
               py::doc("Returns connection error state.\n\n"
                       "Args:\n    address (str or None): IP address\n\n"
                       "Returns:\n    connection state (bool) -- if address specified\n"
                       "    all master connection states (dict of addresses) -- otherwise"));
    cls.method("getLostDeviceInfo", &getLostDeviceInfo, "address"_a, "port"_a);
    cls.method("_getWrongDeviceInfo", &getWrongDeviceInfo, "address"_a, "port"_a);
    cls.method("_readEventBuffer", &readEventBuffer, "address"_a, "port"_a = none);
    cls.method("_processEvent", &processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "processMasterEvents"_a = none, "store"_a = true);
    // This handler and the next differ only in the rule they apply; processEvent looks this one up
    // by name as its default, so the name must stay in step.
    cls.method("_processIpMasterTmgEventsState", &masterEventsState<kTmgEventsRule, true>, "mode"_a, "code"_a,
               "instance"_a, "address"_a, "port"_a);
    cls.method("_processIpMasterStdEventsState", &masterEventsState<kStdEventsRule, true>, "mode"_a, "code"_a,
               "instance"_a, "address"_a, "port"_a);
    cls.method("_getStatusEventAvailableFromBuffer", &statusEventAvailable, "address"_a, "port"_a = none,
               "numPorts"_a = 0, py::doc("Returns event available of event buffer."));
    cls.method("_tryGetFwVer", &tryGetFwVer, "addr"_a);
}

}  // namespace corvanebase::comm_drivers
