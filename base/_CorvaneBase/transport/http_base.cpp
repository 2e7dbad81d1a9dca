// HTTP base driver: the family's connection pool, GET/POST/DELETE requests and the
// request-and-reply exchange with one master.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/http.hpp"
#include "_CorvaneBase/transport/redact.hh"
#include "_CorvaneBase/transport/transport.hpp"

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
    self.attr("_active") = false;
    self.attr("_http") = py::none();
    self.attr("_connected") = py::list();
    self.attr("_hasConnErr") = py::dict();
    self.attr("_firstPing") = true;
    self.attr("_version") = py::none();
    self.attr("_build") = py::none();
    self.attr("_datum") = py::none();
    self.attr("_httpTimeout") = timeout;
    self.attr("_maxNumParallelDiscoveries") = 32;
    moduleAttr("IoddBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    moduleAttr("EthBaseDriver").attr("__init__")(self);
}

void httpClose(py::object self) {
    py::object pool = self.attr("_http");
    if (!pool.is_none()) pool.attr("clear")();
    moduleAttr("IoddBaseDriver").attr("close")(self);
}

bool isConnected(py::object self, py::object address) { return self.attr("_connected").contains(address); }

void addConnected(py::object self, py::object address) {
    py::object connected = self.attr("_connected");
    if (connected.contains(address)) net::driverError("Internal error. Please contact support");
    connected.attr("append")(address);
}

void removeConnected(py::object self, py::object address) {
    py::object connected = self.attr("_connected");
    if (!connected.contains(address)) net::driverError("Internal error. Please contact support");
    connected.attr("remove")(address);
}

void initHttp(py::object self, py::object maxsize) {
    if (!self.attr("_http").is_none()) return;
    py::object pool = moduleAttr("urllib3").attr("PoolManager")("maxsize"_a = maxsize,
                                                                 "timeout"_a = self.attr("_httpTimeout"), "block"_a = true);
    py::dict classes(pool.attr("pool_classes_by_scheme"));
    classes["http"] = http::deadlinePoolClass();
    pool.attr("pool_classes_by_scheme") = classes;
    self.attr("_http") = pool;
}

// One request over the pool: with a time-out of its own without retries or
// redirects, else with the pool's time-out and retry policy. The time-out is the
// overall limit of each attempt (connect, send and the whole reply), and the body is
// read up to the driver's size limit.
py::object reqHttp(py::object self, py::object meth, py::object addr, py::object body, py::object headers,
                   py::object timeout) {
    py::object pool = self.attr("_http");
    if (pool.is_none()) net::driverError(net::driverName(self) + ": HTTP connection pool not initialized");
    py::str url("http://" + net::str(addr));
    py::dict kw("headers"_a = headers, "body"_a = body, "preload_content"_a = false);
    py::object limit = net::truthy(timeout) ? timeout : self.attr("_httpTimeout");
    kw["timeout"] = moduleAttr("urllib3").attr("Timeout")("total"_a = limit);
    if (net::truthy(timeout)) kw["retries"] = false;
    py::object cap = py::getattr(self, "_maxReplySize", py::none());
    long long maxSize = cap.is_none() ? http::kDefaultMaxReplySize : py::int_(cap).cast<long long>();
    std::string host = net::str(addr);
    host = host.substr(0, host.find('/'));
    return http::readCapped(pool.attr("request")(meth, url, **kw), maxSize, host);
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
    if (py::isinstance<py::bytes>(s) || py::isinstance<py::bytearray>(s)) s = s.attr("decode")("utf-8", "replace");
    return py::str(transport::redactSecrets(net::str(s)));
}

// A master address as it may be logged: user information masked.
py::str loggableAddress(py::handle address) { return py::str(transport::redactAddress(net::str(address))); }

// The lock that serialises the exchanges with one master, made on first use.
py::object masterLock(py::object self, py::object address) {
    net::HeldLock guard(*masterLockGuard);
    py::object locks = self.attr("_masterThreadLocks");
    py::object lock = locks.attr("get")(address);
    if (lock.is_none()) {
        lock = net::newLock();
        locks[address] = lock;
    }
    return lock;
}

bool usableReply(int status, const std::string &body) {
    if (status >= 200 && status <= 204) return true;
    return !body.empty() && body.front() == '{' && body.find("\"code\":") != std::string::npos;
}

py::object sendRcv(py::object self, py::object address, py::object adr, py::object data, py::object /*stat*/,
                   py::object auth, py::object /*noLock*/, py::object timeout, py::object /*wait*/,
                   py::object req) {
    self.attr("_lastEventCheckTime")[address] = net::now();
    py::object lock = masterLock(self, address);
    std::string drv = net::driverName(self);
    py::str url(net::str(address) + net::str(adr));
    py::object reqMode = moduleAttr("HttpBaseDriver").attr("ReqMode");
    py::object connErr = self.attr("_hasConnErr");
    py::str logAddress = loggableAddress(address);
    py::object ret;
    {
        net::HeldLock held(lock);
        bool hasData = net::truthy(data);
        if (hasData)
            net::log("debugSendRecv", "%s %s: send %s", drv, logAddress, loggable(data));
        else
            net::log("debugSendRecv", "%s %s: req", drv, logAddress);
        py::dict headers("Content-Type"_a = "application/json");
        try {
            if (hasData || req.equal(reqMode.attr("REQ_POST"))) {
                if (net::truthy(auth)) headers["Authorization"] = auth;
                ret = self.attr("postHttp")(url, data, headers, timeout);
            } else if (req.equal(reqMode.attr("REQ_DELETE"))) {
                if (net::truthy(auth)) headers["Authorization"] = auth;
                ret = self.attr("deleteHttp")(url, data, headers, timeout);
            } else {
                ret = self.attr("getHttp")(url, headers, timeout);
            }
        } catch (py::error_already_set &e) {
            if (http::isConnectionFailure(e, true) && net::truthy(self.attr("isConnected")(address))) {
                if (!net::truthy(connErr.attr("get")(address))) net::log("debug", "%s %s: connection error", drv, logAddress);
                connErr[address] = true;
            }
            throw;
        }
    }
    if (net::truthy(connErr.attr("get")(address))) net::log("debug", "%s %s: connection back again", drv, logAddress);
    connErr[address] = false;

    py::object body = ret.attr("data");
    py::str retdata = body.is_none() ? py::str("")
                      : py::isinstance<py::str>(body) ? py::str(body)
                                                      : py::str(body.attr("decode")("utf-8"));
    int status = ret.attr("status").cast<int>();
    if (!usableReply(status, retdata.cast<std::string>()))
        net::driverError("Failed to read request for " + net::str(address) + ": " + std::to_string(status));
    net::log("debugSendRecv", "%s %s: recv %s", drv, logAddress, loggable(retdata));
    return retdata;
}

}  // namespace

// HttpBaseDriver: HTTP requests, address scans with ping and MAC checks.
void addHttpBaseOps(kx::ClassStatement &cls) {
    if (masterLockGuard == nullptr) masterLockGuard = new py::object(net::newLock());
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
