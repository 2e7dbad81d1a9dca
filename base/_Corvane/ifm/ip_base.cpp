// ifm over IP: the base driver's construction and options, the master factory and
// discovery, the master identity, and the HTTP exchange of one ifm request.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "_CorvaneBase/transport/redact.hh"
#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {

O registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }
O newLock() { return kx::hostModule("threading").attr("Lock")(); }

void log(const char *level, const std::string &msg) {
    O logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(level)(msg);
}

O toInt(O value) { return kx::pyInt(value); }

}  // namespace

void baseInit(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active") = false;
    for (const char *name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs",
                             "_smobListenerDtMs", "_timerListenerDtMs"})
        self.attr(name) = py::dict();
    // Master addresses with a registration at each listener address, kept current by the
    // registry operations; the listener reads it without the registry's lock.
    self.attr("_listenerPeers") = py::dict();
    self.attr("_listenerReady") = py::dict();
    moduleAttr("IfmBaseDriver").attr("__init__")(self);
    O cls = moduleAttr("IfmIpBaseDriver");
    if (kx::truthy(registry().attr("checkBaseDriverActive")(py::type::of(self))))
        kx::raiseTarvosk("DriverException", kx::toStr(cls.attr("driverName")()) + " already active.");
    for (const char *name : {"_hasConnErr", "_masterThreadLocks", "_pdStreamBuffer", "_dataStreamBuffer"})
        self.attr(name) = py::dict();
    self.attr("_masterLocksGuard") = newLock();
    // Held by every change of the listener registries; the listener thread never takes it.
    self.attr("_registryLock") = newLock();
    moduleAttr("IfmIpCommDriver").attr("__init__")(self);
    moduleAttr("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    moduleAttr("TcpListenerBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version") = "1.6.13";
    self.attr("_build") = "0005";
    self.attr("_datum") = "2024/11/21";
    self.attr("_lastEventCheckTime") = py::dict();
    self.attr("_eventCheckDisabled") = py::dict();
    self.attr("_active") = true;
    self.attr("_smobUseTimer0") = true;
    self.attr("_cbAdr") = "/velmira";
    self.attr("_discoverRetries") = 3;
    self.attr("_eventListenPort") = 8080;
    self.attr("_maxConnections") = 10;
    self.attr("_eventListenerMaxConnections") = 20;
    self.attr("_smobEnabled") = true;
    self.attr("_timersEnabled") = py::make_tuple(1, 2);
    self.attr("refreshOptions")(options);
    self.attr("initHttp")("maxsize"_a = self.attr("_maxConnections"));
    registry().attr("addBaseDriver")(self);
}

void swapPool(O self) {
    if (self.attr("_http").is_none()) return;
    // The new pool is built first and published in one assignment: requests in flight
    // keep the old pool, which goes away with its last user.
    kx::HeldLock held(self.attr("_threadLock"));
    self.attr("_http") = kx::hostModule("urllib3").attr("PoolManager")(
        "maxsize"_a = self.attr("_maxConnections"), "timeout"_a = self.attr("_httpTimeout"), "block"_a = true);
}

O refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    moduleAttr("IoddBaseDriver").attr("refreshOptions")(self, options);
    moduleAttr("EthBaseDriver").attr("refreshOptions")(self, options);
    py::dict opts = options;
    O timeout = py::none();
    if (opts.contains("httpTimeout")) {
        O logger = kx::apiLogger();
        if (!logger.is_none()) logger.attr("deprecated")("'httpTimeout': use 'timeout' instead.");
        timeout = opts["httpTimeout"];
    }
    if (opts.contains("timeout")) timeout = opts["timeout"];
    if (opts.contains("eventListenerPort")) self.attr("_eventListenPort") = toInt(opts["eventListenerPort"]);
    if (opts.contains("maxConnections")) self.attr("_maxConnections") = toInt(opts["maxConnections"]);
    if (opts.contains("eventListenerMaxConnections"))
        self.attr("_eventListenerMaxConnections") = toInt(opts["eventListenerMaxConnections"]);
    if (opts.contains("discoverTimeout")) moduleAttr("IfmIpBaseDriver").attr("_discoverTimeout") = opts["discoverTimeout"];
    if (opts.contains("maxNumParallelDiscoveries"))
        self.attr("_maxNumParallelDiscoveries") = toInt(opts["maxNumParallelDiscoveries"]);
    if (opts.contains("smobEnabled")) self.attr("_smobEnabled") = py::bool_(kx::truthy(opts["smobEnabled"]));
    if (opts.contains("timersEnabled")) self.attr("_timersEnabled") = py::tuple(opts["timersEnabled"]);
    if (!timeout.is_none()) {
        self.attr("_httpTimeout") = timeout;
        swapPool(self);
    }
    return py::none();
}

