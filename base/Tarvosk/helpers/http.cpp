// The module's one shared HTTP connection pool and the GET/POST helpers on it.
#include "Tarvosk/helpers/helpers.hpp"

#include "common/class_builder.hpp"
#include "common/exit_stop.hpp"
#include "common/interop.hpp"

namespace tarvosk {
using namespace pybind11::literals;

namespace {

py::object pool() { return kx::tarvosk().attr("_http"); }

// GET through the shared pool; the response whatever its status.
py::object httpGet(py::object url, py::object headers, py::object timeout) {
    kx::InsideCall inside;
    py::dict kw;
    if (!headers.is_none()) kw["headers"] = headers;
    if (!timeout.is_none()) kw["timeout"] = timeout;
    return pool().attr("request")("GET", url, **kw);
}

// POST of `body` (bytes or text) through the shared pool.
py::object httpPost(py::object url, py::object body, py::object headers, py::object timeout) {
    kx::InsideCall inside;
    py::dict kw;
    kw["body"] = body;
    if (!headers.is_none()) kw["headers"] = headers;
    if (!timeout.is_none()) kw["timeout"] = timeout;
    return pool().attr("request")("POST", url, **kw);
}

// The shared pool's connections register their sockets with the exit stop once connected
// (kx::endAtExit), as the drivers' connections do: at interpreter exit a request that still
// waits for its reply after the exchanges' moment of grace fails at once, instead of
// keeping the exit waiting for its own time-out.
void registerSocket(py::handle conn) {
    py::object sock = py::getattr(conn, "sock", py::none());
    if (!sock.is_none()) kx::endAtExit(sock, kx::ExitKind::Socket);
}

py::object urllib3Connection(const char *name) { return kx::hostModule("urllib3.connection").attr(name); }

void connectHttp(py::object self) {
    urllib3Connection("HTTPConnection").attr("connect")(self);
    registerSocket(self);
}

void connectHttps(py::object self) {
    urllib3Connection("HTTPSConnection").attr("connect")(self);
    registerSocket(self);  // the TLS socket, in place of the plain one it was made from
}

py::object makeClass(const char *name, py::handle base, py::dict ns) {
    return kx::plainSubclass(name, py::make_tuple(base), ns, "kestrix.base.Tarvosk");
}

// A pool class of `scheme` whose connections connect with `connect`.
py::object poolClass(py::object manager, const char *scheme, const char *name, const char *connName,
                     void (*connect)(py::object)) {
    py::object plainPool = manager.attr("pool_classes_by_scheme")[scheme];
    py::dict conn;
    conn["connect"] = kx::instanceMethod(py::cpp_function(connect, py::name("connect"), py::arg("self")));
    py::dict ns;
    ns["ConnectionCls"] = makeClass(connName, plainPool.attr("ConnectionCls"), conn);
    return makeClass(name, plainPool, ns);
}

}  // namespace

void defineHttp(py::module_ &m) {
    py::module_ urllib3 = py::module_::import("urllib3");
    // Time-out 10 s; no retries on connect, read or status; at most 3 redirects.
    // Certificate verification stays at urllib3's default (on).
    py::object retries = urllib3.attr("Retry")("connect"_a = 0, "read"_a = 0, "status"_a = 0, "redirect"_a = 3);
    py::object manager = urllib3.attr("PoolManager")("timeout"_a = 10.0, "retries"_a = retries);
    // A copy: the pool manager's mapping is urllib3's own, shared by every pool manager.
    py::dict classes = manager.attr("pool_classes_by_scheme").attr("copy")();
    classes["http"] = poolClass(manager, "http", "_SharedHTTPConnectionPool", "_SharedHTTPConnection", &connectHttp);
    classes["https"] = poolClass(manager, "https", "_SharedHTTPSConnectionPool", "_SharedHTTPSConnection", &connectHttps);
    manager.attr("pool_classes_by_scheme") = classes;
    m.attr("_http") = manager;
    m.def("httpGet", &httpGet, "HTTP GET through the shared pool.", "url"_a, "headers"_a = py::none(),
          "timeout"_a = py::none());
    m.def("httpPost", &httpPost, "HTTP POST through the shared pool.", "url"_a, "body"_a, "headers"_a = py::none(),
          "timeout"_a = py::none());
}

}  // namespace tarvosk
