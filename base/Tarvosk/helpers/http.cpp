// The module's one shared HTTP connection pool and the GET/POST helpers on it.
#include "Tarvosk/helpers/helpers.hpp"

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

}  // namespace

void defineHttp(py::module_ &m) {
    py::module_ urllib3 = py::module_::import("urllib3");
    // Time-out 10 s; no retries on connect, read or status; at most 3 redirects.
    // Certificate verification stays at urllib3's default (on).
    py::object retries = urllib3.attr("Retry")("connect"_a = 0, "read"_a = 0, "status"_a = 0, "redirect"_a = 3);
    m.attr("_http") = urllib3.attr("PoolManager")("timeout"_a = 10.0, "retries"_a = retries);
    m.def("httpGet", &httpGet, "HTTP GET through the shared pool.", "url"_a, "headers"_a = py::none(),
          "timeout"_a = py::none());
    m.def("httpPost", &httpPost, "HTTP POST through the shared pool.", "url"_a, "body"_a, "headers"_a = py::none(),
          "timeout"_a = py::none());
}

}  // namespace tarvosk
