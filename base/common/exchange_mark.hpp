#pragma once
// The exchange in progress on a thread: what a clean-up of that thread interrupts.
//
// A signal handler runs on the main thread between two Python steps of whatever that thread
// does, inside an exchange too: its send and its wait for the reply. A clean-up that such a
// handler calls (close(), disconnect()) must neither wait for the exchange (its own thread
// only leaves it after the handler has returned) nor use its connection. It knows the
// exchange from the exchange itself: an exchange marks its thread with its master and the
// connection it waits on for the span of its send and its wait (an HTTP request is marked
// by kx::PoolUse). A lock held by the thread is no evidence: a discovery holds its base
// driver's lock around probes that connect and disconnect, with no exchange in progress.
//
// The marks are kept per thread (a thread key shared by the modules), so a forked child's
// new thread never carries a mark of a parent thread whose id it happens to get. Every mark
// in progress is also listed for the process, so that a close of a base driver knows the
// exchanges that other threads have in flight with its masters (kx::BaseClose).
#include "common/exit_stop.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kx {
namespace py = pybind11;

class ExchangeMark {
public:
    // Sends: the exchange sends (a request, a stream's start or stop); Waits: it only waits
    // for what the master sends (a stream tick's read of the master's telegrams).
    enum Kind { Sends, Waits };
    // `master`: the master (or base driver) the exchange is with, `connection`: the socket
    // or serial line it waits on; either may be None. In a forked child, an exchange on a
    // connection that the parent opened fails at once with DriverException (the two
    // processes would read each other's replies). An exchange that sends fails at once with
    // DriverException when the master's base driver was closed after the calling thread's
    // call began (refuseIfClosedMeanwhile).
    ExchangeMark(py::handle master, py::handle connection, Kind kind = Sends);
    ~ExchangeMark();
    ExchangeMark(const ExchangeMark &) = delete;
    ExchangeMark &operator=(const ExchangeMark &) = delete;

    // Whether a clean-up of this thread ended the exchange's connection (cutExchangesHere).
    bool cut() const { return cut_; }
    // Called with the exchange's failure: when its connection was ended that way, the
    // exchange fails with DriverException "<what>: connection ended by a clean-up during
    // the exchange" (the failure as its cause; a request to stop goes on); otherwise returns.
    void failIfCut(py::error_already_set &failure, const std::string &what) const;
    // The same with the family's own text for the whole message.
    void failIfCutAs(py::error_already_set &failure, const std::string &text) const;
    // Fails that way at once when the connection was ended (a step after the wait).
    void raiseIfCut(const std::string &what) const;
    // Before the exchange sends its request again, its earlier send unanswered: once a close of
    // the master's base driver is in progress or began during the call (its own clean-up
    // included), the exchange fails with DriverException "<what>: no reply, and the base
    // driver was closed meanwhile; the request was not sent again" (the close's own exchange:
    // the master counts as not answering that close, noteUnanswered).
    void refuseRepeatInClose(const std::string &what) const;

private:
    // A failure of a send and its wait on a connection: noteUnanswered.
    void noteFailure(py::error_already_set &failure) const;

    friend bool cutExchangesHere(std::initializer_list<py::handle> owners);
    friend bool exchangeMarkedHere(std::initializer_list<py::handle> owners);

    friend bool closeAfterExchange(py::handle connection);
    friend class MarkList;

    PyObject *master_;
    PyObject *connection_;
    ExchangeMark *outer_;
    ExchangeMark *prevAll_ = nullptr;  // the process's list of marks in progress
    ExchangeMark *nextAll_ = nullptr;
    std::uint64_t id_ = 0;             // its number on that list (a close finds it again by it)
    unsigned long thread_;             // the thread whose exchange it is
    CallRecord *call_;                 // the call it belongs to (kx::CallRecord)
    bool waits_ = false;               // it counts as a wait of that call (a send and its wait on a connection)
    bool cut_ = false;
    bool closeAtEnd_ = false;  // the exchange's connection is closed as it ends
};

// A clean-up of the calling thread: whether an exchange of this thread is in progress with
// one of `owners` (masters, base drivers, connections; None entries are skipped), that is,
// a signal handler of this thread interrupted it. Each such exchange is marked cut: it
// fails with DriverException once the handler has returned.
bool cutExchangesHere(std::initializer_list<py::handle> owners);

// For the clean-up of `master`: whether the call that a handler's or a callback's call of
// this thread interrupted holds the master's `_threadLock` or `_commThreadLock`, or the lock
// of the master's requests in its base driver (`_masterThreadLocks`), through the guard
// (between two exchanges, a stream's callback under the tick's lock, a request on either side
// of its send: those locks cannot be waited for, and the master's connection is the
// interrupted call's), or whether
// this thread is inside an exchange with it, on a
// connection of its own (a TCP master's socket `sock`, a USB master's line `handle`), which
// the clean-up ends (those exchanges are marked cut), or on the socket `_udp` of the base
// driver that a UDP master shares with the others (an exchange marked with the base driver
// or that socket), which only the base driver's close ends (those exchanges go on to their
// reply or time-out). True also when a close of this thread ended exchanges of other
// threads with it (endedByCloseHere).
bool cutMasterExchangesHere(py::handle master);

// For the clean-up of `master` (its disconnect, a device's disconnect on it, the close of its
// base driver): whether this thread is inside an exchange with it (cutMasterExchangesHere) or
// inside an HTTP request of its base driver to its host (the request's kx::PoolUse; its
// connection is ended and the request marked cut, cutRequestsHere). Such a clean-up says
// nothing on the interrupted connection and waits for none of the exchange's locks, but
// releases everything local.
bool masterInterruptedHere(py::handle master);

// A connection that a clean-up of this thread ended under an exchange of this thread, which
// still holds it: closed (its `close()`) as the outermost such exchange ends. False when no
// exchange of this thread waits on it (the caller closes it itself).
bool closeAfterExchange(py::handle connection);

// The same question, without marking anything.
bool exchangeMarkedHere(std::initializer_list<py::handle> owners);

// Whether `connection` (a socket or serial line of the package) was opened by the process
// this one was forked from: it is shared with that process.
bool inheritedConnection(py::handle connection);

}  // namespace kx

// The close of a base driver, which every exchange asks before it sends.
#include "common/base_close.hpp"
