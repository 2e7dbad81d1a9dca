// HTTP base driver: the family's connection pool, GET/POST/DELETE requests and the
// request-and-reply exchange with one master.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/http.hpp"
#include "_CorvaneBase/transport/redact.hh"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/class_builder.hpp"
#include "common/failure.hpp"
#include "common/fork_child.hpp"
#include "common/http_pools.hpp"
#include "common/interned.hpp"

#include <cxxabi.h>
#include <optional>
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace http {

bool isConnectionFailure(py::error_already_set &e, bool readTimeout) {
    return e.matches(net::urllib3Error("MaxRetryError")) || e.matches(net::urllib3Error("ConnectTimeoutError")) ||
           (readTimeout && e.matches(net::urllib3Error("ReadTimeoutError")));
}

}  // namespace http

namespace {

// Guards the creation of the per-master locks; made at module load, never destroyed.
py::object *masterLockGuard = nullptr;

void httpInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering,
              py::object timeout) {
    self.attr(KX_NAME("_active")) = false;
    self.attr(KX_NAME("_http")) = py::none();
    self.attr(KX_NAME("_httpUseLock")) = kx::newUseLock();  // the requests counted on their pools
    self.attr(KX_NAME("_connected")) = py::list();
    self.attr(KX_NAME("_hasConnErr")) = py::dict();
    self.attr(KX_NAME("_firstPing")) = true;
    self.attr(KX_NAME("_version")) = py::none();
    self.attr(KX_NAME("_build")) = py::none();
    self.attr(KX_NAME("_datum")) = py::none();
    self.attr(KX_NAME("_httpTimeout")) = timeout;
    self.attr(KX_NAME("_maxNumParallelDiscoveries")) = 32;
    module().attr(KX_NAME("IoddBaseDriver")).attr(KX_NAME("__init__"))(self, driverPaths, options, portNumbering);
    module().attr(KX_NAME("EthBaseDriver")).attr(KX_NAME("__init__"))(self);
}

void httpClose(py::object self) {
    kx::BaseClose closing(self);
    if (closing.later()) return;
    // Called inside requests of this thread (a signal handler interrupted them): their
    // connections are ended, and the requests fail once the handler returns.
    kx::cutRequestsHere(self, py::none());
    // Requests that wait for a place of its pools (of any thread) fail at once: the close
    // waits for none of them. A request to stop raised meanwhile goes on once the close is done.
    std::optional<py::error_already_set> stop;
    try {
        kx::endPlaceWaits(self);
    } catch (py::error_already_set &e) {
        if (kx::requestToStop(e))
            stop.emplace(std::move(e));
        else
            e.discard_as_unraisable("ending the waits for a place of the HTTP pools");
    }
    // The masters are disconnected first: what their disconnects say to the masters goes
    // over the pools, which are closed afterwards with every connection they made. Requests
    // still running end on their pools, which are closed as the last of them ends.
    try {
        module().attr(KX_NAME("IoddBaseDriver")).attr(KX_NAME("close"))(self);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // The first failure is the one the caller sees; the pools are closed all the same.
        try {
            kx::closeManager(self, self.attr(KX_NAME("_http")));
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();  // a request to stop raised meanwhile goes on in place of the failure
        }
        throw;
    }
    kx::closeManager(self, self.attr(KX_NAME("_http")));
    if (stop) throw std::move(*stop);
}

bool isConnected(py::object self, py::object address) { return self.attr(KX_NAME("_connected")).contains(address); }

void addConnected(py::object self, py::object address) {
    py::object connected = self.attr(KX_NAME("_connected"));
    if (connected.contains(address)) net::driverError("Internal error. Please contact support");
    connected.attr(KX_NAME("append"))(address);
}

void removeConnected(py::object self, py::object address) {
    py::object connected = self.attr(KX_NAME("_connected"));
    if (!connected.contains(address)) net::driverError("Internal error. Please contact support");
    connected.attr(KX_NAME("remove"))(address);
}

// urllib3's way to the pool of a host, for a manager of the drivers: the host of a leg of
// the request in progress on this thread (a redirect to another host) is counted on the
// request before the leg takes its pool (kx::PoolUse), so that no clean-up closes that pool
// under it.
py::object managerConnectionFromHost(py::object self, py::object host, py::object port, py::object scheme,
                                     py::object poolKwargs) {
    if (kx::PoolUse *use = kx::PoolUse::current(self); use != nullptr && PyUnicode_Check(host.ptr()))
        use->addHost(kx::hostKey(net::str(host)));
    return module().attr(KX_NAME("urllib3")).attr(KX_NAME("PoolManager")).attr(KX_NAME("connection_from_host"))(
        self, host, port, scheme, "pool_kwargs"_a = poolKwargs);
}

}  // namespace

