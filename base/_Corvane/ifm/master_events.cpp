// IfmMasterDriver: event polling at the port's event point, the event-available check
// that keeps an event it had to read, the IO-Link event subscriptions and the master
// event table.
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

// Wraps a single port so the loops below can treat both forms alike: 3 becomes [3], while [1, 2]
// goes through kx::listCopy. None would become [None], so callers test for it first.
py::list portList(O value) {
    if (PyList_Check(value.ptr())) return kx::listCopy(value);
    py::list one;
    one.append(value);
    return one;
}

bool contains(py::list list, py::handle item) { return list.contains(item); }

O eventLock(O self) { return self.attr("_eventStateLock"); }

}  // namespace

// Splits the ports into those served by the listener's subscriptions and those that must be
// polled. With ports 1 and 2 subscribed, a request for [2, 3] gives ([2], [3]). With no port
// given, the first part is the whole subscription list and the second holds the connected ports
// missing from it.
O getEventPorts(O self, O port) {
    O address = self.attr("address");
    py::list subscribed = kx::listCopy(self.attr("baseDrv").attr("_getSubscribedPorts")(address));
    py::list subsPorts, directPorts;
    if (port.is_none()) {
        O candidates = moduleAttr("IoddBaseDriver").attr("commonDrivers").attr("getConnectedDevPorts")(address);
        subsPorts = subscribed;
        for (py::handle p : candidates)
            if (!contains(subscribed, p)) directPorts.append(p);
    } else {
        py::list requested = portList(port);
        for (py::handle p : subscribed)
            if (contains(requested, p)) subsPorts.append(p);
        for (py::handle p : requested)
            if (!contains(subscribed, p)) directPorts.append(p);
    }
    return py::make_tuple(subsPorts, directPorts);
}

// Tries three sources in order and stops at the first event: the listener's buffer, the events
// parked in _statusEvents, then a request to each direct port. The result is (port, event, False),
// with None for both port and event when nothing was found.
O readEvent(O self, O port, O stat, O timeout) {
    py::tuple ports = kx::unpack(self.attr("_getEventPorts")(port), 2);
    py::list subsPorts = ports[0], directPorts = ports[1];
    O address = self.attr("address");
    // The buffer is consulted when at least one requested port is subscribed and an event timer
    // exists. A missing _eventTimer attribute counts as None.
    if (py::len(subsPorts) && !py::getattr(self, "_eventTimer", py::none()).is_none()) {
        O store = self.attr("baseDrv");  // the listener's per-address event store
        O got = port.is_none() ? store.attr("_readEventBuffer")(address)
                               : store.attr("_readEventBuffer")(address, subsPorts[0]);
        O event = got[py::int_(1)];
        if (!event.is_none() && kx::truthy(event)) return py::make_tuple(got[py::int_(0)], event, false);
    }
    O resultPort = py::none(), event = py::none();
    {
        // Test and pop happen under one lock, so two threads cannot take the same parked event.
        // The lock ends with this block because the requests further down take it again for
        // _lastEvent.
        kx::HeldLock guard(eventLock(self));
        py::dict cached = self.attr("_statusEvents");
        // A single direct port takes its own parked event first. Without a port argument another
        // parked event will do, whichever popitem returns. A request that leaves several direct
        // ports skips the parked events.
        if (py::len(directPorts) == 1 && cached.contains(directPorts[0])) {
            resultPort = directPorts[0];
            event = cached.attr("pop")(resultPort);
        } else if (port.is_none() && py::len(cached)) {
            py::tuple item = cached.attr("popitem")();
            resultPort = item[0];
            event = item[1];
        }
    }
    if (resultPort.is_none()) {
        O eventName = masterClass().attr("STR_IOLINK_EVENT");
        for (py::handle p : directPorts) {
            O portObj = py::reinterpret_borrow<O>(p);
            std::string adr = kx::toStr(masterClass().attr("_getDevAdr")(portObj)) + kx::toStr(eventName) + "/getdata";
            // A 503 reply arrives here as None, so a port with nothing to offer is passed over
            // instead of ending the poll.
            O text = self.attr("_getTlgValueNotAvail")(py::str(adr), stat, "timeout"_a = timeout);
            if (text.is_none() || !kx::truthy(text)) continue;
            {
                kx::HeldLock guard(eventLock(self));
                py::dict last = self.attr("_lastEvent");
                // The data point can return the same text again on the next poll, so an unchanged
                // text is taken as already reported. If a port answers "0A" twice, the first poll
                // stores and parses it and the second moves on to the next port.
                if (last.contains(portObj) && O(last[portObj]).equal(text)) continue;
                last[portObj] = text;
            }
            O raw = fromHex(text, false);
            resultPort = portObj;
            event = self.attr("_processEvent")(portObj, raw, address, moduleAttr("CommDriver").attr("_parseTmgRawEvent"),
                                               "store"_a = false);
            // One event is returned per call. Ports after this one are not asked, and their texts
            // stay unrecorded for a later call.
            break;
        }
        // With no direct ports the loop above sent no request, so communication with the master is
        // checked separately while the event timer exists.
        if (!py::getattr(self, "_eventTimer", py::none()).is_none() && py::len(directPorts) == 0)
            self.attr("_checkMasterComm")(stat);
    }
    if (event.is_none()) return py::make_tuple(py::none(), py::none(), false);
    return py::make_tuple(resultPort, event, false);
}

