#pragma once
// What a socket wire keeps besides its one-exchange-at-a-time lock: the replies it still
// owes, and the rules that tell an exchange's own end from an interruption. Header-only:
// the TCP exchange of this module and the TMG-IP exchange of the vendor module use it, the
// rules stay in this one place (a USB master's serial line keeps its owed replies as the same
// record, `Owed`: serial_line.hpp).
//
// - An exchange that ends without its reply (a signal handler's exception or Ctrl-C in its
//   wait, or its time-out) leaves its wire owing that reply: the wire notes the deadline up
//   to which the reply may still come (the ended exchange's own deadline; after a time-out,
//   one more time-out). The next exchange on it takes the owed reply out of the way before
//   it sends: it waits for it, at most until that deadline, and drops it.
// - A socket's own time-out is told by its deadline, not by its type: a handler's
//   `TimeoutError` is the same class as the socket's. A wait that ends with a TimeoutError
//   before its own deadline was ended by a handler, and that error leaves the call as it is
//   (nothing is sent again because of it). The exchange's own time-outs carry a mark
//   (`ownTimeout`), so that the layers above know them.
// - A socket that a clean-up closed under a call (another thread's close of the base
//   driver, a disconnect) fails the call with DriverException, the socket's error as its
//   cause (`raiseGone`), never as a raw OSError.
#include <pybind11/pybind11.h>

#include "common/interned.hpp"
#include "common/interop.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace corvanebase::wire {
namespace py = pybind11;

// A socket wait that ends this close to its deadline ended by it (clock steps, rounding).
constexpr double kDeadlineSlack = 0.005;

inline double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds of a socket's time-out (`gettimeout()`); 0 when it has none (it blocks).
inline double timeoutOf(py::handle sock) {
    py::object t = sock.attr(KX_NAME("gettimeout"))();
    return t.is_none() ? 0.0 : t.cast<double>();
}

// Whether a socket wait that began at `began` (monotonic) with the time-out `timeout` has
// reached its deadline: a TimeoutError then is the socket's own.
inline bool reachedDeadline(double began, double timeout) {
    return timeout > 0 && monotonic() >= began + timeout - kDeadlineSlack;
}

// A receive in progress on a socket: its start (monotonic) and its time-out, which tell the
// socket's own time-out from a signal handler's TimeoutError.
struct Receive {
    double began = 0;
    double timeout = 0;
    void start(double secs) {
        began = monotonic();
        timeout = secs;
    }
    void start(py::handle sock) { start(timeoutOf(sock)); }
    // Whether `e` is the receive's own time-out: it reached its deadline.
    bool ownTimeout(const py::error_already_set &e) const {
        return began > 0 && e.matches(PyExc_TimeoutError) && reachedDeadline(began, timeout);
    }
    // Until when the reply that the receive ended without may still come: after its own
    // time-out (`own`) for one more time-out, else until the receive's own deadline
    // (`otherwise`, the span of a socket without a time-out).
    double owedUntil(bool own, double otherwise) const {
        double span = timeout > 0 ? timeout : otherwise;
        return (own || began <= 0 ? monotonic() : began) + span;
    }
};

// The mark of an exchange's own time-out on its exception.
inline void markOwnTimeout(const py::error_already_set &e) { e.value().attr("_kxOwnTimeout") = py::bool_(true); }

inline bool ownTimeout(const py::error_already_set &e) {
    return e.matches(PyExc_TimeoutError) && py::hasattr(e.value(), "_kxOwnTimeout");
}

// Raises the exchange's own time-out (TimeoutError "timed out", marked).
[[noreturn]] inline void raiseOwnTimeout() {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)("timed out");
    error.attr("_kxOwnTimeout") = py::bool_(true);
    PyErr_SetObject(PyExc_TimeoutError, error.ptr());
    throw py::error_already_set();
}

