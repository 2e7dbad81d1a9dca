#include "common/held_lock.hpp"

#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/foreign_call.hpp"
#include "common/fork_child.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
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

using Clock = std::chrono::steady_clock;

// The turns that stream ticks claim: lock -> the claims (one tick per stream, a lock may be
// shared by the streams of several masters). Shared by the modules, GIL held.
struct Claim {
    unsigned long thread;  // the claiming thread
    Py_ssize_t depth;      // the depth of the thread's call that claims (kx::CallRecord)
    int away;              // signal handlers of its thread running above its wait
};
using ClaimTable = std::unordered_map<PyObject *, std::vector<Claim>>;

ClaimTable &claims() {
    static ClaimTable &table = sharedTable<ClaimTable>("kestrix.base.lockturns/2");
    return table;
}

// The claims of turns at `lock`, or nullptr when there is none.
const std::vector<Claim> *claimantsOf(PyObject *lock) {
    const ClaimTable &table = claims();
    if (table.empty()) return nullptr;
    auto it = table.find(lock);
    return it == table.end() ? nullptr : &it->second;
}

// Whether a thread other than the caller claims its turn at `lock` (and is waiting for it).
bool claimedByOther(PyObject *lock) {
    const auto *all = claimantsOf(lock);
    const unsigned long me = PyThread_get_thread_ident();
    return all && std::any_of(all->begin(), all->end(), [me](const Claim &c) { return c.thread != me && c.away == 0; });
}

// Whether the calling thread claims its turn at `lock`.
bool claimedHere(PyObject *lock) {
    const auto *all = claimantsOf(lock);
    const unsigned long me = PyThread_get_thread_ident();
    return all && std::any_of(all->begin(), all->end(), [me](const Claim &c) { return c.thread == me; });
}

constexpr double kTurnWait = 1.0;     // longest wait for a tick's turn
constexpr double kTurnStep = 0.0002;  // one look
// A waiter that has asked for the lock this long (since its turn came) gets it before any
// newcomer: until then a newcomer may take a free lock at once. Threads that share a prompt
// master keep their pace so, and a waiter of a late master still waits only for the
// exchanges before it.
constexpr auto kFairAfter = std::chrono::milliseconds(1);
constexpr double kMainStep = 0.05;   // the main thread runs its pending signal handlers at least this often

// The lines of the guards' waits for plain locks (PlaceInLine): lock -> its waiters in the
// order they came. A place asks the host lock once its turn has come (`opened`): when every
// place before it has left or is away. The others wait for their turn on a gate (a semaphore,
// opened once as their turn comes). A place is away while a signal handler runs above its
// wait (a handler's call into the package: stepAsideFromLines; the main thread's handlers
// run by its own wait: runHandlersAside) and while the main thread waits in the host lock's
// own wait (askLock), where Python runs its handlers with the thread out of the host's
// queue: its thread cannot go on before the handler returns, so the next one's turn comes
// meanwhile, and the main thread gets the lock through the host's wake-up, with newcomers
// letting a waiter of 10 ms take it first (letHostWaiterIn). A wait retried in timed steps (a
// stream callback's, whose span may be on the main thread in a stop's finishing read) would
// go to the back of the host's queue at each step: its place is not away while it asks, and
// holds the ones behind it. Shared by the modules, GIL held.
struct Place {
    const void *owner;    // the guard's PlaceInLine
    unsigned long thread;
    Py_ssize_t depth;     // the depth of the thread's call that waits (kx::CallRecord)
    sem_t *gate;          // the waiting guard's
    int away;             // signal handlers of its thread running above its wait
    bool opened;          // its turn has come: it asks the host lock
    Clock::time_point since;  // when its turn came
};
using LineTable = std::unordered_map<PyObject *, std::vector<Place>>;

LineTable &lines() {
    static LineTable &table = sharedTable<LineTable>("kestrix.base.locklines/2");
    return table;
}

bool onMainThread() { return PyThread_get_thread_ident() == callGate().mainThread; }

void openGate(sem_t *gate) { sem_post(gate); }