// Answers whether an event is waiting, which can only be learned by reading it. The read records
// the text in _lastEvent and a second read would skip it, so the event is parked in _statusEvents
// for the next readEvent.
O getStatusEventAvailableDirect(O self, O port) {
    py::list ports;
    if (port.is_none()) {
        long long n = kx::toInt<long long>(self.attr("numPorts"));
        for (long long i = 0; i < n; ++i) ports.append(i);
    } else {
        ports = portList(port);
    }
    py::list modes = self.attr("_portModes");
    py::list hasEvent;
    for (py::handle p : ports) {
        O portObj = py::reinterpret_borrow<O>(p);
        bool flag = false;
        // A port whose mode is not activated is reported as False without any request. The port
        // number indexes _portModes directly, so it has to lie within that list.
        if (modeActivated(modes[kx::pyInt(portObj)])) {
            bool buffered;
            {
                // The lock must be released before readEvent is called below: it is a plain
                // threading.Lock, which cannot be taken twice by one thread, and readEvent takes
                // it itself.
                kx::HeldLock guard(eventLock(self));
                buffered = py::dict(self.attr("_statusEvents")).contains(portObj);
            }
            if (buffered) {
                flag = true;
            } else {
                O event = self.attr("readEvent")(portObj)[py::int_(1)];
                if (!event.is_none() && kx::truthy(event)) {
                    kx::HeldLock guard(eventLock(self));
                    // The py::dict wrapper refers to the same Python dict as the attribute, so the
                    // assignment is visible to readEvent.
                    py::dict(self.attr("_statusEvents"))[portObj] = event;
                    flag = true;
                }
            }
        }
        hasEvent.append(py::bool_(flag));
    }
    // The shape of the answer follows the argument: a single port gives one flag, a list or None
    // gives a list of flags.
    if (!port.is_none() && !PyList_Check(port.ptr())) return hasEvent[0];
    return hasEvent;
}

// ---- IO-Link event subscriptions -------------------------------------------------------

O subscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    // The event address and the callback come from the same two calls in subscribe, unsubscribe
    // and the info query. Keep them alike, or a subscription made here could not be found again by
    // the other two.
    O adr = masterClass().attr("_getIolEventAdr")(port);
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    logDebug("ifm (" + kx::toStr(self.attr("address")) + " port " + kx::toStr(port) +
             "): subscribe to IO-Link events at " + kx::toStr(callback));
    return commDriver().attr("_subscribe")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat, callback, "",
                                           auth, cid);
}

O unsubscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    logDebug("ifm (" + kx::toStr(self.attr("address")) + " port " + kx::toStr(port) +
             "): unsubscribe from IO-Link events");
    O adr = masterClass().attr("_getIolEventAdr")(port);
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    return commDriver().attr("_unsubscribe")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat, callback, auth,
                                             cid);
}

O getIolEventsSubscriptionInfo(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    O adr = masterClass().attr("_getIolEventAdr")(port);
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    return commDriver().attr("_getSubscriptionInfo")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat,
                                                     callback, auth, cid);
}

// ---- master event table ----------------------------------------------------------------

O getMasterEventDef() { return moduleAttr("CommonMasterDriver").attr("_masterEvents")[py::str("IFM")]; }

// The table is fetched through the Python class rather than the C++ function above, so a
// definition replaced on the class is honoured.
O isMasterEventCode(O code) { return py::bool_(py::dict(masterClass().attr("getMasterEventDef")()).contains(code)); }

O getMasterEventName(O code, O mode) {
    return moduleAttr("IoddMasterDriver").attr("getMasterEventNameEx")(masterClass().attr("getMasterEventDef")(), code,
                                                                       mode);
}

O multiDataCapabilities() {
    O caps = moduleAttr("IoddMasterDriver").attr("MultiDataCapabilities");
    return py::make_tuple(caps.attr("READ_PROCESSDATA"), caps.attr("READ_DIGITAL_INPUT"), caps.attr("MULTI_PORT"));
}

}  // namespace corvane::ifm::master
