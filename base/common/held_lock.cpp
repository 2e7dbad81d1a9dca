#include "common/held_lock.hpp"

#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/foreign_call.hpp"
#include "common/fork_child.hpp"
#include "common/interop.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kx {
namespace {

struct Holder {
    unsigned long thread;  // the holding thread (PyThread_get_thread_ident)
    Py_ssize_t times;      // how often it took the lock through a guard (an RLock again)
    Py_ssize_t depth;      // the depth of the thread's call that took it first (kx::CallRecord)
};

// One table per process, shared by the modules, read and changed under the GIL only. A
// lock is kept alive by its guard while it has a note, so its address names it.
using HolderTable = std::unordered_map<PyObject *, Holder>;

// A table of the process under pybind11's shared data: made by the first module that asks,
// never destroyed (the modules use it until the process ends).
template <class Table>
Table &sharedTable(const char *key) {
    auto *t = static_cast<Table *>(py::get_shared_data(key));
    if (!t) t = static_cast<Table *>(py::set_shared_data(key, new Table()));
    return *t;
}

HolderTable &holders() {
    static HolderTable &table = sharedTable<HolderTable>("kestrix.base.lockholders/1");
    return table;
}

// The types of the host's locks (threading.Lock(), threading.RLock()), kept for the life of
// the process.
PyTypeObject *hostType(const char *name) {
    return reinterpret_cast<PyTypeObject *>(py::object(py::module_::import("_thread").attr(name)).release().ptr());
}
PyTypeObject *plainLockType() {
    static PyTypeObject *type = hostType("LockType");
    return type;
}
PyTypeObject *reentrantLockType() {
    static PyTypeObject *type = hostType("RLock");
    return type;
}

// Only locks have one holder; a semaphore's permits are held by many threads at once.
bool isLock(PyObject *obj) {
    return PyObject_TypeCheck(obj, plainLockType()) || PyObject_TypeCheck(obj, reentrantLockType());
}

}  // namespace

bool heldHere(py::handle lock) {
    const HolderTable &table = holders();
    auto it = table.find(lock.ptr());
    return it != table.end() && it->second.thread == PyThread_get_thread_ident();
}

bool heldByInterruptedCall(py::handle lock) {
    Py_ssize_t below = interruptedDepth();
    if (below == 0) return false;  // the usual case: no handler's or callback's call here
    const HolderTable &table = holders();
    auto it = table.find(lock.ptr());
    return it != table.end() && it->second.thread == PyThread_get_thread_ident() && it->second.depth <= below;
}

void noteHolder(PyObject *lock) {
    if (!isLock(lock)) return;
    HolderTable &table = holders();
    const Holder fresh{PyThread_get_thread_ident(), 0, callDepth()};
    auto [it, made] = table.try_emplace(lock, fresh);
    if (!made && it->second.thread != fresh.thread) it->second = fresh;
    ++it->second.times;
}

void dropHolder(PyObject *lock) {
    HolderTable &table = holders();
    if (table.empty()) return;
    auto it = table.find(lock);
    if (it == table.end() || it->second.thread != PyThread_get_thread_ident()) return;
    if (--it->second.times <= 0) table.erase(it);
}