// Gives the turn to the place of `line` whose turn has come, if it has not had it yet: the
// first that is not away.
void promote(std::vector<Place> &line) {
    for (Place &p : line) {
        if (p.away > 0) continue;
        if (!p.opened) {
            p.opened = true;
            p.since = Clock::now();
            openGate(p.gate);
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

// Marks the places and claims of the calling thread whose waits are below `depth` as away
// (`step` 1) or back (-1), and gives each line's turn on.
void markAway(Py_ssize_t depth, int step) {
    const unsigned long me = PyThread_get_thread_ident();
    for (auto &[lock, all] : claims())
        for (Claim &c : all)
            if (c.thread == me && c.depth < depth) c.away += step;
    LineTable &table = lines();
    if (table.empty()) return;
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

// The calling thread's places and claimed turns of the waits of its current call (and
// below) are away for the span of the guard (the main thread's, while it runs code other
// than the wait's own: its signal handlers, the host's wait that runs them).
class Aside {
public:
    Aside() : depth_(callDepth() + 1) { markAway(depth_, 1); }
    ~Aside() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (hasThreadState()) markAway(depth_, -1);
    }
    Aside(const Aside &) = delete;
    Aside &operator=(const Aside &) = delete;

private:
    Py_ssize_t depth_;
};

// Runs the signal handlers that Python has pending (main thread) with the calling thread's
// places in the lines and its claimed turns aside: its waits cannot go on before the
// handlers return, whatever they do (join the script's threads, sleep, call the package),
// so the threads behind it take their turns meanwhile; once they return, its places take
// the next free turn. Nothing runs when no signal came: the host's own check tells, whatever
// kind of handler ran before, and each signal's handler runs once. The aside itself changes
// no line but where the calling thread's own turn has come (a thread that waits for its turn
// is behind a place whose turn has come, which keeps it): only giveTurn's pauses, for a
// tick's turn, run it then. What a handler raises is thrown on.
void runHandlersAside() {
    Aside aside;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Blocks with the GIL released on `gate` (nullptr: a pause) for at most `step` s (negative:
// without limit): 0 when the gate opened, ETIMEDOUT when the step ran out, EINTR when a signal
// came. A thread that the host ends as it takes the GIL back (the interpreter finalises) is
// parked there: nothing above may unwind without a thread state.
int blockOn(sem_t *gate, double step) {
    timespec at{};
    if (step >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &at);
        const double whole = std::floor(step);
        at.tv_sec += static_cast<time_t>(whole);
        at.tv_nsec += static_cast<long>((step - whole) * 1e9);
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
    }
    int result;
    PyThreadState *state = PyEval_SaveThread();
    if (gate != nullptr) {
        const int r = step < 0 ? sem_wait(gate) : sem_clockwait(gate, CLOCK_MONOTONIC, &at);
        result = r == 0 ? 0 : errno;
    } else {
        result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (result == 0) result = ETIMEDOUT;
    }
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        if (!hasThreadState()) parkForGood();
        throw;
    }
    return result;
}

double secondsUntil(Clock::time_point until) {
    return std::max(std::chrono::duration<double>(until - Clock::now()).count(), 0.0);
}

Clock::time_point deadline(double timeout) {
    return timeout < 0 ? Clock::time_point::max()
                       : Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

// Waits at most `timeout` s (negative: without limit) for `gate` to open (nullptr: a pause
// of that length); whether it opened. The wait of every guard for its turn: on the main
// thread, the signal handlers that Python has pending run here, aside (runHandlersAside),
// when a signal interrupts the wait and between steps of kMainStep, so that a signal taken
// just before the wait began (or on another thread) waits no longer than that.
bool waitAside(sem_t *gate, double timeout) {
    const bool main = onMainThread();
    const auto until = deadline(timeout);
    for (;;) {
        if (main) runHandlersAside();
        const double left = timeout < 0 ? -1.0 : secondsUntil(until);
        if (timeout >= 0 && left <= 0) return gate != nullptr && sem_trywait(gate) == 0;
        const double step = !main ? left : left < 0 ? kMainStep : std::min(left, kMainStep);
        if (blockOn(gate, step) == 0) return true;
    }
}

// `lock.acquire(False)`: whether the free lock was taken.
bool tryTake(py::handle lock) {
    PyObject *r = PyObject_CallMethodOneArg(lock.ptr(), name<"acquire">().ptr(), Py_False);
    if (r == nullptr) throw py::error_already_set();
    const bool taken = r == Py_True;
    Py_DECREF(r);
    return taken;
}

bool hostWaiterDue(PyObject *lock);

// Whether a newcomer may take `lock` at once instead of lining up: no tick claims its turn,
// no thread has waited for it in the host's own wait for kHostFairAfter or longer, and the first
// waiter whose turn it is (not away) has asked for it less than kFairAfter.
bool mayTakeAtOnce(PyObject *lock) {
    if (claimedByOther(lock) || hostWaiterDue(lock)) return false;
    const LineTable &table = lines();
    if (table.empty()) return true;
    auto it = table.find(lock);
    if (it == table.end()) return true;
    for (const Place &p : it->second)
        if (p.away == 0) return Clock::now() - p.since < kFairAfter;
    return true;
}

// Whether somebody keeps a place in the line of `lock`.
bool hasLine(PyObject *lock) {
    const LineTable &table = lines();
    return !table.empty() && table.find(lock) != table.end();
}

// The ask of a place whose turn has come (or of a thread that goes first, or of any thread
// while nobody keeps a line) for the host lock, at most `timeout` s (negative: without
// limit); whether it was taken. Every thread asks in the host lock's own wait: a lock given
// back by any code (a guard's or the script's own `with lock`) reaches it as it reaches any
// waiter of the host lock. Python runs the main thread's signal handlers inside that wait,
// with the thread out of the host's queue; its places and claimed turns are aside for the
// span of the wait (they hold nobody meanwhile: the host's wake-up gives it its turn).
// A wait retried in timed steps (`stepped`) keeps its place and claims meanwhile.
bool askLock(py::handle lock, py::handle acquire, double timeout, bool stepped = false) {
    std::optional<Aside> aside;
    if (!stepped && onMainThread()) aside.emplace();
    return PyObject_IsTrue(acquireWaiting(acquire, timeout).ptr()) == 1;
}

}  // namespace

void stepAsideFromLines(Py_ssize_t depth) { markAway(depth, 1); }
void stepBackIntoLines(Py_ssize_t depth) { markAway(depth, -1); }

PlaceInLine::PlaceInLine(py::handle lock) : lock_(lock.ptr()) {
    // Only plain locks: an RLock is taken again by its owner, a semaphore by many at once.
    // A thread that claims its turn goes first (TurnClaim).
    if (Py_TYPE(lock_) != plainLockType() || claimedHere(lock_)) return;
    sem_init(&gate_, 0, 0);
    ownGate_ = true;
    Py_INCREF(lock_);
    std::vector<Place> &line = lines()[lock_];
    line.push_back(Place{this, PyThread_get_thread_ident(), callDepth(), &gate_, 0, false, Clock::now()});
    promote(line);
    queued_ = true;
}

PlaceInLine::~PlaceInLine() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!hasThreadState()) return;
    leave();
    if (ownGate_) sem_destroy(&gate_);
}

bool PlaceInLine::first() const {
    if (!queued_) return true;
    const Place *mine = placeOf(lock_, this);
    return mine != nullptr && mine->opened;
}

bool PlaceInLine::waitTurn(double timeout) {
    if (first()) return true;
    waitAside(&gate_, timeout);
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
    claims()[lock_].push_back(Claim{PyThread_get_thread_ident(), callDepth(), 0});
}

TurnClaim::~TurnClaim() {
    // A thread ended by the host at interpreter exit unwinds without a thread state.
    if (!hasThreadState()) return;
    ClaimTable &table = claims();
    auto it = table.find(lock_);
    if (it != table.end()) {
        auto &all = it->second;
        const unsigned long me = PyThread_get_thread_ident();
        auto mine = std::find_if(all.rbegin(), all.rend(), [me](const Claim &c) { return c.thread == me; });
        if (mine != all.rend()) all.erase(std::next(mine).base());
        if (all.empty()) table.erase(it);
    }
    Py_DECREF(lock_);
}

namespace {

constexpr double kStopStep = 0.005;  // one wait for a lock between looks at its stop event

}  // namespace

bool acquireUnlessStopped(py::handle lock, double timeout, py::handle stopped) {
    if (Py_TYPE(lock.ptr()) == plainLockType() && mayTakeAtOnce(lock.ptr()) && tryTake(lock)) return true;
    py::object acquire = lock.attr(name<"acquire">());
    const bool stepped = !stopped.is_none();
    PlaceInLine place(lock);
    const auto until = deadline(timeout);
    // Without a stop event the waits are whole (to the time-out); with one, steps of a few
    // milliseconds with a look at the event between them (the host's lock cannot be woken
    // by another object). A step that runs out keeps the place in line.
    const double most = stopped.is_none() ? -1 : kStopStep;
    py::object isSet = stopped.is_none() ? py::object() : stopped.attr(name<"is_set">());
    for (;;) {
        double step = most;
        if (timeout >= 0) {
            const double left = secondsUntil(until);
            step = step < 0 ? left : std::min(left, step);
        }
        if (place.first()) {
            if (askLock(lock, acquire, step, stepped)) return true;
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
    const auto until = deadline(kTurnWait);
    while (claimedByOther(lock) && Clock::now() < until) waitAside(nullptr, kTurnStep);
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

// The unbounded waits of the guards (acquireHeld): thread -> the lock it waits for, and
// whether and since when it asks the host lock in the host's own wait. Shared by the modules,
// GIL held. A forked child starts without the parent's other threads' entries.
struct Wait {
    PyObject *lock;
    bool asking = false;                // in the host lock's own wait (askLock) ...
    Clock::time_point askedSince{};     // ... since
    PyThreadState *state = nullptr;     // the main thread's: its thread state ...
    PyObject *frame = nullptr;          // ... and the Python frame it waits in (borrowed; the note keeps it)
    Clock::time_point passedUntil{};    // newcomers do not let it in before this (letHostWaiterIn)
    int missed = 0;                     // times a newcomer let it in and it did not come
};
using WaitTable = std::unordered_map<unsigned long, Wait>;

WaitTable &waiters() {
    static WaitTable &table = sharedTable<WaitTable>("kestrix.base.lockwaiters/3");
    return table;
}

}  // namespace

namespace {

// A waiter of the host's own wait that has waited this long gets the lock before a newcomer.
// Longer than a line's kFairAfter: a waiter of the host's wait is woken by the release and
// has to run before it has the lock, so each such hand-over costs the lock a switch of
// threads; threads that share a prompt master keep their pace, and a waiter of a late master
// (or beside a thread that reads in a loop) still gets its turn after the exchange in progress.
constexpr auto kHostFairAfter = std::chrono::milliseconds(10);

// Whether the main thread runs code above its wait (a signal handler of Python code, which
// Python runs inside the host's wait, with the thread out of the host's queue): its current
// frame is not the one it began the wait in. Such a thread cannot take the lock before the
// handler returns.
bool runsAboveWait(const Wait &wait) {
    if (wait.frame == nullptr) return false;
    PyFrameObject *now = PyThreadState_GetFrame(wait.state);
    const bool above = reinterpret_cast<PyObject *>(now) != wait.frame;
    Py_XDECREF(now);
    return above;
}

// Whether `wait`, of another thread, is one that a newcomer lets take `lock` first: it has
// asked the host lock in the host's own wait for kHostFairAfter or longer, it can take the
// lock (it runs no handler above its wait), and no newcomer has let it in in vain lately.
bool dueWait(const Wait &wait, PyObject *lock, Clock::time_point now) {
    return wait.lock == lock && wait.asking && now - wait.askedSince >= kHostFairAfter && now >= wait.passedUntil &&
           !runsAboveWait(wait);
}

// Whether another thread has waited for `lock` in the host's own wait for kHostFairAfter or
// longer and can take it (dueWait). The host's lock does not hand itself over (CPython 3.13's
// lock is a semaphore on Linux: a thread that gives it back and asks again at once takes it
// before the waiter it woke has run), so the guards do: a newcomer lets such a waiter take it
// first (letHostWaiterIn), as the lines do for their places. A thread that waits for its turn
// in a line is not in the host's wait: its line orders it.
bool hostWaiterDue(PyObject *lock) {
    const WaitTable &table = waiters();
    if (table.empty()) return false;
    const unsigned long me = PyThread_get_thread_ident();
    const auto now = Clock::now();
    for (const auto &[thread, wait] : table)
        if (thread != me && dueWait(wait, lock, now)) return true;
    return false;
}

constexpr auto kLetInWait = std::chrono::milliseconds(5);  // longest wait for a woken waiter to take a lock
constexpr int kLongestPass = 5;  // a waiter that did not come is passed over 10 ms << this at most

// A newcomer that finds `lock` free while a thread has waited for it in the host's wait
// (hostWaiterDue) pauses (the GIL released) until that thread, woken by the lock's release,
// has taken it, kLetInWait at most; then it asks for the lock behind it. A waiter that did not
// come meanwhile (a main thread that runs a handler above its wait that Python's frames do not
// show, a built-in one; a thread that the machine did not run) is passed over by the newcomers
// for a while, kHostFairAfter at first and twice as long each time again (kLongestPass), so
// that the threads behind keep their pace, and still gets the lock handed over once it can
// take it.
void letHostWaiterIn(py::handle lock) {
    if (!hostWaiterDue(lock.ptr())) return;
    py::object locked = lock.attr(name<"locked">());
    const auto until = Clock::now() + kLetInWait;
    while (hostWaiterDue(lock.ptr()) && !truthy(locked()) && Clock::now() < until) waitAside(nullptr, kTurnStep);
    if (truthy(locked())) return;
    const unsigned long me = PyThread_get_thread_ident();
    const auto now = Clock::now();
    for (auto &[thread, wait] : waiters()) {
        if (thread == me || !dueWait(wait, lock.ptr(), now)) continue;
        wait.passedUntil = now + kHostFairAfter * (1 << std::min(wait.missed, kLongestPass));
        ++wait.missed;
    }
}

// Notes the calling thread as waiting for `lock` for the guard's span (asking() once it asks
// the host lock in the host's own wait). A signal handler's wait inside it (the main thread
// runs handlers while it waits) is noted in its place and gives the outer wait's note back as
// it ends. On the main thread the note keeps the frame the wait began in (runsAboveWait).
class WaitNote {
public:
    explicit WaitNote(PyObject *lock) {
        Wait wait{lock};
        if (onMainThread()) {
            wait.state = PyThreadState_Get();
            frame_ = reinterpret_cast<PyObject *>(PyThreadState_GetFrame(wait.state));
            wait.frame = frame_;
        }
        auto [it, fresh] = waiters().try_emplace(PyThread_get_thread_ident(), wait);
        if (!fresh) {
            outer_ = it->second;
            it->second = wait;
        }
    }
    ~WaitNote() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (!hasThreadState()) return;
        if (outer_) {
            waiters()[PyThread_get_thread_ident()] = *outer_;
        } else {
            waiters().erase(PyThread_get_thread_ident());
        }
        Py_XDECREF(frame_);
    }
    WaitNote(const WaitNote &) = delete;
    WaitNote &operator=(const WaitNote &) = delete;

    // The thread asks the host lock in the host's own wait from now on.
    void asking() {
        Wait &wait = waiters()[PyThread_get_thread_ident()];
        if (wait.asking) return;
        wait.asking = true;
        wait.askedSince = Clock::now();
    }

private:
    std::optional<Wait> outer_;  // the wait this one interrupted, if any
    PyObject *frame_ = nullptr;  // the main thread's frame of the wait (a strong reference)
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
        auto next = held.find(wait->second.lock);
        if (next == held.end()) return false;
        if (next->second.thread == me) return true;
        wanted = wait->second.lock;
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
    // A free lock whose first waiter has not waited long is taken at once (mayTakeAtOnce).
    if (Py_TYPE(lock.ptr()) == plainLockType() && mayTakeAtOnce(lock.ptr()) && tryTake(lock)) return false;
    // While nobody keeps a place in the lock's line and no tick claims its turn, a wait
    // without limit is the host's own (whose waiters are woken in the order they came, and
    // and where one has waited long, a newcomer lets it take the lock first), the main thread's too.
    if (stopped == nullptr && !hasLine(lock.ptr()) && !claimedByOther(lock.ptr())) {
        letHostWaiterIn(lock);
        WaitNote note(lock.ptr());
        note.asking();
        askLock(lock, acquire, -1);
        return false;
    }
    // Otherwise the waiters take the lock in the order they came (a thread that claims its
    // turn goes first): only the first of the line asks the host's lock, which is not fair.
    PlaceInLine place(lock);
    if (stopped == nullptr) {
        WaitNote note(lock.ptr());
        for (;;) {
            while (!place.waitTurn(-1)) {
            }
            giveTurn(lock.ptr());
            note.asking();
            if (askLock(lock, acquire, -1)) return false;
        }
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
            if (askLock(lock, acquire, step, true)) return false;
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
        auto &all = it->second;
        all.erase(std::remove_if(all.begin(), all.end(), [me](const Claim &c) { return c.thread != me; }), all.end());
        it = all.empty() ? turns.erase(it) : std::next(it);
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
