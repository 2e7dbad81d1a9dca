#include "common/exchange_mark.hpp"

#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/http_pools.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <pthread.h>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace kx {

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

namespace {

MarkTable &markTable() {
    static MarkTable *table = [] {
        const char *name = "kestrix.base.exchangemarks/7";
        auto *shared = static_cast<MarkTable *>(py::get_shared_data(name));
        if (!shared) {
            shared = new MarkTable();
            if (pthread_key_create(&shared->innermost, nullptr) != 0 ||
                pthread_key_create(&shared->innermostClose, nullptr) != 0)
                throw std::runtime_error("no thread key left");
            shared = static_cast<MarkTable *>(py::set_shared_data(name, shared));
        }
        return shared;
    }();
    return *table;
}

pthread_key_t markKey() { return markTable().innermost; }

ExchangeMark *innermost() { return static_cast<ExchangeMark *>(pthread_getspecific(markKey())); }

BaseClose *innermostClose() { return static_cast<BaseClose *>(pthread_getspecific(markTable().innermostClose)); }

// The base driver of `owner`: a master's `baseDrv`, or `owner` itself (a base driver whose
// exchanges are its own, as the UDP base driver's are).
py::object baseOf(py::handle owner) {
    py::object base = py::getattr(owner, KX_NAME("baseDrv"), py::none());
    return base.is_none() ? py::reinterpret_borrow<py::object>(owner) : base;
}

double monotonicNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool matches(PyObject *obj, std::initializer_list<py::handle> owners) {
    if (obj == Py_None) return false;
    for (py::handle owner : owners)
        if (owner && !owner.is_none() && owner.ptr() == obj) return true;
    return false;
}

// Fails at once: the exchange would use a connection of the process this one was forked
// from.
[[noreturn]] void refuseInherited(py::handle master) {
    py::object address = py::getattr(master, "address", py::none());
    std::string who = address.is_none() ? std::string("The driver") : "Master " + toStr(address);
    raiseTarvosk("DriverException", who + " was connected in another process: " + connectedElsewhereText());
}

}  // namespace

bool inheritedConnection(py::handle connection) {
    if (!callGate().forked || !connection || connection.is_none()) return false;
    py::object reg = py::getattr(tarvosk(), "_kxAtExit", py::none());
    if (!PyDict_Check(reg.ptr())) return false;
    PyObject *inherited = PyDict_GetItemString(reg.ptr(), "inherited");  // borrowed
    if (inherited == nullptr || !PyList_Check(inherited)) return false;
    py::int_ key(reinterpret_cast<std::uintptr_t>(connection.ptr()));
    for (py::handle bucket : py::reinterpret_borrow<py::list>(inherited)) {
        PyObject *ref = PyDict_GetItemWithError(bucket.ptr(), key.ptr());  // borrowed
        if (ref == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (py::reinterpret_borrow<py::object>(ref)().is(connection)) return true;
    }
    return false;
}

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

ExchangeMark::ExchangeMark(py::handle master, py::handle connection, Kind kind)
    : master_(master ? master.ptr() : Py_None), connection_(connection ? connection.ptr() : Py_None),
      outer_(innermost()), thread_(PyThread_get_thread_ident()), call_(callRecord()) {
    if (inheritedConnection(connection)) refuseInherited(master);
    if (kind == Sends) {
        refuseIfClosedMeanwhile(master);
        refuseIfUnansweredInClose(master);
    }
    Py_INCREF(master_);
    Py_INCREF(connection_);
    pthread_setspecific(markKey(), this);
    MarkList::add(this);
    // A send and its wait: a signal handler may run in it. A mark of a whole operation with
    // a master (no connection) spans the package's own steps, which its exchanges mark.
    if (connection_ != Py_None && call_ != nullptr) {
        ++call_->waits;
        waits_ = true;
    }
}

ExchangeMark::~ExchangeMark() {
    if (waits_) --call_->waits;
    if (innermost() == this) pthread_setspecific(markKey(), outer_);
    // A thread ended by the host at interpreter exit unwinds without a thread state: the
    // references go with the interpreter then.
    if (!hasThreadState()) return;
    MarkList::remove(this);
    if (closeAtEnd_) {
        // No exception leaves a destructor: a failing close is reported as unraisable, and
        // an error on its way out (the exchange's own) is kept.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *r = PyObject_CallMethod(connection_, "close", nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(connection_);
        }
        PyErr_Restore(type, value, trace);
    }
    Py_DECREF(master_);
    Py_DECREF(connection_);
}

