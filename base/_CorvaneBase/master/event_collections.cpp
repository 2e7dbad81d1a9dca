// IoddMasterDriver: the log line of a read event, and the bounded per-port collections of
// raw events with their arrival order and the per-port read positions of popEventFifo.
// Readers get copies made under `_threadLock`, never the live lists.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

namespace corvanebase::master_core {
namespace {

Obj lockOf(Obj self) { return self.attr("_threadLock"); }

py::list filledList(long long n, Obj value) {
    py::list out;
    for (long long i = 0; i < n; ++i) out.append(value);
    return out;
}

// The text of a value: the value itself when it is a text, else its string form.
Obj textOf(Obj value) { return py::isinstance<py::str>(value) ? value : Obj(py::str(value)); }

}  // namespace

void logEvent(Obj self, Obj port, Obj event, Obj description, Obj logger) {
    if (!truthy(logger)) logger = kx::apiLogger();
    if (py::isinstance<py::tuple>(event)) {
        py::tuple t(event);
        if (py::len(t) == 6 && PyLong_Check(Obj(t[0]).ptr())) {
            // A raw event without text: code, type, mode, source, counter (the time is left out).
            event = py::make_tuple(t[0], textOf(t[1]), textOf(t[2]), textOf(t[3]), t[4]);
        } else if (py::len(t) == 7) {
            event = t[py::slice(0, 6, 1)];
        }
    }
    Obj text = textOf(event);
    Obj suffix = truthy(description) ? Obj(py::str(": ") + py::str(description)) : Obj(py::str(""));
    logTo(logger, "info", "%s port %s: Read event %s%s", self.attr("address"), port, text, suffix);
}

void collectEvent(Obj self, Obj port, Obj drvev, Obj dioEvent, Obj size, Obj decoded) {
    long long numPorts = kx::toInt<long long>(self.attr("numPorts"));
    Obj collections = self.attr("_eventCollections");
    if (!truthy(collections)) {
        collections = filledList(numPorts, py::none());
        self.attr("_eventCollections") = collections;
    }
    Obj fifo = self.attr("eventCollectionFifo");
    if (!truthy(fifo)) {
        fifo = filledList(numPorts, py::int_(0));
        self.attr("eventCollectionFifo") = fifo;
    }
    // A port outside the slots (also a negative one, which would land in another port's
    // slot) is a fault of the master.
    if (port < py::int_(0) || !(port < py::int_(py::len(collections)))) {
        kx::raiseTarvosk("DriverException", "Event out of range: " + kx::toStr(self.attr("address")) + ", port " +
                                                kx::toStr(port) + ", event " + kx::toStr(decoded));
    }
    Obj slot = collections[port];
    if (slot.is_none()) {
        slot = py::list();
        collections[port] = slot;
    }
    Obj order = self.attr("eventCollectionOrder");
    slot.attr("append")(py::make_tuple(drvev, dioEvent));
    order.attr("append")(port);
    if (py::int_(py::len(slot)) > size) {
        slot.attr("pop")(0);
        order.attr("remove")(port);
        Obj pos = fifo[port];
        if (pos > py::int_(0)) fifo[port] = pos - py::int_(1);
    }
}

py::tuple popEventFifo(Obj self, Obj port) {
    HeldLock held(lockOf(self));
    Obj fifo = self.attr("eventCollectionFifo");
    if (!truthy(fifo)) return py::make_tuple(py::none(), py::none(), py::none());
    if (!port.is_none()) refuseNegativePort(port);
    Obj collections = self.attr("_eventCollections");
    // The next event of port p not yet handed out, or None.
    auto take = [&](Obj p) -> Obj {
        Obj pos = fifo[p];
        Obj slot = truthy(collections) ? Obj(collections[p]) : Obj(py::none());
        if (!truthy(slot) || !(pos < py::int_(py::len(slot)))) return py::none();
        fifo[p] = pos + py::int_(1);
        return slot[pos];
    };
    if (!port.is_none()) {
        Obj event = take(port);
        if (event.is_none()) return py::make_tuple(port, py::none(), py::none());
        return py::make_tuple(port, event[py::int_(0)], event[py::int_(1)]);
    }
    for (py::handle p : self.attr("eventCollectionOrder")) {
        Obj event = take(py::reinterpret_borrow<Obj>(p));
        if (!event.is_none()) return py::make_tuple(p, event[py::int_(0)], event[py::int_(1)]);
    }
    return py::make_tuple(py::none(), py::none(), py::none());
}

py::list getEventCollection(Obj self, Obj port) {
    HeldLock held(lockOf(self));
    Obj collections = self.attr("_eventCollections");
    if (!truthy(collections)) return py::list();
    if (!port.is_none()) {
        refuseNegativePort(port);
        Obj slot = collections[port];
        if (slot.is_none()) return py::list();
        PyObject *copy = PySequence_List(slot.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(copy);
    }
    py::list counters = filledList(static_cast<long long>(py::len(collections)), py::int_(0));
    py::list out;
    for (py::handle p : self.attr("eventCollectionOrder")) {
        Obj pos = counters[p];
        Obj pair = collections[p][pos];
        out.append(py::make_tuple(p, pair[py::int_(0)], pair[py::int_(1)]));
        counters[p] = pos + py::int_(1);
    }
    return out;
}

void clearEventCollection(Obj self, Obj port) {
    HeldLock held(lockOf(self));
    Obj fifo = self.attr("eventCollectionFifo");
    Obj collections = self.attr("_eventCollections");
    if (!port.is_none()) {
        // Both lists have one slot per port: a port without one changes nothing.
        if (truthy(fifo) || truthy(collections)) refuseNegativePort(port);
        if (truthy(fifo)) (void)Obj(fifo[port]);
        if (truthy(collections)) (void)Obj(collections[port]);
    }
    if (truthy(fifo)) {
        if (port.is_none()) {
            self.attr("eventCollectionFifo") = py::none();
        } else {
            fifo[port] = 0;
        }
    }
    if (!truthy(collections)) return;
    Obj order = self.attr("eventCollectionOrder");
    if (port.is_none()) {
        self.attr("_eventCollections") = py::none();
        order.attr("clear")();
        return;
    }
    Obj slot = collections[port];
    if (!truthy(slot)) return;
    size_t n = py::len(slot);
    collections[port] = py::list();
    for (size_t i = 0; i < n; ++i) order.attr("remove")(port);
}

}  // namespace corvanebase::master_core
