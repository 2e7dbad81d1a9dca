// The short way of a base driver's HTTP request: when the host's pool hands out a
// connection that is already connected, the request is written and its reply read here
// (http_wire.cc), with the interpreter lock released while the socket is waited on, and
// the reply is handed back as urllib3's own response object.
//
// urllib3 keeps what it does well: the pools per host, the limit of connections per host
// (`_get_conn` waits for a free one), making connections, and every retry and redirect.
// The short way writes the very bytes urllib3 would write for the call and reads the reply
// by the rules of http.client, and it ends each failure as urllib3 would end it:
//   - the connection was found dead before any byte of the request went out: it is closed
//     and urllib3 runs the request from the start (a new connection, its own retries);
//   - a failure before the reply's head was complete goes through the request's retry
//     policy with the error urllib3 would have (its read time-out, or "Connection aborted."
//     around the cause); a retry runs on urllib3's path, a request that may not be repeated
//     (POST) is never sent twice;
//   - a failure while the body is read raises what urllib3's body read raises.
// Anything the short way does not cover (a request without a connected connection, a
// header urllib3 treats specially, an address urllib3 would rewrite, a pool manager or pool
// that is not this module's) takes urllib3's path unchanged.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/http.hpp"
#include "_CorvaneBase/transport/http_wire.hh"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/http_pools.hpp"
#include "common/interned.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace pybind11::literals;

