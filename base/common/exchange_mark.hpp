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
// new thread never carries a mark of a parent thread whose id it happens to get.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace kx {
namespace py = pybind11;

class ExchangeMark {
public:
    // `master`: the master (or base driver) the exchange is with, `connection`: the socket
    // or serial line it waits on; either may be None. In a forked child, an exchange on a
    // connection that the parent opened fails at once with DriverException (the two
    // processes would read each other's replies).
    ExchangeMark(py::handle master, py::handle connection);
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

private:
    friend bool cutExchangesHere(std::initializer_list<py::handle> owners);
    friend bool exchangeMarkedHere(std::initializer_list<py::handle> owners);

    friend bool closeAfterExchange(py::handle connection);

    PyObject *master_;
    PyObject *connection_;
    ExchangeMark *outer_;
    bool cut_ = false;
    bool closeAtEnd_ = false;  // the exchange's connection is closed as it ends
};

// A clean-up of the calling thread: whether an exchange of this thread is in progress with
// one of `owners` (masters, base drivers, connections; None entries are skipped), that is,
// a signal handler of this thread interrupted it. Each such exchange is marked cut: it
// fails with DriverException once the handler has returned.
bool cutExchangesHere(std::initializer_list<py::handle> owners);

// For the clean-up of `master`: whether this thread is inside an exchange with it, on a
// connection of its own (a TCP master's socket `sock`, a USB master's line `handle`), which
// the clean-up ends (those exchanges are marked cut), or on the socket `_udp` of the base
// driver that a UDP master shares with the others (an exchange of the base driver itself),
// which only the base driver's close ends (those exchanges go on to their reply or time-out).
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
