#pragma once
// The write side of a USB master's serial line, as every USB family uses it: what a
// family does to the line just before a write (clearing the input, draining what is
// waiting) belongs to the write, so a failure there is the write's failure; and the
// write itself keeps the master's connection-error flag. Header-only: the families'
// exchanges call it from their own module, the rule stays in this one place.
#include <pybind11/pybind11.h>

#include "common/held_lock.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"

#include <string>
#include <utility>

namespace corvanebase::serial_line {
namespace py = pybind11;

inline py::object serialClass(const char *name) { return kx::hostModule("serial").attr(name); }

inline void setConnectionError(py::handle master, bool failed) {
    master.attr(KX_NAME("_hasConnErr")) = py::bool_(failed);
}

// The text of a failure that pySerial did not raise itself: "[Errno n] text" for the
// (errno, text) pairs of termios and the OS, else the error as printed.
inline std::string failureText(py::handle error) {
    py::object args = py::getattr(error, "args", py::tuple());
    if (py::isinstance<py::tuple>(args) && py::len(args) == 2 && py::isinstance<py::int_>(args[py::int_(0)]) &&
        py::isinstance<py::str>(args[py::int_(1)]))
        return "[Errno " + kx::toStr(args[py::int_(0)]) + "] " + kx::toStr(args[py::int_(1)]);
    return kx::toStr(error);
}

// What pySerial raises for an operation on a closed port.
[[noreturn]] inline void raisePortNotOpen() {
    py::object notOpen = py::getattr(kx::hostModule("serial"), "PortNotOpenError", py::none());
    if (!notOpen.is_none()) kx::raiseClass(notOpen);
    kx::raiseClass(serialClass("SerialException"), "Attempting to use a port that is not open");
}

// A master without a line (`handle` None: never connected, disconnected, its base driver
// closed, its line dropped by a clean-up): an exchange on it fails with DriverException
// "Master <address> not connected." before it touches anything.
[[noreturn]] inline void raiseNoLine(py::handle master) {
    kx::raiseTarvosk("DriverException", "Master " + kx::toStr(master.attr(KX_NAME("address"))) + " not connected.");
}

// The line of `master` for an exchange (raiseNoLine without one).
inline py::object lineOf(py::handle master) {
    py::object handle = master.attr(KX_NAME("handle"));
    if (handle.is_none()) raiseNoLine(master);
    return handle;
}

// Runs `step` (clearing or draining the input of `handle`) before a write of `master`.
// A port that is closed fails as its write would (pySerial's PortNotOpenError) without
// running the step; any failure of the step becomes pySerial's SerialException (one of
// pySerial's own passes as it is, any other is the cause of a new one) and sets the
// master's `_hasConnErr`. Without a port object at all (`handle` None) the exchange fails
// with raiseNoLine; nothing is run and the flag is left alone.
template <typename Step>
void beforeWrite(py::handle master, py::handle handle, Step &&step) {
    if (handle.is_none()) raiseNoLine(master);
    try {
        if (!kx::truthy(handle.attr(KX_NAME("is_open")))) raisePortNotOpen();
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        setConnectionError(master, true);
        if (e.matches(serialClass("SerialException"))) throw;
        py::object cause = e.value();
        py::object failure = serialClass("SerialException")(failureText(cause));
        failure.attr("__cause__") = cause;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr())), failure.ptr());
        throw py::error_already_set();
    }
}

// One exchange at a time on a master's line. Every request and its reply hold the line's
// own lock (`_wireLock`, made with the master) from the clearing before the write until
// the reply is read, whatever higher lock the caller holds: a request holds the master's
// `_threadLock`, a stream sample the stream's `_commThreadLock`, and without the line's
// lock the two would read each other's replies. It is held for the one exchange only, so
// a stream tick waits at most for the exchange in progress.
class Exchange {
public:
    explicit Exchange(py::handle master)
        : held_(py::reinterpret_borrow<py::object>(master.attr(KX_NAME("_wireLock")))) {}

private:
    kx::HeldLock held_;
    kx::WaitPoint onLine_;  // pySerial's steps and waits: a signal handler may run in them
};

// Writes `data` to `handle` for `master`: a SerialException of the write sets
// `_hasConnErr` and passes on (any other error passes and leaves the flag alone); a
// write that succeeds clears the flag.
inline void write(py::handle master, py::handle handle, py::handle data) {
    try {
        handle.attr(KX_NAME("write"))(data);
    } catch (py::error_already_set &e) {
        if (e.matches(serialClass("SerialException"))) setConnectionError(master, true);
        throw;
    }
    setConnectionError(master, false);
}

}  // namespace corvanebase::serial_line