namespace corvanebase::http {
namespace {

namespace wire = transport::httpwire;

// Objects of the host looked up on first use and kept for the process.
struct Hosted {
    py::object poolManager, headerDict, response, retry, noRetries, bytesIO, log, urljoin;
    py::object protocolError, readTimeoutError, incompleteRead, maxRetryError;
    py::object remoteDisconnected, badStatusLine, unknownProtocol, lineTooLong, httpException, httpIncompleteRead;
    std::string userAgent;
    py::str idle{"Idle"}, get{"GET"};
    // The attributes that urllib3's constructors give a response and a header dictionary,
    // taken from objects they made (empty when they are not the ones expected: then the
    // short way steps aside).
    py::dict responseAttrs, headerAttrs;
    py::object queueBuffer, readOut;
};

// A response made by urllib3's constructor for a plain reply (a body, its Content-Length,
// no transfer coding), whose attributes, with the reply's values in place, make each
// further response of that kind.
void takeTemplates(Hosted &h) {
    py::object headers = h.headerDict();
    headers.attr("add")("Content-Length", "1");
    py::dict own = headers.attr("__dict__");
    if (own.size() == 1 && own.contains("_container")) h.headerAttrs = own;
    py::object proto = h.response("body"_a = py::bytes("x"), "headers"_a = headers, "status"_a = 200, "version"_a = 11,
                                  "version_string"_a = "HTTP/1.1", "reason"_a = "OK", "preload_content"_a = false,
                                  "decode_content"_a = true, "original_response"_a = py::none(), "pool"_a = py::none(),
                                  "connection"_a = py::none(), "msg"_a = py::none(), "retries"_a = py::none(),
                                  "enforce_content_length"_a = true, "request_method"_a = "GET", "request_url"_a = "/");
    py::dict attrs = proto.attr("__dict__");
    static constexpr const char *kKnown[] = {
        "headers", "status", "version", "version_string", "reason", "decode_content", "_has_decoded_content",
        "_request_url", "_retries", "chunked", "_decoder", "_decoder_initialized", "enforce_content_length",
        "auto_close", "_body", "_uncached_read_occurred", "_fp", "_original_response", "_fp_bytes_read", "msg",
        "_pool", "_connection", "_sock_shutdown", "chunk_left", "length_remaining", "_decoded_buffer"};
    bool known = attrs.size() == std::size(kKnown);
    for (const char *name : kKnown) known = known && attrs.contains(name);
    if (!known || !py::object(attrs["length_remaining"]).equal(py::int_(1)) ||
        !py::object(attrs["chunked"]).equal(py::bool_(false)))
        return;
    h.queueBuffer = py::type::of(py::object(attrs["_decoded_buffer"]));
    h.readOut = h.bytesIO();  // the body's source once it has been read: closed, it gives nothing more
    h.readOut.attr("close")();
    h.responseAttrs = py::reinterpret_steal<py::dict>(PyDict_Copy(attrs.ptr()));
}

const Hosted &hosted();

// The urllib3 release the short way was tested with, the one that pyproject.toml admits (and
// constraints.txt installs): the short way gives what that release gives, down to the bytes
// of a header value, so with any other release every request takes urllib3's own path.
// Moving to another release changes all three, with the whole suite run.
constexpr std::string_view kTestedVersion = "2.8.1";

// The private parts of urllib3 and http.client that the short way uses, each checked for
// being there with the shape it expects. Returns why the short way cannot serve, or
// nothing when it can.
std::string missingPart(const Hosted &h) {
    py::object version = kx::hostModule("urllib3").attr("__version__");
    std::string text = py::str(version).cast<std::string>();
    if (text != kTestedVersion)
        return "urllib3 " + text + " is not a version it was tested with (" + std::string(kTestedVersion) + ")";
    auto lacks = [](py::handle obj, const char *name) { return !PyObject_HasAttrString(obj.ptr(), name); };
    py::object poolClass = kx::hostModule("urllib3.connectionpool").attr("HTTPConnectionPool");
    for (const char *name : {"_get_conn", "_put_conn", "urlopen", "is_same_host"})
        if (lacks(poolClass, name)) return std::string("urllib3's connection pool has no ") + name;
    py::object manager = h.poolManager("maxsize"_a = 1);
    py::object pools = kx::optionalAttr(manager, KX_NAME("pools"));
    if (!PyDict_Check(kx::optionalAttr(pools, KX_NAME("_container")).ptr()) ||
        !PyDict_CheckExact(kx::optionalAttr(manager, KX_NAME("connection_pool_kw")).ptr()) ||
        lacks(manager, "connection_from_host") || lacks(pools.attr("_container"), "move_to_end"))
        return "urllib3's pool manager does not keep its pools as expected (pools._container)";
    py::object pool = poolClass("127.0.0.1", "port"_a = 1);
    if (!PyLong_CheckExact(kx::optionalAttr(pool, KX_NAME("num_requests")).ptr()) || lacks(pool, "retries"))
        return "urllib3's connection pool has no request count (num_requests)";
    py::object conn = kx::hostModule("urllib3.connection").attr("HTTPConnection")("127.0.0.1", "port"_a = 1);
    if (!kx::optionalAttr(conn, KX_NAME("_HTTPConnection__state")).equal(h.idle) || !kx::optionalAttr(conn, KX_NAME("sock")).is_none())
        return "http.client's connection has no state as expected (_HTTPConnection__state)";
    if (h.responseAttrs.empty() || h.headerAttrs.empty())
        return "urllib3's response or header dictionary has another attribute layout (_fp, _fp_bytes_read, _body, ...)";
    for (const char *name : {"drain_conn", "get_redirect_location", "release_conn"})
        if (lacks(h.response, name)) return std::string("urllib3's response has no ") + name;
    if (lacks(h.headerDict, "_prepare_for_method_change")) return "urllib3's header dictionary has no _prepare_for_method_change";
    py::object retry = h.retry();
    for (const char *name : {"increment", "sleep", "sleep_for_retry", "is_retry", "status_forcelist", "raise_on_status",
                             "remove_headers_on_redirect", "raise_on_redirect", "history"})
        if (lacks(retry, name)) return std::string("urllib3's retry policy has no ") + name;
    return {};
}

// The objects of the host for the short way, or null when it steps aside for the life of
// the process: switched off (KX_HTTP_SHORT_WAY=0), or urllib3 not as the short way knows
// it. Decided at first use, with one debug line saying why it steps aside; a check that a
// request to stop cut short decides nothing.
const Hosted *shortWay() {
    static const Hosted *h = nullptr;  // never destroyed: the interpreter may be gone at exit
    static bool decided = false;
    if (decided) return h;
    std::string why;
    const char *sw = std::getenv("KX_HTTP_SHORT_WAY");
    if (sw != nullptr && std::string_view(sw) == "0") {
        why = "switched off (KX_HTTP_SHORT_WAY=0)";
    } else {
        try {
            const Hosted &made = hosted();
            why = missingPart(made);
            if (why.empty()) h = &made;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {  // a part missing or not callable as expected
            std::optional<py::error_already_set> failure = kx::caughtFailure();
            // A request to stop (KeyboardInterrupt, SystemExit) is no answer: it goes on,
            // and the next request checks again.
            if (!failure) throw;
            why = "urllib3 lacks a part it uses (" + std::string(failure->what()) + ")";
        }
    }
    decided = true;
    if (!why.empty()) {
        std::string line = "HTTP requests take urllib3's own path: " + why;
        py::object logger = kx::apiLogger();
        if (logger.is_none()) logger = kx::hostModule("logging").attr("getLogger")("kestrix.base");
        logger.attr("debug")("%s", line);
    }
    return h;
}

const Hosted &hosted() {
    static Hosted *h = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (h == nullptr) {
        py::module_ u = kx::hostModule("urllib3");
        py::module_ exc = kx::hostModule("urllib3.exceptions");
        py::module_ client = kx::hostModule("http.client");
        py::object retry = kx::hostModule("urllib3.util.retry").attr("Retry");
        std::unique_ptr<Hosted> made(new Hosted{
            u.attr("PoolManager"),
            kx::hostModule("urllib3._collections").attr("HTTPHeaderDict"),
            kx::hostModule("urllib3.response").attr("HTTPResponse"),
            retry,
            retry.attr("from_int")(false, "redirect"_a = false),
            kx::hostModule("io").attr("BytesIO"),
            kx::hostModule("logging").attr("getLogger")("urllib3.connectionpool"),
            kx::hostModule("urllib.parse").attr("urljoin"),
            exc.attr("ProtocolError"),
            exc.attr("ReadTimeoutError"),
            exc.attr("IncompleteRead"),
            exc.attr("MaxRetryError"),
            client.attr("RemoteDisconnected"),
            client.attr("BadStatusLine"),
            client.attr("UnknownProtocol"),
            client.attr("LineTooLong"),
            client.attr("HTTPException"),
            client.attr("IncompleteRead"),
            py::str(kx::hostModule("urllib3.connection").attr("_get_default_user_agent")()).cast<std::string>(),
        });
        takeTemplates(*made);
        h = made.release();
    }
    return *h;
}

py::str latin1(std::string_view s) {
    PyObject *o = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// The characters of a latin-1 text (one byte each), or none for a wider text.
bool latin1View(PyObject *s, std::string_view &out) {
    if (!PyUnicode_CheckExact(s) || PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) return false;
    out = std::string_view(reinterpret_cast<const char *>(PyUnicode_DATA(s)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
    return true;
}

bool tokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool plainValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The caller's headers when urllib3 sends them unchanged, in order; false for any header
// that urllib3 treats specially or might refuse.
bool plainHeaders(py::handle headers, std::vector<wire::Header> &out) {
    if (!PyDict_CheckExact(headers.ptr())) return false;
    static constexpr std::string_view kOwn[] = {"host", "accept-encoding", "user-agent", "content-length",
                                                "transfer-encoding"};
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(headers.ptr(), &pos, &key, &value)) {
        std::string_view name, text;
        if (!latin1View(key, name) || !latin1View(value, text) || name.empty()) return false;
        for (char c : name)
            if (!tokenChar(c)) return false;
        for (char c : text)
            if (!plainValueChar(static_cast<unsigned char>(c))) return false;
        if (text == "@@@SKIP_HEADER@@@") return false;
        for (std::string_view own : kOwn)
            if (sameName(name, own)) return false;
        for (const auto &[n, v] : out)
            if (sameName(n, name)) return false;
        out.emplace_back(std::string(name), std::string(text));
    }
    return true;
}

// "host[:port][/path?query]" when urllib3 would send it as it is: a plain host name or IPv4
// address, a port, a path and query of characters that need no encoding.
struct Address {
    std::string host;  // lower case
    long port = -1;    // -1: none given
    std::string_view target;
    std::string hostHeader;
};

bool plainAddress(std::string_view addr, Address &a) {
    std::size_t slash = addr.find('/');
    if (slash == 0) return false;
    std::string_view hostport = addr.substr(0, slash);
    std::size_t colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'))
            return false;
        a.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (colon != std::string_view::npos) {
        std::string_view digits = hostport.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        long port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return false;
        a.port = port;
    }
    a.target = slash == std::string_view::npos ? std::string_view("/") : addr.substr(slash);  // no path: "/"
    std::string_view path = a.target.substr(0, a.target.find('?'));
    for (std::size_t i = 0; i < a.target.size(); ++i) {
        char c = a.target[i];
        if (c == '%') {
            auto upperHex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
            if (i + 2 >= a.target.size() || !upperHex(a.target[i + 1]) || !upperHex(a.target[i + 2])) return false;
            continue;
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr))
            return false;
    }
    // dot segments and empty segments are rewritten by urllib3
    if (path.find("//") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string_view seg = path.substr(i + 1, path.find('/', i + 1) - (i + 1));
        if (seg == "." || seg == "..") return false;
    }
    std::string_view shown = a.host;
    while (!shown.empty() && shown.back() == '.') shown.remove_suffix(1);
    a.hostHeader = std::string(shown);
    if (a.port >= 0 && a.port != 80) a.hostHeader += ":" + std::to_string(a.port);
    return true;
}

// The pool of the address's host in `manager`, as connection_from_host gives it. The
// lookup is remembered on the manager (the pool by a weak reference, so that a pool the
// manager dropped goes away as it would) and used while the manager still holds that pool
// under its key and its pool settings are unchanged; it is then marked used, as a lookup
// of the manager marks it.
py::object hostPool(py::handle manager, const Address &a) {
    py::str key(a.host + ":" + std::to_string(a.port));
    py::object kw = manager.attr(KX_NAME("connection_pool_kw"));
    py::object container = kx::optionalAttr(kx::optionalAttr(manager, KX_NAME("pools")), KX_NAME("_container"));
    bool remember = PyDict_Check(container.ptr()) && PyDict_CheckExact(kw.ptr());
    py::object cache = kx::optionalAttr(manager, KX_NAME("_kxHostPools"));
    if (remember && PyDict_CheckExact(cache.ptr())) {
        PyObject *entry = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        if (entry) {
            py::handle ref = PyTuple_GET_ITEM(entry, 0), poolKey = PyTuple_GET_ITEM(entry, 1);
            py::object pool = py::reinterpret_borrow<py::object>(ref)();
            PyObject *held = PyDict_GetItemWithError(container.ptr(), poolKey.ptr());  // borrowed
            if (!held && PyErr_Occurred()) throw py::error_already_set();
            int same = held == pool.ptr() ? PyObject_RichCompareBool(kw.ptr(), PyTuple_GET_ITEM(entry, 2), Py_EQ) : 0;
            if (same < 0) throw py::error_already_set();
            if (same) {
                try {
                    PyObject *moved = PyObject_CallMethodOneArg(container.ptr(), KX_NAME("move_to_end").ptr(), poolKey.ptr());
                    if (!moved) throw py::error_already_set();
                    Py_DECREF(moved);
                    return pool;
                } catch (py::error_already_set &e) {  // dropped by another thread just now
                    if (!e.matches(PyExc_KeyError)) throw;
                }
            }
        }
    }
    py::object pool = manager.attr(KX_NAME("connection_from_host"))(
        a.host, "port"_a = a.port >= 0 ? py::object(py::int_(a.port)) : py::object(py::none()), "scheme"_a = "http");
    if (!remember) return pool;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(container.ptr(), &pos, &k, &v)) {
        if (v != pool.ptr()) continue;
        if (!PyDict_CheckExact(cache.ptr())) {
            cache = py::dict();
            manager.attr(KX_NAME("_kxHostPools")) = cache;
        }
        cache[key] = py::make_tuple(py::weakref(pool), py::handle(k),
                                    py::reinterpret_steal<py::object>(PyDict_Copy(kw.ptr())));
        break;
    }
    return pool;
}

py::object osError(int err) {
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err));
    if (!e) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(e);
}

[[noreturn]] void raiseObject(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// ProtocolError("Connection broken: <cause!r>", cause): a failure while the body is read.
[[noreturn]] void raiseBroken(py::object cause) {
    raiseObject(hosted().protocolError("Connection broken: " + py::repr(cause).cast<std::string>(), cause));
}

// A connection taken from its pool, and given back on every way out: kept for the next
// request, or closed (then the pool gets None in its place, as urllib3 gives it after a
// failure, so that it makes a new connection).
struct Checkout {
    py::object pool, conn;
    bool given = false;

    explicit Checkout(py::object p) : pool(std::move(p)), conn(pool.attr(KX_NAME("_get_conn"))()) {}
    Checkout(const Checkout &) = delete;
    Checkout &operator=(const Checkout &) = delete;

    // `keep`: the connection may carry the next request; else it is closed. A closed
    // connection goes back itself after a complete reply (`finished`), as urllib3 puts
    // back a connection whose reply said it closes. A failure to close is reported as
    // unraisable, but a request to stop raised meanwhile (a signal handler runs at the
    // first Python step) goes on once the connection's place is given back.
    void release(bool keep, bool finished = false) {
        given = true;
        std::optional<py::error_already_set> stop;
        if (!keep) {
            try {
                conn.attr(KX_NAME("close"))();
            } catch (py::error_already_set &e) {
                if (kx::requestToStop(e))
                    stop.emplace(std::move(e));
                else
                    e.discard_as_unraisable("closing an HTTP connection");
            }
        }
        pool.attr(KX_NAME("_put_conn"))(keep || finished ? conn : py::object(py::none()));
        if (stop) throw std::move(*stop);
    }

    // release(false) on the way out of a failure, whose own error goes on: a failure of the
    // clean-up is reported as unraisable, a request to stop raised by it goes on instead.
    void releaseAfterFailure() {
        if (given) return;
        try {
            release(false);
        } catch (py::error_already_set &e) {
            if (kx::requestToStop(e)) throw;
            e.discard_as_unraisable("returning an HTTP connection");
        }
    }

    // The last resort of a way out that releaseAfterFailure() did not take (fastRequest
    // takes it on every failure but a thread's forced unwind).
    ~Checkout() {
        // A thread ended by the host at interpreter exit unwinds without a thread state:
        // the connection is not touched then (the interpreter is going away with it).
        if (given || !kx::hasThreadState()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            release(false);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("returning an HTTP connection");
        }
        PyErr_Restore(type, value, trace);
    }
};

#if PY_VERSION_HEX >= 0x030D0000
bool interpreterFinalizing() { return Py_IsFinalizing() != 0; }
#else
bool interpreterFinalizing() { return _Py_IsFinalizing() != 0; }
#endif

// Parks the calling thread for good, touching nothing of Python.
[[noreturn]] void park() {
    for (;;) ::pause();
}

// The interpreter lock let go around a wait that touches no Python object, and taken back
// by takeBack() (not by a destructor, where it can be helped).
//
// Taking it back once the interpreter finalises is what Python < 3.14 does not survive in
// C++ code: PyEval_RestoreThread ends the thread with pthread_exit, whose forced unwind runs
// the C++ destructors of the frames above with no thread state, and ends the process
// ("terminate called without an active exception") where it crosses a destructor, as
// pybind11's gil_scoped_release restores in its destructor. The threads that get here after
// the package stopped its own at exit are daemon threads (the interpreter joins the others
// before it finalises), so a thread that finds the interpreter finalising parks for good
// instead, as Python 3.14 parks every such thread: nothing of it runs again, and the process
// ends around it. Finalisation that begins between the check and PyEval_RestoreThread still
// ends the thread there, outside any destructor of this guard, and the guards of the HTTP
// code that call Python (Checkout, HeldLock) do nothing without a thread state.
class ReleasedGil {
public:
    ReleasedGil() : saved_(PyEval_SaveThread()) {}
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

    void takeBack() {
        PyThreadState *saved = std::exchange(saved_, nullptr);
        if (saved == nullptr) return;
        if (interpreterFinalizing()) park();
        PyEval_RestoreThread(saved);
    }
    void letGo() {
        if (saved_ == nullptr) saved_ = PyEval_SaveThread();
    }
    // Only for a C++ exception out of the wait (none is expected).
    ~ReleasedGil() { takeBack(); }

private:
    PyThreadState *saved_;
};

// One request: what the caller gave and where it goes.
struct Call {
    py::object manager, pool, method, body, headers, timeout;
    std::string methodName, address;
    py::str url;  // the path and query
    bool ownTimeout;
    long long cap;
    std::string host;  // for the messages that name the master
};

// The headers as urllib3's pool request gets them: the mapping given (or the manager's
// headers), a header dictionary for a method with a body.
py::object poolHeaders(const Call &c) {
    if (c.methodName == "POST") return hosted().headerDict(c.headers);
    return c.headers;
}

// urllib3's path for the rest of a request whose attempt failed before the reply's head
// came: the retry policy decides (raising the error, or its MaxRetryError); a retry runs
// through the pool.
py::object retryAfterFailure(const Call &c, py::object error) {
    const Hosted &h = hosted();
    py::object cause = error;
    bool timeout = PyObject_IsInstance(error.ptr(), h.readTimeoutError.ptr()) == 1;
    if (!timeout) error = h.protocolError("Connection aborted.", cause);
    py::object retries = h.retry.attr("from_int")(c.ownTimeout ? py::object(py::bool_(false)) : py::object(py::none()),
                                                  "redirect"_a = false, "default"_a = c.pool.attr("retries"));
    retries = retries.attr("increment")(c.method, c.url, "error"_a = error, "_pool"_a = c.pool, "_stacktrace"_a = py::none());
    retries.attr("sleep")();
    py::dict extra;
    extra["__urllib3-retry-warning"] = py::dict("host"_a = c.pool.attr("host"));
    h.log.attr("warning")("Retrying (%r) after connection broken by '%r': %s", retries, cause, c.url, "extra"_a = extra);
    return c.pool.attr("urlopen")(c.method, c.url, c.body, poolHeaders(c), retries, false, false, "timeout"_a = c.timeout,
                                  "pool_timeout"_a = py::none(), "release_conn"_a = false, "chunked"_a = false,
                                  "body_pos"_a = py::none(), "preload_content"_a = false, "decode_content"_a = true);
}

// The error of an attempt that ended before the reply's head was complete.
py::object headFailure(const wire::Outcome &out, const wire::ReplyParser &reply) {
    const Hosted &h = hosted();
    if (out.sendTimedOut) return py::reinterpret_borrow<py::object>(PyExc_TimeoutError)("timed out");
    if (out.sendError && !(out.sendError == EPIPE || out.sendError == ECONNRESET)) return osError(out.sendError);
    if (out.timedOut) return py::none();  // made by the caller, which knows the pool
    if (out.recvError) return osError(out.recvError);
    switch (reply.failure()) {
    case wire::Failure::NoReply:
        return h.remoteDisconnected("Remote end closed connection without response");
    case wire::Failure::BadStatusLine:
        return h.badStatusLine(latin1(reply.detail()));
    case wire::Failure::UnknownProtocol:
        return h.unknownProtocol(latin1(reply.detail()));
    case wire::Failure::LineTooLong:
        return h.lineTooLong(reply.detail());
    default:
        return h.httpException("got more than " + std::to_string(wire::kMaxHeaderLines) + " headers");
    }
}

// Raises what urllib3's body read raises for a reply that failed after its head.
[[noreturn]] void bodyFailure(const Call &c, const wire::Outcome &out, const wire::ReplyParser &reply) {
    const Hosted &h = hosted();
    if (out.timedOut) raiseObject(h.readTimeoutError(c.pool, py::none(), "Read timed out."));
    if (out.recvError) raiseBroken(osError(out.recvError));
    switch (reply.failure()) {
    case wire::Failure::TooLarge:
        replyTooLarge(c.host, c.cap);
    case wire::Failure::InvalidLength:
        invalidLength(c.host, latin1(reply.detail()));
    case wire::Failure::Incomplete:
        raiseBroken(h.incompleteRead(reply.partial(), py::int_(reply.missing())));
    case wire::Failure::LineTooLong:
        raiseBroken(h.lineTooLong(reply.detail()));
    default:
        raiseBroken(h.httpIncompleteRead(py::bytes(reply.body().substr(0, reply.partial()))));
    }
}

// An instance of `cls` made without its constructor, with `attrs` as its attributes.
py::object newWithAttrs(py::handle cls, py::dict attrs) {
    py::object obj = cls.attr("__new__")(cls);
    // A dictionary of its own at a fixed place is taken as it is; an instance whose attributes
    // the interpreter manages (kept inline) gets them added to its own.
    bool managed = PyType_HasFeature(Py_TYPE(obj.ptr()), Py_TPFLAGS_MANAGED_DICT);
    if (!managed && Py_TYPE(obj.ptr())->tp_dictoffset > 0) {
        if (PyObject_GenericSetDict(obj.ptr(), attrs.ptr(), nullptr) < 0) throw py::error_already_set();
        return obj;
    }
    PyObject *own = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!own) throw py::error_already_set();
    int failed = PyDict_Update(own, attrs.ptr());
    Py_DECREF(own);
    if (failed < 0) throw py::error_already_set();
    return obj;
}

// The response from the template: for a reply with a body, one Content-Length (valid),
// no transfer or content coding, a status that has a body, and a fresh retry policy.
py::object responseFromTemplate(const Call &c, const wire::ReplyParser &reply, py::handle retries, py::object &announced) {
    const Hosted &h = hosted();
    if (h.responseAttrs.empty() || h.headerAttrs.empty() || reply.body().empty() || reply.status() < 200 || reply.status() == 204 ||
        reply.status() == 304)
        return py::object();
    std::optional<std::int64_t> length;
    py::dict container;
    for (const auto &[name, value] : reply.headers()) {
        std::string lower(name);
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "transfer-encoding" || lower == "content-encoding") return py::object();
        if (lower == "content-length") {
            if (length) return py::object();
            length = wire::parseInt(value, 10);
            if (!length || *length < 0) return py::object();
        }
        py::str key(lower);
        PyObject *known = PyDict_GetItemWithError(container.ptr(), key.ptr());  // borrowed
        if (known) {
            if (PyList_Append(known, latin1(value).ptr()) < 0) throw py::error_already_set();
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list values;
            values.append(latin1(name));
            values.append(latin1(value));
            container[key] = values;
        }
    }
    if (!length) return py::object();
    py::object history = kx::optionalAttr(retries, KX_NAME("history"));
    if (!(PyTuple_CheckExact(history.ptr()) && PyTuple_GET_SIZE(history.ptr()) == 0)) return py::object();
    py::dict headerAttrs;
    headerAttrs["_container"] = container;
    py::object headers = newWithAttrs(h.headerDict, headerAttrs);
    py::dict attrs = py::reinterpret_steal<py::dict>(PyDict_Copy(h.responseAttrs.ptr()));
    attrs["headers"] = headers;
    attrs["status"] = reply.status();
    attrs["version"] = reply.version();
    attrs["reason"] = latin1(reply.reason());
    attrs["_request_url"] = c.url;
    attrs["_retries"] = retries;
    attrs["_body"] = py::bytes(reply.body());
    attrs["_pool"] = c.pool;
    // as urllib3's response is once its body has been read
    attrs["_fp"] = h.readOut;
    attrs["_fp_bytes_read"] = py::int_(reply.body().size());
    attrs["length_remaining"] = py::int_(0);
    attrs["_decoded_buffer"] = h.queueBuffer();
    announced = py::int_(*length);
    return newWithAttrs(h.response, attrs);
}

