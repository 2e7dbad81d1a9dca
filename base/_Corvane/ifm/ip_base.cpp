// ifm over IP: the base driver's construction and options, the master factory and
// discovery, the master identity, and the HTTP exchange of one ifm request.
#include "common/exchange_mark.hpp"
#include "common/failure.hpp"
#include "common/http_pools.hpp"
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "_CorvaneBase/transport/redact.hh"
#include "common/held_lock.hpp"

#include <algorithm>
#include <optional>

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {

O registry() { return module().attr(KX_NAME("IoddBaseDriver")).attr(KX_NAME("commonDrivers")); }
O newLock() { return loadedModule(KX_NAME("threading")).attr(KX_NAME("Lock"))(); }

void log(const char *level, const std::string &msg) {
    O logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(level)(msg);
}

O toInt(O value) { return kx::pyInt(value); }

}  // namespace

void baseInit(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr(KX_NAME("_active")) = false;
    for (const char *name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs",
                             "_smobListenerDtMs", "_timerListenerDtMs"})
        self.attr(name) = py::dict();
    // Master addresses with a registration at each listener address, kept current by the
    // registry operations; the listener reads it without the registry's lock.
    self.attr(KX_NAME("_listenerPeers")) = py::dict();
    self.attr(KX_NAME("_listenerReady")) = py::dict();
    module().attr(KX_NAME("IfmBaseDriver")).attr(KX_NAME("__init__"))(self);
    O cls = module().attr(KX_NAME("IfmIpBaseDriver"));
    if (kx::truthy(registry().attr(KX_NAME("checkBaseDriverActive"))(py::type::of(self))))
        kx::raiseTarvosk("DriverException", kx::toStr(cls.attr(KX_NAME("driverName"))()) + " already active.");
    for (const char *name : {"_hasConnErr", "_masterThreadLocks", "_pdStreamBuffer", "_dataStreamBuffer"})
        self.attr(name) = py::dict();
    self.attr(KX_NAME("_masterLocksGuard")) = newLock();
    // Held by every change of the listener registries; the listener thread never takes it.
    self.attr(KX_NAME("_registryLock")) = newLock();
    module().attr(KX_NAME("IfmIpCommDriver")).attr(KX_NAME("__init__"))(self);
    module().attr(KX_NAME("HttpBaseDriver")).attr(KX_NAME("__init__"))(self, driverPaths, options, portNumbering, 10.0);
    module().attr(KX_NAME("TcpListenerBaseDriver")).attr(KX_NAME("__init__"))(self, driverPaths, options, portNumbering, 10.0);
    self.attr(KX_NAME("_version")) = "1.6.13";
    self.attr(KX_NAME("_build")) = "0005";
    self.attr(KX_NAME("_datum")) = "2024/11/21";
    self.attr(KX_NAME("_lastEventCheckTime")) = py::dict();
    self.attr(KX_NAME("_eventCheckDisabled")) = py::dict();
    self.attr(KX_NAME("_active")) = true;
    self.attr(KX_NAME("_smobUseTimer0")) = true;
    self.attr(KX_NAME("_cbAdr")) = "/velmira";
    self.attr(KX_NAME("_discoverRetries")) = 3;
    self.attr(KX_NAME("_eventListenPort")) = 8080;
    self.attr(KX_NAME("_maxConnections")) = 10;
    self.attr(KX_NAME("_eventListenerMaxConnections")) = 20;
    self.attr(KX_NAME("_smobEnabled")) = true;
    self.attr(KX_NAME("_timersEnabled")) = py::make_tuple(1, 2);
    self.attr(KX_NAME("refreshOptions"))(options);
    self.attr(KX_NAME("initHttp"))("maxsize"_a = self.attr(KX_NAME("_maxConnections")));
    registry().attr(KX_NAME("addBaseDriver"))(self);
}

void baseClose(O self) {
    kx::BaseClose closing(self);
    if (closing.later()) return;
    // The masters' disconnects stop their streams and release their devices' registrations
    // first; what is left registered then belongs to no one, and its listener ends all the
    // same, so that a base driver made anew in this process can listen on the port.
    try {
        module().attr(KX_NAME("HttpBaseDriver")).attr(KX_NAME("close"))(self);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // The first failure is the one the caller sees; the listeners end all the same.
        try {
            endListeners(self);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();  // a request to stop raised meanwhile goes on in place of the failure
        }
        throw;
    }
    endListeners(self);
}