namespace {

// Whether the failure of a cut exchange still needs to be told as one: a request to stop
// goes on as it is, and so does the report of an inner exchange that was cut.
bool toBeTold(bool cut, py::error_already_set &failure) {
    return cut && failure.matches(PyExc_Exception) && !endedByCleanup(failure);
}

}  // namespace

void ExchangeMark::failIfCut(py::error_already_set &failure, const std::string &what) const {
    noteFailure(failure);
    if (toBeTold(cut_, failure)) raiseEndedByCleanup(what, &failure);
}

void ExchangeMark::refuseRepeatInClose(const std::string &what) const {
    if (master_ == Py_None || !closedMeanwhile(py::handle(master_))) return;
    py::object base = baseOf(py::handle(master_));
    if (BaseClose *close = BaseClose::ownClose(base.ptr()); close != nullptr && !base.is(py::handle(master_)))
        close->noteSilent(py::handle(master_), {});
    raiseTarvosk("DriverException", what + ": no reply, and the base driver was closed meanwhile; "
                                           "the request was not sent again");
}

void ExchangeMark::noteFailure(py::error_already_set &failure) const {
    // A send and its wait on a connection that failed without a reply: a close of the master's
    // base driver in progress sends nothing more to it. An operation's own mark (no
    // connection) leaves it to the exchanges it marks.
    if (cut_ || connection_ == Py_None || master_ == Py_None) return;
    noteUnanswered(py::handle(master_), failure);
}

void ExchangeMark::raiseIfCut(const std::string &what) const {
    if (cut_) raiseEndedByCleanup(what);
}

void ExchangeMark::failIfCutAs(py::error_already_set &failure, const std::string &text) const {
    noteFailure(failure);
    if (toBeTold(cut_, failure)) raiseEndedByCleanup(text, &failure, false);
}

bool cutExchangesHere(std::initializer_list<py::handle> owners) {
    bool any = false;
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_) {
        if (matches(mark->master_, owners) || matches(mark->connection_, owners)) {
            mark->cut_ = true;
            any = true;
        }
    }
    return any;
}

namespace {

// The lock with which a base driver serialises the requests to one of its masters, kept by
// the master's address in `_masterThreadLocks` (the HTTP base drivers: REST, ifm-IP; made at the
// first request), or None.
py::object requestLockOf(py::handle master) {
    py::object base = py::getattr(master, KX_NAME("baseDrv"), py::none());
    if (base.is_none()) return base;
    py::object table = py::getattr(base, KX_NAME("_masterThreadLocks"), py::none());
    py::object address = py::getattr(master, KX_NAME("address"), py::none());
    if (!PyDict_Check(table.ptr()) || address.is_none()) return py::none();
    PyObject *lock = PyDict_GetItemWithError(table.ptr(), address.ptr());  // borrowed
    if (lock == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(lock);
}

// Whether the call that a handler's or a callback's call of this thread interrupted holds a
// lock of `master` (its `_threadLock`, its wire lock `_commThreadLock`, or the lock of its
// requests in its base driver) through the guard: between two exchanges of an operation, in
// a stream's callback under the tick's lock, or in a request between the take of its lock and
// the send (or between its reply and the lock's release). That call goes on only once the
// handler has returned, so its lock cannot be waited for, and what it says to the master is
// not finished: nothing may be said in between.
bool lockedByInterruptedCall(py::handle master) {
    if (interruptedDepth() == 0) return false;  // the usual case
    for (const char *name : {"_threadLock", "_commThreadLock"}) {
        py::object lock = py::getattr(master, name, py::none());
        if (!lock.is_none() && heldByInterruptedCall(lock)) return true;
    }
    py::object requests = requestLockOf(master);
    return !requests.is_none() && heldByInterruptedCall(requests);
}

}  // namespace

bool cutMasterExchangesHere(py::handle master) {
    bool byClose = endedByCloseHere(master) || lockedByInterruptedCall(master);
    if (innermost() == nullptr) return byClose;  // the usual case: no exchange on this thread
    py::object base = py::getattr(master, "baseDrv", py::none());
    py::object sock = py::getattr(master, "sock", py::none());
    py::object line = py::getattr(master, "handle", py::none());
    py::object shared = base.is_none() ? py::object(py::none()) : py::getattr(base, "_udp", py::none());
    bool own = cutExchangesHere({master, sock, line});
    // An exchange of the base driver itself is on the socket the master shares; the base
    // driver's close may have let go of that socket (`_udp`) before its masters disconnect.
    return exchangeMarkedHere({shared, base}) || own || byClose;
}

bool masterInterruptedHere(py::handle master) {
    bool interrupted = cutMasterExchangesHere(master);
    if (PoolUse::innermostHere() == nullptr) return interrupted;  // the usual case: no request here
    py::object address = py::getattr(master, "address", py::none());
    if (!address.is_none() && cutRequestsHere(py::getattr(master, "baseDrv", py::none()), address))
        interrupted = true;
    return interrupted;
}

bool closeAfterExchange(py::handle connection) {
    if (!connection || connection.is_none()) return false;
    ExchangeMark *outermost = nullptr;
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_)
        if (mark->connection_ == connection.ptr()) outermost = mark;
    if (outermost == nullptr) return false;
    outermost->closeAtEnd_ = true;
    return true;
}

