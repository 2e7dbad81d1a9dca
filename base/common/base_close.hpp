#pragma once
// The close of a base driver: what it waits for and how long, what it ends, what it counts as
// done. The marks of exchanges (common/exchange_mark.hpp) tell it what is in progress.
//
// - It is final. From its first step, a call on the base driver or its masters that begins
//   later fails at once with the family's DriverException before it sends; a call in flight
//   sends none of its remaining exchanges (it fails at the next one).
// - An ordinary close waits only for the exchanges in progress when it began, each bounded by
//   its own time-out; no wait of a close grows with the length of an operation or with the
//   reads that other threads start. It waits for other threads' disconnects of its masters to
//   end, but they send nothing after the close began, so that is no more than the exchange
//   each has in progress.
// - A close of a signal handler or a callback interrupted a call of its own thread, which may
//   wait behind another thread's exchange: it waits for other threads' exchanges a moment
//   (kNestedWait), then ends their connections (each fails at once with DriverException) and
//   sends nothing on them.
// - A master that left an exchange of the close unanswered, or an exchange of another thread
//   while the close waits for other threads' disconnects (that exchange was in progress as the
//   close began), or whose exchange the close ended, is sent nothing more by that close: its
//   clean-up is local (endedByCloseHere).
// - Every close returns, whatever other threads do: the first close of a base driver does the
//   work, a later one waits for it (bounded), and no call waits for a close that waits for it.
//   What a call beside the close already took back (a device's disconnect, a port, a connect
//   cut short) the close counts as done, never as its failure.
// - Whatever a master answers, the close does all of its local work (timers, listeners,
//   registrations, pools, ports) before it raises a master's failure.
#include "common/exit_stop.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace kx {
namespace py = pybind11;

// A close of a base driver is final: an exchange with one of its masters that is about to
// send in a call that was already in progress when the close began (a request that waited
// for the master's lock, its line or a place in the pool meanwhile, the next exchange of an
// operation, a tick of a timer of the master) or that began during the close is refused
// with DriverException; it never goes out after the close began.

// Fails at once with DriverException when `owner` (a master or a base driver) belongs to a
// base driver whose close began after the calling thread's outermost call of the package
// began, or whose close is in progress (a call that began during it), unless the calling
// thread is inside that close itself (its own clean-up talks to the masters): what the call
// is about to send would go out after the close began. A call in flight when the close
// began sends none of its remaining exchanges; the close waits only for the exchange in
// progress. Called where an exchange or an HTTP request is about to send, after its waits.
// `who` names the request in the message (by default the master's address).
void refuseIfClosedMeanwhile(py::handle owner, const std::function<std::string()> &who = {});

// Whether the close of `owner`'s base driver began after the calling thread's outermost
// call began, or is in progress (whoever closes it): what the call does with its masters is
// cut off by that close (a stream tick that fails then is no fault of the stream).
bool closedMeanwhile(py::handle owner);

// A master that did not answer a close. An exchange of a close with `master` (a send and its
// wait on a connection, `failure` its failure), or an HTTP request of a close of `driver` to
// `host`, that failed without the master's reply (a time-out, a refused or broken connection),
// or such an exchange or request of another thread while a close of the base driver waits for
// the disconnects of its masters that other threads have in progress (the exchange was in
// progress as the close began, and the close waits for it, kx::BaseClose):
// that close sends nothing more to the master (its clean-up of it is local: endedByCloseHere,
// and the exchanges and requests of the closing thread to it are refused,
// refuseIfUnansweredInClose), and the exchanges and requests that other threads have in
// progress with it end at once (their connections ended, each fails with DriverException
// "... connection ended by a clean-up during the exchange"). A request to stop, an exchange
// that a clean-up ended, and an exchange of a thread outside the close otherwise (a connect's
// late request beside the close is no silence of the master) note nothing.
void noteUnanswered(py::handle master, py::error_already_set &failure);
void noteHostUnanswered(py::handle driver, const std::string &host, py::error_already_set &failure);