namespace {

// The turns that stream ticks claim: lock -> the claiming threads (one tick per stream, a
// lock may be shared by the streams of several masters). Shared by the modules, GIL held.
using ClaimTable = std::unordered_map<PyObject *, std::vector<unsigned long>>;

ClaimTable &claims() {
    static ClaimTable &table = sharedTable<ClaimTable>("kestrix.base.lockturns/1");
    return table;
}

// The threads that claim their turn at `lock`, or nullptr when none does.
const std::vector<unsigned long> *claimantsOf(PyObject *lock) {
    const ClaimTable &table = claims();
    if (table.empty()) return nullptr;
    auto it = table.find(lock);
    return it == table.end() ? nullptr : &it->second;
}

// Whether a thread other than the caller claims its turn at `lock`.
bool claimedByOther(PyObject *lock) {
    const auto *threads = claimantsOf(lock);
    const unsigned long me = PyThread_get_thread_ident();
    return threads && std::any_of(threads->begin(), threads->end(), [me](unsigned long t) { return t != me; });
}

constexpr double kTurnWait = 1.0;     // longest wait for a tick's turn
constexpr double kTurnStep = 0.0002;  // one look

// Whether the calling thread claims its turn at `lock`.
bool claimedHere(PyObject *lock) {
    const auto *threads = claimantsOf(lock);
    return threads && std::find(threads->begin(), threads->end(), PyThread_get_thread_ident()) != threads->end();
}

// The lines of the guards' waits for plain locks (PlaceInLine): lock -> its waiters in the
// order they came. A place asks the host lock once its turn has come (`opened`): when it is
// the first of the line that is not away. The others wait for their turn on a gate of their
// own (a host lock that the waiter holds, released once as its turn comes). A place is away
// while a signal handler's call of its own thread runs above its wait (stepAsideFromLines):
// its thread cannot go on before the handler returns, so the next one's turn comes
// meanwhile. Shared by the modules, GIL held.
struct Place {
    const void *owner;    // the guard's PlaceInLine
    unsigned long thread;
    Py_ssize_t depth;     // the depth of the thread's call that waits (kx::CallRecord)
    PyObject *gate;       // borrowed from the waiting guard; nullptr for one that came first
    int away;             // handlers' calls of its thread running above its wait
    bool opened;          // its turn has come: it asks the host lock
};
using LineTable = std::unordered_map<PyObject *, std::vector<Place>>;

LineTable &lines() {
    static LineTable &table = sharedTable<LineTable>("kestrix.base.locklines/1");
    return table;
}

// Gives the turn to the first place of `line` that is not away, when it has not had it yet
// (its gate opened once).
void promote(std::vector<Place> &line) {
    for (Place &p : line) {
        if (p.away > 0) continue;
        if (p.opened) return;
        p.opened = true;
        if (p.gate == nullptr) return;
        PyObject *r = PyObject_CallMethodNoArgs(p.gate, name<"release">().ptr());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(p.gate);
        }
        return;
    }
}

// The place of `owner` in the line of `lock`, or nullptr.
Place *placeOf(PyObject *lock, const void *owner) {
    LineTable &table = lines();
    auto it = table.find(lock);
    if (it == table.end()) return nullptr;
    for (Place &p : it->second)
        if (p.owner == owner) return &p;
    return nullptr;
}

// Marks the places of the calling thread whose waits are below `depth` as away (`step` 1) or
// back (-1), and gives each line's turn on.
void markAway(Py_ssize_t depth, int step) {
    LineTable &table = lines();
    if (table.empty()) return;
    const unsigned long me = PyThread_get_thread_ident();
    for (auto &[lock, line] : table) {
        bool mine = false;
        for (Place &p : line) {
            if (p.thread == me && p.depth < depth) {
                p.away += step;
                mine = true;
            }
        }
        if (mine) promote(line);
    }
}

}  // namespace

void stepAsideFromLines(Py_ssize_t depth) { markAway(depth, 1); }
void stepBackIntoLines(Py_ssize_t depth) { markAway(depth, -1); }

PlaceInLine::PlaceInLine(py::handle lock) : lock_(lock.ptr()) {
    // Only plain locks: an RLock is taken again by its owner, a semaphore by many at once.
    // A thread that claims its turn goes first (TurnClaim).
    if (Py_TYPE(lock_) != plainLockType() || claimedHere(lock_)) return;
    LineTable &table = lines();
    std::vector<Place> &line = table[lock_];
    if (!line.empty()) {
        gate_ = py::module_::import("_thread").attr("allocate_lock")();
        gate_.attr(name<"acquire">())();
    }
    Py_INCREF(lock_);
    line.push_back(Place{this, PyThread_get_thread_ident(), callDepth(), gate_ ? gate_.ptr() : nullptr, 0, false});
    promote(line);
    queued_ = true;
}