bool exchangeMarkedHere(std::initializer_list<py::handle> owners) {
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_)
        if (matches(mark->master_, owners) || matches(mark->connection_, owners)) return true;
    return false;
}

// ---- the close of a base driver ------------------------------------------------------------

BaseClose *BaseClose::ownOf(PyObject *base, BaseClose *from) {
    for (BaseClose *c = from; c != nullptr; c = c->outer_)
        if (c->base_ == base) return c;
    return nullptr;
}

bool insideCloseOf(py::handle base) { return BaseClose::ownOf(base.ptr(), innermostClose()) != nullptr; }

namespace {

// The stamp of the close of `base` when it began after the calling thread's outermost call
// began, else 0.
unsigned long long closeDuringCall(py::handle base) {
    py::object closedAt = py::getattr(base, KX_NAME("_kxClosedAt"), py::none());
    if (!PyLong_Check(closedAt.ptr())) return 0;
    unsigned long long stamp = PyLong_AsUnsignedLongLong(closedAt.ptr());
    if (stamp == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // no stamp of a close
        return 0;
    }
    return stamp > callSince() ? stamp : 0;
}

// Whether the close of `base` is in progress (on any thread).
bool closingNow(py::handle base) {
    for (const MarkTable::Closing &c : markTable().closing)
        if (c.base == base.ptr()) return true;
    return false;
}

// Whether a thread other than the calling one is closing `base`.
bool closingElsewhere(PyObject *base) {
    const unsigned long self = PyThread_get_thread_ident();
    for (const MarkTable::Closing &c : markTable().closing)
        if (c.base == base && c.thread != self) return true;
    return false;
}

// The usual case, asked first: no close of a base driver began since the thread's call
// began (or the thread is not inside a call), and none is in progress.
bool noCloseDuringCall() {
    return (callGate().closes == callSince() || callDepth() == 0) && markTable().closing.empty();
}

// The stamp of the close of `base` when it began after the calling thread's call began.
unsigned long long closeDuringThisCall(py::handle base) { return callDepth() == 0 ? 0 : closeDuringCall(base); }

// Whether what the calling thread's call would still send to `base`'s masters is cut off by
// its close: the close began after the call began, or it is in progress (a call that began
// during it), unless the calling thread is inside that close itself (its own clean-up talks
// to the masters).
bool cutOffByClose(py::handle base) {
    if (closeDuringThisCall(base) == 0 && !closingNow(base)) return false;
    return !insideCloseOf(base);
}

}  // namespace

bool closedMeanwhile(py::handle owner) {
    if (noCloseDuringCall() || !owner || owner.is_none()) return false;
    py::object base = baseOf(owner);
    return closeDuringThisCall(base) != 0 || closingNow(base);
}

