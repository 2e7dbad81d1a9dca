#include "common/base_close.hpp"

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
#include <optional>

namespace kx {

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

// Whether the calling thread disconnects a master of `base` (kx::disconnectBegins).
bool disconnectingHere(PyObject *base) {
    const unsigned long self = PyThread_get_thread_ident();
    for (const MarkTable::Disconnecting &d : markTable().disconnecting)
        if (d.base == base && d.thread == self) return true;
    return false;
}

// The close of `base` in progress on a thread other than the calling one, or null.
BaseClose *closeElsewhere(PyObject *base) {
    const unsigned long self = PyThread_get_thread_ident();
    for (const MarkTable::Closing &c : markTable().closing)
        if (c.base == base && c.thread != self) return c.close;
    return nullptr;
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
    // nothing beside it or after it. A step of a disconnect that this thread has in progress
    // (a forced disconnect's of its devices) does not wait for that close, which waits for
    // this thread's disconnect to end.
    if (closingElsewhere(base.ptr()) && disconnectingHere(base.ptr())) return false;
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
        // Another thread's close of the base driver does the work: this one waits for it and
        // returns; a handler's or a callback's close returns at once (that close may be
        // waiting for this thread).
        if (metCloseElsewhere(base_)) {
            later_ = true;
            return;
        }
        markTable().closing.push_back({base_, PyThread_get_thread_ident(), this});
        listed_ = true;
        began_ = monotonicNow();
        CallGate &g = callGate();
        base.attr(KX_NAME("_kxClosedAt")) = py::int_(static_cast<unsigned long long>(++g.closes));
        // The disconnects of its masters that other threads have begun end before the close
        // goes on (the two never take a master apart at the same time), but the close waits
        // for no more of them than the exchange each has in progress: from here on, they send
        // nothing more (the stamp), and an exchange of another thread that the master leaves
        // unanswered meanwhile (a disconnect's, or a tick's that a disconnect waits for) counts
        // as the close's own (noteUnanswered): the close sends that master nothing more. What
        // they took back meanwhile the close finds done.
        awaitsDisconnects_ = true;
        waitWhile([&] { return disconnectingElsewhere(base_); }, laterWait());
        awaitsDisconnects_ = false;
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

BaseClose *BaseClose::awaiting(PyObject *base) {
    BaseClose *close = closeElsewhere(base);
    return close != nullptr && close->awaitsDisconnects_ ? close : nullptr;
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
    // The usual case: no close on this thread, and none in progress elsewhere.
    if (innermostClose() == nullptr && markTable().closing.empty()) return;
    if (!tellsSilence(failure)) return;
    py::object base = baseOf(master);
    if (base.is(master)) return;  // an exchange of the base driver itself (a discovery)
    BaseClose *close = BaseClose::ownClose(base.ptr());
    if (close == nullptr) close = BaseClose::awaiting(base.ptr());
    if (close != nullptr) close->noteSilent(master, {});
}

void noteHostUnanswered(py::handle driver, const std::string &host, py::error_already_set &failure) {
    if (innermostClose() == nullptr && markTable().closing.empty()) return;  // the usual case
    if (host.empty() || !tellsSilence(failure)) return;
    BaseClose *close = BaseClose::ownClose(driver.ptr());
    if (close == nullptr) close = BaseClose::awaiting(driver.ptr());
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

double tickWaitLeft(py::handle master, double secs) {
    if (innermostClose() == nullptr || !master || master.is_none()) return secs;  // the usual case: no close on this thread
    py::object base = baseOf(master);
    if (base.is(master)) return secs;
    BaseClose *close = BaseClose::ownClose(base.ptr());
    if (close == nullptr || close->began_ == 0) return secs;
    return std::max(0.0, std::min(secs, close->began_ + BaseClose::kNestedWait - monotonicNow()));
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
        if (c->listed_) own.push_back({c->base_, PyThread_get_thread_ident(), c});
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