void swapPool(O self) {
    if (self.attr(KX_NAME("_http")).is_none()) return;
    // The new pool manager is built first and published in one assignment: a request that
    // begins after it takes the new one. The old one's pools are closed when no request
    // uses them: at once, or as the last request that took them ends (kx::closeManager, which
    // closes idle connections at once), so a request in flight or waiting for a connection
    // ends on the pools it took.
    // The new manager is of the old one's class and keeps its connection classes, so that the
    // overall time-out of a request still holds for a reply that comes a byte at a time, and
    // the host of each leg of a request is counted.
    O old;
    {
        kx::HeldLock held(self.attr(KX_NAME("_threadLock")));
        old = self.attr(KX_NAME("_http"));
        O pool = py::type::of(old)("num_pools"_a = kx::kHttpHostPools, "maxsize"_a = self.attr(KX_NAME("_maxConnections")),
                                   "timeout"_a = self.attr(KX_NAME("_httpTimeout")), "block"_a = true);
        pool.attr("pool_classes_by_scheme") = old.attr("pool_classes_by_scheme").attr("copy")();
        self.attr(KX_NAME("_http")) = pool;
    }
    // Closed once the lock is released: closing runs urllib3's code, during which a signal
    // handler may use the driver.
    kx::closeManager(self, old);
}

O refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    module().attr(KX_NAME("IoddBaseDriver")).attr(KX_NAME("refreshOptions"))(self, options);
    module().attr(KX_NAME("EthBaseDriver")).attr(KX_NAME("refreshOptions"))(self, options);
    py::dict opts = options;
    O timeout = py::none();
    if (opts.contains("httpTimeout")) {
        O logger = kx::apiLogger();
        if (!logger.is_none()) logger.attr(KX_NAME("deprecated"))("'httpTimeout': use 'timeout' instead.");
        timeout = opts["httpTimeout"];
    }
    if (opts.contains("timeout")) timeout = opts["timeout"];
    if (opts.contains("eventListenerPort")) self.attr(KX_NAME("_eventListenPort")) = toInt(opts["eventListenerPort"]);
    if (opts.contains("maxConnections")) self.attr(KX_NAME("_maxConnections")) = toInt(opts["maxConnections"]);
    if (opts.contains("eventListenerMaxConnections"))
        self.attr(KX_NAME("_eventListenerMaxConnections")) = toInt(opts["eventListenerMaxConnections"]);
    if (opts.contains("discoverTimeout")) module().attr(KX_NAME("IfmIpBaseDriver")).attr(KX_NAME("_discoverTimeout")) = opts["discoverTimeout"];
    if (opts.contains("maxNumParallelDiscoveries"))
        self.attr(KX_NAME("_maxNumParallelDiscoveries")) = toInt(opts["maxNumParallelDiscoveries"]);
    if (opts.contains("smobEnabled")) self.attr(KX_NAME("_smobEnabled")) = py::bool_(kx::truthy(opts["smobEnabled"]));
    if (opts.contains("timersEnabled")) self.attr(KX_NAME("_timersEnabled")) = py::tuple(opts["timersEnabled"]);
    if (!timeout.is_none()) {
        self.attr(KX_NAME("_httpTimeout")) = timeout;
        swapPool(self);
    }
    return py::none();
}

O getMaster(O self, O target, O options, O connect) {
    O drvoptions = self.attr(KX_NAME("getOptions"))(options);
    try {
        return module().attr(KX_NAME("IfmIpMasterDriver"))(self, target, drvoptions, connect);
    } catch (py::error_already_set &e) {
        O exc = kx::hostModule("urllib3.exceptions");
        bool convert = e.matches(exc.attr(KX_NAME("RequestError"))) || e.matches(exc.attr(KX_NAME("ConnectTimeoutError"))) ||
                       e.matches(loadedModule(KX_NAME("socket")).attr(KX_NAME("gaierror"))) ||
                       e.matches(loadedModule(KX_NAME("json")).attr(KX_NAME("JSONDecodeError")));
        if (!convert) throw;
        std::string text = kx::toStr(e.value());
        PyErr_Clear();
        O error = kx::tarvosk().attr(KX_NAME("CouldNotOpenMasterException"))(text);
        error.attr(KX_NAME("__suppress_context__")) = true;
        PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
        throw py::error_already_set();
    }
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O tree = self.attr(KX_NAME("_getTree"))(address, self.attr(KX_NAME("_sendRcv")), stat, "noLock"_a = noLock);
    O info = commDriver().attr(KX_NAME("_getMasterInfo"))(address, tree, py::none(), self.attr(KX_NAME("_sendRcv")), stat, noLock);
    self.attr(KX_NAME("_registerMasterIp"))(address);
    return info;
}

O discover(O self, O address, O options, O match) {
    return module().attr(KX_NAME("HttpBaseDriver")).attr(KX_NAME("discover"))(self, address, options, match, "00:02:01:");
}

O discoveryBlink(O self, O target) {
    O address = module().attr(KX_NAME("IoddBaseDriver")).attr(KX_NAME("_targetToAddress"))(target);
    O stat = self.attr(KX_NAME("_getStat"))(address, -1);
    self.attr(KX_NAME("_getTlg"))(address, "firmware/signal", stat);
    return py::none();
}