void refuseIfClosedMeanwhile(py::handle owner, const std::function<std::string()> &who) {
    if (noCloseDuringCall() || !owner || owner.is_none()) return;
    py::object base = baseOf(owner);
    // Closed before the call began and over (nothing of it in progress then), or by this
    // thread itself. A call in flight when the close began sends none of its remaining
    // exchanges: the close waits only for the exchanges in progress.
    if (!cutOffByClose(base)) return;
    std::string name;
    if (who) {
        name = who();
    } else {
        py::object address = py::getattr(owner, "address", py::none());
        name = address.is_none() || base.is(owner) ? std::string("The driver") : "Master " + toStr(address);
    }
    raiseTarvosk("DriverException", name + ": the base driver was closed while this call was in progress; "
                                           "the request was not sent");
}

bool closingHere() { return innermostClose() != nullptr; }

namespace {

// Waits (the GIL released, in short steps) while `inFlight()` holds, `secs` at most.
template <typename Pred>
void waitWhile(const Pred &inFlight, double secs) {
    if (!inFlight()) return;  // the usual case: nothing to wait for (no import at interpreter exit)
    py::object sleep = hostModule("time").attr("sleep");
    const double deadline = monotonicNow() + secs;
    while (inFlight() && monotonicNow() < deadline) sleep(0.02);
}

// Whether a thread other than the calling one disconnects a master of `base`.
bool disconnectingElsewhere(PyObject *base) {
    const unsigned long self = PyThread_get_thread_ident();
    for (const MarkTable::Disconnecting &d : markTable().disconnecting)
        if (d.base == base && d.thread != self) return true;
    return false;
}

// How long a later close (or a disconnect beside a close) waits for the one in progress.
double laterWait() {
    return interruptedDepth() > 0 ? BaseClose::kNestedWait + BaseClose::kLeaveWait : BaseClose::kLaterWait;
}

// A clean-up of a signal handler or a callback of this thread (kx::interruptedDepth) that
// another thread's close of `base` finds in progress: that close may be waiting for this
// thread (a stream's stop joins the callback's thread, a master's disconnect waits for the
// exchange that the handler interrupted), so the clean-up waits for nothing. The exchanges of
// this thread with the base driver's masters that the handler interrupted are ended (their
// connections too, as a handler's clean-up ends them): each fails with DriverException once
// the handler has returned, and the close that waits for it goes on at once.
void endInterruptedExchanges(py::handle base) {
    for (const MarkList::Seen &seen : MarkList::hereWith(base)) MarkList::end(seen);
}

// Whether another thread's close of `base` is in progress; a handler's or a callback's call
// then ends what it interrupted and does not wait, an ordinary call waits for that close
// (the GIL released). True when such a close was met: the caller then does nothing of its own
// beside that close or after it (the close does the work).
bool metCloseElsewhere(PyObject *base) {
    if (!closingElsewhere(base)) return false;
    if (interruptedDepth() > 0) {
        endInterruptedExchanges(py::handle(base));
    } else {
        waitWhile([&] { return closingElsewhere(base); }, BaseClose::kLaterWait);
    }
    return true;
}

}  // namespace

bool disconnectBegins(py::handle master, bool ownCall) {
    CallRecord *record = callRecord();
    if (record == nullptr) return true;
    CallRecord *call = ownCall || record->outer == nullptr ? record : record->outer;
    if (call->disconnects != nullptr) return true;  // noted by an earlier step of the same disconnect
    py::object base = py::getattr(master, KX_NAME("baseDrv"), py::none());
    if (base.is_none()) return true;
    // Its base driver's close on another thread disconnects the master: this disconnect does
    // nothing beside it or after it.
    if (metCloseElsewhere(base.ptr())) return false;
    call->disconnects = master.ptr();
    markTable().disconnecting.push_back({master.ptr(), base.ptr(), PyThread_get_thread_ident(), call});
    return true;
}

