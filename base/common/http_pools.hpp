#pragma once
// The pools of kept-alive connections of an HTTP base driver's pool manager (urllib3's
// PoolManager): how many it keeps, which requests use them, and how pools that no request
// and no master uses are closed.
#include "common/exit_stop.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {
namespace py = pybind11;

// The pool manager keeps one pool per master address. urllib3 drops the least recently
// used pool beyond its number of pools (10 unless told), so with more masters each poll
// would open a new connection: the number is set far beyond the masters a base driver
// serves. Pools of addresses that turn out to be no masters are dropped by the driver
// itself (dropIdlePools).
constexpr int kHttpHostPools = 65536;

// A pool is closed only when no request of the driver holds it or waits for it: urllib3
// refuses a closed pool to a request that took it a moment before (ClosedPoolError, and a
// request must not run twice), and a request waiting for a free connection of a closed pool
// would wait for ever. The requests in progress are counted on their pool manager, in all
// and per host (the host of each leg: a redirect to another host counts that host too),
// under the driver's lock `_httpUseLock` (a host lock, held for short steps only, never
// while a request runs); the clean-ups take the same lock. A clean-up closes at once what
// no request uses and leaves the rest to the last request out:
//   - the manager that the driver replaces (a new time-out) or closes: the pools of hosts
//     that no request uses, and the idle connections of the others, are closed at once;
//     the pools of the hosts that requests use as each host's last request ends, and the
//     rest when the manager's last request ends (closeManager);
//   - the pools of a host that a discovery probed and found no master: closed when the last
//     request to that host ends (dropIdlePools).
// The lock is never held while Python code runs (urllib3 closing a pool, a logger, a
// callback): a signal handler runs between Python steps on the main thread, and one that
// uses the driver would wait for ever for the lock its own thread holds. Under the lock the
// pools are only taken out of the manager (urllib3 keeps them in a dict, changed here with the
// C API); they are closed once the lock is released.
// A driver without that lock (its HTTP base was not set up) has its pools closed at once.

// The lock of the counts, made by the HTTP base driver's constructor.
py::object newUseLock();

// The host of a request's target ("host[:port][/path]", "user@host", "[v6]:port/..."), as
// the pool manager keys its pools (PoolKey.key_host): lower case, an IPv6 address without
// its brackets.
std::string requestHost(std::string_view target);

// A host as the pool manager keys its pools: lower case, an IPv6 address without brackets.
std::string hostKey(std::string host);

// One request's use of the driver's current pool manager and of the pools of its hosts,
// from before it takes a pool until its reply is read and its connection given back. While
// it lives it is the calling thread's current request, for every module (a request that a
// signal handler or a callback makes meanwhile on the same thread is the current one until
// it ends). Not a
// scope guard for the counts: the caller calls leave() on every way out but a thread's
// forced unwind (then the interpreter is going away with the manager).
class PoolUse {
public:
    // Counts the request and the host of its target on the driver's current manager (None:
    // the driver has none, and nothing is counted). A request of a call that was already in
    // progress when the driver's close began fails at once with DriverException
    // (kx::refuseIfClosedMeanwhile): it would be sent after the close.
    PoolUse(py::handle driver, std::string host);
    ~PoolUse();
    PoolUse(const PoolUse &) = delete;
    PoolUse &operator=(const PoolUse &) = delete;

    const py::object &manager() const { return manager_; }

    // The request in progress on the calling thread when it took `manager`, else null.
    static PoolUse *current(py::handle manager);

    // A further leg of the request (a redirect) goes to `host`: counted too, before the leg
    // takes a pool, until the request ends.
    void addHost(std::string host);

    // The request ended: counted off, and what a clean-up left to it is closed when it was
    // the last one. The count is kept right even when a request to stop (KeyboardInterrupt)
    // comes while the lock is waited for; that request is raised afterwards.
    void leave();

    // leave() on the way out of a failed request, whose own error goes on: a failure of the
    // clean-up is reported as unraisable, a request to stop raised by it goes on instead.
    void leaveAfterFailure();