// Whether `sock` was closed (its descriptor is gone).
inline bool closedSocket(py::handle sock) {
    PyObject *fd = PyObject_CallMethodNoArgs(sock.ptr(), KX_NAME("fileno").ptr());
    if (!fd) {
        PyErr_Clear();
        return true;
    }
    long n = PyLong_AsLong(fd);
    Py_DECREF(fd);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return n < 0;
}

// Puts a socket's time-out back after a bounded wait; a socket closed meanwhile is left alone
// (the wait's own failure tells about it).
inline void putTimeoutBack(py::handle sock, py::handle saved) {
    if (closedSocket(sock)) return;
    PyObject *r = PyObject_CallMethodOneArg(sock.ptr(), KX_NAME("settimeout").ptr(), saved.ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_Clear();
    }
}

// Whether `failure` (of a step on `sock`) comes from the socket ended under the call: an
// OSError other than a time-out, while the wire no longer holds that socket (`current`,
// what the owner holds now) or the socket is closed.
inline bool gone(const py::error_already_set &failure, py::handle sock, py::handle current) {
    if (!failure.matches(PyExc_OSError) || failure.matches(PyExc_TimeoutError)) return false;
    return !current.is(sock) || closedSocket(sock);
}

// Raises DriverException `text` with `failure` as its cause.
[[noreturn]] inline void raiseGone(const py::error_already_set &failure, const std::string &text) {
    py::object type = kx::tarvosk().attr("DriverException");
    py::object error = type(text);
    error.attr("__cause__") = failure.value();
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// Fails with DriverException "Master <address> disconnected during the exchange." (the
// failure as its cause) when `failure` comes from the socket `sock` of the TCP master
// `master` ended under the exchange (a disconnect, its base driver's close); otherwise returns.
inline void failIfDisconnected(const py::error_already_set &failure, py::handle master, py::handle sock) {
    if (sock.is_none() || !gone(failure, sock, master.attr(KX_NAME("sock")))) return;
    raiseGone(failure, "Master " + kx::toStr(master.attr(KX_NAME("address"))) + " disconnected during the exchange.");
}

// ---- the owed replies of a wire -------------------------------------------------------
// Kept on the wire's owner in the dict `_kxOwedReplies`: key (a master's address on a shared
// socket; the socket itself on a master's own connection) -> (deadline, count).

struct Owed {
    double deadline = 0;
    long count = 0;
    bool any() const { return count > 0; }
};

inline py::dict owedTable(py::handle owner) {
    py::object table = py::getattr(owner, KX_NAME("_kxOwedReplies"), py::none());
    if (!table.is_none()) return py::reinterpret_borrow<py::dict>(table);
    py::dict made;
    owner.attr(KX_NAME("_kxOwedReplies")) = made;
    return made;
}

// Notes `count` more replies owed to `key`, which may come until `deadline` (monotonic).
inline void noteOwed(py::handle owner, py::handle key, double deadline, long count = 1) {
    py::dict table = owedTable(owner);
    py::object was = table.attr("get")(key);
    if (!was.is_none()) {
        py::tuple t(was);
        deadline = std::max(deadline, t[0].cast<double>());
        count += t[1].cast<long>();
    }
    table[key] = py::make_tuple(deadline, count);
}

// Takes the record of `key` out (the caller settles it, or puts it back with noteOwed).
inline Owed takeOwed(py::handle owner, py::handle key) {
    py::object table = py::getattr(owner, KX_NAME("_kxOwedReplies"), py::none());
    if (table.is_none()) return {};
    py::object was = table.attr("pop")(key, py::none());
    if (was.is_none()) return {};
    py::tuple t(was);
    return {t[0].cast<double>(), t[1].cast<long>()};
}

// Forgets every record whose key is not `keep` (the replies of a connection that is gone).
inline void forgetOthers(py::handle owner, py::handle keep) {
    py::object table = py::getattr(owner, KX_NAME("_kxOwedReplies"), py::none());
    if (table.is_none() || py::len(table) == 0) return;
    py::object kept = table.attr("pop")(keep, py::none());
    table.attr("clear")();
    if (!kept.is_none()) table[keep] = kept;
}

}  // namespace corvanebase::wire