void disconnectEnds(const CallRecord &record) {
    MarkTable &t = markTable();
    std::vector<MarkTable::Disconnecting> &all = t.disconnecting;
    auto it = std::find_if(all.begin(), all.end(), [&](const MarkTable::Disconnecting &d) { return d.call == &record; });
    if (it == all.end()) return;
    const void *base = it->base;
    all.erase(it);
    // The last disconnect of the base driver's masters owes the close that a handler or a
    // callback left to it (the call runs it once it has ended).
    auto owed = std::find(t.owed.begin(), t.owed.end(), base);
    if (owed == t.owed.end()) return;
    if (std::any_of(all.begin(), all.end(), [&](const MarkTable::Disconnecting &d) { return d.base == base; })) return;
    t.owing.push_back({&record, *owed});
    t.owed.erase(owed);
}

PyObject *closeOwedBy(const CallRecord &record, PyObject *result, bool quiet) {
    std::vector<MarkTable::Owing> &owing = markTable().owing;
    auto it = std::find_if(owing.begin(), owing.end(), [&](const MarkTable::Owing &o) { return o.call == &record; });
    if (it == owing.end()) return result;
    PyObject *base = it->base;
    owing.erase(it);
    // The close that the handler or the callback asked for, after the disconnect: an ordinary
    // close of this thread. The call's own outcome stands, but for a request to stop that the
    // close meets (Ctrl-C during it), which reaches the script as itself; no one waits for
    // the close's own failure, which is reported as unraisable.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *closed = PyObject_CallMethod(base, "close", nullptr);
    if (closed != nullptr) {
        Py_DECREF(closed);
    } else if (!quiet && !PyErr_ExceptionMatches(PyExc_Exception)) {
        Py_XDECREF(result);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        Py_DECREF(base);
        return nullptr;
    } else {
        PyErr_WriteUnraisable(base);
    }
    PyErr_Restore(type, value, trace);
    Py_DECREF(base);
    return result;
}

BaseClose::BaseClose(py::handle base) : base_(base.ptr()), outer_(innermostClose()), depth_(callDepth()) {
    BaseClose *own = ownOf(base_, outer_);
    Py_INCREF(base_);
    pthread_setspecific(markTable().innermostClose, this);
    try {
        if (own != nullptr && !own->later_) {
            // The package's own steps of the close go on (a family's close calls its bases'
            // closes). A close that a signal handler (or a callback the close runs) began
            // inside this thread's close of the same base driver cannot wait for it (it goes
            // on only once the handler has returned): it does the work itself, as a handler's
            // clean-up of the call it interrupted, and the close below it, once it resumes,
            // finds it done (`run`: what its own steps meet then is no failure of the close).
            if (interruptedDepth() >= own->depth_)
                for (BaseClose *c = own; c != nullptr; c = c->outer_)
                    if (c->base_ == base_) c->overtaken_ = true;
            return;
        }
        // A handler's or a callback's close beside other threads' disconnects of its masters
        // (and no close of the base driver in progress): those may be waiting for this thread
        // (a stream's stop joins its callback's thread, a master's disconnect waits for the
        // exchange the handler interrupted), so it waits for none of them and does nothing
        // beside them. It ends what the handler interrupted, as beside a close, and leaves the
        // close to the last of those disconnects, which closes the base driver as it ends.
        if (interruptedDepth() > 0 && disconnectingElsewhere(base_) && !closingElsewhere(base_)) {
            endInterruptedExchanges(base);
            std::vector<PyObject *> &owed = markTable().owed;
            if (std::find(owed.begin(), owed.end(), base_) == owed.end()) owed.push_back(Py_NewRef(base_));
            later_ = true;
            return;
        }
        // The disconnects of its masters that other threads have begun are finished first:
        // the close then finds those masters disconnected.
        waitWhile([&] { return disconnectingElsewhere(base_) && !closingElsewhere(base_); }, laterWait());
        // Another thread's close of the base driver does the work: this one waits for it and
        // returns; a handler's or a callback's close returns at once (that close may be
        // waiting for this thread).
        if (metCloseElsewhere(base_)) {
            later_ = true;
            return;
        }
        markTable().closing.push_back({base_, PyThread_get_thread_ident()});
        listed_ = true;
        CallGate &g = callGate();
        base.attr(KX_NAME("_kxClosedAt")) = py::int_(static_cast<unsigned long long>(++g.closes));
        // A signal handler's or a callback's close: the call of this thread that it
        // interrupted waits or exchanges (kx::CallRecord); like every call in progress, it
        // sends nothing more to the masters once it resumes (the stamp). After the exit
        // stop began, the stop ends what is in flight.
        if (interruptedDepth() > 0 && !stopBegun()) endOthers();
    } catch (abi::__forced_unwind &) {
        throw;  // the host ends the thread at interpreter exit: nothing of Python is touched
    } catch (...) {
        unlist();
        pthread_setspecific(markTable().innermostClose, outer_);
        Py_DECREF(base_);
        throw;
    }
}

