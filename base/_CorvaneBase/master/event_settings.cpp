// IoddMasterDriver: the event settings (period, collection sizes, callbacks), the set-up
// of the event-check timer that runs exactly while event checking is enabled, the lock
// assertion and the arrival order of buffered raw events.
#include "_CorvaneBase/core/core.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

namespace corvanebase::master_core {
namespace {

// Keeps a master's event settings as attributes of the Python driver object and makes the
// event-check timer follow them. The public setters take `_threadLock`, call the underscore-named
// workers through `self`, and finish with `_setupEventTimer`, which compares the settings with the
// timer that exists. The workers here take no lock themselves and rely on the caller's. Buffered
// events sit in one collection per port, while `eventCollectionOrder` records their arrival across
// ports, so trimming has to change both.
Obj lockOf(Obj self) { return self.attr("_threadLock"); }

// Removes the `count` oldest entries of `port` from the deque `order`.
void removeOldest(Obj order, Obj port, long long count) {
    // A deque's `remove` deletes the first match from the left, where the oldest entries are. With
    // order [0, 1, 0, 1], port 0 and count 1, [1, 0, 1] is left. It raises when no entry of the
    // port remains, so `count` must not exceed the entries present.
    for (long long i = 0; i < count; ++i) order.attr("remove")(port);
}

// Cuts the collections of the affected ports to their newest `keep` events. A port's
// read position moves back with its dropped events, so that it keeps pointing at the
// same event not yet handed out (as when the collector drops the oldest event).
void trimCollections(Obj self, Obj port, long long keep) {
    Obj collections = self.attr("_eventCollections");
    if (!truthy(collections)) return;
    py::list affected;
    // No port means all ports, so the same loop below serves both cases.
    if (port.is_none()) {
        long long numPorts = kx::toInt<long long>(self.attr("numPorts"));
        for (long long p = 0; p < numPorts; ++p) affected.append(p);
    } else {
        affected.append(port);
    }
    // A negative size would make `excess` larger than the collection, and `removeOldest` would
    // then ask for more entries than the port has.
    if (keep < 0) keep = 0;
    Obj order = self.attr("eventCollectionOrder");
    for (py::handle p : affected) {
        Obj coll = collections[p];
        if (coll.is_none()) continue;
        // With 10 buffered events and `keep` 4, `excess` is 6: the slice [6:10] keeps the newest
        // four, and six entries of this port leave the arrival order.
        long long excess = static_cast<long long>(py::len(coll)) - keep;
        if (excess <= 0) continue;
        collections[p] = coll[py::slice(static_cast<py::ssize_t>(excess), static_cast<py::ssize_t>(py::len(coll)), 1)];
        removeOldest(order, py::reinterpret_borrow<Obj>(p), excess);
        Obj fifo = self.attr("eventCollectionFifo");
        if (truthy(fifo)) {
            long long pos = kx::toInt<long long>(fifo[p]);
            // With an `excess` of 6, read position 8 becomes 2. Position 3 becomes 0, because the
            // event it pointed at is gone and reading goes on with the oldest one kept.
            fifo[p] = pos > excess ? pos - excess : 0;
        }
    }
}

}  // namespace

// An entry is a (callback, iodd) pair, of which only the callback is returned. A port without its
// own entry gives None; there is no fallback to the callback for all ports.
Obj getEventCallback(Obj self, Obj port) {
    HeldLock held(lockOf(self));
    Obj entry;
    if (port.is_none()) {
        entry = self.attr("_eventCallback");
    } else {
        Obj callbacks = self.attr("_eventCallbacks");
        entry = truthy(callbacks) ? Obj(callbacks[port]) : Obj(py::none());
    }
    if (entry.is_none()) return py::none();
    return entry[py::int_(0)];
}

void setEventCallback(Obj self, Obj port, Obj callback, Obj iodd) {
    HeldLock held(lockOf(self));
    self.attr("_setEventCallback")(port, callback, iodd);
    self.attr("_setupEventTimer")();
}

Obj getEventCollectionSize(Obj self, Obj port) {
    HeldLock held(lockOf(self));
    return self.attr("_getEventCollectionSize")(port);
}

// The sizes are either one number shared by all ports or a list with one number per port. Without
// a port the stored value comes back as it is, so the caller may receive the list.
Obj getEventCollectionSizeNoLock(Obj self, Obj port) {
    Obj sizes = self.attr("_eventCollectionSizes");
    if (!port.is_none() && isPyList(sizes)) return sizes[port];
    return sizes;
}

void setEventCollectionSize(Obj self, Obj port, Obj size) {
    HeldLock held(lockOf(self));
    self.attr("_setEventCollectionSize")(port, size);
    self.attr("_setupEventTimer")();
}

void stopAllThreads(Obj self) {
    auto stopEventChecking = [&self]() {
        // The assignment runs the property's setter, which takes `_threadLock`, so this must not
        // run under that lock. The setter also raises on a master without event support, even for
        // 0, hence the test for a period that is already 0.
        Obj period = self.attr("eventCheckPeriod");
        if (period.not_equal(py::int_(0))) self.attr("eventCheckPeriod") = 0;
    };
    try {
        if (truthy(self.attr("isStreamingActive")())) self.attr("streamProcessDataStop")();
    } catch (py::error_already_set &) {
        // A stream that fails to stop must not leave event checking running, so the timer is ended
        // before the error goes on.
        stopEventChecking();
        throw;
    }
    stopEventChecking();
}

Obj getEventCheckPeriod(Obj self) { return self.attr("_eventCheckPeriod"); }

void setEventCheckPeriodProperty(Obj self, Obj value) {
    HeldLock held(lockOf(self));
    // The value is checked before the timer is touched: a refused period leaves the old timer and
    // setting in place.
    Obj period = self.attr("_setEventCheckPeriod")(value);
    // The timer gets its period when it is made. Without this stop, `_setupEventTimer` would find
    // a timer and leave it running at the old period.
    self.attr("_stopEventTimer")();
    self.attr("_eventCheckPeriod") = period;
    self.attr("_setupEventTimer")();
}

void setEventCallbackNoLock(Obj self, Obj port, Obj callback, Obj iodd) {
    Obj entry = truthy(callback) ? Obj(py::make_tuple(callback, iodd)) : Obj(py::none());
    if (port.is_none()) {
        self.attr("_eventCallback") = entry;
        return;
    }
    if (truthy(callback) && !PyCallable_Check(callback.ptr())) throw py::type_error("Not a callable");
    if (self.attr("_eventCallbacks").is_none()) {
        py::list callbacks;
        long long numPorts = kx::toInt<long long>(self.attr("numPorts"));
        for (long long p = 0; p < numPorts; ++p) callbacks.append(py::none());
        self.attr("_eventCallbacks") = callbacks;
    }
    self.attr("_eventCallbacks")[port] = entry;
}

void setEventCollectionSizeNoLock(Obj self, Obj port, Obj size) {
    refuseNegativePort(port);
    Obj current = self.attr("_getEventCollectionSize")(port);
    py::int_ newSize = kx::pyInt(size);
    if (port.is_none()) {
        self.attr("_eventCollectionSizes") = newSize;
    } else if (current.not_equal(newSize)) {
        // A shared size becomes a list at the first port that differs: with 10 for four ports,
        // setting port 2 to 5 gives [10, 10, 5, 10].
        Obj sizes = self.attr("_eventCollectionSizes");
        if (!isPyList(sizes)) {
            py::list perPort;
            long long numPorts = kx::toInt<long long>(self.attr("numPorts"));
            for (long long p = 0; p < numPorts; ++p) perPort.append(sizes);
            self.attr("_eventCollectionSizes") = perPort;
        }
        self.attr("_eventCollectionSizes")[port] = newSize;
    }
    int overflow = 0;
    long long keep = PyLong_AsLongLongAndOverflow(newSize.ptr(), &overflow);
    if (overflow > 0) return;  // nothing is ever that long
    if (overflow < 0) keep = 0;
    trimCollections(self, port, keep);
}

Obj checkEventCheckPeriod(Obj self, Obj value) {
    Obj minimum = self.attr("getMinEventCheckPeriod")();
    if (!truthy(minimum)) kx::raiseTarvosk("DriverException", "Events not supported by this master");
    // With a minimum of 2, a period of 1 becomes 2, while 0 and 5 pass unchanged. Zero and below
    // must pass because they switch event checking off.
    if (py::int_(0) < value && value < minimum) {
        logTo(kx::apiLogger(), "warning", "Increasing event check period %s to %ss.", value, minimum);
        return minimum;
    }
    return value;
}

void updateEventSettings(Obj self, Obj port, Obj period, Obj collectionSize, Obj callback, Obj iodd) {
    // None means "leave unchanged" here, so unlike in `setEventCallback` it does not clear a
    // callback. An `iodd` alone changes nothing.
    if (period.is_none() && collectionSize.is_none() && callback.is_none()) return;
    HeldLock held(lockOf(self));
    if (!period.is_none()) {
        Obj per = self.attr("_setEventCheckPeriod")(period);
        self.attr("_stopEventTimer")();
        self.attr("_eventCheckPeriod") = per;
    }
    if (!collectionSize.is_none()) self.attr("_setEventCollectionSize")(port, collectionSize);
    if (!callback.is_none()) self.attr("_setEventCallback")(port, callback, iodd);
    self.attr("_setupEventTimer")();
}

void addEventOrder(Obj self, Obj port) { self.attr("eventOrder").attr("append")(port); }

// New entries join on the right, so `popleft` answers the port whose event came first. With a port
// given, its oldest entry goes, wherever it stands.
Obj removeEventOrder(Obj self, Obj port) {
    Obj order = self.attr("eventOrder");
    if (port.is_none()) return order.attr("popleft")();
    order.attr("remove")(port);
    return port;
}

void checkLock(Obj self) {
    // This asks only whether the lock is taken, not which thread holds it.
    if (!truthy(lockOf(self).attr("locked")()))
        kx::raiseTarvosk("DriverException", "Application error. Please send report to support team.");
}

bool isEventCollectionEnabled(Obj self) {
    if (!(Obj(self.attr("_eventCheckPeriod")) > py::int_(0))) return false;
    Obj sizes = self.attr("_eventCollectionSizes");
    if (isPyList(sizes)) {
        for (py::handle size : sizes) {
            // One port that collects is enough: sizes [0, 0, 5, 0] keep the timer needed for the
            // whole master.
            if (py::reinterpret_borrow<Obj>(size).not_equal(py::int_(0))) return true;
        }
    } else if (sizes.not_equal(py::int_(0))) {
        return true;
    }
    Obj callbacks = self.attr("_eventCallbacks");
    if (callbacks.is_none()) return false;
    for (py::handle entry : callbacks) {
        if (!entry.is_none()) return true;
    }
    return false;
}

// Can be called after any change of settings: when the timer already matches them, nothing
// happens. A running timer is kept as it is, so a new period needs `_stopEventTimer` first.
void setupEventTimer(Obj self) {
    self.attr("_checkLock")();
    bool enabled = truthy(self.attr("_isEventCollectionEnabled")());
    bool hasTimer = !self.attr("_eventTimer").is_none();
    if (enabled && !hasTimer) {
        kx::refuseLasting("an event check's start");
        Obj logger = kx::apiLogger();
        Obj address = self.attr("address");
        logTo(logger, "info", "Starting event checking timer: %s", address);
        std::string name = "EventTimer (" + kx::toStr(self.attr("driverName")()) + ": " + kx::toStr(address) + ")";
        Obj timer = kx::tarvosk().attr("RepeatTimer")(name, self.attr("_eventCheckPeriod"),
                                                      self.attr("_eventTimerCallback"), logger);
        self.attr("_eventTimer") = timer;
        // With the base driver's debugEventTimer the timer is made but not started:
        // a test or debugger then calls _eventTimerCallback() itself. A timer whose thread
        // cannot start is no event check: the next set-up makes a new one.
        if (!truthy(py::getattr(self.attr("baseDrv"), "debugEventTimer", py::int_(0)))) {
            try {
                timer.attr("start")();
            } catch (py::error_already_set &) {
                self.attr("_eventTimer") = py::none();
                throw;
            }
        }
        // Reached for each newly made timer, also one left unstarted for debugging, but not when
        // its start failed. `_stopEventTimer` calls the counterpart, `_stopEventCallback`.
        self.attr("_startEventCallback")();
    } else if (hasTimer && !enabled) {
        self.attr("_stopEventTimer")();
    }
}

}  // namespace corvanebase::master_core