PlaceInLine::~PlaceInLine() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!hasThreadState()) return;
    leave();
}

bool PlaceInLine::first() const {
    if (!queued_) return true;
    const Place *mine = placeOf(lock_, this);
    return mine != nullptr && mine->opened;
}

bool PlaceInLine::waitTurn(double timeout) {
    if (first()) return true;
    acquireWaiting(gate_.attr(name<"acquire">()), timeout);
    return first();
}

void PlaceInLine::leave() {
    if (!queued_) return;
    queued_ = false;
    LineTable &table = lines();
    auto it = table.find(lock_);
    if (it != table.end()) {
        std::vector<Place> &line = it->second;
        auto mine = std::find_if(line.begin(), line.end(), [this](const Place &p) { return p.owner == this; });
        if (mine != line.end()) line.erase(mine);
        promote(line);
        if (line.empty()) table.erase(it);
    }
    Py_DECREF(lock_);
}

TurnClaim::TurnClaim(py::handle lock) : lock_(lock.ptr()) {
    Py_INCREF(lock_);
    claims()[lock_].push_back(PyThread_get_thread_ident());
}

TurnClaim::~TurnClaim() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!hasThreadState()) return;
    ClaimTable &table = claims();
    auto it = table.find(lock_);
    if (it != table.end()) {
        auto &threads = it->second;
        auto me = std::find(threads.begin(), threads.end(), PyThread_get_thread_ident());
        if (me != threads.end()) threads.erase(me);
        if (threads.empty()) table.erase(it);
    }
    Py_DECREF(lock_);
}

namespace {

constexpr double kStopStep = 0.005;  // one wait for a lock between looks at its stop event

}  // namespace

bool acquireUnlessStopped(py::handle lock, double timeout, py::handle stopped) {
    py::object acquire = lock.attr(name<"acquire">());
    PlaceInLine place(lock);
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(timeout, 0.0)));
    // Without a stop event the waits are whole (to the time-out); with one, steps of a few
    // milliseconds with a look at the event between them (the host's lock cannot be woken
    // by another object). A step that runs out keeps the place in line.
    const double most = stopped.is_none() ? -1 : kStopStep;
    py::object isSet = stopped.is_none() ? py::object() : stopped.attr(name<"is_set">());
    for (;;) {
        double step = most;
        if (timeout >= 0) {
            double left = std::max(std::chrono::duration<double>(until - Clock::now()).count(), 0.0);
            step = step < 0 ? left : std::min(left, step);
        }
        if (place.first()) {
            if (PyObject_IsTrue(acquireWaiting(acquire, step).ptr()) == 1) return true;
        } else {
            place.waitTurn(step);
        }
        if (isSet && PyObject_IsTrue(py::object(isSet()).ptr()) == 1) return false;
        if (timeout >= 0 && Clock::now() >= until) return false;
    }
}

void giveTurn(PyObject *lock) {
    if (!claimedByOther(lock)) return;
    WaitPoint waiting;
    py::object sleep = py::module_::import("time").attr("sleep");
    py::object monotonic = py::module_::import("time").attr("monotonic");
    double until = py::cast<double>(monotonic()) + kTurnWait;
    py::tuple step = py::make_tuple(kTurnStep);
    while (claimedByOther(lock) && py::cast<double>(monotonic()) < until) callForeign(sleep, step);
}

namespace {

// The callback spans (CallbackSpan): thread -> the stop event of its innermost span (None
// off a stream's timer thread). Shared by the modules, GIL held.
using SpanTable = std::unordered_map<unsigned long, PyObject *>;

SpanTable &spans() {
    static SpanTable &table = sharedTable<SpanTable>("kestrix.base.callbackspans/1");
    return table;
}

// The stop event of the calling thread's span, or nullptr outside one.
PyObject *spanHere() {
    const SpanTable &table = spans();
    if (table.empty()) return nullptr;
    auto it = table.find(PyThread_get_thread_ident());
    return it == table.end() ? nullptr : it->second;
}

constexpr double kSpanStep = 0.05;  // one wait of a span's guard between looks at the stop

}  // namespace