// `announced`: the body length the response knew when it was made (for the log).
py::object responseOf(const Call &c, const wire::ReplyParser &reply, py::object retries, bool &encoded,
                      py::object &announced) {
    const Hosted &h = hosted();
    encoded = false;
    if (py::object made = responseFromTemplate(c, reply, retries, announced)) return made;
    py::object headers = h.headerDict();
    py::object add = headers.attr(KX_NAME("add"));
    for (const auto &[name, value] : reply.headers()) add(latin1(name), latin1(value));
    encoded = reply.header("content-encoding").has_value();
    py::object body = py::bytes(reply.body());
    if (encoded) body = h.bytesIO(body);  // read (and decoded) by the caller
    py::object resp = h.response("body"_a = body, "headers"_a = headers, "status"_a = reply.status(), "version"_a = reply.version(),
                      "version_string"_a = "HTTP/1.1", "reason"_a = latin1(reply.reason()), "preload_content"_a = false,
                      "decode_content"_a = true, "original_response"_a = py::none(), "pool"_a = c.pool,
                      "connection"_a = py::none(), "msg"_a = py::none(), "retries"_a = retries,
                      "enforce_content_length"_a = true, "request_method"_a = c.method, "request_url"_a = c.url);
    announced = resp.attr(KX_NAME("length_remaining"));
    if (!encoded) {  // as urllib3's response is once its body has been read
        resp.attr(KX_NAME("_fp")) = h.readOut;
        resp.attr(KX_NAME("_fp_bytes_read")) = py::int_(reply.body().size());
        if (!announced.is_none()) resp.attr(KX_NAME("length_remaining")) = py::int_(0);
    }
    return resp;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

py::object managerRedirect(const Call &c, py::object resp, bool &raw);

// What urllib3 does with a complete response after the attempt (`retries`: its retry
// policy): the pool's retry on a status that asks for it, then the manager's redirect.
// `raw` becomes true when a new request was made (its body is still to be read).
py::object afterResponse(const Call &c, py::object resp, py::object retries, bool &raw) {
    if (c.ownTimeout) return resp;  // no retries: a redirect is returned as it is
    const Hosted &h = hosted();
    int status = kx::toInt<int>(resp.attr(KX_NAME("status")));
    if (status == 413 || status == 429 || status == 503 || net::truthy(retries.attr("status_forcelist"))) {
        bool retryAfter = net::truthy(resp.attr(KX_NAME("headers")).attr(KX_NAME("get"))("Retry-After"));
        if (net::truthy(retries.attr("is_retry")(c.method, status, retryAfter))) {
            py::object next;
            try {
                next = retries.attr("increment")(c.method, c.url, "response"_a = resp, "_pool"_a = c.pool);
            } catch (py::error_already_set &e) {
                if (!e.matches(h.maxRetryError) || net::truthy(retries.attr("raise_on_status"))) throw;
                return resp;
            }
            resp.attr("drain_conn")();
            next.attr("sleep")(resp);
            h.log.attr("debug")("Retry: %s", c.url);
            resp = c.pool.attr("urlopen")(c.method, c.url, c.body, poolHeaders(c), "retries"_a = next, "redirect"_a = false,
                                          "assert_same_host"_a = false, "timeout"_a = c.timeout, "pool_timeout"_a = py::none(),
                                          "release_conn"_a = false, "chunked"_a = false, "body_pos"_a = py::none(),
                                          "preload_content"_a = false, "decode_content"_a = true);
            raw = true;
        }
    }
    return managerRedirect(c, resp, raw);
}

// The manager's redirect of a response (PoolManager.urlopen follows it after the pool's
// work is done). `raw` becomes true when it was followed.
py::object managerRedirect(const Call &c, py::object resp, bool &raw) {
    if (c.ownTimeout) return resp;  // no retries: a redirect is returned as it is
    const Hosted &h = hosted();
    int status = kx::toInt<int>(resp.attr(KX_NAME("status")));
    if (!isRedirect(status)) return resp;
    py::object location = resp.attr("get_redirect_location")();
    if (!net::truthy(location)) return resp;
    // the manager's redirect, as PoolManager.urlopen follows it
    py::str full("http://" + c.address);
    location = h.urljoin(full, location);
    py::object method = c.method, body = c.body, headers = poolHeaders(c);
    if (status == 303) {
        method = h.get;
        body = py::none();
        headers = h.headerDict(headers).attr("_prepare_for_method_change")();
    }
    py::object retries = resp.attr(KX_NAME("retries"));
    if (!py::isinstance(retries, h.retry)) retries = h.retry.attr("from_int")(retries, "redirect"_a = true);
    // the headers unsafe to forward to another host, and Host
    if (!headers.is_none() && !net::truthy(c.pool.attr("is_same_host")(location))) {
        py::object unsafe = retries.attr("remove_headers_on_redirect");
        py::object kept = headers.attr("copy")();
        for (py::handle name : headers) {
            py::object lower = name.attr("lower")();
            if (unsafe.contains(lower) || lower.equal(py::str("host"))) kept.attr("pop")(name, py::none());
        }
        headers = kept;
    }
    py::object next;
    try {
        next = retries.attr("increment")(method, full, "response"_a = resp, "_pool"_a = c.pool);
    } catch (py::error_already_set &e) {
        if (!e.matches(h.maxRetryError)) throw;
        if (net::truthy(retries.attr("raise_on_redirect"))) {
            resp.attr("drain_conn")();
            throw;
        }
        return resp;
    }
    h.log.attr("info")("Redirecting %s -> %s", full, location);
    resp.attr("drain_conn")();
    next.attr("sleep_for_retry")(resp);
    raw = true;
    return c.manager.attr("urlopen")(method, location, "body"_a = body, "headers"_a = headers, "retries"_a = next,
                                     "redirect"_a = true, "assert_same_host"_a = false, "timeout"_a = c.timeout,
                                     "preload_content"_a = false);
}

}  // namespace