// A close of the calling thread gave up waiting for another thread's exchange with `master`
// (the stream's tick, the event check's tick: its bounded wait for the timer's thread ran out):
// the master counts as not answering that close (noteUnanswered; the exchanges of other
// threads with it, an HTTP master's requests to its host included, end at once). Whether it
// did: the caller may then wait a moment (BaseClose::kLeaveWait) for the thread to end.
// Nothing outside such a close.
bool closeWaitedInVain(py::handle master);

// How long a wait for another thread's tick with `master` (its event check's, its stream's)
// may last: `secs`, but inside a close of the master's base driver no longer than the grace
// that the close gives other threads' exchanges (BaseClose::kNestedWait from its start); then
// it waited in vain (closeWaitedInVain). Never below 0.
double tickWaitLeft(py::handle master, double secs);

// Fails at once with DriverException when the calling thread is inside a close of `owner`'s
// base driver that sends nothing more to it: `owner` (a master) did not answer that close, or
// (with `host`) an HTTP request of the driver `owner` to that host did not (noteUnanswered).
void refuseIfUnansweredInClose(py::handle owner, const std::string *host = nullptr);

// Whether the calling thread is inside a close of a base driver (kx::BaseClose): its waits
// for a lock claim their turn, so that a reader of another thread that loops cannot take
// the lock back before the close has it.
bool closingHere();

// The close of a base driver, for the span of the close: placed first in every close(). The
// outermost one of the thread counts the close as begun (from then on refuseIfClosedMeanwhile
// refuses what the calls already in progress would still send to its masters).
//
// A close of a signal handler or a callback (kx::interruptedDepth: it interrupted a call of
// its thread at a wait, an exchange or the callback, as that call's kx::CallRecord tells;
// not any close nested in another call: a timer's function and the registry's removal
// close as an ordinary close does) must not wait for the other threads' exchanges: the
// call it interrupted may be waiting behind one of them, and a master that answers late
// would hold the close (and the handler) for its whole time-out. The calls it interrupted
// send nothing more to its masters once they resume. Such a close waits for the exchanges that other
// threads have in flight with the base driver's masters (their marks, their HTTP requests)
// for a moment (kNestedWait), then ends the connections they wait on, as the exit stop
// does (kx::endNow), and marks them cut, so that each fails at once with DriverException;
// it waits (kLeaveWait at most) until they have left, then the close goes on as a clean-up
// of an interrupted exchange for those masters (endedByCloseHere): nothing more is sent on
// the connections it ended. An ordinary close waits for the exchanges in progress when it
// began, each bounded by its own time-out; every later send of the calls in flight and of
// the calls that begin during it is refused.
//
// Every close returns, whatever other threads do meanwhile: the first close of a base driver
// does the work, and a close of it that begins while another thread's close of it is in
// progress is a later one (`later()`): it waits for that close to end (the GIL released;
// kLaterWait at most, a handler's or a callback's close kNestedWait + kLeaveWait at most,
// since the call it interrupted may hold what the first close waits for) and the close()
// returns without doing anything. A handler's or a callback's close that finds other threads
// disconnecting masters of the base driver (kx::disconnectBegins; no close of it in progress)
// waits for none of them either (they may wait for its thread): it returns at once and leaves
// the close to them; the last of them to end makes it as its call ends (kx::closeOwedBy).
// A close that a signal handler (or a callback) of a thread
// begins inside that thread's own close of the same base driver cannot wait for it (it goes
// on only once the handler has returned): it does the work itself, as a handler's clean-up
// of the call it interrupted (it ends that close's request in progress and sends nothing
// on it), and the close below it, once it resumes, finds the work done: a failure of its
// remaining steps then ends that step quietly (`run`), so both return. The package's own
// nested closes (a family's close calling its bases' closes, the registry's removal) are
// part of the close they are in.
class BaseClose {
public:
    static constexpr double kNestedWait = 1.5;
    static constexpr double kLeaveWait = 1.0;
    static constexpr double kLaterWait = 60.0;

    explicit BaseClose(py::handle base);
    ~BaseClose();
    BaseClose(const BaseClose &) = delete;
    BaseClose &operator=(const BaseClose &) = delete;