    // The request in progress on the calling thread, whatever its manager, else null.
    static PoolUse *innermostHere();

    // The connections that the request holds, each with its pool: noted as a pool of the
    // driver hands one out (its `_get_conn`), dropped once it is back in its pool (`_put_conn`:
    // that connection, or None for one that was closed).
    void hold(py::handle pool, py::handle conn);
    void give(py::handle conn);
    // Whether the request gave `conn` back already and has not taken it again: a give-back
    // made again (urllib3's release_conn forgets the connection only after its put, so a
    // signal handler's exception between the two leaves it to be given back twice) is none.
    bool gaveBack(py::handle conn) const;

    // The places of pool queues that the request took: noted by the queue's own take for the
    // request (one entry per place), dropped as the request puts a place back into that queue
    // (givePlace, under the queue's mutex: the queue counts the places its requests hold,
    // `_kxHeld`). Whatever ends the request, at whatever step (a signal handler's exception
    // inside urllib3's return of its connection, after the queue gave it a place, between
    // the response and its return), leave() gives each place still noted back to its queue
    // as a lost place (an empty one: the next request makes a connection of its own) and
    // closes the connection it held there, so that no request waits for a place that no
    // request holds.
    void tookPlace(py::handle queue) { places_.push_back(py::reinterpret_borrow<py::object>(queue)); }
    bool holdsPlace(py::handle queue) const { return placesOf(queue) > 0; }
    std::size_t placesOf(py::handle queue) const;
    void givePlace(py::handle queue);

    // A close of the request's driver began (endPlaceWaits): a wait of the request for a place
    // ends at once, with DriverException (refuseEndedWait).
    bool placeWaitEnded() const { return waitEnded_; }
    [[noreturn]] void refuseEndedWait() const;

    // The places of `pool` that the requests in progress on the calling thread hold (the
    // connections noted by hold(), of the innermost request and of those it interrupted).
    static std::size_t placesHeldHere(py::handle pool);
    // A request of the calling thread would wait for a place of `pool` while every place of
    // it is held by requests of this thread that it interrupted (a signal handler's request
    // inside the thread's own): none of them can give its place back before this one ends.
    // Fails at once with DriverException "<driver> <host>: ...", the host of `pool`.
    [[noreturn]] static void refuseHeldPlaces(py::handle pool);
    // A pool's `_get_conn` refused the cut request before it took a place: urllib3's
    // urlopen then gives "its" place back (None), which `pool` must not get (the pool would
    // hold one place more than its size). Whether `conn` is that place (taken back here).
    void refusedTake(py::handle pool) { refusedPool_ = py::reinterpret_borrow<py::object>(pool); }
    bool refusedPlace(py::handle pool, py::handle conn);

    // After a wait for a place of a pool: fails at once, as the constructor does, when the
    // driver's close began meanwhile.
    void refuseIfClosedMeanwhile() const;

    // Whether a clean-up ended the request's connection (cutRequestsHere on this thread, a
    // nested close of the driver on another one: endRequestsOfOthers). Such a request sends
    // nothing more: no retry, no redirect leg, no new connection.
    bool cut() const { return cut_; }
    // Fails at once, a step of a request that was cut.
    [[noreturn]] static void refuseCut();
    // Called with the failure of a request: when it was cut, the request fails with
    // DriverException "<what>: connection ended by a clean-up during the exchange" instead
    // (the failure as its cause; a request to stop goes on); otherwise returns.
    void failIfCut(py::error_already_set &failure, const std::function<std::string()> &what) const;

private:
    friend bool cutRequestsHere(py::handle driver, py::handle address);
    friend void endRequestsOfOthers(py::handle driver, std::vector<std::string> &hosts);
    friend void endRequestsOfOthersIf(py::handle driver, std::vector<std::string> &hosts, const std::string *host);
    friend class RequestList;

