#pragma once
// Helpers shared by the transport operations (Ethernet, HTTP, UDP, TCP, listener):
// driver names, log lines, address arithmetic, locks, threads and error matching.
#include "common/held_lock.hpp"
#include "common/interop.hpp"

#include <string>
#include <utility>

namespace corvanebase::net {
namespace py = pybind11;
using kx::HeldLock;  // also holds a semaphore's permit (acquire and release)

// True for a value that is set and true (not None, not empty, not zero).
using kx::truthy;

// `self.driverName()` as text.
std::string driverName(py::handle self);

// One line through the logger of the API object (`method` "debug", "debugSendRecv",
// "warning", "error"); the logger formats `fmt` with the arguments. Without an API
// object nothing is written.
template <typename... Args>
void log(const char *method, const char *fmt, Args &&...args) {
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    logger.attr(method)(fmt, std::forward<Args>(args)...);
}

// The broadcast address (dotted text) of the network of `ipAddr` with `netmask`
// (a prefix length, "/"+prefix, a dotted mask or a host mask; empty: the address itself).
py::str broadcastIP(py::handle ipAddr, py::handle netmask);

// The IPv4 network of `addr` with `netmask` (as above), host bits allowed.
py::object ipv4Network(py::handle addr, py::handle netmask);

// Wall-clock seconds; a pause that releases the interpreter.
double now();
void sleep(double seconds);

// A new plain lock of the host (threading.Lock).
py::object newLock();

// How long a thread of the package lives: until its starter's call returns (a discovery's
// probe, joined by the call), or past it (a listener).
enum class ThreadLife { Joined, Lasting };

// Starts a daemon thread (named by the host) calling `target(*args)` and returns it. The
// thread only waits (for a connection, for replies): at interpreter exit the sockets it
// made, and `waitOn` if given, are ended at once and it is waited for. Once the exit stop
// has begun, a Joined thread comes in with its starter (who is inside already) and a
// Lasting one is refused: the start fails with DriverException (kx::refuseLasting).
py::object startThread(py::handle target, py::tuple args, ThreadLife life, py::handle waitOn = py::handle());

// The thread that startThread starts, made but not started yet: its starter notes on it what
// its clean-up needs (threading.Thread.start may fail, or a signal handler's exception may
// interrupt its wait, once the thread runs) and starts it.
py::object newThread(py::handle target, py::tuple args, ThreadLife life, py::handle waitOn = py::handle());

// The value of `key` in an options mapping, `def` when the key is missing or the
// mapping is None or empty.
py::object option(py::handle options, const char *key, py::object def = py::none());

// Class of the host's socket module, urllib3 or this module, looked up by name.
py::object socketAttr(const char *name);
py::object urllib3Error(const char *name);
py::object moduleClass(const char *name);

// Whether the socket has something to report (bytes, the end of the stream or an error)
// right now, asked of its descriptor with no Python step. True also when that cannot be asked
// of the descriptor: the receive finds out.
bool socketPending(py::handle sock);

// Raises Tarvosk.DriverException(msg).
[[noreturn]] void driverError(const std::string &msg);

// The text of a Python value as str() gives it.
inline std::string str(py::handle v) { return kx::toStr(v); }

}  // namespace corvanebase::net
