#include "common/exchange_mark.hpp"

#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/http_pools.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"
#include "common/mark_table.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <pthread.h>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace kx {

MarkTable &markTable() {
    static MarkTable *table = [] {
        const char *name = "kestrix.base.exchangemarks/8";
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

namespace {

pthread_key_t markKey() { return markTable().innermost; }

}  // namespace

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

namespace {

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

}  // namespace kx
