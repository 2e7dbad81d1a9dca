#pragma once
// Scoped acquisition of a host lock (threading.Lock / RLock kept as an attribute).
#include "common/exit_stop.hpp"
#include "common/interned.hpp"

#include <pybind11/pybind11.h>

#include <semaphore.h>

#include <optional>
#include <string>
#include <utility>

namespace kx {
namespace py = pybind11;

// Who holds a lock taken through HeldLock. A signal handler runs on the main thread between
// two Python steps of whatever that thread does, while that holds its locks: a request of
// such a handler that would take a plain lock its own thread holds would wait for ever. The
// guard notes its holder, so that it can refuse such a take at once (refuseSelfWait).
// Holding a lock says nothing about an exchange in progress (kx::ExchangeMark tells that).
//
// Whether the calling thread holds `lock` through a HeldLock.
bool heldHere(py::handle lock);

// Whether `lock` is held, through a guard, by the call of the calling thread that a signal
// handler's or a callback's call of this thread interrupted (kx::interruptedDepth: taken by
// a call below the innermost call that intrudes). False outside such a call.
bool heldByInterruptedCall(py::handle lock);

// The holder table's own steps (GIL held): notes the calling thread as a holder of `lock`,
// or takes one such note back.
void noteHolder(PyObject *lock);
void dropHolder(PyObject *lock);

// Fails at once with DriverException when `lock` is a plain (not re-entrant) lock that the
// calling thread holds already: taking it would wait for ever. A lock its owner may take
// again (an RLock), a semaphore and a lock held by another thread are waited for as usual.
// In a forked child, a lock of a master connected in the parent over a connection this
// process inherited is refused at once too (kx::refuseParentsLock).
void refuseSelfWait(py::handle lock);

// In a forked child (GIL held, at the fork's end): the holders, waits, turn claims and callback
// spans of the parent's other threads are dropped, and the locks they held through a guard
// are made afresh (those threads do not exist here to release them). The forking thread
// keeps its own.
void keepForkingThreadLocks();

// The end of the text of a refusal, in a forked child, of a master or driver connected in
// the parent ("... was connected in another process: <this>").
std::string connectedElsewhereText();

// Raises DriverException "<what>: connection ended by a clean-up during the exchange" for an
// exchange whose connection a clean-up of its own thread ended (kx::ExchangeMark, a cut HTTP
// request); `cause` (the exchange's own failure), when given, becomes its cause. Without
// `withReason`, `what` is the whole text (a family's own words for it).
[[noreturn]] void raiseEndedByCleanup(const std::string &what, const py::error_already_set *cause = nullptr,
                                      bool withReason = true);

// Whether `failure` is such a report already (an inner exchange's): it goes on as it is.
bool endedByCleanup(py::error_already_set &failure);

// Gives `lock` back from a destructor: an error on its way out (the scope's own) is kept, and
// a failing release is reported as unraisable. Only with a thread state (the caller checks).
inline void releaseKeepingError(PyObject *lock) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *r = PyObject_CallMethodNoArgs(lock, name<"release">().ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock);
    }
    PyErr_Restore(type, value, trace);
}

// The end of a guard's hold: the note taken back and the lock released. A thread ended by
// the host at interpreter exit unwinds without a thread state: the lock is not touched then
// (the interpreter is going away with it). No exception leaves it (it runs in destructors):
// a failing release is reported as unraisable.
inline void releaseNoted(PyObject *lock) {
    if (py::detail::get_thread_state_unchecked() == nullptr) return;
    dropHolder(lock);
    PyObject *r = PyObject_CallMethodNoArgs(lock, name<"release">().ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock);
    }
}

// A stream tick's turn at a lock that requests of other threads take too. The host's lock
// is not fair: a thread that reads in a loop takes it back at once after each exchange, and
// a tick waiting for it would wait for many exchanges, past its schedule. While a tick
// claims its turn (the claim lives as long as the guard, put around the tick's acquire), a
// guard of another thread that would take that lock lets the tick go first, so the tick
// waits at most for the one exchange in progress. Counted under the GIL.
class TurnClaim {
public:
    explicit TurnClaim(py::handle lock);
    ~TurnClaim();
    TurnClaim(const TurnClaim &) = delete;
    TurnClaim &operator=(const TurnClaim &) = delete;

private:
    PyObject *lock_;
};

// Waits (the GIL released, 1 s at most) while a tick of another thread claims its turn at
// `lock` (TurnClaim). Nothing when none does.
void giveTurn(PyObject *lock);