void BaseClose::run(const std::function<void()> &steps) {
    try {
        steps();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set failure = anyFailure();
        // A handler's close of this thread did the work while these steps waited: they fail on
        // what it ended (a cut request, a registration gone). A request to stop goes on.
        if (!overtaken_ || !failure.matches(PyExc_Exception)) throw failure;
    }
}

void BaseClose::unlist() {
    if (!listed_) return;
    listed_ = false;
    std::vector<MarkTable::Closing> &closing = markTable().closing;
    const unsigned long self = PyThread_get_thread_ident();
    for (auto it = closing.begin(); it != closing.end(); ++it)
        if (it->base == base_ && it->thread == self) {
            closing.erase(it);
            break;
        }
}

BaseClose::~BaseClose() {
    if (innermostClose() == this) pthread_setspecific(markTable().innermostClose, outer_);
    // A thread ended by the host at interpreter exit unwinds without a thread state: the
    // table is not touched then (the process is ending).
    if (!hasThreadState()) return;
    unlist();
    Py_DECREF(base_);
}

void BaseClose::endOthers() {
    py::handle base(base_);
    auto inFlight = [&] { return !MarkList::othersWith(base).empty() || requestsOfOthers(base); };
    if (!inFlight()) return;  // the usual case
    auto endThem = [&] {
        for (const MarkList::Seen &seen : MarkList::othersWith(base)) {
            ended_.push_back(seen.master);
            MarkList::end(seen);
        }
        endRequestsOfOthers(base, endedHosts_);
    };
    try {
        waitWhile(inFlight, kNestedWait);
        if (!inFlight()) return;
        endThem();
        waitWhile(inFlight, kLeaveWait);
    } catch (py::error_already_set &) {
        // A request to stop (a handler that raises) meanwhile: what is in flight is ended
        // first, then it goes on.
        endThem();
        throw;
    }
}

bool endedByCloseHere(py::handle master) {
    BaseClose *c = innermostClose();
    if (c == nullptr) return false;
    py::object base = py::getattr(master, KX_NAME("baseDrv"), py::none());
    std::optional<std::string> host;
    for (; c != nullptr; c = c->outer_) {
        for (const py::object &ended : c->ended_)
            if (ended.is(master) || (!base.is_none() && ended.is(base))) return true;
        if (c->endedHosts_.empty() || base.ptr() != c->base_) continue;
        if (!host) {
            py::object address = py::getattr(master, "address", py::none());
            host = PyUnicode_Check(address.ptr()) ? requestHost(address.cast<std::string>()) : std::string();
        }
        for (const std::string &h : c->endedHosts_)
            if (!host->empty() && h == *host) return true;
    }
    return false;
}

// ---- a master that did not answer a close ---------------------------------------------------

BaseClose *BaseClose::ownClose(PyObject *base) {
    BaseClose *found = nullptr;
    for (BaseClose *c = innermostClose(); c != nullptr; c = c->outer_)
        if (c->base_ == base && !c->later_) found = c;
    return found;
}

void BaseClose::noteSilent(py::handle master, const std::string &host) {
    if (master && !master.is_none() &&
        std::none_of(ended_.begin(), ended_.end(), [&](const py::object &m) { return m.is(master); }))
        ended_.push_back(py::reinterpret_borrow<py::object>(master));
    if (!host.empty() && std::find(endedHosts_.begin(), endedHosts_.end(), host) == endedHosts_.end())
        endedHosts_.push_back(host);
    // What other threads have in progress with it ends now, rather than at its own time-out:
    // each fails at once, and sends nothing more to the base driver's masters (the close's stamp).
    py::handle base(base_);
    if (master && !master.is_none())
        for (const MarkList::Seen &seen : MarkList::othersWith(base))
            if (seen.master.is(master)) MarkList::end(seen);
    if (!host.empty()) endRequestsOfOthersTo(base, host);
}

