#pragma once
// The shared state of the marks of exchanges and of the closes of base drivers, which
// exchange_mark.cpp and base_close.cpp both read and change (no other file uses it).
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <cstdint>
#include <vector>

namespace kx {
namespace py = pybind11;

// The marks' shared state, one per process, shared by the modules: an exchange of one
// module may be interrupted by a clean-up of another. The thread keys of the innermost
// mark and of the innermost close of a base driver, and the list of every mark in progress
// (changed under the GIL).
struct MarkTable {
    pthread_key_t innermost{};
    pthread_key_t innermostClose{};
    ExchangeMark *all = nullptr;
    std::uint64_t listed = 0;          // marks listed so far: the number of the next one
    // The closes of base drivers in progress: the first close of each base driver only (a
    // later one waits for it and is not listed).
    struct Closing {
        PyObject *base;
        unsigned long thread;  // the thread that closes it
        BaseClose *close;      // that close (on the thread's stack while listed)
    };
    std::vector<Closing> closing;
    // The disconnects of masters in progress (kx::disconnectBegins), by the call that does each.
    struct Disconnecting {
        const void *master;
        const void *base;
        unsigned long thread;
        const CallRecord *call;
    };
    std::vector<Disconnecting> disconnecting;
    // The closes of base drivers that a handler's or a callback's close left to the
    // disconnects of their masters in progress on other threads (strong references): the
    // last of those disconnects to end closes the base driver (kx::closeOwedBy) ...
    std::vector<PyObject *> owed;
    // ... once the call that did it has ended: the calls that owe one now.
    struct Owing {
        const CallRecord *call;
        PyObject *base;
    };
    std::vector<Owing> owing;
};

MarkTable &markTable();

// The innermost mark of the calling thread, and its innermost close of a base driver.
ExchangeMark *innermost();
BaseClose *innermostClose();

// The base driver of `owner`: a master's `baseDrv`, or `owner` itself (a base driver whose
// exchanges are its own, as the UDP base driver's are).
py::object baseOf(py::handle owner);

// Seconds on the steady clock.
double monotonicNow();

// The process's list of marks in progress. A mark leaves it as its exchange ends, with a
// thread state: a thread ended by the host at interpreter exit unwinds without one, and the
// list is then never walked again (only a close before the exit stop walks it).
//
// A mark lives on its thread's stack and goes as soon as its exchange ends and its thread has
// the GIL, and any Python code that a close of another thread runs may give the GIL up (an
// attribute look-up, pySerial's cancel of a line, a socket's shutdown). So a close never keeps
// a mark across Python code: it notes what it needs of each (Seen: the mark's number, strong
// references to its master and connection) in a walk that runs no Python code, works with
// those, and finds the mark again by its number (find) right before it touches it.
class MarkList {
public:
    struct Seen {
        std::uint64_t id;
        py::object master;
        py::object connection;
    };
    static void add(ExchangeMark *mark) {
        MarkTable &t = markTable();
        mark->id_ = ++t.listed;
        mark->nextAll_ = t.all;
        if (t.all != nullptr) t.all->prevAll_ = mark;
        t.all = mark;
    }
    static void remove(ExchangeMark *mark) {
        MarkTable &t = markTable();
        if (mark->prevAll_ != nullptr) {
            mark->prevAll_->nextAll_ = mark->nextAll_;
        } else if (t.all == mark) {
            t.all = mark->nextAll_;
        } else {
            return;  // not listed (dropped in a forked child)
        }
        if (mark->nextAll_ != nullptr) mark->nextAll_->prevAll_ = mark->prevAll_;
        mark->prevAll_ = mark->nextAll_ = nullptr;
    }
    // The marks of other threads whose exchange is with `base` or one of its masters, as seen
    // now: noted without running Python code, then sorted by their base driver.
    static std::vector<Seen> othersWith(py::handle base) { return with(base, false); }
    // The marks of the calling thread's sends and waits on a connection with `base` or one of
    // its masters (the exchanges that a signal handler of this thread interrupted).
    static std::vector<Seen> hereWith(py::handle base) { return with(base, true); }
    static std::vector<Seen> with(py::handle base, bool here) {
        std::vector<Seen> seen;
        unsigned long self = PyThread_get_thread_ident();
        for (ExchangeMark *mark = markTable().all; mark != nullptr; mark = mark->nextAll_) {
            if ((mark->thread_ == self) != here || mark->master_ == Py_None) continue;
            if (here && mark->connection_ == Py_None) continue;
            seen.push_back(Seen{mark->id_, py::reinterpret_borrow<py::object>(mark->master_),
                                py::reinterpret_borrow<py::object>(mark->connection_)});
        }
        std::vector<Seen> found;
        for (Seen &s : seen)
            if (s.master.is(base) || baseOf(s.master).is(base)) found.push_back(std::move(s));
        return found;
    }
    // The mark numbered `id`, while it is listed (its exchange in progress), else nullptr.
    static ExchangeMark *find(std::uint64_t id) {
        for (ExchangeMark *mark = markTable().all; mark != nullptr; mark = mark->nextAll_)
            if (mark->id_ == id) return mark;
        return nullptr;
    }
    // Ends the exchange that `seen` noted, when it is still in progress: cut, and its
    // connection ended (its waiter woken); its call sends nothing more to the base driver's
    // masters (the close's stamp). An exchange over meanwhile is left alone with its
    // connection.
    static void end(const Seen &seen) {
        ExchangeMark *mark = find(seen.id);
        if (mark == nullptr) return;
        mark->cut_ = true;
        const py::object &conn = seen.connection;
        if (conn.is_none()) return;  // its steps ask for the cut (raiseIfCut)
        // A serial line of pySerial is woken by its cancel pipe, a socket by its shutdown.
        endNow(conn, py::hasattr(conn, "cancel_read") ? ExitKind::Line : ExitKind::Socket);
    }
    static void keepThread(unsigned long thread) {
        for (ExchangeMark *mark = markTable().all; mark != nullptr;) {
            ExchangeMark *next = mark->nextAll_;
            if (mark->thread_ != thread) remove(mark);
            mark = next;
        }
    }
};

}  // namespace kx