O getMaster(O self, O target, O options, O connect) {
    O drvoptions = self.attr("getOptions")(options);
    try {
        return moduleAttr("IfmIpMasterDriver")(self, target, drvoptions, connect);
    } catch (py::error_already_set &e) {
        O exc = kx::hostModule("urllib3.exceptions");
        bool convert = e.matches(exc.attr("RequestError")) || e.matches(exc.attr("ConnectTimeoutError")) ||
                       e.matches(kx::hostModule("socket").attr("gaierror")) ||
                       e.matches(kx::hostModule("json").attr("JSONDecodeError"));
        if (!convert) throw;
        std::string text = kx::toStr(e.value());
        PyErr_Clear();
        O error = kx::tarvosk().attr("CouldNotOpenMasterException")(text);
        error.attr("__suppress_context__") = true;
        PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
        throw py::error_already_set();
    }
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O tree = self.attr("_getTree")(address, self.attr("_sendRcv"), stat, "noLock"_a = noLock);
    O info = commDriver().attr("_getMasterInfo")(address, tree, py::none(), self.attr("_sendRcv"), stat, noLock);
    self.attr("_registerMasterIp")(address);
    return info;
}

O discover(O self, O address, O options, O match) {
    return moduleAttr("HttpBaseDriver").attr("discover")(self, address, options, match, "00:02:01:");
}

O discoveryBlink(O self, O target) {
    O address = moduleAttr("IoddBaseDriver").attr("_targetToAddress")(target);
    O stat = self.attr("_getStat")(address, -1);
    self.attr("_getTlg")(address, "firmware/signal", stat);
    return py::none();
}

// ---- the HTTP exchange -------------------------------------------------------------------

O sendRcv(O self, O address, O data, O, O, O, O timeout, O) {
    py::dict(self.attr("_lastEventCheckTime"))[address] = time();
    O lock;
    {
        kx::HeldLock guard(self.attr("_masterLocksGuard"));
        py::dict locks = self.attr("_masterThreadLocks");
        if (!locks.contains(address)) locks[address] = newLock();
        lock = locks[address];
    }
    std::string who = kx::toStr(address);
    O ret;
    {
        kx::HeldLock held(lock);
        O logger = kx::apiLogger();
        if (!logger.is_none())
            logger.attr("debugSendRecv")("ifm-IP " + who + ": send " + transport::redactSecrets(kx::toStr(data)));
        try {
            ret = self.attr("postHttp")(address, data, py::none(), timeout.is_none() ? O(py::int_(0)) : timeout);
        } catch (py::error_already_set &e) {
            O exc = kx::hostModule("urllib3.exceptions");
            py::dict connErr = self.attr("_hasConnErr");
            if (e.matches(exc.attr("ConnectTimeoutError")) || e.matches(exc.attr("MaxRetryError"))) {
                if (!(connErr.contains(address) && kx::truthy(connErr[address])))
                    log("debug", "ifm-IP " + who + ": connection error");
                connErr[address] = true;
                throw;
            }
            if (e.matches(exc.attr("ProtocolError"))) {
                // A broken connection is a transport failure, not a missing service.
                kx::raiseTarvosk("DriverException", kx::toStr(e.value()));
            }
            throw;
        }
    }
    py::dict connErr = self.attr("_hasConnErr");
    if (connErr.contains(address) && kx::truthy(connErr[address])) log("debug", "ifm-IP " + who + ": connection back again");
    connErr[address] = false;
    O status = ret.attr("status");
    if (!status.equal(py::int_(200)))
        kx::raiseTarvosk("DriverException", "Failed to read request for " + who + ": " + kx::toStr(status));
    O body = ret.attr("data");
    O logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr("debugSendRecv")("ifm-IP " + who + ": recv " + py::repr(body).cast<std::string>());
    return body;
}

// ---- request wrappers -----------------------------------------------------------------------

O getTlgValue(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr("_getTlgValue")(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                                             "noLock"_a = noLock);
}
O getTlgMulti(O self, O address, O adrs, O stat, O auth, O, O base, O strip, O noLock) {
    return commDriver().attr("_getTlgMulti")(address, self.attr("_sendRcv"), adrs, stat, auth, self.attr("_cid"), base,
                                             strip, "noLock"_a = noLock);
}
O getTlgData(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr("_getTlgData")(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                                            "noLock"_a = noLock);
}
O setTlgValueStr(O self, O address, O adr, O stat, O value, O auth, O, O duration, O noLock) {
    return commDriver().attr("_setTlgValueStr")(address, self.attr("_sendRcv"), adr, stat, value, auth,
                                                self.attr("_cid"), duration, "noLock"_a = noLock);
}
O setTlgValue(O self, O address, O adr, O stat, O value, O auth, O, O duration, O noLock) {
    return commDriver().attr("_setTlgValue")(address, self.attr("_sendRcv"), adr, stat, value, auth, self.attr("_cid"),
                                             duration, "noLock"_a = noLock);
}
O getTlg(O self, O address, O adr, O stat, O data, O auth, O, O noLock) {
    return commDriver().attr("_getTlg")(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                                        "noLock"_a = noLock);
}

}  // namespace corvane::ifm::ip
