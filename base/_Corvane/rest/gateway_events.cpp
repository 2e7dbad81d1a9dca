// RestIpBaseDriver.readGatewayEvent: the poll of a REST gateway's event log. The marker
// (newest entry seen) and the events put aside per port are kept per master address; the
// polls of one master run one at a time under a lock of their own.
#include "_Corvane/rest/rest.hpp"
#include "common/held_lock.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

#include <utility>

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// At most this many events are kept aside per port; older ones are dropped (and logged).
constexpr size_t kMaxPutAside = 100;

py::object noEvent() { return py::make_tuple(py::none(), py::none(), false); }

py::object perAddress(py::object self, const char *table, py::object address, py::object fresh) {
    return self.attr(table).attr("setdefault")(address, fresh);
}

void putAside(py::dict statusEvents, py::object port, py::object event, py::object address) {
    py::list lst = statusEvents.attr("setdefault")(port, py::list());
    lst.insert(0, event);
    if (lst.size() > kMaxPutAside) {
        py::object dropped = lst.attr("pop")();
        logLine("error", "REST-IP " + str(address) + ": event of port " + str(port) + " dropped (more than " +
                             std::to_string(kMaxPutAside) + " waiting): " + str(dropped));
    }
}

// The poll lock of one master, held for one poll. The event-check timer thread waits for
// it no longer than its own poll may take, so a slow poll of another thread never holds
// the timer (or a disconnect waiting for it); other callers wait as long as it takes. Taken
// through the guard: a poll of the thread that holds it already (a signal handler's, inside
// a poll of the main thread) fails at once with DriverException instead of waiting for ever.
class PollLock {
public:
    PollLock(py::object lock, double wait) : held_(std::move(lock), wait > 0 ? wait : -1.0) {}
    bool held() const { return held_.held(); }

private:
    kx::TimedHeldLock held_;
};

}  // namespace

py::object readGatewayEvent(py::object self, py::object address, py::object sendRcvFnc, py::object port,
                            py::object stat, py::object timeout, py::object store, py::object evtTmr,
                            py::object parsePorts) {
    if (kx::truthy(evtTmr)) {
        py::tuple buffered = kx::unpack(self.attr("_readEventBuffer")(address, port), 2);
        if (!buffered[1].is_none()) return py::make_tuple(buffered[0], buffered[1], false);
    }
    bool onTimer = kx::truthy(evtTmr) && moduleAttr("threading").attr("current_thread")().is(evtTmr);
    double wait = onTimer ? kx::toFloat(py::float_(timeout.is_none() ? py::int_(0) : timeout)) : 0.0;
    PollLock pollLock(perAddress(self, "_eventPollLocks", address, newLock()), wait);
    if (!pollLock.held()) return noEvent();  // another poll of this master is still running
    py::dict statusEvents = perAddress(self, "_statusEvents", address, py::dict());

    py::list ports;
    if (port.is_none() && statusEvents.size() > 0)
        ports.append(kx::listCopy(statusEvents)[0]);  // the port that has waited longest
    else
        ports = kx::listCopy(parsePorts(port));

    if (ports.size() == 1 && statusEvents.contains(ports[0])) {
        py::object p = ports[0];
        py::list lst = statusEvents[p];
        py::object event = lst.attr("pop")();
        if (lst.size() == 0) statusEvents.attr("pop")(p);
        return py::make_tuple(p, event, false);
    }

    py::dict markers = self.attr("_lastEvent");
    py::object marker = markers.attr("get")(address);
    int readLatest = kx::toInt<int>(kx::pyInt(self.attr("_eventReadLastest")));
    int count = !marker.is_none() ? 5 : (readLatest != 0 ? readLatest : 1);
    py::str adr(str(gatewayEventAdr()) + "?bottom=" + std::to_string(count));
    py::object reply = moduleAttr("RestCommDriver").attr("_getTlg")(address, sendRcvFnc, adr, stat,
                                                                     "timeout"_a = timeout);
    if (!kx::truthy(reply)) return noEvent();
    py::list entries = kx::listCopy(reply);
    size_t n = entries.size();
    if (readLatest == 0 && marker.is_none()) marker = entries[0];
    if (!marker.is_none()) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (py::object(entries[i]).equal(marker)) {
                n = i;
                break;
            }
        }
    }
    py::object parser = moduleAttr("CommDriver").attr("_parseRestEvent");
    py::object chosenPort = py::none(), chosenEvent = py::none();
    bool keep = kx::truthy(store);
    for (size_t k = n; k-- > 0;) {
        py::object entry = entries[k];
        py::object event, p;
        try {
            event = self.attr("_processEvent")(py::none(), entry, address, parser, "store"_a = false);
            if (!kx::truthy(event[py::int_(3)].attr("hasPort")())) continue;
            p = kx::pyInt(entry[py::str("origin")][py::str("portNumber")]) - py::int_(1);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            py::error_already_set e = kx::anyFailure();  // an interrupt is no bad entry
            // A bad entry is skipped; it counts as walked, so the marker moves past it.
            logLine("error", "REST-IP " + str(address) + ": invalid gateway event " + str(entry) + ": " +
                                 str(e.value()));
            continue;
        }
        bool chosen = chosenEvent.is_none() && ports.contains(p);
        if (chosen) {
            chosenPort = p;
            chosenEvent = event;
        }
        if (!chosen || keep) putAside(statusEvents, p, event, address);
    }
    if (n > 0)
        markers[address] = entries[0];
    else
        markers[address] = marker;  // the first poll's marker (the newest entry, nothing new)
    if (chosenEvent.is_none()) return noEvent();
    return py::make_tuple(chosenPort, chosenEvent, false);
}

}  // namespace corvane::rest
