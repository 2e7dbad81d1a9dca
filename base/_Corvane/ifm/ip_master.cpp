// ifm over IP: the master driver's construction, connect and disconnect, event
// availability, keep-alive, callback URL and the IO-Link event listeners of its ports.
#include "_Corvane/assembly/vendor.hpp"
#include "common/connect_undo.hpp"
#include "common/exchange_mark.hpp"
#include "common/fork_child.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {

O registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }
std::string addressText(O self) { return kx::toStr(self.attr("address")); }

}  // namespace

void masterInit(O self, O baseDrv, O address, O options, O connect) {
    moduleAttr("IfmMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    moduleAttr("IpMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("_commAddr") = self.attr("address");
    self.attr("_sendRcv") = baseDrv.attr("_sendRcv");
    self.attr("_urlStart") = "http://";
    self.attr("_netip") = self.attr("_initEventCallbackIp")();
    self.attr("_netport") = baseDrv.attr("_eventListenPort");
    self.attr("minEventcheckTime") = 1.0;
    self.attr("commands") = moduleAttr("IfmMasterDriver").attr("IfmMasterCommands")(self);
    bool stay = kx::truthy(connect);
    try {
        self.attr("connect")(options, !stay);
    } catch (py::error_already_set &) {
        kx::cleanupStep([&] {
            if (!stay && kx::truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
        });
        throw;
    }
    if (!stay && kx::truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

O connect(O self, O options, O check, O activatePorts) {
    if (kx::truthy(self.attr("connected")()))
        kx::raiseTarvosk("DriverException", "Master " + addressText(self) + " already connected.");
    kx::refuseConnectAtExit(self, kx::truthy(check));
    O start = time();
    O info = self.attr("getMasterInfo")();
    if (info.is_none() || !kx::truthy(info))
        kx::raiseTarvosk("DriverException", "ifm-IP master not found at " + addressText(self));
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    py::dict(base.attr("_lastEventCheckTime"))[address] = time();
    py::dict(base.attr("_eventCheckDisabled"))[address] = 0;
    self.attr("_getTree")();
    self.attr("_unsubscribeTimers")();
    bool isCheck = kx::truthy(check);
    if (!isCheck) {
        if (!kx::truthy(self.attr("numPorts"))) self.attr("_getNumPorts")(options);
        if (kx::truthy(activatePorts)) self.attr("_activatePorts")(py::none(), options);
    }
    registry().attr("addActiveMasterDriver")(address, self);
    try {
        if (!isCheck) self.attr("_connectStat")(time() - start);
        self.attr("_connected") = true;
        if (!isCheck) {
            kx::HeldLock held(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        kx::undoConnect(self, true);
        throw;
    }
    return py::none();
}

O connected(O self) { return self.attr("_connected"); }

O disconnect(O self, O options, O force, O removeDriverOrigin, O check) {
    if (!kx::disconnectBegins(self, true)) return py::none();  // another thread's close disconnects it
    bool conn = kx::truthy(self.attr("connected")());
    if (!conn && !kx::truthy(removeDriverOrigin))
        kx::raiseTarvosk("DriverException", "Master " + addressText(self) + " already disconnected.");
    O core = moduleAttr("IoddMasterDriver");
    core.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    if (kx::releasedInChild(self, removeDriverOrigin)) return py::none();  // connected in the parent, in a forked child
    // A clean-up that interrupted a request of this thread to the master says nothing to
    // it: what its stream stop and its devices' disconnects would have unsubscribed stays
    // registered at the callback listener, and goes here without a word to the master. An
    // ordinary disconnect leaves the registrations to those who made them: the devices
    // (disconnected below when forced) unsubscribe their ports themselves.
    bool interrupted = kx::masterInterruptedHere(self);
    self.attr("_disconnectDefault")(py::none(), options, check);
    if (interrupted) releaseListenerEntries(self);
    self.attr("_connected") = false;
    core.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
    return py::none();
}

O masterGetMasterInfo(O self) {
    O info = self.attr("baseDrv").attr("getMasterInfo")(self.attr("address"), self.attr("_getStat")(-1));
    self.attr("_masterInfo") = info;
    return info;
}

O getStatusEventAvailable(O self, O port) {
    py::tuple ports = kx::unpack(self.attr("_getEventPorts")(port), 2);
    py::list subsPorts = ports[0], directPorts = ports[1];
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    O numPorts = self.attr("numPorts");
    O ret = py::none();
    if (py::len(subsPorts) && !py::getattr(self, "_eventTimer", py::none()).is_none()) {
        ret = port.is_none() ? base.attr("_getStatusEventAvailableFromBuffer")(address, py::none(), numPorts)
                             : base.attr("_getStatusEventAvailableFromBuffer")(address, subsPorts[0], numPorts);
    }
    if (py::len(directPorts)) {
        if (port.is_none()) {
            py::list dret = self.attr("_getStatusEventAvailableDirect")(directPorts);
            if (ret.is_none()) {
                py::list flags;
                for (long long i = 0; i < kx::toInt<long long>(numPorts); ++i) flags.append(false);
                ret = flags;
            }
            py::list out = ret;
            for (std::size_t i = 0; i < py::len(directPorts); ++i) out[O(directPorts[i])] = dret[i];
        } else {
            ret = self.attr("_getStatusEventAvailableDirect")(directPorts[0]);
        }
    }
    return ret;
}

O notSupported(O, O) { kx::raiseTarvosk("NotSupportedError"); }

// The counter exists from the master's connect on; an address without one is a lookup error.
O disableEventChecking(O self) {
    O d = self.attr("baseDrv").attr("_eventCheckDisabled");
    O address = self.attr("address");
    d[address] = O(d[address]) + py::int_(1);
    return py::none();
}

O enableEventChecking(O self) {
    O d = self.attr("baseDrv").attr("_eventCheckDisabled");
    O address = self.attr("address");
    d[address] = O(d[address]) - py::int_(1);
    return py::none();
}

O checkMasterComm(O self, O stat) {
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    double now = kx::toFloat(time());
    O disabled = base.attr("_eventCheckDisabled")[address];
    double last = kx::toFloat(O(base.attr("_lastEventCheckTime")[address]));
    if (disabled.equal(py::int_(0)) && now - last >= kx::toFloat(self.attr("minEventcheckTime")))
        self.attr("_getTlg")("/deviceinfo/serialnumber/getdata", stat, "timeout"_a = 2.0);
    return py::none();
}

O processEvent(O self, O port, O ret, O address, O parseRawEvent, O processMasterEvents, O store) {
    return self.attr("baseDrv").attr("_processEvent")(port, ret, address, parseRawEvent, processMasterEvents, store);
}

O getSubscriptionCallback(O self, O callbackAddr) {
    std::string start = kx::toStr(self.attr("_urlStart"));
    O base = self.attr("baseDrv");
    if (PyTuple_Check(callbackAddr.ptr())) {
        py::tuple t = callbackAddr;
        O path = py::len(t) == 3 ? O(t[2]) : O(base.attr("_cbAdr"));
        return py::str(start + kx::toStr(t[0]) + ":" + kx::toStr(t[1]) + kx::toStr(path));
    }
    if (!callbackAddr.is_none() && kx::truthy(callbackAddr) &&
        !kx::truthy(callbackAddr.attr("startswith")("/")))
        return callbackAddr;
    // Left: None, or a path (the empty text or one beginning with "/") appended as it is.
    if (!callbackAddr.is_none() && !PyUnicode_Check(callbackAddr.ptr()))
        throw py::type_error("ifm: a callback path must be a text, not " +
                             std::string(Py_TYPE(callbackAddr.ptr())->tp_name));
    O path = callbackAddr.is_none() ? O(base.attr("_cbAdr")) : callbackAddr;
    return py::str(start + kx::toStr(self.attr("_netip")) + ":" + kx::toStr(self.attr("_netport")) + kx::toStr(path));
}

O initEventCallbackIp(O self) { return moduleAttr("TcpListenerBaseDriver").attr("_initCallbackIp")(self.attr("address")); }

O getEventCallbackAddr(O self) { return py::make_tuple(self.attr("_netip"), self.attr("_netport")); }

O startEventCallback(O self) {
    for (py::handle port : registry().attr("getConnectedDevPorts")(self.attr("address")))
        self.attr("_addEventListener")(port);
    return py::none();
}

O stopEventCallback(O self, O) {
    for (py::handle port : registry().attr("getConnectedDevPorts")(self.attr("address")))
        self.attr("_removeEventListener")(port);
    return py::none();
}

O hasEventListener(O self, O port) {
    return self.attr("baseDrv").attr("_hasEventSubscribedPort")(self.attr("address"), port);
}

// A refused subscription or registration (VelmiraException) is logged and the port is polled;
// anything else that ends the start (Ctrl-C, SystemExit, a signal handler's exception, the HTTP
// client's own failure) goes on to the caller. A subscription that the master may have got is
// taken back when the port is not registered (the registration took itself back already:
// startAt): after a refusal or the HTTP client's own failure (a master that cannot be reached
// or does not answer in time) only one that came back, which the HTTP client's failure never
// follows, so that a silent master costs one time-out and is sent nothing more; after a request
// to stop or a handler's exception also one whose request went out (it may have reached the
// master), within the take-back's short bound (TakeBack), so that a master that answers late
// does not hold a Ctrl-C. A take-back that fails or runs out of time leaves nothing registered
// here, so that the next start subscribes again.
O addEventListener(O self, O port) {
    kx::refuseLasting("an event listener's start");
    O netAddr = self.attr("_getEventCallbackAddr")();
    O base = self.attr("baseDrv");
    bool subscribed = false;
    try {
        O stat = self.attr("_getStat")(port);
        self.attr("_subscribeIolEvents")(port, py::none(), stat, "cid"_a = base.attr("_cid"));
        subscribed = true;
        base.attr("_startEventListener")(self.attr("address"), port, netAddr);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::optional<py::error_already_set> failure = kx::caughtFailure();
        bool refused = failure && failure->matches(kx::tarvosk().attr("VelmiraException"));
        bool ownFailure = refused || (failure && kx::httpClientFailure(*failure));
        if (refused) {
            std::string text = kx::toStr(failure->value());
            O logger = kx::apiLogger();
            if (!logger.is_none())
                logger.attr("debug")("ifm failed to subscribe IO-Link events at " + addressText(self) + " port " +
                                     kx::toStr(port) + ": callback " + kx::toStr(netAddr[py::int_(0)]) + ":" +
                                     kx::toStr(netAddr[py::int_(1)]) + ": " + text + ". Use polling instead...");
        }
        // The master would keep posting to a host that does not expect it.
        if ((subscribed || !ownFailure) && !kx::truthy(base.attr("_hasEventSubscribedPort")(self.attr("address"), port))) {
            try {
                std::optional<TakeBack> bounded;
                if (!refused) bounded.emplace();
                self.attr("_unsubscribeIolEvents")(port, py::none(), self.attr("_getStat")(port),
                                                   "cid"_a = base.attr("_cid"));
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                // Its failure is dropped (the start's own exception goes on); a request to stop
                // raised in it (a second signal) goes on in place of the start's exception.
                kx::anyFailure();
            }
        }
        if (!refused) throw;
    }
    return py::none();
}

O removeEventListener(O self, O port) {
    O netAddr = self.attr("_getEventCallbackAddr")();
    O base = self.attr("baseDrv");
    self.attr("_unsubscribeIolEvents")(port, py::none(), self.attr("_getStat")(port), "cid"_a = base.attr("_cid"));
    base.attr("_stopEventListener")(self.attr("address"), port, netAddr);
    return py::none();
}

O unsubscribeSmobTimer(O self) {
    self.attr("_unsubscribeTimer")(0, "/", self.attr("_getStat")(-1), "cid"_a = 5002, "check"_a = true);
    return py::none();
}

O unsubscribeTimers(O self) {
    self.attr("_unsubscribeSmobTimer")();
    O tree = self.attr("_getTree")();
    O base = self.attr("baseDrv");
    // The timers 1 and 2 of earlier connections; a timer the tree lacks is skipped.
    for (int idx : {1, 2}) {
        O counter = moduleAttr("IfmMasterDriver").attr("_getTimerCounterAdr")(idx);
        if (!kx::truthy(commDriver().attr("_hasService")(tree, counter))) continue;
        self.attr("_unsubscribeTimer")(idx, py::none(), self.attr("_getStat")(-1), "cid"_a = base.attr("_cid"),
                                       "check"_a = true);
    }
    return py::none();
}

}  // namespace corvane::ifm::ip