    // Whether another close of the base driver does the work: the close() returns at once.
    bool later() const { return later_; }
    // Runs the close's own steps: a failure (not a request to stop) after a handler's close
    // of this thread did the work meanwhile ends them quietly.
    void run(const std::function<void()> &steps);

private:
    friend bool endedByCloseHere(py::handle master);
    friend bool insideCloseOf(py::handle base);
    friend void noteUnanswered(py::handle master, py::error_already_set &failure);
    friend void noteHostUnanswered(py::handle driver, const std::string &host, py::error_already_set &failure);
    friend void refuseIfUnansweredInClose(py::handle owner, const std::string *host);
    friend bool closeWaitedInVain(py::handle master);
    friend double tickWaitLeft(py::handle master, double secs);
    friend class ExchangeMark;
    friend void keepForkingThreadExchanges();

    // The close of `base` among `from` and the closes it is nested in on its thread, or null.
    static BaseClose *ownOf(PyObject *base, BaseClose *from);
    void endOthers();
    void unlist();  // off the process's list of closes in progress
    // The calling thread's close of `base` that does the work (the outermost of its own), or null.
    static BaseClose *ownClose(PyObject *base);
    // Another thread's close of `base` while it waits for the disconnects of its masters that
    // other threads have in progress (the exchanges they are waiting for count as its own), or null.
    static BaseClose *awaiting(PyObject *base);
    // `master` (or the master at `host`) did not answer this close (noteUnanswered).
    void noteSilent(py::handle master, const std::string &host);

    PyObject *base_;
    BaseClose *outer_;
    Py_ssize_t depth_;                     // the thread's calls in progress as it began
    bool later_ = false;                   // another close does the work
    bool overtaken_ = false;               // a handler's close of this thread did the work meanwhile
    bool listed_ = false;                  // on the process's list of closes in progress
    bool awaitsDisconnects_ = false;       // waits for other threads' disconnects of its masters
    double began_ = 0;                     // steady clock, s: when it began the work
    std::vector<py::object> ended_;       // masters (or base drivers) whose exchanges it ended, or that did not answer it
    std::vector<std::string> endedHosts_;  // hosts of the HTTP requests it ended, or that did not answer it
};

// The disconnect of `master` is in progress on the calling thread: called first by every
// master's disconnect (`ownCall`: its own call) and by the shared steps of every disconnect
// (`_disconnectMaster`, the whole master's `_disconnectDefault`: the call of those steps'
// caller), it notes the disconnect's call for the process until that call ends. A close of
// the master's base driver that begins meanwhile on another thread waits for it to end
// (kx::BaseClose), so that the two never take the master's registrations apart at the same
// time; from the close's start on, the disconnect sends nothing more (it fails at its next
// exchange), so the close waits no longer than for the exchange that the disconnect has in
// progress, and a master that leaves that unanswered is sent nothing more by the close. A
// step of that disconnect that would begin a disconnect of its own (a forced disconnect's of
// its devices) returns at once then. A disconnect that begins while another thread closes the
// base driver does nothing beside that close or after it (false: the caller returns; the
// close disconnects the master): an ordinary one waits for that close first, as long as a
// later close would; one of a signal handler or a callback returns at once, since that close
// may be waiting for its thread (a stream's stop for the callback, a master's disconnect for
// the exchange that the handler interrupted; such an exchange is ended, as a handler's
// clean-up ends it).
bool disconnectBegins(py::handle master, bool ownCall = false);

// Whether a close of the calling thread ended exchanges of other threads with `master` (or
// with the base driver's connection that `master` shares), or `master` did not answer it
// (noteUnanswered): its clean-up then sends nothing more to it, as for an exchange of its own
// thread that a signal handler interrupted.
bool endedByCloseHere(py::handle master);

// In a forked child (GIL held, at the fork's end): the marks of the parent's other threads
// are dropped from the process's list (those threads do not exist here); the forking
// thread keeps its own.
void keepForkingThreadExchanges();

}  // namespace kx