// A guard's place in the line of the threads that wait for a plain lock. The host's lock is
// not fair, and a wait for it that is retried in timed steps (a callback's, which looks at its
// stream's stop between them) would go to the back each time: two threads that read in a loop
// would keep it from the lock for as long as they read. So a guard that finds the lock taken
// lines up, and the waiters get it in the order they came: only the first of the line asks the
// host's lock for it; the others wait for their turn (waitTurn), and a wait of theirs that runs
// out keeps the place. A place is left once the lock is taken or the wait given up (leave(), or
// the end of the guard), and the next one's turn comes then. A newcomer still takes a free lock
// at once while the first waiter whose turn it is has waited less than a millisecond (as the
// host's lock does): threads that share a prompt master keep their
// pace, and a waiter of a late master waits only for the exchanges queued before it. While
// nobody keeps a place in a lock's line, a wait without limit off the main thread is the host
// lock's own (acquireHeld): its waiters are woken in the order they came, and the one that
// finds a line lines up behind it.
//
// A place belongs to a thread that waits: while a signal handler runs above a wait (Python
// runs handlers on the main thread, inside its waits), that wait's places and claimed turns
// are away, whatever the handler does (joins the script's threads, sleeps, calls the package),
// and the next one's turn comes meanwhile; once the handler returns, its thread takes the next
// free turn. The main thread is one waiter among the others: once its turn has come it asks
// the lock in the host lock's own wait, as every thread does, with its places aside there
// (Python runs its handlers inside that wait, with the thread out of the host's queue), and a
// lock given back by any code (the script's own `with lock` included) reaches it through the
// host's wake-up (a newcomer lets a thread that has waited there 10 ms take it first, unless
// that thread runs a signal handler above its wait). While it waits for its turn (on a gate
// of its own, a wait that a signal interrupts, cut into short steps), the handlers that the
// host has pending run there with its places aside, each signal's once. A handler's call into the package that intrudes on a wait
// steps its places aside as well (stepAsideFromLines), and a handler's own take lines up as
// any other. Nothing rests on a flag that only the interpreter's own loop clears. No place is
// taken (first() at once) for a lock that is not a plain lock and by a thread that claims its
// turn (TurnClaim: a stream's tick or stop, a close, which go first as before). Takes that do
// not go through the guards (a script's own `with lock`) meet only the places whose turn has
// come. Under the GIL; the table is shared by the modules.
class PlaceInLine {
public:
    explicit PlaceInLine(py::handle lock);
    ~PlaceInLine();
    PlaceInLine(const PlaceInLine &) = delete;
    PlaceInLine &operator=(const PlaceInLine &) = delete;

    // Whether this place's turn to ask the lock has come (always, without a place).
    bool first() const;
    // Waits (the GIL released) at most `timeout` seconds (negative: without limit) for this
    // place's turn; whether it has come.
    bool waitTurn(double timeout);
    // Leaves the line (the next one's turn when this one came first).
    void leave();

private:
    PyObject *lock_;
    sem_t gate_;           // opened once as its turn comes
    bool ownGate_ = false;
    bool queued_ = false;
};

// The span in which a stream's callback runs (user code, called by the sampling while its
// thread holds the stream's wire lock). A call of the callback that needs a lock its thread
// holds is refused at once, as from a signal handler, with a text that names the callback.
// On the stream's timer thread (`stopped`, the timer's `finished` event; None on another
// thread) a guard's wait for a lock that another thread holds gives up once the timer is
// cancelled (DriverException "Process data stream stopped"): the stream's stop holds the
// master's lock while it waits for that thread. Noted per thread (shared by the modules,
// GIL held); spans nest.
class CallbackSpan {
public:
    explicit CallbackSpan(py::handle stopped);
    ~CallbackSpan();
    CallbackSpan(const CallbackSpan &) = delete;
    CallbackSpan &operator=(const CallbackSpan &) = delete;

private:
    PyObject *outer_ = nullptr;  // the stop event of the span this one is nested in
    bool nested_ = false;
    WaitPoint running_;          // the callback is foreign code run inside the call
};

// `acquire(timeout=timeout)` of a lock (`timeout` < 0: without limit), the bound `acquire`
// given: the host waits with the GIL given up, so the call is made as foreign code is
// (kx::callForeign): a thread that the host ends in the wait once the interpreter finalises
// is parked there, and nothing of the guard's frames is given back without a thread state.
// The guards' waits (and giveTurn's pauses) all take this way.
py::object acquireWaiting(py::handle acquire, double timeout);

// HeldLock's acquire: waits in line (PlaceInLine) as long as it takes, or in a callback span
// of a stream's timer thread until the stream is stopped (see CallbackSpan); a stream tick that
// claims its turn at the lock goes first (giveTurn). Returns false when the lock was taken,
// true when it is lent instead (see lentByWaiter): the caller then neither notes nor releases
// it.
bool acquireHeld(py::handle lock);