namespace {

// Whether `failure` tells that the master did not answer: not a request to stop, and not an
// exchange that a clean-up ended (that clean-up decides for itself).
bool tellsSilence(py::error_already_set &failure) {
    return !requestToStop(failure) && !endedByCleanup(failure);
}

}  // namespace

void noteUnanswered(py::handle master, py::error_already_set &failure) {
    if (innermostClose() == nullptr) return;  // the usual case: no close on this thread
    if (!tellsSilence(failure)) return;
    py::object base = baseOf(master);
    if (base.is(master)) return;  // an exchange of the base driver itself (a discovery)
    BaseClose *close = BaseClose::ownClose(base.ptr());
    if (close != nullptr) close->noteSilent(master, {});
}

void noteHostUnanswered(py::handle driver, const std::string &host, py::error_already_set &failure) {
    if (innermostClose() == nullptr) return;  // the usual case: no close on this thread
    if (host.empty() || !tellsSilence(failure)) return;
    BaseClose *close = BaseClose::ownClose(driver.ptr());
    if (close != nullptr) close->noteSilent(py::handle(), host);
}

bool closeWaitedInVain(py::handle master) {
    BaseClose *c = innermostClose();
    if (c == nullptr || !master || master.is_none()) return false;  // the usual case: no close on this thread
    py::object base = baseOf(master);
    if (base.is(master)) return false;
    BaseClose *close = BaseClose::ownClose(base.ptr());
    if (close == nullptr) return false;
    // An HTTP master's exchanges are the requests to its host.
    py::object address = py::getattr(master, KX_NAME("address"), py::none());
    std::string host;
    if (PyUnicode_Check(address.ptr()) && py::hasattr(base, "_httpUseLock")) host = requestHost(address.cast<std::string>());
    close->noteSilent(master, host);
    return true;
}

void refuseIfUnansweredInClose(py::handle owner, const std::string *host) {
    BaseClose *c = innermostClose();
    if (c == nullptr || !owner || owner.is_none()) return;  // the usual case: no close on this thread
    py::object base = host != nullptr ? py::reinterpret_borrow<py::object>(owner) : baseOf(owner);
    if (BaseClose::ownOf(base.ptr(), c) == nullptr) return;
    std::string name;
    if (host != nullptr) {
        bool silent = false;
        for (; c != nullptr && !silent; c = c->outer_)
            if (c->base_ == base.ptr())
                silent = std::find(c->endedHosts_.begin(), c->endedHosts_.end(), *host) != c->endedHosts_.end();
        if (!silent) return;
        py::object driverName = py::getattr(owner, KX_NAME("driverName"), py::none());
        name = (driverName.is_none() ? std::string("HTTP") : toStr(driverName())) + " " + *host;
    } else {
        if (base.is(owner) || !endedByCloseHere(owner)) return;
        name = "Master " + toStr(py::getattr(owner, "address", py::none()));
    }
    raiseTarvosk("DriverException", name + ": the master did not answer the close of its base driver; "
                                           "the request was not sent");
}

void keepForkingThreadExchanges() {
    MarkList::keepThread(PyThread_get_thread_ident());
    // The closes in progress on the parent's other threads do not go on here.
    std::vector<MarkTable::Closing> own;
    for (BaseClose *c = innermostClose(); c != nullptr; c = c->outer_)
        if (c->listed_) own.push_back({c->base_, PyThread_get_thread_ident()});
    markTable().closing.swap(own);
    std::vector<MarkTable::Disconnecting> &disconnects = markTable().disconnecting;
    const unsigned long self = PyThread_get_thread_ident();
    std::erase_if(disconnects, [&](const MarkTable::Disconnecting &d) { return d.thread != self; });
    // The closes owed by disconnects of the parent's other threads are not made here.
    std::erase_if(markTable().owed, [&](PyObject *base) {
        if (std::any_of(disconnects.begin(), disconnects.end(),
                        [&](const MarkTable::Disconnecting &d) { return d.base == base; }))
            return false;
        Py_DECREF(base);
        return true;
    });
    keepForkingThreadRequests();
}

}  // namespace kx
