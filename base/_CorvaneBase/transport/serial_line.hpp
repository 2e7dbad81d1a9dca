#pragma once
// A USB master's serial line, as every USB family uses it. Every step of an exchange on
// the line (a read, a write, a look at what is waiting, a clearing) goes through one check
// (`onLine`): a line that the package ended under the step or before it (a close, a
// disconnect, a clean-up: the master's `handle` is no longer the line the step used) fails
// with DriverException "Master <address> not connected.", the raw error as its cause; an
// exception that a signal handler raised inside pySerial's read or write leaves as itself.
// What a family does to the line just before a write (clearing the input, draining what is
// waiting) belongs to the write, so a failure there is the write's failure; and the write
// itself keeps the master's connection-error flag. A request whose reply was not read (its
// exchange was interrupted or timed out, or sent it again and took one reply for all its
// sends) leaves the line owing that reply (`_owedReply`, next to the line's lock, a count):
// the next exchange takes the owed replies out of the way before it sends (`settleOwed`).
// Header-only: the families' exchanges call it from their own module, the rule stays in this
// one place.
#include <pybind11/pybind11.h>

#include "common/base_close.hpp"
#include "common/exit_stop.hpp"
#include "common/held_lock.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"
#include "common/number.hpp"
#include "common/stream_lock.hpp"
#include "_CorvaneBase/transport/owed_reply.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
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

// Whether the line `handle` that a step of `master` used was ended by the package under it
// or before it: the master has no line now, or another one (a close, a disconnect, a
// clean-up drops `handle` before it closes the port).
inline bool lineEnded(py::handle master, py::handle handle) {
    if (handle.is_none()) return true;
    return !py::getattr(master, KX_NAME("handle"), py::none()).is(handle);
}

// The exception that a signal handler raised inside pySerial's read or write, when
// `failure` is the SerialException that pySerial made of it ("read failed: ...": pySerial
// turns every OSError of its wait into one, with the OSError as its context). An OSError
// without an errno comes from Python code (a handler's `raise TimeoutError`), never from the
// system; one with an errno cannot be told from the system's own. None otherwise.
inline py::object handlerError(py::handle failure) {
    if (!py::isinstance(failure, serialClass("SerialException"))) return py::none();
    py::object context = py::getattr(failure, "__context__", py::none());
    if (context.is_none() || !py::isinstance(context, py::handle(PyExc_OSError)) ||
        py::isinstance(context, serialClass("SerialException")) ||
        !py::getattr(context, "errno", py::none()).is_none())
        return py::none();
    return context;
}