// Whether `lock` may be used by the calling thread without taking it: its holder (through a
// guard) waits without limit, through a guard, for a lock that the calling thread holds
// (directly, or through a short chain of such waits). Neither side could go on: the holder
// does nothing under `lock` until the caller gives its own lock back, so the caller may do
// its work under `lock` meanwhile. Only a stream's callback borrows (see CallbackSpan): it
// runs while the tick holds the wire between two exchanges, and a reader that took the
// master's lock waits for that wire.
bool lentByWaiter(py::handle lock);

// Holds the lock for the guard's lifetime; released however the scope ends. The
// acquire waits in the host's lock, which releases the GIL while it waits; a plain lock that
// the calling thread holds already is refused at once (refuseSelfWait), the waiters take it in
// the order they came (PlaceInLine), and a stream tick that claims its turn at the lock goes
// first (giveTurn). In a stream's callback, a lock whose
// holder waits for the wire that the callback's tick holds is used without being taken
// (lentByWaiter): the holder cannot go on before the callback has returned.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
        refuseSelfWait(lock_);
        lent_ = acquireHeld(lock_);
        if (!lent_) noteHolder(lock_.ptr());
    }
    ~HeldLock() {
        if (!lent_) releaseNoted(lock_.ptr());
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
    bool lent_ = false;  // used while its holder waits for this thread (acquireHeld)
};

// Waits for `lock` at most `timeout` seconds (negative: as long as it takes), the GIL
// released; whether it was taken. With a `stopped` event (not None), the wait gives up as soon
// as the event is set: it waits in steps of a few milliseconds and looks at the event between
// them (the host's lock cannot be woken by another object). It waits in line (PlaceInLine): a
// step that runs out keeps its place.
bool acquireUnlessStopped(py::handle lock, double timeout, py::handle stopped);

// HeldLock's take with a bounded wait, for the takes that give up after a while (a stream
// tick's wire lock, a stream stop's finishing read, a stream sample's wait for the master's
// lock, an event poll of the event-check timer): a plain lock that the calling thread holds
// already is refused at once (refuseSelfWait), the acquire waits at most `timeout` seconds
// (a negative one: as long as it takes), and the taken lock is noted as HeldLock notes it
// until the guard ends or release() gives it back. A stream tick passes its timer's
// `finished` event as `stopped`: its wait ends as soon as the timer is cancelled, so a stop
// that holds the lock while it waits for the timer's thread does not wait out the tick's
// turn (acquireUnlessStopped). It gives no claimed turn (giveTurn): the stream's takes claim
// their turn themselves. held() tells whether the lock was taken, stopped() whether the wait
// gave up because of `stopped`.
class TimedHeldLock {
public:
    TimedHeldLock(py::object lock, double timeout, py::object stopped = py::none())
        : lock_(std::move(lock)), stopped_(std::move(stopped)) {
        refuseSelfWait(lock_);
        take(timeout);
    }
    ~TimedHeldLock() { release(); }
    TimedHeldLock(const TimedHeldLock &) = delete;
    TimedHeldLock &operator=(const TimedHeldLock &) = delete;

    // Waits once more (at most `timeout` s, negative: without limit) while the lock is not
    // taken yet; whether it is held now.
    bool take(double timeout) {
        if (held_) return true;
        bool got;
        {
            WaitPoint waiting;
            got = acquireUnlessStopped(lock_, timeout, stopped_);
        }
        if (got) {
            held_ = true;
            noteHolder(lock_.ptr());
        }
        return held_;
    }
    bool held() const { return held_; }
    bool stopped() const {
        return !held_ && !stopped_.is_none() && PyObject_IsTrue(stopped_.attr(name<"is_set">())().ptr()) == 1;
    }
    // Gives the lock back before the scope ends (nothing when it is not held).
    void release() {
        if (!held_) return;
        held_ = false;
        releaseNoted(lock_.ptr());
    }

private:
    py::object lock_;
    py::object stopped_;  // the event that ends the wait (None: none)
    bool held_ = false;
};

// The lock a clean-up takes: taken as HeldLock takes it, unless the clean-up interrupted a
// call of its own thread that holds it or an exchange of it (`interrupted`, from the
// thread's record of that call and the exchange's mark: kx::masterInterruptedHere,
// kx::cutMasterExchangesHere). Then nothing is taken: the clean-up must not use the
// interrupted call's connection (it ends it, sends nothing on it) and finishes the rest.
class CleanupLock {
public:
    CleanupLock(py::object lock, bool interrupted) : interrupted_(interrupted) {
        if (!interrupted_) held_.emplace(std::move(lock));
    }
    CleanupLock(const CleanupLock &) = delete;
    CleanupLock &operator=(const CleanupLock &) = delete;

    bool interrupted() const { return interrupted_; }

private:
    bool interrupted_;
    std::optional<HeldLock> held_;
};

}  // namespace kx