CallbackSpan::CallbackSpan(py::handle stopped) {
    PyObject *event = stopped.ptr();
    Py_INCREF(event);
    auto [it, fresh] = spans().try_emplace(PyThread_get_thread_ident(), event);
    if (!fresh) {
        nested_ = true;
        outer_ = it->second;
        it->second = event;
    }
}

CallbackSpan::~CallbackSpan() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!hasThreadState()) return;
    SpanTable &table = spans();
    auto it = table.find(PyThread_get_thread_ident());
    if (it == table.end()) return;
    PyObject *event = it->second;
    if (nested_) {
        it->second = outer_;
    } else {
        table.erase(it);
    }
    Py_DECREF(event);
}

namespace {

// The unbounded waits of the guards (acquireHeld): thread -> the lock it waits for. Shared by
// the modules, GIL held. A forked child starts without the parent's other threads' entries.
using WaitTable = std::unordered_map<unsigned long, PyObject *>;

WaitTable &waiters() {
    static WaitTable &table = sharedTable<WaitTable>("kestrix.base.lockwaiters/1");
    return table;
}

// Notes the calling thread as waiting for `lock` for the guard's span. A signal handler's
// wait inside it (the main thread runs handlers while it waits) is noted in its place and
// gives the outer wait's note back as it ends.
class WaitNote {
public:
    explicit WaitNote(PyObject *lock) {
        auto [it, fresh] = waiters().try_emplace(PyThread_get_thread_ident(), lock);
        if (!fresh) {
            outer_ = it->second;
            it->second = lock;
        }
    }
    ~WaitNote() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (!hasThreadState()) return;
        if (outer_) {
            waiters()[PyThread_get_thread_ident()] = outer_;
        } else {
            waiters().erase(PyThread_get_thread_ident());
        }
    }
    WaitNote(const WaitNote &) = delete;
    WaitNote &operator=(const WaitNote &) = delete;

private:
    PyObject *outer_ = nullptr;  // the wait this one interrupted, if any
};

constexpr int kLendChain = 8;  // the longest chain of waits followed back to the caller

}  // namespace

bool lentByWaiter(py::handle lock) {
    const WaitTable &waiting = waiters();
    if (waiting.empty()) return false;
    const HolderTable &held = holders();
    const unsigned long me = PyThread_get_thread_ident();
    PyObject *wanted = lock.ptr();
    for (int step = 0; step < kLendChain; ++step) {
        auto holder = held.find(wanted);
        if (holder == held.end() || holder->second.thread == me) return false;
        auto wait = waiting.find(holder->second.thread);
        if (wait == waiting.end()) return false;
        auto next = held.find(wait->second);
        if (next == held.end()) return false;
        if (next->second.thread == me) return true;
        wanted = wait->second;
    }
    return false;
}

py::object acquireWaiting(py::handle acquire, double timeout) {
    py::tuple none;
    if (timeout < 0) return callForeign(acquire, none, py::handle());
    py::dict limit;
    limit[name<"timeout">()] = timeout;
    return callForeign(acquire, none, limit);
}

