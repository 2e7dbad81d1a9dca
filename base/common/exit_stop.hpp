#pragma once
// What the package ends when the interpreter exits.
//
// Once the interpreter finalises, a thread that wakes inside the package's C++ code is ended
// where it stands (a forced unwind without a thread state), which its frames do not survive.
// So before that, from an atexit callback (those run before daemon threads are ended),
// Tarvosk's exit stop cancels every RepeatTimer, ends the waits of every socket and serial
// line registered here and joins the timers and the threads marked here. An exchange whose
// connection was ended fails at once with an OSError (or pySerial's SerialException): its
// reply could no longer be used. A socket or line registered after the exit stop began is
// ended right away, so a retry or a reconnect cannot start a new wait.
#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

enum class ExitKind {
    Socket,  // a socket object of the host (anything with fileno())
    Line,    // a pySerial port (fd, cancel_read, cancel_write)
};

// Registers `obj` (weakly) to be ended by the exit stop.
void endAtExit(py::handle obj, ExitKind kind);

// Marks a background thread of the package that the exit stop waits for (RepeatTimers are
// waited for without this).
void joinAtExit(py::handle thread);

// Whether the exit stop has begun: loops that go on after a failure end then.
bool exiting();

// Whether the calling thread has a thread state. A thread ended by the host at interpreter
// exit unwinds without one: a scope guard's destructor then leaves Python alone.
inline bool hasThreadState() { return py::detail::get_thread_state_unchecked() != nullptr; }

// The exit stop's own work on one registered object (used by Tarvosk's exit stop and by a
// registration that comes after it began): the object's descriptor is replaced by one on
// which every call fails at once, and whoever waits on it is woken.
void endNow(py::handle obj, ExitKind kind);

// The registry kept in Tarvosk's namespace: {"exiting": bool, "sockets": {id: ref},
// "lines": {id: ref}}.
py::dict exitRegistry();

}  // namespace kx