// ---- the HTTP exchange -------------------------------------------------------------------

O sendRcv(O self, O address, O data, O, O, O, O timeout, O) {
    py::dict(self.attr(KX_NAME("_lastEventCheckTime")))[address] = time();
    O lock;
    {
        kx::HeldLock guard(self.attr(KX_NAME("_masterLocksGuard")));
        py::dict locks = self.attr(KX_NAME("_masterThreadLocks"));
        if (!locks.contains(address)) locks[address] = newLock();
        lock = locks[address];
    }
    std::string who = kx::toStr(address);
    O ret;
    {
        // Inside a take-back the wait for the master's lock, which another thread's request to
        // a late master may hold, keeps within the take-back's time too.
        std::optional<kx::HeldLock> held;
        std::optional<kx::TimedHeldLock> bounded;
        if (std::optional<double> left = TakeBack::left()) {
            bounded.emplace(lock, std::max(0.0, *left));
            if (!bounded->held())
                kx::raiseTarvosk("DriverException", "ifm " + who + ": no time left to tell the master");
        } else {
            held.emplace(lock);
        }
        O logger = kx::apiLogger();
        if (!logger.is_none())
            logger.attr(KX_NAME("debugSendRecv"))("ifm-IP " + who + ": send " + transport::redactSecrets(kx::toStr(data)));
        try {
            if (bounded) timeout = requestTimeout(timeout, address);  // what the wait for the lock left
            ret = self.attr(KX_NAME("postHttp"))(address, data, py::none(), timeout.is_none() ? O(py::int_(0)) : timeout);
        } catch (py::error_already_set &e) {
            O exc = kx::hostModule("urllib3.exceptions");
            py::dict connErr = self.attr(KX_NAME("_hasConnErr"));
            if (e.matches(exc.attr(KX_NAME("ConnectTimeoutError"))) || e.matches(exc.attr(KX_NAME("MaxRetryError")))) {
                if (!(connErr.contains(address) && kx::truthy(connErr[address])))
                    log("debug", "ifm-IP " + who + ": connection error");
                connErr[address] = true;
                throw;
            }
            if (e.matches(exc.attr(KX_NAME("ProtocolError")))) {
                // A broken connection is a transport failure, not a missing service.
                kx::raiseTarvosk("DriverException", kx::toStr(e.value()));
            }
            throw;
        }
    }
    py::dict connErr = self.attr(KX_NAME("_hasConnErr"));
    if (connErr.contains(address) && kx::truthy(connErr[address])) log("debug", "ifm-IP " + who + ": connection back again");
    connErr[address] = false;
    O status = ret.attr(KX_NAME("status"));
    if (!status.equal(py::int_(200)))
        kx::raiseTarvosk("DriverException", "Failed to read request for " + who + ": " + kx::toStr(status));
    O body = ret.attr(KX_NAME("data"));
    O logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(KX_NAME("debugSendRecv"))("ifm-IP " + who + ": recv " + py::repr(body).cast<std::string>());
    return body;
}

// ---- request wrappers -----------------------------------------------------------------------

O getTlgValue(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr(KX_NAME("_getTlgValue"))(address, self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, self.attr(KX_NAME("_cid")),
                                             "noLock"_a = noLock);
}
O getTlgMulti(O self, O address, O adrs, O stat, O auth, O, O base, O strip, O noLock) {
    return commDriver().attr(KX_NAME("_getTlgMulti"))(address, self.attr(KX_NAME("_sendRcv")), adrs, stat, auth, self.attr(KX_NAME("_cid")), base,
                                             strip, "noLock"_a = noLock);
}
O getTlgData(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr(KX_NAME("_getTlgData"))(address, self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, self.attr(KX_NAME("_cid")),
                                            "noLock"_a = noLock);
}
O setTlgValueStr(O self, O address, O adr, O stat, O value, O auth, O, O duration, O noLock) {
    return commDriver().attr(KX_NAME("_setTlgValueStr"))(address, self.attr(KX_NAME("_sendRcv")), adr, stat, value, auth,
                                                self.attr(KX_NAME("_cid")), duration, "noLock"_a = noLock);
}
O setTlgValue(O self, O address, O adr, O stat, O value, O auth, O, O duration, O noLock) {
    return commDriver().attr(KX_NAME("_setTlgValue"))(address, self.attr(KX_NAME("_sendRcv")), adr, stat, value, auth, self.attr(KX_NAME("_cid")),
                                             duration, "noLock"_a = noLock);
}
O getTlg(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr(KX_NAME("_getTlg"))(address, self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, self.attr(KX_NAME("_cid")),
                                        "noLock"_a = noLock);
}

}  // namespace corvane::ifm::ip