// Raises `error` (an exception object) as it is.
[[noreturn]] inline void raiseAgain(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Whether `failure` is no failure of the line: an exception that a signal handler raised
// (KeyboardInterrupt and the like, an OSError without an errno) or a time-out of pySerial.
inline bool notTheLine(const py::error_already_set &failure) {
    if (!failure.matches(PyExc_Exception)) return true;
    py::object error = failure.value();
    if (py::isinstance(error, serialClass("SerialException"))) return !handlerError(error).is_none();
    return py::isinstance(error, py::handle(PyExc_OSError)) && py::getattr(error, "errno", py::none()).is_none();
}

// The one check of a failed step on the line `handle` of `master` (onLine): a handler's
// exception that pySerial wrapped leaves as itself; on a line that the package ended, any
// failure becomes DriverException "Master <address> not connected." with the failure as
// its cause (AttributeError, TypeError, pySerial's PortNotOpenError and the like of a port
// closed under the step). Otherwise returns, and the caller passes the failure on.
inline void checkFailure(py::handle master, py::handle handle, py::error_already_set &failure) {
    if (!failure.matches(PyExc_Exception)) return;
    py::object error = failure.value();
    py::object own = handlerError(error);
    if (!own.is_none()) raiseAgain(own);
    if (!lineEnded(master, handle)) return;
    py::object ended = kx::tarvosk().attr("DriverException")(
        "Master " + kx::toStr(master.attr(KX_NAME("address"))) + " not connected.");
    ended.attr("__cause__") = error;
    raiseAgain(ended);
}

// Runs `step`, one step of an exchange on `handle`, the line of `master`, through the one
// check (checkFailure).
template <typename Step>
auto onLine(py::handle master, py::handle handle, Step &&step) -> decltype(step()) {
    if (handle.is_none()) raiseNoLine(master);
    try {
        return step();
    } catch (py::error_already_set &e) {
        checkFailure(master, handle, e);
        throw;
    }
}

// Runs `step` (clearing or draining the input of `handle`) before a write of `master`.
// A port that is closed fails as its write would (pySerial's PortNotOpenError) without
// running the step; any failure of the step becomes pySerial's SerialException (one of
// pySerial's own passes as it is, any other is the cause of a new one) and sets the
// master's `_hasConnErr`. Without a port object at all (`handle` None) the exchange fails
// with raiseNoLine; nothing is run and the flag is left alone. A handler's exception and a
// line that the package ended go through the one check (checkFailure).
template <typename Step>
void beforeWrite(py::handle master, py::handle handle, Step &&step) {
    if (handle.is_none()) raiseNoLine(master);
    try {
        if (!kx::truthy(handle.attr(KX_NAME("is_open")))) raisePortNotOpen();
        step();
    } catch (py::error_already_set &e) {
        checkFailure(master, handle, e);
        if (notTheLine(e)) throw;
        setConnectionError(master, true);
        if (e.matches(serialClass("SerialException"))) throw;
        py::object cause = e.value();
        py::object failure = serialClass("SerialException")(failureText(cause));
        failure.attr("__cause__") = cause;
        raiseAgain(failure);
    }
}

// One exchange at a time on a master's line. Every request and its reply hold the line's
// own lock (`_wireLock`, made with the master) from the clearing before the write until
// the reply is read, whatever higher lock the caller holds: a request holds the master's
// `_threadLock`, a stream sample the stream's `_commThreadLock`, and without the line's
// lock the two would read each other's replies. It is held for the one exchange only, so
// a stream tick waits at most for the exchange in progress; on the stream's timer thread the
// wait gives up (DriverException "Process data stream stopped", nothing sent) as soon as the
// stream is stopped (kx::streamTickStop): the stop (a disconnect, a close, a signal handler's
// clean-up inside the exchange that holds the line) waits for the timer's thread.
class Exchange {
public:
    explicit Exchange(py::handle master) {
        py::object lock = py::reinterpret_borrow<py::object>(master.attr(KX_NAME("_wireLock")));
        py::object stop = kx::streamTickStop(master);
        if (stop.is_none()) {
            held_.emplace(std::move(lock));
        } else {
            tick_.emplace(std::move(lock), -1.0, std::move(stop));
            if (!tick_->held()) kx::raiseTarvosk("DriverException", "Process data stream stopped");
        }
        onLine_.emplace();
    }

private:
    std::optional<kx::HeldLock> held_;
    std::optional<kx::TimedHeldLock> tick_;  // the stream tick's hold
    std::optional<kx::WaitPoint> onLine_;    // pySerial's steps and waits: a signal handler may run in them
};

// Writes `data` to `handle` for `master`: a SerialException of the write sets
// `_hasConnErr` and passes on (any other error passes and leaves the flag alone); a
// write that succeeds clears the flag. A failed write owes no reply. Through the one check
// (checkFailure).
inline void write(py::handle master, py::handle handle, py::handle data);

// ---- the replies that a line owes ----------------------------------------------------
//
// `_owedReply` of the master (made with the line's lock): None, or (until, count): `count`
// requests went out on the line whose replies have not come, and those replies may still come
// until `until` (clock()). Every send whose reply has not come is owed: a request notes one more
// as it goes out (expectReply, with the moment its own wait would end), and each reply that an
// exchange reads as its answer takes one back (replyTaken). An exchange that sent its request n
// times (IQ2-USB repeats a request that got no reply) and took one reply leaves the other n - 1
// owed until its last send's wait would have ended; an exchange that ends without its reply (a
// signal handler's exception or Ctrl-C in its wait, a time-out) leaves every send of it owed.
// The next exchange on the line first waits for the owed replies and drops them (settleOwed),
// so no call takes another request's reply for its own. After each time-out of a read that got
// nothing of the reply the replies may still come for one more time-out of the line
// (noteTimedOut, before the exchange runs any Python code: whatever ends it after a time-out
// leaves them owed until then); a reply later still can be taken by the next request. A read
// that got part of a reply (its rest does not follow, or stray bytes garbled it) owes nothing
// for it: the family takes that reply as it is, or notes no time-out once bytes came, so the
// next exchange does not wait for it (ifm-USB notes the rest's length instead, and the next read
// drops that rest if it finds it at the head of its reply).

// Seconds of a steady clock (no script's change of the time module moves it).
inline double clock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The line's read time-out in seconds (pySerial's `timeout`; the master's own `_timeout`
// when the port waits without one).
inline double readTimeout(py::handle master, py::handle handle) {
    py::object timeout = handle.is_none() ? py::object(py::none()) : py::getattr(handle, "timeout", py::none());
    if (timeout.is_none()) timeout = py::getattr(master, KX_NAME("_timeout"), py::float_(0.0));
    return kx::toFloat(timeout);
}

// The moment the wait for a reply that begins now ends after `reads` reads of the line's
// read time-out (at least one).
inline double replyDeadline(py::handle master, py::handle handle, double reads) {
    return clock() + std::max(1.0, reads) * readTimeout(master, handle);
}

// The replies that the line of `master` owes (none: count 0).
inline wire::Owed owedReplies(py::handle master) {
    py::object note = py::getattr(master, KX_NAME("_owedReply"), py::none());
    if (note.is_none()) return {};
    py::tuple t(note);
    return {kx::toFloat(t[0]), kx::toInt<long>(t[1])};
}

inline void noteOwed(py::handle master, const wire::Owed &owed) {
    master.attr(KX_NAME("_owedReply")) =
        owed.any() ? py::object(py::make_tuple(owed.deadline, owed.count)) : py::object(py::none());
}

// A request goes out: its reply is owed, until `until` (the moment its own wait ends) or the
// later deadline of replies owed already.
inline void expectReply(py::handle master, double until) {
    wire::Owed owed = owedReplies(master);
    owed.deadline = std::max(owed.deadline, until);
    ++owed.count;
    noteOwed(master, owed);
}

// `n` owed replies came (read as an exchange's answer, or dropped), or `n` requests noted as
// going out did not go out (a failed write): the others stay owed until their deadline.
inline void replyTaken(py::handle master, long n = 1) {
    if (n <= 0) return;
    wire::Owed owed = owedReplies(master);
    owed.count = std::max(0L, owed.count - n);
    noteOwed(master, owed);
}

inline void forgetOwed(py::handle master) { master.attr(KX_NAME("_owedReply")) = py::none(); }

inline bool owesReply(py::handle master) { return owedReplies(master).any(); }

// A read of the exchange's wait for its reply timed out with nothing of the reply come (not for
// the reads after part of it came): the replies the line owes may still come during one more
// time-out of the line (a later deadline stays). Called at once after the
// read, before any Python code runs, so that an exception of a signal handler there (a logger's
// line, the statistics, the next read or send) leaves them owed until then.
inline void noteTimedOut(py::handle master, py::handle handle) {
    wire::Owed owed = owedReplies(master);
    if (!owed.any()) return;
    owed.deadline = std::max(owed.deadline, clock() + readTimeout(master, handle));
    noteOwed(master, owed);
}

// How often the wait for an owed reply looks at the line.
constexpr double kOwedPoll = 0.005;

// Before an exchange of `master` sends on `handle` (holding the line's lock): when the line
// owes replies, takes them out of the way. `drop(until)` reads what is there and drops whole
// owed replies: it gives how many it dropped whole (0 while nothing, or only a part of one, has
// come); it runs at once and again whenever input has come, until every owed reply is dropped
// or their time is up (the owed replies that did not come are forgotten then), or until the
// exit stop ends the line (kx::connectionsEnded: an ended line's `in_waiting` is 0 for good):
// the exchange then goes on to its send, which fails at once. The wait runs the pending signal
// handlers (kx::pause); an exchange that a handler ends here leaves the line owing what it still
// owed. A close of the master's base driver that began meanwhile (a tick waited for the reply
// that a read which timed out left owing) cuts the exchange off once the wait is over, before
// it sends (kx::refuseIfClosedMeanwhile): the close waits for no new time-out of it.
template <typename Drop>
void settleOwed(py::handle master, py::handle handle, Drop &&drop) {
    const wire::Owed owed = owedReplies(master);
    if (!owed.any()) return;
    const double until = owed.deadline;
    for (;;) {
        long dropped = static_cast<long>(drop(until));
        if (dropped > 0) {
            replyTaken(master, dropped);
            if (!owesReply(master)) break;
            continue;
        }
        double left = until - clock();
        if (left <= 0) break;
        bool waiting = false;
        while (!waiting && left > 0) {
            if (kx::connectionsEnded()) return;
            kx::pause(std::min(kOwedPoll, left));
            waiting = onLine(master, handle, [&] { return kx::toInt<long>(handle.attr(KX_NAME("in_waiting"))) > 0; });
            left = until - clock();
        }
        if (!waiting) break;
    }
    forgetOwed(master);
    kx::refuseIfClosedMeanwhile(master);
}

inline void write(py::handle master, py::handle handle, py::handle data) {
    try {
        onLine(master, handle, [&] { handle.attr(KX_NAME("write"))(data); });
    } catch (py::error_already_set &e) {
        if (!notTheLine(e) && !lineEnded(master, handle)) {
            replyTaken(master);
            if (e.matches(serialClass("SerialException"))) setConnectionError(master, true);
        }
        throw;
    }
    setConnectionError(master, false);
}

}  // namespace corvanebase::serial_line