FastReply fastRequest(py::handle manager, py::handle meth, const std::string &address, py::handle body, py::handle headers,
                      py::handle timeout, py::handle limit, bool ownTimeout, long long cap, const std::string &host) {
    FastReply none;
    const Hosted *known = shortWay();
    if (known == nullptr) return none;
    const Hosted &h = *known;
    PyTypeObject *managerType = Py_TYPE(manager.ptr());
    if (managerType != reinterpret_cast<PyTypeObject *>(h.poolManager.ptr()) &&
        managerType != reinterpret_cast<PyTypeObject *>(managerClass().ptr()))
        return none;
    std::string_view method;
    if (!latin1View(meth.ptr(), method) || !(method == "GET" || method == "POST" || method == "DELETE")) return none;
    double total = PyFloat_CheckExact(limit.ptr()) ? PyFloat_AS_DOUBLE(limit.ptr())
                   : PyLong_CheckExact(limit.ptr()) ? PyLong_AsDouble(limit.ptr())
                                                    : -1;
    if (total == -1 && PyErr_Occurred()) PyErr_Clear();
    if (!(total > 0) || !std::isfinite(total)) return none;
    Address addr;
    if (!plainAddress(address, addr)) return none;
    std::string_view bodyText;
    bool hasBody = !body.is_none();
    if (PyBytes_CheckExact(body.ptr())) {
        bodyText = std::string_view(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr())));
    } else if (PyUnicode_CheckExact(body.ptr())) {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(body.ptr(), &n);
        if (!utf8) {  // not encodable: urllib3 reports it
            PyErr_Clear();
            return none;
        }
        bodyText = std::string_view(utf8, static_cast<std::size_t>(n));
    } else if (hasBody) {
        return none;
    }
    py::object given = headers.is_none() ? py::object(manager.attr(KX_NAME("headers"))) : py::reinterpret_borrow<py::object>(headers);
    std::vector<wire::Header> headerList;
    if (!plainHeaders(given, headerList)) return none;

    py::object pool = hostPool(manager, addr);
    if (Py_TYPE(pool.ptr()) != reinterpret_cast<PyTypeObject *>(deadlinePoolClass().ptr())) return none;
    Checkout taken(pool);
    // Every failure gives the connection back closed (a request to stop raised meanwhile
    // goes on instead of the failure).
    try {
        int fd = -1;
        py::object sock = kx::optionalAttr(taken.conn, KX_NAME("sock"));
        if (!sock.is_none() && kx::optionalAttr(taken.conn, KX_NAME("_HTTPConnection__state")).equal(h.idle))
            fd = kx::toInt<int>(sock.attr(KX_NAME("fileno"))());
        if (fd < 0) {  // not connected yet: urllib3 connects it
            taken.release(true);
            return none;
        }

        Call c{py::reinterpret_borrow<py::object>(manager), pool, py::reinterpret_borrow<py::object>(meth),
               py::reinterpret_borrow<py::object>(body), given, py::reinterpret_borrow<py::object>(timeout),
               std::string(method), address, py::str(std::string(addr.target)), ownTimeout, cap, host};
        std::string request = wire::buildRequest(method, addr.target, addr.hostHeader, headerList,
                                                 hasBody ? &bodyText : nullptr, h.userAgent);
        wire::ReplyParser reply(static_cast<std::uint64_t>(cap < 0 ? 0 : cap));
        wire::Outcome sent;
        auto start = wire::Clock::now();
        auto deadline = start + std::chrono::duration_cast<wire::Clock::duration>(std::chrono::duration<double>(total));
        // A signal that interrupts the wait (Ctrl-C) has its handler run at once, as a blocking
        // call of the interpreter does: when the handler raises, the request ends with that
        // error, its connection closed (the reply may still come on it).
        std::optional<py::error_already_set> interrupt;
        {
            ReleasedGil nogil;
            auto stop = [&nogil, &interrupt]() {
                nogil.takeBack();
                bool raised = PyErr_CheckSignals() < 0;
                if (raised) interrupt.emplace();  // the handler's error, fetched
                nogil.letGo();
                return raised;
            };
            sent = wire::exchange(fd, request, start, deadline, reply, stop);
            nogil.takeBack();
        }
        if (sent.stopped) {
            taken.release(false);
            throw std::move(*interrupt);
        }
        // A clean-up of this thread (a signal handler's close()) ended the connection during
        // the wait: the request ends here, not on urllib3's path or a new connection.
        if (kx::PoolUse *use = kx::PoolUse::current(manager); use != nullptr && use->cut()) {
            taken.release(false);
            kx::PoolUse::refuseCut();
        }

        bool complete = reply.done() && !reply.failed() && !sent.sendTimedOut && !sent.timedOut && !sent.recvError &&
                        !(sent.sendError && !(sent.sendError == EPIPE || sent.sendError == ECONNRESET));
        if (!complete) {
            taken.release(false);
            if (reply.failure() == wire::Failure::HeadCutOff) net::driverError("Reply from " + host + " cut off inside its header block");
            if (sent.sendError && sent.sent == 0 && wire::deadConnection(sent.sendError)) return none;  // nothing went out
            if (reply.headComplete()) bodyFailure(c, sent, reply);
            py::object error = headFailure(sent, reply);
            if (error.is_none()) {
                double left = std::max(0.0, total - sent.sendSeconds);
                error = h.readTimeoutError(pool, c.url, "Read timed out. (read timeout=" + py::repr(py::float_(left)).cast<std::string>() + ")");
            }
            bool raw = true;
            return FastReply{managerRedirect(c, retryAfterFailure(c, error), raw), true};
        }
        taken.release(reply.keepAlive() && reply.surplus() == 0, true);
        py::object served = pool.attr(KX_NAME("num_requests"));
        pool.attr(KX_NAME("num_requests")) = served + py::int_(1);

        py::object retries = ownTimeout ? h.noRetries : py::object(pool.attr(KX_NAME("retries")));
        if (!ownTimeout && !py::isinstance(retries, h.retry))
            retries = h.retry.attr("from_int")(py::none(), "redirect"_a = false, "default"_a = retries);
        bool encoded = false;
        py::object announced;
        py::object resp = responseOf(c, reply, retries, encoded, announced);
        if (net::truthy(h.log.attr(KX_NAME("isEnabledFor"))(10)))
            h.log.attr(KX_NAME("debug"))("%s://%s:%s \"%s %s %s\" %s %s", "http", pool.attr(KX_NAME("host")), pool.attr(KX_NAME("port")),
                                         c.method, c.url, "HTTP/1.1", reply.status(), announced);
        bool raw = false;
        resp = afterResponse(c, resp, retries, raw);
        if (!raw && encoded) return FastReply{resp, true};  // decoded under the size limit by the caller
        return FastReply{resp, raw};
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        taken.releaseAfterFailure();
        throw;
    }
}

}  // namespace corvanebase::http