py::object http::managerClass() {
    static py::object *cls = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (cls == nullptr) {
        py::dict ns;
        ns["__doc__"] = py::str("The pool manager of an HTTP base driver.");
        ns["connection_from_host"] = kx::instanceMethod(py::cpp_function(
            &managerConnectionFromHost, py::name("connection_from_host"), py::arg("self"), py::arg("host"),
            py::arg("port") = py::none(), py::arg("scheme") = "http", py::arg("pool_kwargs") = py::none()));
        cls = new py::object(kx::plainSubclass("_DriverPoolManager",
                                               py::make_tuple(module().attr(KX_NAME("urllib3")).attr(KX_NAME("PoolManager"))),
                                               ns, "kestrix.base._CorvaneBase"));
    }
    return *cls;
}

namespace {

void initHttp(py::object self, py::object maxsize) {
    if (!self.attr(KX_NAME("_http")).is_none()) return;
    py::object pool = http::managerClass()(
        "num_pools"_a = kx::kHttpHostPools, "maxsize"_a = maxsize, "timeout"_a = self.attr(KX_NAME("_httpTimeout")),
        "block"_a = true);
    // A copy: the pool manager's mapping is urllib3's own, shared by every pool manager.
    py::dict classes = pool.attr(KX_NAME("pool_classes_by_scheme")).attr("copy")();
    classes["http"] = http::deadlinePoolClass();
    pool.attr(KX_NAME("pool_classes_by_scheme")) = classes;
    self.attr(KX_NAME("_http")) = pool;
}

// urllib3's Timeout for an overall limit, made once per limit value: urllib3 copies the
// Timeout it is given for each attempt and never changes it, so one serves every request.
py::object totalTimeout(py::object limit) {
    static py::object *lastLimit = nullptr;  // never destroyed: the interpreter may be gone at exit
    static py::object *lastTimeout = nullptr;
    if (lastLimit == nullptr) {
        lastLimit = new py::object();
        lastTimeout = new py::object();
    }
    PyObject *v = limit.ptr();
    bool plainNumber = PyFloat_CheckExact(v) || PyLong_CheckExact(v);
    if (plainNumber && lastLimit->ptr() != nullptr && Py_TYPE(lastLimit->ptr()) == Py_TYPE(v) &&
        PyObject_RichCompareBool(lastLimit->ptr(), v, Py_EQ) == 1)
        return *lastTimeout;
    py::object made = module().attr(KX_NAME("urllib3")).attr(KX_NAME("Timeout"))("total"_a = limit);
    if (plainNumber) {
        *lastLimit = limit;
        *lastTimeout = made;
    }
    return made;
}

// One request over the pool: with a time-out of its own without retries or
// redirects, else with the pool's time-out and retry policy. The time-out is the
// overall limit of each attempt (connect, send and the whole reply), and the body is
// read up to the driver's size limit.
py::object requestOn(py::object self, py::object pool, py::object meth, py::object addr, py::object body,
                     py::object headers, py::object timeout) {
    std::string target = net::str(addr);
    bool ownTimeout = net::truthy(timeout);
    py::object limit = ownTimeout ? timeout : py::object(self.attr(KX_NAME("_httpTimeout")));
    py::object overall = totalTimeout(limit);
    py::object cap = kx::optionalAttr(self, KX_NAME("_maxReplySize"));  // set by the driver's options
    long long maxSize = cap.is_none() ? http::kDefaultMaxReplySize : kx::toInt<long long>(py::int_(cap));
    std::string host = target.substr(0, target.find('/'));
    try {
        http::FastReply fast =
            http::fastRequest(pool, meth, target, body, headers, overall, limit, ownTimeout, maxSize, host);
        if (fast.response) return fast.unread ? http::readCapped(fast.response, maxSize, host) : fast.response;

        py::str url("http://" + target);
        py::dict kw("body"_a = body, "preload_content"_a = false, "timeout"_a = overall);
        if (ownTimeout) kw["retries"] = false;
        py::object resp;
        PyObject *m = meth.ptr();
        if (PyUnicode_CheckExact(m) &&
            (PyUnicode_CompareWithASCIIString(m, "GET") == 0 || PyUnicode_CompareWithASCIIString(m, "DELETE") == 0)) {
            // What request() does for these methods: the pool's headers when none are given.
            kw["headers"] = headers.is_none() ? py::object(pool.attr(KX_NAME("headers"))) : headers;
            resp = pool.attr(KX_NAME("urlopen"))(meth, url, **kw);
        } else {
            kw["headers"] = headers;
            resp = pool.attr(KX_NAME("request"))(meth, url, **kw);
        }
        return http::readCapped(resp, maxSize, host);
    } catch (py::error_already_set &e) {
        http::translateInvalidLength(e, host);  // urllib3's refusal of differing lengths, as the short way's
        throw;
    }
}

// The request is counted on the pool manager it takes, and on its host, until its reply is
// read and its connection given back: the driver closes no pool that it uses (a new
// time-out, a discovery's end, close), so it runs once, on the pools it took.
py::object reqHttp(py::object self, py::object meth, py::object addr, py::object body, py::object headers,
                   py::object timeout) {
    kx::PoolUse use(self, kx::requestHost(net::str(addr)));
    if (use.manager().is_none()) net::driverError(net::driverName(self) + ": HTTP connection pool not initialized");
    py::object resp;
    try {
        resp = requestOn(self, use.manager(), meth, addr, body, headers, timeout);
        http::settleResponse(resp);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &e) {
        use.leaveAfterFailure();
        // A request whose connection a clean-up of this thread ended fails as such.
        use.failIfCut(e, [&] {
            std::string target = net::str(addr);
            return net::driverName(self) + " " + transport::redactAddress(target.substr(0, target.find('/')));
        });
        throw;
    } catch (...) {
        use.leaveAfterFailure();
        throw;
    }
    use.leave();
    return resp;
}

// The request operations use this class's own helper: a family may reuse the name
// `_reqHttp` for an operation of its own.
py::object getHttp(py::object self, py::object addr, py::object headers, py::object timeout) {
    return reqHttp(self, py::str("GET"), addr, py::none(), headers, timeout);
}

py::object postHttp(py::object self, py::object addr, py::object body, py::object headers, py::object timeout) {
    return reqHttp(self, py::str("POST"), addr, body, headers, timeout);
}

py::object deleteHttp(py::object self, py::object addr, py::object body, py::object headers, py::object timeout) {
    return reqHttp(self, py::str("DELETE"), addr, body, headers, timeout);
}

// A request or reply text as it may be logged: secrets masked.
py::str loggable(py::handle text) {
    py::object s = py::reinterpret_borrow<py::object>(text);
    if (py::isinstance<py::bytes>(s) || py::isinstance<py::bytearray>(s)) s = s.attr(KX_NAME("decode"))("utf-8", "replace");
    return py::str(transport::redactSecrets(net::str(s)));
}

// A master address as it may be logged: user information masked.
py::str loggableAddress(py::handle address) { return py::str(transport::redactAddress(net::str(address))); }

// The lock that serialises the exchanges with one master, made on first use.
py::object masterLock(py::object self, py::object address) {
    net::HeldLock guard(*masterLockGuard);
    py::object locks = self.attr(KX_NAME("_masterThreadLocks"));
    py::object lock = locks.attr(KX_NAME("get"))(address);
    if (lock.is_none()) {
        lock = net::newLock();
        locks[address] = lock;
    }
    return lock;
}

bool usableReply(int status, py::handle body) {
    if (status >= 200 && status <= 204) return true;
    std::string text = net::str(body);
    return !text.empty() && text.front() == '{' && text.find("\"code\":") != std::string::npos;
}

bool connErrSet(py::handle connErr, py::handle address) {
    if (PyDict_CheckExact(connErr.ptr())) {
        PyObject *v = PyDict_GetItemWithError(connErr.ptr(), address.ptr());  // borrowed
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v != nullptr && net::truthy(py::handle(v));
    }
    return net::truthy(connErr.attr(KX_NAME("get"))(address));
}

py::object sendRcv(py::object self, py::object address, py::object adr, py::object data, py::object /*stat*/,
                   py::object auth, py::object /*noLock*/, py::object timeout, py::object /*wait*/,
                   py::object req) {
    self.attr(KX_NAME("_lastEventCheckTime"))[address] =
        module().attr(KX_NAME("time")).attr(KX_NAME("time"))();  // as net::now(), names interned
    py::object lock = masterLock(self, address);
    py::str url(net::str(address) + net::str(adr));
    py::object connErr = self.attr(KX_NAME("_hasConnErr"));
    // The traffic lines go to the API object's logger; where it would drop them (or there
    // is none) they are not made at all.
    py::object logger = kx::sendRecvLogger();
    auto driverName = [&] { return net::str(self.attr(KX_NAME("driverName"))()); };
    std::string drv = logger.is_none() ? std::string() : driverName();
    py::str logAddress = logger.is_none() ? py::str() : loggableAddress(address);
    py::object ret;
    {
        net::HeldLock held(lock);
        bool hasData = net::truthy(data);
        if (!logger.is_none()) {
            if (hasData)
                logger.attr(KX_NAME("debugSendRecv"))("%s %s: send %s", drv, logAddress, loggable(data));
            else
                logger.attr(KX_NAME("debugSendRecv"))("%s %s: req", drv, logAddress);
        }
        py::dict headers("Content-Type"_a = "application/json");
        try {
            py::object reqMode = req.is_none() ? py::object() : py::object(module().attr(KX_NAME("HttpBaseDriver")).attr(KX_NAME("ReqMode")));
            if (hasData || (reqMode && req.equal(reqMode.attr(KX_NAME("REQ_POST"))))) {
                if (net::truthy(auth)) headers["Authorization"] = auth;
                ret = self.attr(KX_NAME("postHttp"))(url, data, headers, timeout);
            } else if (reqMode && req.equal(reqMode.attr(KX_NAME("REQ_DELETE")))) {
                if (net::truthy(auth)) headers["Authorization"] = auth;
                ret = self.attr(KX_NAME("deleteHttp"))(url, data, headers, timeout);
            } else {
                ret = self.attr(KX_NAME("getHttp"))(url, headers, timeout);
            }
        } catch (py::error_already_set &e) {
            if (http::isConnectionFailure(e, true) && net::truthy(self.attr(KX_NAME("isConnected"))(address))) {
                if (!connErrSet(connErr, address))
                    net::log("debug", "%s %s: connection error", driverName(), loggableAddress(address));
                connErr[address] = true;
            }
            throw;
        }
    }
    if (connErrSet(connErr, address))
        net::log("debug", "%s %s: connection back again", driverName(), loggableAddress(address));
    connErr[address] = false;

    py::object body = ret.attr(KX_NAME("data"));
    py::str retdata = body.is_none() ? py::str("")
                      : py::isinstance<py::str>(body) ? py::str(body)
                                                      : py::str(body.attr(KX_NAME("decode"))("utf-8"));
    int status = kx::toInt<int>(ret.attr(KX_NAME("status")));
    if (!usableReply(status, retdata))
        net::driverError("Failed to read request for " + net::str(address) + ": " + std::to_string(status));
    if (!logger.is_none()) logger.attr(KX_NAME("debugSendRecv"))("%s %s: recv %s", drv, logAddress, loggable(retdata));
    return retdata;
}

}  // namespace