    py::object driver_, lock_, manager_;
    std::vector<std::string> hosts_;
    std::vector<std::pair<py::object, py::object>> held_;  // the connections the request holds, with their pools
    std::vector<py::object> given_;   // the connections it gave back (give)
    std::vector<py::object> places_;  // the queues it took places from, one entry per place (tookPlace)
    bool waitEnded_ = false;          // see placeWaitEnded()
    std::optional<py::error_already_set> releasePlaces();
    void leaveCounts();
    py::object refusedPool_;        // see refusedTake()
    bool counted_ = false;
    bool cut_ = false;
    PoolUse *outer_;  // the thread's current request before this one
    PoolUse *prevAll_ = nullptr;  // the process's list of counted requests in progress
    PoolUse *nextAll_ = nullptr;
    unsigned long thread_ = 0;    // the thread whose request it is
    bool listed_ = false;
    WaitPoint requesting_;        // the request runs urllib3's code and waits (kx::CallRecord)
};

// A clean-up of the calling thread (close() of the base driver, a master's disconnect())
// that runs inside requests of `driver` on this thread: a signal handler (or a callback)
// that interrupted them, while they wait for their replies. It ends the connections those
// requests hold (kx::endNow: the socket's waiter is woken, nothing more is sent on it) and
// marks them cut, so that each fails at once with DriverException when the clean-up has
// returned, without a retry or a new connection. `address`: only the requests to that
// master's host (a master address, "host[:port]"); None: all. Requests of other threads
// are left alone. Whether any request was cut.
bool cutRequestsHere(py::handle driver, py::handle address);

// The close of `driver` began: every request of it in progress, on any thread, that waits
// for a place of a pool (or comes to wait for one) fails at once with DriverException; the
// waits in the queues of its pools are woken for it. A close then waits for no request that
// waits for a place.
void endPlaceWaits(py::handle driver);

// Whether requests of `driver` are in progress on threads other than the calling one.
bool requestsOfOthers(py::handle driver);

// A close of `driver` nested in a call of its thread (kx::BaseClose), which waited for the
// requests of other threads in vain: their connections are ended (kx::endNow: the waiter is
// woken, nothing more is sent on it) and the requests marked cut, so that each fails at once
// with DriverException "<driver> <host>: connection ended by a clean-up during the
// exchange", without a retry or a new connection. The hosts of the requests ended are added
// to `hosts`.
void endRequestsOfOthers(py::handle driver, std::vector<std::string> &hosts);

// endRequestsOfOthers for the requests to `host` only (all of them: null).
void endRequestsOfOthersIf(py::handle driver, std::vector<std::string> &hosts, const std::string *host);

// The requests of `driver` to `host` that other threads have in progress: ended as
// endRequestsOfOthers ends them (a master that did not answer a close, kx::noteUnanswered).
void endRequestsOfOthersTo(py::handle driver, const std::string &host);

// In a forked child (GIL held, at the fork's end): the requests of the parent's other
// threads are dropped from the process's list; the forking thread keeps its own.
void keepForkingThreadRequests();

// Closes and forgets the pools of `manager`: for a manager that the driver has replaced
// (published its replacement first: a request that begins later takes the new one) or
// closes. Now those of hosts that none of the driver's requests uses, and the idle
// connections of the others; the pools of a host that requests use when the last of them
// ends, and any others when the manager's last request ends.
void closeManager(py::handle driver, py::handle manager);

// Closes and forgets the pools of `manager` whose pool key `drop` selects (urllib3's
// PoolKey: key_scheme, key_host, key_port, ...): now those of hosts that no request of the
// driver uses, the others when the last request to their host ends. A request that comes
// later makes a new pool. `drop` is asked before the lock is taken.
void dropIdlePools(py::handle driver, py::handle manager, const std::function<bool(py::handle)> &drop);

// In a forked child: `owner`'s pool manager (its `_http`: an HTTP base driver's, or
// Tarvosk's shared one) is replaced by an empty one of the same kind and settings, so that
// the child makes connections of its own. The old manager is dropped as it is: a thread of
// the parent may have held its locks at the fork. Its connections are the parent's; the child's copies
// of their descriptors close as it goes. Nothing when `owner` has no manager.
void replaceManagerInChild(py::handle owner);

}  // namespace kx
