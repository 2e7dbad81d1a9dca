#pragma once
// Operations of HttpBaseDriver that live outside http_base.cpp: the address scan and
// its ping and MAC probes (http_scan.cpp).
#include <pybind11/pybind11.h>

#include <string>

namespace corvanebase::http {
namespace py = pybind11;

py::object discover(py::object self, py::object address, py::object options, py::object match, py::object macStart);
py::dict checkMacs(py::object ipaddr, py::object rng, py::object blacklist, py::object maxNumParallel);
void macThreadId(py::object addr, py::object macs, py::object sema);
py::object getMac(py::object addr);
py::dict checkPing(py::object self, py::object ipaddrs, py::object blacklist, py::object maxNumParallel);
void pingThreadId(py::object self, py::object addr, py::object infos, py::object blacklist, py::object sema);

// True when the error is urllib3's MaxRetryError or ConnectTimeoutError (a refused
// connection included), with `readTimeout` also its ReadTimeoutError.
bool isConnectionFailure(py::error_already_set &e, bool readTimeout);

// The pool manager class of the base drivers: urllib3's, counting the host of each leg of
// a request (http_base.cpp).
py::object managerClass();

// The connection pool class of the base drivers' pools: its connections read each reply
// by a deadline, the request's overall time-out (http_limits.cpp).
py::object deadlinePoolClass();

// The body of `resp` (opened without preloading) read into the response, at most `cap`
// bytes; a larger body closes the connection and raises DriverException naming `address`
// and the limit. A reply that is not chunked and has Content-Length values that are not
// one valid length is refused (invalidLength) before its body is read.
py::object readCapped(py::object resp, long long cap, const std::string &address);

// Finalizes a response whose body has been read and whose connection was given back, with
// no Python step (see http_limits.cpp): its finalization could otherwise run a signal
// handler whose exception io's finalizer drops.
void settleResponse(py::handle resp);

// Raises DriverException: the reply from `address` is larger than the limit `cap`.
[[noreturn]] void replyTooLarge(const std::string &address, long long cap);

// Raises DriverException: the reply from `address` has Content-Length values (`values`,
// all of them joined by ", ") that are not one length (httpwire::contentLength).
[[noreturn]] void invalidLength(const std::string &address, py::handle values);

// urllib3's InvalidHeader for Content-Length values that differ (raised while it makes the
// response, after it has closed the connection) becomes invalidLength(); any other error
// is left as it is.
void translateInvalidLength(py::error_already_set &e, const std::string &address);

// A request that the fast path carried: its response, and whether its body is still to
// be read (by readCapped) because urllib3 made the request after all (a retry, a
// redirect) or because the body needs decoding.
struct FastReply {
    py::object response;  // null: the request takes urllib3's path from the start
    bool unread = false;
};

// The request on a connection that the host's pool of `manager` hands out connected, when
// urllib3 would send it unchanged (http_fast.cpp); `timeout` is the request's
// urllib3 Timeout, `limit` its overall seconds, `ownTimeout` whether it runs without
// retries; bodies are read up to `cap` bytes (`host` names the master in that failure).
FastReply fastRequest(py::handle manager, py::handle meth, const std::string &address, py::handle body,
                      py::handle headers, py::handle timeout, py::handle limit, bool ownTimeout, long long cap,
                      const std::string &host);

// Default limit of a reply body (driver option "maxReplySize").
constexpr long long kDefaultMaxReplySize = 16LL * 1024 * 1024;

}  // namespace corvanebase::http