// HttpBaseDriver: HTTP requests, address scans with ping and MAC checks.
void addHttpBaseOps(kx::ClassStatement &cls) {
    if (masterLockGuard == nullptr) {
        masterLockGuard = new py::object(net::newLock());
        kx::remakeInChild(*masterLockGuard);
    }
    py::object none = py::none();
    cls.init(&httpInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0, "timeout"_a = 5.0);
    cls.method("close", &httpClose);
    cls.method("isConnected", &isConnected, "address"_a);
    cls.method("addConnected", &addConnected, "address"_a);
    cls.method("removeConnected", &removeConnected, "address"_a);
    cls.method("discover", &http::discover, "address"_a = none, "options"_a = none, "match"_a = none,
               "macStart"_a = none);
    cls.method("initHttp", &initHttp, "Initialize http manager.", "maxsize"_a = 3);
    cls.method("getHttp", &getHttp, "Read http address", "addr"_a, "headers"_a, "timeout"_a = 0);
    cls.method("postHttp", &postHttp, "Post http address", "addr"_a, "body"_a, "headers"_a, "timeout"_a = 0);
    cls.method("deleteHttp", &deleteHttp, "Delete http address", "addr"_a, "body"_a, "headers"_a, "timeout"_a = 0);
    cls.method("_reqHttp", &reqHttp, "meth"_a, "addr"_a, "body"_a, "headers"_a, "timeout"_a = 0);
    cls.method("_sendRcv", &sendRcv, "address"_a, "adr"_a, "data"_a, "stat"_a = none, "auth"_a = none,
               "noLock"_a = false, "timeout"_a = 0, "wait"_a = 0, "req"_a = none);
    cls.staticmethod("_getBroadcastIP", &net::broadcastIP, "ipAddr"_a, "netmask"_a);
    cls.staticmethod("_checkMacs", &http::checkMacs, "ipaddr"_a, "rng"_a, "blacklist"_a = none,
                     "maxNumParallel"_a = 32);
    cls.staticmethod("_macThreadId", &http::macThreadId, "addr"_a, "macs"_a, "sema"_a);
    cls.staticmethod("_getMac", &http::getMac, "addr"_a);
    cls.method("_checkPing", &http::checkPing, "ipaddrs"_a, "blacklist"_a = none, "maxNumParallel"_a = 32);
    cls.method("_pingThreadId", &http::pingThreadId, "addr"_a, "infos"_a, "blacklist"_a, "sema"_a);
}

}  // namespace corvanebase
