// IoddMasterDriver: wait events. A port's registration filters its events by code, mode
// and source; the first matching event is decoded and kept as the port's result.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

namespace corvanebase::master_core {
namespace {

Obj lockOf(Obj self) { return self.attr("_threadLock"); }

// `expected` is None (any value) or equals `actual`.
bool passes(Obj expected, Obj actual) { return expected.is_none() || expected.equal(actual); }

// Answers `fn(port)` for each element when ports is a list, else `fn(ports)`.
template <typename Fn>
Obj perPort(Obj ports, Fn fn) {
    // Just a list is spread over its elements; a tuple is handed to fn whole, as one port value.
    if (!isPyList(ports)) return fn(ports);
    py::list out;
    for (py::handle p : ports) out.append(fn(py::reinterpret_borrow<Obj>(p)));
    return out;
}

}  // namespace

// Stores one entry per port as (filter, command with its arguments or None, iodd); the functions
// below address these parts by index. A second registration for the same port replaces the first.
void registerWaitEvent(Obj self, Obj port, Obj eventcode, Obj drvmode, Obj drvsource, Obj command, Obj args,
                       Obj iodd) {
    HeldLock held(lockOf(self));
    // Drops the result of an earlier registration, so that getWaitEventRet() cannot answer with an
    // event that matched the previous filter.
    self.attr("_waitEventRets").attr("pop")(port, py::none());
    Obj cmd = truthy(command) ? Obj(py::make_tuple(command, args)) : Obj(py::none());
    self.attr("_waitEvents")[port] = py::make_tuple(py::make_tuple(eventcode, drvmode, drvsource), cmd, iodd);
}

// Answers the filter of each port that is still waiting, or None once its event has matched or if
// none was registered.
Obj getWaitEvent(Obj self, Obj ports) {
    if (!truthy(self.attr("_eventTimer"))) {
        // No timer reads the master: read one pending event per waiting port here.
        py::list list;
        if (isPyList(ports)) {
            list = py::reinterpret_borrow<py::list>(ports);
        } else {
            list.append(ports);
        }
        for (py::handle p : list) {
            // Ports without a registration are skipped, so no event is taken from them here.
            if (!truthy(self.attr("_waitEvents").attr("get")(p))) continue;
            py::tuple read(self.attr("readEvent")(p));
            if (py::len(read) != 3) throw py::value_error("readEvent must answer (port, event, dioEvent)");
            Obj eventPort = read[0];
            Obj drvev = read[1];
            if (!truthy(drvev)) continue;
            py::tuple decoded;
            {
                // _processWaitEvent checks for the lock, so it is held around that call and
                // released again before the event is logged.
                HeldLock held(lockOf(self));
                decoded = py::tuple(self.attr("_processWaitEvent")(eventPort, drvev, read[2]));
            }
            // Logged whether or not the event matched the filter.
            self.attr("logEvent")(eventPort, decoded[0], decoded[1]);
        }
    }
    // Held across all ports, so a list is answered from one state of the registrations.
    HeldLock held(lockOf(self));
    Obj get = self.attr("_getWaitEvent");
    return perPort(ports, [&](Obj p) { return get(p); });
}

// Cancels the registrations and answers their filters. A result that was already stored is left in
// place.
Obj popWaitEvent(Obj self, Obj ports) {
    HeldLock held(lockOf(self));
    Obj pop = self.attr("_popWaitEvent");
    return perPort(ports, [&](Obj p) { return pop(p); });
}

// None until a matching event has been processed. Reading does not remove the result; a new
// registration for the port does.
Obj getWaitEventRet(Obj self, Obj ports) {
    HeldLock held(lockOf(self));
    Obj rets = self.attr("_waitEventRets");
    return perPort(ports, [&](Obj p) { return rets.attr("get")(p); });
}

py::tuple execWaitEventCommand(Obj self, Obj ports) {
    py::iterator it = py::iter(ports);  // TypeError for a single number, before any command
    bool executed = false;
    py::list results;
    for (; it != py::iterator::sentinel(); ++it) {
        Obj entry;
        {
            HeldLock held(lockOf(self));
            entry = self.attr("_waitEvents").attr("get")(*it);
        }
        Obj cmd = entry.is_none() ? Obj(py::none()) : Obj(entry[py::int_(1)]);
        // A port without a registration and one without a command both give None, which keeps the
        // results aligned with the ports: for [1, 2] with a command on 2 alone, the answer is
        // (True, [None, result]).
        if (cmd.is_none()) {
            results.append(py::none());
            continue;
        }
        // The command runs without the lock, so that it may use this master's operations.
        Obj command = cmd[py::int_(0)];
        Obj args = cmd[py::int_(1)];
        // Turns the stored arguments, which may be any iterable, into the tuple needed for the
        // call.
        PyObject *argTuple = PySequence_Tuple(args.ptr());
        if (!argTuple) throw py::error_already_set();
        results.append(command(*py::reinterpret_steal<py::tuple>(argTuple)));
        executed = true;
    }
    return py::make_tuple(executed, results);
}

// Takes no lock itself; getWaitEvent() holds it around its calls. Element 0 of the entry is the
// filter.
Obj getWaitEventNoLock(Obj self, Obj port) {
    Obj entry = self.attr("_waitEvents").attr("get")(port);
    return entry.is_none() ? Obj(py::none()) : Obj(entry[py::int_(0)]);
}

Obj popWaitEventNoLock(Obj self, Obj port) {
    Obj entry = self.attr("_waitEvents").attr("pop")(port, py::none());
    return entry.is_none() ? Obj(py::none()) : Obj(entry[py::int_(0)]);
}

// Decodes one event and, on a match, turns the port's registration into its result. The caller
// must hold the lock, as both mappings are changed here.
Obj processWaitEvent(Obj self, Obj port, Obj drvev, Obj dioEvent) {
    self.attr("_checkLock")();
    Obj connectedDev = moduleAttr("IoddBaseDriver")
                           .attr("commonDrivers")
                           .attr("getConnectedDev")(py::make_tuple(self.attr("address"), port));
    Obj waitEvents = self.attr("_waitEvents");
    Obj entry = waitEvents.attr("get")(port);
    bool match = false;
    if (truthy(entry)) {
        Obj filter = entry[py::int_(0)];
        if (truthy(filter)) {
            // The filter's three parts are compared with elements 0, 2 and 3 of the event; element
            // 1 plays no part. A filter of (None, 5, None) accepts any event whose element 2 is 5,
            // and one of three None values accepts any event.
            match = passes(filter[py::int_(0)], drvev[py::int_(0)]) && passes(filter[py::int_(1)], drvev[py::int_(2)]) &&
                    passes(filter[py::int_(2)], drvev[py::int_(3)]);
        }
    }
    // An event that does not match is still decoded for the caller, and the registration goes on
    // waiting.
    if (!match) return self.attr("_parseEvent")(drvev, dioEvent, connectedDev);
    Obj own = entry[py::int_(2)];
    // The iodd given at registration takes precedence over the connected device. Decoding comes
    // before the registration is removed, so if it raises, the port keeps waiting.
    Obj decoded = self.attr("_parseEvent")(drvev, dioEvent, truthy(own) ? own : connectedDev);
    waitEvents.attr("pop")(port, py::none());
    self.attr("_waitEventRets")[port] = decoded;
    return decoded;
}

}  // namespace corvanebase::master_core