bool acquireHeld(py::handle lock) {
    PyObject *stopped = spanHere();
    py::object acquire = lock.attr(name<"acquire">());
    WaitPoint waiting;
    // A close claims its turn: a reader of another thread that loops would otherwise take
    // the lock back after each of its calls before the close has it.
    std::optional<TurnClaim> closing;
    if (closingHere()) closing.emplace(lock);
    // The waiters take the lock in the order they came (a thread that claims its turn goes
    // first): only the first of the line asks the host's lock, which is not fair.
    PlaceInLine place(lock);
    if (stopped == nullptr) {
        WaitNote note(lock.ptr());
        while (!place.waitTurn(-1)) {
        }
        giveTurn(lock.ptr());
        acquireWaiting(acquire, -1);
        return false;
    }
    // A stream's callback: the tick holds the wire. A holder of `lock` that waits for that
    // wire would wait for the callback, and the callback for it: the callback borrows the
    // lock instead (looked at between steps, as the holder may begin its wait later). A step
    // that runs out keeps the callback's place in line.
    py::handle event(stopped);
    bool turnGiven = false;
    for (double step = 0;; step = kSpanStep) {
        if (place.first()) {
            if (!turnGiven) {
                giveTurn(lock.ptr());
                turnGiven = true;
            }
            if (PyObject_IsTrue(acquireWaiting(acquire, step).ptr()) == 1) return false;
        } else {
            place.waitTurn(step);
        }
        if (lentByWaiter(lock)) return true;
        if (stopped != Py_None && PyObject_IsTrue(py::object(event.attr("is_set")()).ptr()) == 1)
            raiseTarvosk("DriverException", "Process data stream stopped");
    }
}

void raiseEndedByCleanup(const std::string &what, const py::error_already_set *cause, bool withReason) {
    const char *reason = "connection ended by a clean-up during the exchange";
    std::string text = !withReason ? what : what.empty() ? std::string(reason) : what + ": " + reason;
    py::object type = tarvosk().attr("DriverException");
    py::object error = type(text);
    if (cause) error.attr("__cause__") = cause->value();
    error.attr("_kxEndedByCleanup") = py::bool_(true);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

bool endedByCleanup(py::error_already_set &failure) {
    return py::hasattr(failure.value(), "_kxEndedByCleanup");
}

std::string connectedElsewhereText() { return "its connection belongs to that process and cannot be used in this one"; }

void refuseSelfWait(py::handle lock) {
    refuseParentsLock(lock);
    if (Py_TYPE(lock.ptr()) != plainLockType() || !heldHere(lock)) return;
    if (spanHere() != nullptr) {
        raiseTarvosk("DriverException",
                     "The stream's callback runs while the stream holds this master's exchange lock: a call "
                     "from the callback that needs that lock would wait for the stream for ever");
    }
    raiseTarvosk("DriverException",
                 "The driver is busy with an exchange on this thread that a signal handler interrupted: "
                 "a call from the handler would wait for that exchange for ever");
}

void keepForkingThreadLocks() {
    unsigned long me = PyThread_get_thread_ident();
    HolderTable &table = holders();
    std::vector<PyObject *> theirs;
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.thread == me) {
            ++it;
            continue;
        }
        theirs.push_back(it->first);
        it = table.erase(it);
    }
    // Kept alive by the guards on those threads' stacks, which never unwind here.
    for (PyObject *lock : theirs) {
        PyObject *r = PyObject_CallMethod(lock, "_at_fork_reinit", nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock);
        }
    }
    ClaimTable &turns = claims();
    for (auto it = turns.begin(); it != turns.end();) {
        auto &threads = it->second;
        threads.erase(std::remove_if(threads.begin(), threads.end(), [me](unsigned long t) { return t != me; }),
                      threads.end());
        it = threads.empty() ? turns.erase(it) : std::next(it);
    }
    SpanTable &callbacks = spans();
    for (auto it = callbacks.begin(); it != callbacks.end();) it = it->first == me ? std::next(it) : callbacks.erase(it);
    WaitTable &waits = waiters();
    for (auto it = waits.begin(); it != waits.end();) it = it->first == me ? std::next(it) : waits.erase(it);
    // The lines keep the forking thread's places (their locks are referenced by its guards);
    // where one now comes first, its turn comes.
    LineTable &queued = lines();
    for (auto it = queued.begin(); it != queued.end();) {
        auto &line = it->second;
        line.erase(std::remove_if(line.begin(), line.end(), [me](const Place &p) { return p.thread != me; }),
                   line.end());
        promote(line);
        it = line.empty() ? queued.erase(it) : std::next(it);
    }
}

}  // namespace kx
