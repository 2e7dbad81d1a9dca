// Limits of the HTTP requests of a base driver: every request ends by its deadline, also
// against a peer that sends its reply one byte at a time, and no reply body is read past
// the driver's size limit.
//
// The deadline: urllib3 applies a time-out to each socket read, so a peer that drips its
// reply resets the clock with every byte. The pool of a base driver therefore makes its
// connections with sockets that know the deadline of the reply they read: each read waits
// at most until that deadline and fails with the socket's time-out when it has passed,
// which urllib3 reports as its read time-out. The deadline of a reply is set when the
// connection starts to read it: the time that urllib3 grants the read, the rest of the
// request's overall time-out (`Timeout(total=...)`).
//
// The places of a pool: urllib3 fills the queue of a pool that limits its connections
// (block=True, as the drivers' pools do) with as many empty places as it may hold
// connections; a request takes one and gives one back (its connection, or an empty place
// again), and one that finds none waits, in its turn, for a request to give one back.
// Something may empty that queue behind the pool's back: urllib3 drains the queue of every
// pool from an exit hook of its own (a weakref.finalize made with the pool), which runs
// before the atexit handlers registered before the first pool. A request of such a handler
// would wait for ever for a place that no request holds. The pool's queue (`_PlaceQueue`)
// therefore counts the places that leave it other than through the pool's own `_get_conn`
// (`_kxLost`): they are lost, as no request will give them back. A request of the pool that
// finds no place in the queue takes a lost one, if there is one, before it waits: an empty
// place, so it makes a connection of its own. Places are counted under the queue's own lock,
// in the steps that take them out, so that the pool never holds more places than its size
// and a connection given back is taken before a lost place is.
//
// A take nested in another: a signal handler (or a callback) that makes a request of a pool
// while its own thread waits in that pool's queue. The wait below cannot go on before the
// handler has returned, and a give-back wakes one waiter, the first in line, which may be
// that wait. The nested take therefore stands in for the wait below (standIn): it receives
// the wake-ups that come to that wait's place in line and takes the place each is for,
// without entering the line itself, so it takes no other thread's turn; the wait below keeps
// its place at the front and is served once the handler has returned. A wait that a failure
// ends (the handler raised) passes a wake-up it received on to the next waiter, and a take
// that a failure ends before it had a place gives none back.
#include "_CorvaneBase/core/core.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/http_pools.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/http.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "_CorvaneBase/transport/http_wire.hh"
#include "common/interned.hpp"

#include "common/class_builder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cxxabi.h>
#include <optional>
#include <string_view>

using namespace pybind11::literals;

namespace corvanebase::http {
namespace {

constexpr Py_ssize_t kReadChunk = 65536;

py::object socketClass() { return module().attr(KX_NAME("socket")).attr(KX_NAME("socket")); }

// Objects of the host looked up once, on first use, and kept for the process.
struct Hosted {
    py::object settimeout, recvInto, recv, monotonic;
    py::str kxTimeout{"_kxTimeout"}, kxDeadline{"_kxDeadline"};
};

const Hosted &hosted() {
    static Hosted *h = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (h == nullptr) {
        py::object sock = socketClass();
        h = new Hosted{sock.attr(KX_NAME("settimeout")), sock.attr(KX_NAME("recv_into")), sock.attr(KX_NAME("recv")),
                       module().attr(KX_NAME("time")).attr(KX_NAME("monotonic"))};
    }
    return *h;
}

double monotonic() { return kx::toFloat(hosted().monotonic()); }

// The time-outs of the connection's own sockets are marked as such (`_kxOwnTimeout` on the
// exception): a `TimeoutError` that a signal handler raises inside a request (a script's own
// time limit on SIGALRM) is not the socket's, and goes on to the script as itself, never as
// urllib3's time-out or a connection failure that a retry sends again (ownedRetryClass).
// The socket's own time-out is told by its deadline, not by its type: a wait that raised
// `TimeoutError` is the socket's only when it lasted the time-out it was given.
void markOwnTimeout(py::error_already_set &e) {
    if (e.matches(PyExc_TimeoutError)) e.value().attr(KX_NAME("_kxOwnTimeout")) = py::bool_(true);
}

// A wait on `sock` that began at `start` with `limit` seconds (none: the socket's own
// time-out) failed with `e`: marked when it is the socket's time-out.
void markIfTimedOut(py::error_already_set &e, py::handle sock, std::chrono::steady_clock::time_point start,
                    std::optional<double> limit) {
    if (!e.matches(PyExc_TimeoutError)) return;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!limit) {
        py::object given = sock.attr(KX_NAME("gettimeout"))();
        if (given.is_none()) return;  // a blocking socket has no time-out of its own
        limit = kx::toFloat(given);
    }
    if (waited >= *limit) markOwnTimeout(e);
}

// The time-out of a socket read that must end by the socket's deadline (None: no
// deadline set). Raises the socket's time-out when the deadline has passed.
py::object readTimeout(py::object sock, py::object &base) {
    const Hosted &h = hosted();
    base = kx::optionalAttr(sock, h.kxTimeout);
    py::object deadline = kx::optionalAttr(sock, h.kxDeadline);
    if (deadline.is_none()) return py::none();
    double left = kx::toFloat(deadline) - monotonic();
    if (left <= 0) {
        try {
            kx::raiseClass(module().attr(KX_NAME("socket")).attr(KX_NAME("timeout")), "timed out");
        } catch (py::error_already_set &e) {
            markOwnTimeout(e);
            throw;
        }
    }
    if (!base.is_none() && kx::toFloat(base) < left) return base;
    return py::float_(left);
}

template <typename Read>
py::object readByDeadline(py::object sock, Read read) {
    py::object base;
    py::object timeout = readTimeout(sock, base);
    auto start = std::chrono::steady_clock::now();
    if (timeout.is_none()) {
        try {
            return read();
        } catch (py::error_already_set &e) {
            markIfTimedOut(e, sock, start, std::nullopt);
            throw;
        }
    }
    const py::object &setTimeout = hosted().settimeout;
    setTimeout(sock, timeout);
    start = std::chrono::steady_clock::now();
    try {
        py::object got = read();
        setTimeout(sock, base);
        return got;
    } catch (py::error_already_set &e) {
        markIfTimedOut(e, sock, start, kx::toFloat(timeout));
        setTimeout(sock, base);
        throw;
    }
}

void deadlineSettimeout(py::object self, py::object value) {
    hosted().settimeout(self, value);
    self.attr(KX_NAME("_kxTimeout")) = self.attr(KX_NAME("gettimeout"))();
}

py::object deadlineRecvInto(py::object self, py::object buffer, py::object nbytes, py::object flags) {
    return readByDeadline(self, [&] { return hosted().recvInto(self, buffer, nbytes, flags); });
}

py::object deadlineRecv(py::object self, py::object bufsize, py::object flags) {
    return readByDeadline(self, [&] { return hosted().recv(self, bufsize, flags); });
}

// socket.sendall, its own time-out marked (markIfTimedOut).
py::object deadlineSendall(py::object self, py::object data, py::object flags) {
    static py::object *plain = nullptr;  // the host's; kept for the process
    if (plain == nullptr) plain = new py::object(socketClass().attr(KX_NAME("sendall")));
    auto start = std::chrono::steady_clock::now();
    try {
        return (*plain)(self, data, flags);
    } catch (py::error_already_set &e) {
        markIfTimedOut(e, self, start, std::nullopt);
        throw;
    }
}

py::object connectionClass() { return module().attr(KX_NAME("urllib3")).attr(KX_NAME("connection")).attr(KX_NAME("HTTPConnection")); }

py::object deadlineSocketClass();

// A new connection's socket, moved into a socket that reads by deadlines. A request that a
// clean-up of its thread cut meanwhile (while it connected) does not use it.
py::object deadlineNewConn(py::object self) {
    // urllib3 reports the socket's connect time-out as its ConnectTimeoutError (from the
    // socket's error): that error is marked when the connect lasted its time-out.
    py::object plain;
    auto start = std::chrono::steady_clock::now();
    try {
        plain = connectionClass().attr(KX_NAME("_new_conn"))(self);
    } catch (py::error_already_set &e) {
        py::object cause = kx::optionalAttr(e.value(), KX_NAME("__cause__"));
        py::object timeout = kx::optionalAttr(self, KX_NAME("timeout"));
        if (PyObject_TypeCheck(cause.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_TimeoutError)) &&
            (PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())) &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= kx::toFloat(timeout))
            cause.attr(KX_NAME("_kxOwnTimeout")) = py::bool_(true);
        throw;
    }
    if (kx::PoolUse *use = kx::PoolUse::innermostHere(); use != nullptr && use->cut()) {
        plain.attr(KX_NAME("close"))();
        kx::PoolUse::refuseCut();
    }
    py::object timeout = plain.attr(KX_NAME("gettimeout"))();
    py::object family = plain.attr(KX_NAME("family")), type = plain.attr(KX_NAME("type")), proto = plain.attr(KX_NAME("proto"));
    py::object fd = plain.attr(KX_NAME("detach"))();
    py::object sock = deadlineSocketClass()(family, type, proto, fd);
    sock.attr(KX_NAME("settimeout"))(timeout);
    kx::endAtExit(sock, kx::ExitKind::Socket);
    return sock;
}

// The reply's reading starts: its deadline is the read time-out urllib3 grants now.
py::object deadlineGetresponse(py::object self, py::args args, py::kwargs kwargs) {
    py::object sock = py::getattr(self, KX_NAME("sock"), py::none());
    py::object timeout = self.attr(KX_NAME("timeout"));
    if (!sock.is_none() && (py::isinstance<py::float_>(timeout) || py::isinstance<py::int_>(timeout)))
        sock.attr(KX_NAME("_kxDeadline")) = py::float_(monotonic() + kx::toFloat(timeout));
    else if (!sock.is_none())
        sock.attr(KX_NAME("_kxDeadline")) = py::none();
    static py::object *plainGetresponse = nullptr;  // urllib3's own; kept for the process
    if (plainGetresponse == nullptr) plainGetresponse = new py::object(connectionClass().attr(KX_NAME("getresponse")));
    return (*plainGetresponse)(self, *args, **kwargs);
}

// Whether a kept connection is still open (nothing to read on it, no end of stream, no
// error), asked of its descriptor with no Python step. urllib3's own check picks its way of
// waiting at its first use, inside a `try` that takes any OSError for a missing poll(): a
// signal handler's TimeoutError raised there (after the probe's poll() returned) was lost,
// and the request went on as if no handler had run.
bool deadlineIsConnected(py::handle self) {
    py::object sock = kx::optionalAttr(self, KX_NAME("sock"));
    return !sock.is_none() && !net::socketPending(sock);
}

py::object poolClass() { return module().attr(KX_NAME("urllib3")).attr(KX_NAME("HTTPConnectionPool")); }

// urllib3's own way of taking a place; kept for the process.
const py::object &plainGetConn() {
    static py::object *fn = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (fn == nullptr) fn = new py::object(poolClass().attr(KX_NAME("_get_conn")));
    return *fn;
}

// A take of a place by the pool's own `_get_conn` on this thread, from its start until it
// has its place. Takes nest: a signal handler or a callback that makes a request while its
// thread is inside a take makes one of its own, the innermost (`ownTake`), with the one
// below it as `outer`. `waiter`: while the take waits in line in the queue (the queue's
// `not_empty` condition), the lock that a give-back releases to wake it. `took`: it has
// taken a place out of the queue (held by the take until its request notes the connection).
struct Take {
    PyObject *pool;
    PyObject *queue;
    Take *outer;
    PyObject *waiter = nullptr;  // borrowed: the waiting frame holds it
    bool took = false;
};

// The innermost take of a place on this thread (none: no request of a pool takes one here now).
thread_local Take *ownTake = nullptr;

// Marks the queue as the one the calling thread takes a place from for its pool, until the
// end of the scope (nested takes, e.g. by a signal handler, restore the one before).
class OwnTake {
public:
    OwnTake(PyObject *pool, PyObject *queue) : take_{pool, queue, ownTake} { ownTake = &take_; }
    ~OwnTake() { ownTake = take_.outer; }
    bool took() const { return take_.took; }
    OwnTake(const OwnTake &) = delete;
    OwnTake &operator=(const OwnTake &) = delete;

private:
    Take take_;
};

// Whether the innermost take on this thread takes from `queue`.
bool ownTakeOf(py::handle queue) { return ownTake != nullptr && ownTake->queue == queue.ptr(); }

// The waiter of the take below `take` on its thread that waits in line in the same queue
// (null: none does).
PyObject *waitBelow(const Take &take) {
    for (const Take *t = take.outer; t != nullptr; t = t->outer)
        if (t->queue == take.queue && t->waiter != nullptr) return t->waiter;
    return nullptr;
}

// The places of the queue that left it other than through its pool's `_get_conn`.
long lostPlaces(py::handle queue) {
    py::object n = kx::optionalAttr(queue, KX_NAME("_kxLost"));
    return PyLong_CheckExact(n.ptr()) ? PyLong_AsLong(n.ptr()) : 0;
}

void setLostPlaces(py::handle queue, long n) { queue.attr(KX_NAME("_kxLost")) = py::int_(n); }

// The places of the queue that requests in progress took through the pool's own `_get_conn`
// and have not given back (each noted on its request, kx::PoolUse::tookPlace).
long heldPlaces(py::handle queue) {
    py::object n = kx::optionalAttr(queue, KX_NAME("_kxHeld"));
    return PyLong_CheckExact(n.ptr()) ? PyLong_AsLong(n.ptr()) : 0;
}

void setHeldPlaces(py::handle queue, long n) { queue.attr(KX_NAME("_kxHeld")) = py::int_(n < 0 ? 0 : n); }

// The queue's items (its list, as LifoQueue keeps them).
py::list queueItems(py::handle queue) {
    py::object items = queue.attr(KX_NAME("queue"));
    if (!PyList_Check(items.ptr())) throw py::type_error("the queue of a pool keeps its places in a list");
    return py::reinterpret_borrow<py::list>(items);
}

// Queue._qsize, called with the queue's lock held: the places a request of the pool may
// take count the lost ones too.
Py_ssize_t places(py::handle queue) {
    Py_ssize_t n = PyList_GET_SIZE(queueItems(queue).ptr());
    if (ownTakeOf(queue)) n += lostPlaces(queue);
    return n;
}

py::object placeQueueSize(py::object self) { return py::int_(places(self)); }

void notifyWaiters(py::handle cond, Py_ssize_t n = 1);

// Queue._get, called with the queue's lock held when _qsize() is not 0. A request of the
// pool takes the last place given back, or else a lost one (an empty place). Anything else
// that takes a place (urllib3's exit hook draining the queue) loses it: it is counted, and a
// request waiting meanwhile is woken to take it.
py::object placeQueueGet(py::object self) {
    py::list items = queueItems(self);
    if (ownTakeOf(self)) {
        ownTake->took = true;
        long lost = lostPlaces(self);
        py::object item;
        if (PyList_GET_SIZE(items.ptr()) == 0 && lost > 0) {
            setLostPlaces(self, lost - 1);
            item = py::none();
        } else {
            item = items.attr(KX_NAME("pop"))();
        }
        // Held by the request in progress until it puts a place back, or ends.
        if (kx::PoolUse *use = kx::PoolUse::innermostHere(); use != nullptr) {
            use->tookPlace(self);
            setHeldPlaces(self, heldPlaces(self) + 1);
        }
        return item;
    }
    py::object item = items.attr(KX_NAME("pop"))();
    setLostPlaces(self, lostPlaces(self) + 1);
    notifyWaiters(self.attr(KX_NAME("not_empty")));
    return item;
}

// urllib3's own way of giving a place back; kept for the process.
const py::object &plainPutConn() {
    static py::object *fn = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (fn == nullptr) fn = new py::object(poolClass().attr(KX_NAME("_put_conn")));
    return *fn;
}

// A place of the pool: urllib3's _get_conn, which waits for one as urllib3 makes it wait
// (a take nested in a waiting take of the same pool on this thread stands in for that one:
// standIn), marked as the pool's own take. `timeout`: how long to wait (None: no limit).
// The connection is noted on the request in progress on this thread (a clean-up of the
// thread may end it, kx::cutRequestsHere); a request that was cut takes none (no retry, no
// redirect leg), and neither does one whose driver's close began while it waited. A take
// that a failure ends before it has a place (an exception of a signal handler that ran while
// it waited) took none: the place that urllib3's urlopen then gives back for it (None) is not
// given to the pool, which would hold one place more than its size.
py::object deadlineGetConn(py::object self, py::object timeout) {
    kx::PoolUse *use = kx::PoolUse::innermostHere();
    if (use != nullptr && use->cut()) {
        use->refusedTake(self);
        kx::PoolUse::refuseCut();
    }
    py::object conn;
    {
        py::object queue = kx::optionalAttr(self, KX_NAME("pool"));
        OwnTake own(self.ptr(), queue.ptr());
        try {
            conn = plainGetConn()(self, timeout);
        } catch (py::error_already_set &e) {
            // urllib3 gives nothing back after EmptyPoolError (no place within `timeout`)
            if (use != nullptr && !own.took() && !e.matches(net::urllib3Error("EmptyPoolError"))) use->refusedTake(self);
            throw;
        }
    }
    use = kx::PoolUse::innermostHere();
    if (use != nullptr) {
        if (use->cut()) {  // cut while it waited for a place: the place goes back
            plainPutConn()(self, conn);
            use->refusedTake(self);
            kx::PoolUse::refuseCut();
        }
        try {
            use->refuseIfClosedMeanwhile();
        } catch (py::error_already_set &) {
            plainPutConn()(self, conn);
            use->refusedTake(self);
            throw;
        }
        use->hold(self, conn);
    }
    return conn;
}

// A place given back: urllib3's _put_conn; the request in progress holds it until it is back
// in the queue (a signal handler's request in between finds it held by its thread, or free).
void deadlinePutConn(py::object self, py::object conn) {
    kx::PoolUse *use = kx::PoolUse::innermostHere();
    if (use != nullptr && (use->refusedPlace(self, conn) || use->gaveBack(conn))) return;
    py::object queue = kx::optionalAttr(self, KX_NAME("pool"));
    std::size_t before = use != nullptr ? use->placesOf(queue) : 0;
    try {
        plainPutConn()(self, conn);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // A failure before the put (a signal handler's exception at urllib3's first step)
        // leaves the connection held: the request's end closes it and gives its place back.
        if (use != nullptr && (before == 0 || use->placesOf(queue) < before)) use->give(conn);
        throw;
    }
    if (use != nullptr) use->give(conn);
}

py::object makeClass(const char *name, py::tuple bases, py::dict ns) {
    return kx::plainSubclass(name, bases, ns, "kestrix.base._CorvaneBase");
}

py::object method(py::cpp_function fn) { return kx::instanceMethod(fn); }

py::object deadlineSocketClass() {
    static py::object *cls = nullptr;
    if (cls == nullptr) {
        py::dict ns;
        ns["settimeout"] = method(py::cpp_function(&deadlineSettimeout, py::name("settimeout"), py::arg("self"),
                                                   py::arg("value")));
        ns["recv_into"] = method(py::cpp_function(&deadlineRecvInto, py::name("recv_into"), py::arg("self"),
                                                  py::arg("buffer"), py::arg("nbytes") = 0, py::arg("flags") = 0));
        ns["recv"] = method(py::cpp_function(&deadlineRecv, py::name("recv"), py::arg("self"), py::arg("bufsize"),
                                             py::arg("flags") = 0));
        ns["sendall"] = method(py::cpp_function(&deadlineSendall, py::name("sendall"), py::arg("self"), py::arg("data"),
                                                py::arg("flags") = 0));
        cls = new py::object(makeClass("_DeadlineSocket", py::make_tuple(socketClass()), ns));
    }
    return *cls;
}

// ---- the queue's steps, under its mutex -----------------------------------------------------
//
// Every step of the queue that takes its mutex (get, put, qsize, ..., and the waits and
// wake-ups of its conditions) is made here, not by the host's queue and condition code: a
// signal handler runs between two Python steps on the main thread, and one that raised just
// after the host's `with self.mutex` (Condition.__enter__) had taken the mutex, before its
// block began, left the mutex taken for good; urllib3's exit hook, which empties the queue,
// then waited for it for ever. Here the mutex is taken by the lock's own acquire, called from
// C++, and no Python step runs until the step's guard holds it: a handler runs at the next
// Python step after the step, with the mutex released. A wait in line takes the mutex back
// whatever a handler raises meanwhile, so the step that waited releases it on its way out.

// The host's pieces of the queue; kept for the process.
struct QueueHost {
    py::object queueInit, allocateLock, condition, empty, full, shutDown;  // shutDown: None before Python 3.13
};

const QueueHost &queueHost() {
    static QueueHost *h = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (h == nullptr) {
        py::module_ queue = kx::hostModule("queue");
        h = new QueueHost{queue.attr("LifoQueue").attr("__init__"), kx::hostModule("_thread").attr("allocate_lock"),
                          kx::hostModule("threading").attr("Condition"), queue.attr("Empty"), queue.attr("Full"),
                          kx::optionalAttr(queue, py::str("ShutDown"))};
    }
    return *h;
}

// lock.acquire(...) and lock.release() of a host lock, called from C++ (no Python step).
bool lockAcquire(py::handle lock, bool blocking = true, double timeout = -1) {
    py::object acquire = lock.attr(KX_NAME("acquire"));
    py::object got = timeout < 0 ? acquire(blocking) : acquire(true, timeout);
    return got.ptr() == Py_True;
}

void lockRelease(py::handle lock) {
    PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), KX_NAME("release").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// The queue's mutex, held by one step of the queue from its take to every way out.
class QueueMutex {
public:
    // Takes it; a handler's exception while it is waited for leaves it untaken.
    explicit QueueMutex(py::object mutex) : mutex_(std::move(mutex)) { lockAcquire(mutex_); }
    // Takes it whatever a handler raises while it is waited for: the first such exception
    // joins `failure`, for the caller to raise once the step is done.
    QueueMutex(py::object mutex, std::optional<py::error_already_set> &failure);
    ~QueueMutex() {
        // A thread ended by the host at interpreter exit unwinds without a thread state:
        // the lock is not touched then (the interpreter is going away with it).
        if (kx::hasThreadState()) kx::releaseKeepingError(mutex_.ptr());
    }
    QueueMutex(const QueueMutex &) = delete;
    QueueMutex &operator=(const QueueMutex &) = delete;

    const py::object &mutex() const { return mutex_; }

private:
    py::object mutex_;
};

// Takes `mutex` back after a wait, whatever a signal handler raises while it is waited for
// (a lock's acquire fails only so): the first such failure joins `failure`, thrown by the
// caller once it holds the mutex again.
void retake(py::handle mutex, std::optional<py::error_already_set> &failure) {
    for (;;) {
        try {
            lockAcquire(mutex);
            return;
        } catch (py::error_already_set &e) {
            if (!failure) failure.emplace(std::move(e));
        }
    }
}

QueueMutex::QueueMutex(py::object mutex, std::optional<py::error_already_set> &failure) : mutex_(std::move(mutex)) {
    retake(mutex_, failure);
}

// Condition.notify(n) of one of the queue's conditions, its mutex held: wakes the first `n`
// waiters in line (all of them for n < 0).
void notifyWaiters(py::handle cond, Py_ssize_t n) {
    py::object waiters = cond.attr(KX_NAME("_waiters"));
    if (n < 0) {
        n = PyObject_Size(waiters.ptr());
        if (n < 0) throw py::error_already_set();
    }
    while (n > 0) {
        Py_ssize_t waiting = PyObject_Size(waiters.ptr());
        if (waiting < 0) throw py::error_already_set();
        if (waiting == 0) return;
        PyObject *first = PySequence_GetItem(waiters.ptr(), 0);
        if (!first) throw py::error_already_set();
        py::object waiter = py::reinterpret_steal<py::object>(first);
        PyObject *r = PyObject_CallMethodNoArgs(waiter.ptr(), KX_NAME("release").ptr());
        if (r) {
            Py_DECREF(r);
            --n;
        } else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();  // released by a wake-up before, whose waiter left the line meanwhile
        } else {
            throw py::error_already_set();
        }
        r = PyObject_CallMethodOneArg(waiters.ptr(), KX_NAME("remove").ptr(), waiter.ptr());
        if (r) {
            Py_DECREF(r);
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
}

// Condition.wait of one of the queue's conditions (`cond`), its mutex held by the caller: a
// lock of its own, held, at the end of the condition's waiters, released by the notify that
// comes to it; `take`: a take of the pool's own that waits in line, noted with that lock so
// that a take nested in it can receive its wake-ups (standIn). Whether a wake-up came
// within `timeout` (none: no limit). The mutex is held again on every way out. A wait that a
// failure ends (an exception of a signal handler that ran in it) and that a wake-up reached
// meanwhile passes that wake-up on to the next waiter: the place it is for must not stay in
// the queue while others wait.
bool waitInLine(py::handle cond, py::handle mutex, std::optional<double> timeout, Take *take) {
    py::object waiter = queueHost().allocateLock();
    lockAcquire(waiter);
    py::object waiters = cond.attr(KX_NAME("_waiters"));
    waiters.attr(KX_NAME("append"))(waiter);
    lockRelease(mutex);
    if (take != nullptr) take->waiter = waiter.ptr();
    bool woken = false;
    std::optional<py::error_already_set> failure;
    try {
        if (!timeout)
            woken = lockAcquire(waiter);
        else
            woken = *timeout > 0 ? lockAcquire(waiter, true, *timeout) : lockAcquire(waiter, false);
    } catch (abi::__forced_unwind &) {
        if (take != nullptr) take->waiter = nullptr;
        throw;
    } catch (py::error_already_set &e) {
        failure.emplace(std::move(e));
    }
    if (take != nullptr) take->waiter = nullptr;
    retake(mutex, failure);
    if (!woken) {
        PyObject *r = PyObject_CallMethodOneArg(waiters.ptr(), KX_NAME("remove").ptr(), waiter.ptr());
        if (r) {
            Py_DECREF(r);
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();  // a notify took it out of the line
        } else if (!failure) {
            failure.emplace();
        } else {
            PyErr_Clear();
        }
    }
    if (failure) {
        if (woken || lockAcquire(waiter, false)) notifyWaiters(cond);
        throw std::move(*failure);
    }
    return woken;
}

std::optional<double> waitLimit(py::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    return kx::toFloat(timeout);
}

// Condition.wait for a caller that holds the condition's lock (a waiter in line of the pool's
// own take, as in waitInLine, when the condition is its queue's `not_empty`).
py::object placeConditionWait(py::object self, py::object timeout) {
    py::object lock = self.attr(KX_NAME("_lock"));
    if (!kx::truthy(lock.attr(KX_NAME("locked"))()))
        kx::raiseClass(py::handle(PyExc_RuntimeError), "cannot wait on un-acquired lock");
    Take *take = ownTake;
    if (take != nullptr && !kx::optionalAttr(py::handle(take->queue), KX_NAME("not_empty")).is(self)) take = nullptr;
    return py::bool_(waitInLine(self, lock, waitLimit(timeout), take));
}

void placeConditionNotify(py::object self, Py_ssize_t n) { notifyWaiters(self, n); }

void placeConditionNotifyAll(py::object self) { notifyWaiters(self, -1); }

long maxPlaces(py::handle queue) {
    py::object size = kx::optionalAttr(queue, KX_NAME("maxsize"));
    return PyLong_CheckExact(size.ptr()) ? PyLong_AsLong(size.ptr()) : 0;
}

bool shutDown(py::handle queue) { return kx::truthy(kx::optionalAttr(queue, KX_NAME("is_shutdown"))); }

[[noreturn]] void raiseShutDown() { kx::raiseClass(queueHost().shutDown); }

// The end of a wait of `timeout` seconds begun now (none: no limit); a negative one is
// refused as Queue refuses it.
std::optional<std::chrono::steady_clock::time_point> waitEnd(py::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    double t = kx::toFloat(timeout);
    if (t < 0) throw py::value_error("'timeout' must be a non-negative number");
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t));
}

// The seconds left until `end` (none: no limit).
std::optional<double> leftUntil(const std::optional<std::chrono::steady_clock::time_point> &end) {
    if (!end) return std::nullopt;
    return std::chrono::duration<double>(*end - std::chrono::steady_clock::now()).count();
}

// The request in progress of a take of the pool's own whose wait for a place its driver's
// close ended (null: none, or no such take).
kx::PoolUse *waitEndedHere(const Take *take) {
    if (take == nullptr) return nullptr;
    kx::PoolUse *use = kx::PoolUse::innermostHere();
    return use != nullptr && use->placeWaitEnded() ? use : nullptr;
}

// Queue.get: the last place given back, waiting for one in line as Queue.get waits (a
// take of the pool's own noted on its Take).
py::object queueGet(py::object self, bool block, py::object timeout) {
    kx::PoolUse *ended = nullptr;
    {
        QueueMutex held(self.attr(KX_NAME("mutex")));
        py::object notEmpty = self.attr(KX_NAME("not_empty"));
        Take *take = ownTakeOf(self) ? ownTake : nullptr;
        auto shut = [&] { return shutDown(self) && places(self) == 0; };
        if (shut()) raiseShutDown();
        if (!block) {
            if (places(self) == 0) kx::raiseClass(queueHost().empty);
        } else {
            auto end = waitEnd(timeout);
            while (places(self) == 0) {
                ended = waitEndedHere(take);
                if (ended != nullptr) break;
                std::optional<double> left = leftUntil(end);
                if (left && *left <= 0) kx::raiseClass(queueHost().empty);
                waitInLine(notEmpty, held.mutex(), left, take);
                if (shut()) raiseShutDown();
            }
        }
        if (ended == nullptr) {
            py::object item = placeQueueGet(self);
            notifyWaiters(self.attr(KX_NAME("not_full")));
            return item;
        }
    }
    ended->refuseEndedWait();  // the mutex released: the message runs Python code
}

// Queue.unfinished_tasks.
long unfinished(py::handle queue) {
    long n = PyLong_AsLong(queue.attr(KX_NAME("unfinished_tasks")).ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

void setUnfinished(py::handle queue, long n) { queue.attr(KX_NAME("unfinished_tasks")) = py::int_(n); }

// Queue.put.
void placeQueuePut(py::object self, py::object item, bool block, py::object timeout) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    if (shutDown(self)) raiseShutDown();
    long size = maxPlaces(self);
    if (size > 0) {
        if (!block) {
            if (places(self) >= size) kx::raiseClass(queueHost().full);
        } else {
            py::object notFull = self.attr(KX_NAME("not_full"));
            auto end = waitEnd(timeout);
            while (places(self) >= size) {
                std::optional<double> left = leftUntil(end);
                if (left && *left <= 0) kx::raiseClass(queueHost().full);
                waitInLine(notFull, held.mutex(), left, nullptr);
                if (shutDown(self)) raiseShutDown();
            }
        }
    }
    // A place that the request in progress took from this queue comes back; a place that
    // comes back while the queue, its lost places and the places held add up to its size was
    // counted lost meanwhile (its request ended without it): it comes back in place of a
    // lost one, so that the pool never holds more places than its size.
    // A connection that is in the queue already is back (a give-back that a signal handler's
    // exception cut short after its put, made again: urllib3's release_conn forgets the
    // connection only after its put): its place is not given twice, nor the connection
    // handed to two requests.
    if (!item.is_none()) {
        py::list items = queueItems(self);
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i)
            if (PyList_GET_ITEM(items.ptr(), i) == item.ptr()) return;
    }
    kx::PoolUse *use = kx::PoolUse::innermostHere();
    bool mine = use != nullptr && use->holdsPlace(self);
    long holding = heldPlaces(self) - (mine ? 1 : 0);
    long lost = lostPlaces(self);
    if (size > 0 && lost > 0 && PyList_GET_SIZE(queueItems(self).ptr()) + lost + holding >= size)
        setLostPlaces(self, lost - 1);
    queueItems(self).append(item);
    if (mine) {
        use->givePlace(self);
        setHeldPlaces(self, holding);
    }
    setUnfinished(self, unfinished(self) + 1);
    notifyWaiters(self.attr(KX_NAME("not_empty")));
}

// The places of `n` takes of requests that ended without giving them back (a signal
// handler's exception inside urllib3's return of the connection, or anywhere between a take
// and its give-back): they are no longer held, and become lost places (empty ones) as far
// as the pool's size leaves room for them (a place that came back meanwhile by another way
// is not counted twice); as many waiters as places are woken. The mutex is taken whatever a
// signal handler raises while it is waited for (that exception is raised afterwards).
void placeQueueLoseHeld(py::object self, long n) {
    std::optional<py::error_already_set> failure;
    {
        QueueMutex held(self.attr(KX_NAME("mutex")), failure);
        long holding = heldPlaces(self) - n;
        setHeldPlaces(self, holding);
        long size = maxPlaces(self);
        long lost = lostPlaces(self);
        long room = size - static_cast<long>(PyList_GET_SIZE(queueItems(self).ptr())) - lost - std::max(holding, 0L);
        long add = std::max(0L, std::min(n, room));
        if (size > 0 && add > 0) {
            setLostPlaces(self, lost + add);
            notifyWaiters(self.attr(KX_NAME("not_empty")), add);
        }
    }
    if (failure) throw std::move(*failure);
}

// The close of the pool's driver began: every wait in line for a place is woken, so that
// the waits of its requests end (kx::PoolUse::placeWaitEnded); others wait again.
void placeQueueWakeWaiters(py::object self) {
    std::optional<py::error_already_set> failure;
    {
        QueueMutex held(self.attr(KX_NAME("mutex")), failure);
        notifyWaiters(self.attr(KX_NAME("not_empty")), -1);
    }
    if (failure) throw std::move(*failure);
}

py::object placeQueueQsize(py::object self) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    return py::int_(places(self));
}

bool placeQueueEmpty(py::object self) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    return places(self) == 0;
}

bool placeQueueFull(py::object self) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    long size = maxPlaces(self);
    return size > 0 && places(self) >= size;
}

void placeQueueTaskDone(py::object self) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    long left = unfinished(self) - 1;
    if (left <= 0) {
        if (left < 0) throw py::value_error("task_done() called too many times");
        notifyWaiters(self.attr(KX_NAME("all_tasks_done")), -1);
    }
    setUnfinished(self, left);
}

void placeQueueJoin(py::object self) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    py::object done = self.attr(KX_NAME("all_tasks_done"));
    while (unfinished(self) != 0) waitInLine(done, held.mutex(), std::nullopt, nullptr);
}

void placeQueueShutdown(py::object self, bool immediate) {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    self.attr(KX_NAME("is_shutdown")) = py::bool_(true);
    if (immediate) {
        while (places(self) > 0) {
            placeQueueGet(self);
            if (long left = unfinished(self); left > 0) setUnfinished(self, left - 1);
        }
        notifyWaiters(self.attr(KX_NAME("all_tasks_done")), -1);
    }
    notifyWaiters(self.attr(KX_NAME("not_empty")), -1);
    notifyWaiters(self.attr(KX_NAME("not_full")), -1);
}

// A take nested in a take of the same queue on the same thread that waits in line below it
// (a signal handler's request while its thread waits for a place). The one below cannot
// take a place before this one has returned, and a give-back wakes only one waiter, in line:
// this take must not wait for a wake-up that comes to the wait below. It stands in for that
// wait instead: it waits on that wait's own lock, which the notify that comes to its place in
// line releases (or finds it released, when that wake-up came before), and takes the place
// that wake-up is for. It never enters the line itself, so it takes no wake-up and no place
// meant for a waiter of another thread. The lock then goes back in line at the front, held
// again: the wait below keeps its turn, and the next give-back (this take's own, as a rule)
// wakes it for the thread to go on with once the frames above it have returned. A failure
// while this take holds that lock out of line hands the wake-up back to the wait below.
py::object standIn(py::object self, py::object below, py::object timeout) {
    auto end = waitEnd(timeout);
    kx::PoolUse *ended = nullptr;
    {
    QueueMutex held(self.attr(KX_NAME("mutex")));
    py::object waiters = self.attr(KX_NAME("not_empty")).attr(KX_NAME("_waiters"));
    bool woken = lockAcquire(below, false);  // the wake-up came before this take
    for (;;) {
        if (woken && (ended = waitEndedHere(ownTake)) != nullptr) {
            // The driver's close ended the waits: the wake-up goes on to the wait below,
            // whose request ends too.
            lockRelease(below);
            break;
        }
        if (woken) {
            try {
                int inLine = PySequence_Contains(waiters.ptr(), below.ptr());
                if (inLine < 0) throw py::error_already_set();
                if (inLine == 0) waiters.attr(KX_NAME("appendleft"))(below);
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                lockRelease(below);
                throw;
            }
            woken = false;
            if (places(self) > 0) {
                py::object item = placeQueueGet(self);
                notifyWaiters(self.attr(KX_NAME("not_full")));
                return item;
            }
        }
        if (shutDown(self) && places(self) == 0) raiseShutDown();
        std::optional<double> left = leftUntil(end);
        if (left && *left <= 0) kx::raiseClass(queueHost().empty);
        lockRelease(held.mutex());
        std::optional<py::error_already_set> failure;
        try {
            woken = left ? lockAcquire(below, true, *left) : lockAcquire(below);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (py::error_already_set &e) {
            failure.emplace(std::move(e));
        }
        retake(held.mutex(), failure);
        if (failure) {
            if (woken) lockRelease(below);
            throw std::move(*failure);
        }
    }
    }
    ended->refuseEndedWait();  // the mutex released: the message runs Python code
}

// The places of the queue's pool that the calling thread holds: the connections its requests
// hold, and the places that takes below the innermost one took and have not handed over yet.
std::size_t placesHeldBelow(const Take &take) {
    std::size_t places = kx::PoolUse::placesHeldHere(py::handle(take.pool));
    for (const Take *t = take.outer; t != nullptr; t = t->outer)
        if (t->queue == take.queue && t->took) ++places;
    return places;
}

// A take that finds no place while requests of its own thread, below it, hold every place of
// the pool (a signal handler's request inside the thread's request that holds the only
// connection): no other thread can give one back, and the thread's own requests only once
// this one has ended. It fails at once instead of waiting for ever.
void refuseIfEveryPlaceHeldBelow(py::handle queue, const Take &take) {
    long size = maxPlaces(queue);
    if (size <= 0 || places(queue) > 0) return;
    if (placesHeldBelow(take) >= static_cast<std::size_t>(size)) kx::PoolUse::refuseHeldPlaces(py::handle(take.pool));
}

// Queue.get of a pool's queue: a take that only its own thread's requests below it could
// serve fails at once (refuseIfEveryPlaceHeldBelow); a take nested in a take of the same
// queue that waits in line below it stands in for that wait (standIn); anything else is
// Queue.get.
py::object placeQueueTake(py::object self, py::object block, py::object timeout) {
    bool blocking = kx::truthy(block);
    if (ownTakeOf(self) && blocking) {
        refuseIfEveryPlaceHeldBelow(self, *ownTake);
        if (PyObject *below = waitBelow(*ownTake))
            return standIn(self, py::reinterpret_borrow<py::object>(below), timeout);
    }
    return queueGet(self, blocking, timeout);
}

// A condition of a pool's queue: its waits and wake-ups are made in C++ (waitInLine,
// notifyWaiters).
py::object placeConditionClass() {
    static py::object *cls = nullptr;
    if (cls == nullptr) {
        py::dict ns;
        ns["wait"] = method(py::cpp_function(&placeConditionWait, py::name("wait"), py::arg("self"),
                                             py::arg("timeout") = py::none()));
        ns["notify"] = method(py::cpp_function(&placeConditionNotify, py::name("notify"), py::arg("self"),
                                               py::arg("n") = 1));
        ns["notify_all"] = method(py::cpp_function(&placeConditionNotifyAll, py::name("notify_all"), py::arg("self")));
        cls = new py::object(makeClass("_PlaceCondition", py::make_tuple(queueHost().condition), ns));
    }
    return *cls;
}

// The queue as LifoQueue makes it, with conditions of its own on its mutex.
void placeQueueInit(py::object self, py::object maxsize) {
    queueHost().queueInit(self, maxsize);
    py::object mutex = self.attr(KX_NAME("mutex"));
    for (const char *name : {"not_empty", "not_full", "all_tasks_done"}) self.attr(name) = placeConditionClass()(mutex);
}

py::object placeQueueClass() {
    static py::object *cls = nullptr;
    if (cls == nullptr) {
        py::dict ns;
        ns["_qsize"] = method(py::cpp_function(&placeQueueSize, py::name("_qsize"), py::arg("self")));
        ns["_get"] = method(py::cpp_function(&placeQueueGet, py::name("_get"), py::arg("self")));
        // placed as __init__ under another name: pybind11 takes any function called __init__ for a constructor
        ns["__init__"] = method(py::cpp_function(&placeQueueInit, py::name("__kx_init__"), py::arg("self"),
                                                 py::arg("maxsize") = 0));
        ns["get"] = method(py::cpp_function(&placeQueueTake, py::name("get"), py::arg("self"), py::arg("block") = true,
                                            py::arg("timeout") = py::none()));
        ns["put"] = method(py::cpp_function(&placeQueuePut, py::name("put"), py::arg("self"), py::arg("item"),
                                            py::arg("block") = true, py::arg("timeout") = py::none()));
        ns["qsize"] = method(py::cpp_function(&placeQueueQsize, py::name("qsize"), py::arg("self")));
        ns["empty"] = method(py::cpp_function(&placeQueueEmpty, py::name("empty"), py::arg("self")));
        ns["full"] = method(py::cpp_function(&placeQueueFull, py::name("full"), py::arg("self")));
        ns["task_done"] = method(py::cpp_function(&placeQueueTaskDone, py::name("task_done"), py::arg("self")));
        ns["_kxLoseHeld"] = method(py::cpp_function(&placeQueueLoseHeld, py::name("_kxLoseHeld"), py::arg("self"),
                                                    py::arg("n")));
        ns["_kxWakeWaiters"] = method(py::cpp_function(&placeQueueWakeWaiters, py::name("_kxWakeWaiters"), py::arg("self")));
        ns["join"] = method(py::cpp_function(&placeQueueJoin, py::name("join"), py::arg("self")));
        if (!queueHost().shutDown.is_none())
            ns["shutdown"] = method(py::cpp_function(&placeQueueShutdown, py::name("shutdown"), py::arg("self"),
                                                     py::arg("immediate") = false));
        cls = new py::object(makeClass("_PlaceQueue", py::make_tuple(kx::hostModule("queue").attr("LifoQueue")), ns));
    }
    return *cls;
}

// The error that urllib3's error `e` wraps: a ProtocolError's cause in its arguments, then
// `__cause__` or `__context__` (null: none).
py::object wrappedError(py::handle e) {
    py::object args = kx::optionalAttr(e, KX_NAME("args"));
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 2 && PyExceptionInstance_Check(PyTuple_GET_ITEM(args.ptr(), 1)))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 1));
    if (PyObject *cause = PyException_GetCause(e.ptr())) return py::reinterpret_steal<py::object>(cause);
    if (PyObject *context = PyException_GetContext(e.ptr())) return py::reinterpret_steal<py::object>(context);
    return py::object();
}

// The `TimeoutError` under `error` (urllib3's error, through the errors it wraps: a
// ProtocolError's cause in its arguments, then `__cause__` or `__context__`) that no socket
// of the pool raised for its own time-out: a signal handler's (markOwnTimeout). Null: none.
py::object handlerTimeout(py::handle error) {
    static py::object *wrapper = nullptr;  // urllib3's HTTPError; kept for the process
    if (wrapper == nullptr) wrapper = new py::object(kx::hostModule("urllib3.exceptions").attr("HTTPError"));
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && e && !e.is_none(); ++depth) {
        if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_TimeoutError)))
            return kx::truthy(kx::optionalAttr(e, KX_NAME("_kxOwnTimeout"))) ? py::object() : e;
        int wrapped = PyObject_IsInstance(e.ptr(), wrapper->ptr());
        if (wrapped < 0) throw py::error_already_set();
        if (!wrapped) return py::object();
        e = wrappedError(e);
    }
    return py::object();
}

// Raises `exc` again as itself, with its traceback.
[[noreturn]] void raiseAsItself(py::handle exc) {
    PyObject *trace = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), trace);
    throw py::error_already_set();
}

// The locals of the finished frames of `exc`'s traceback dropped, as traceback.clear_frames
// drops them: a frame still executing (or a suspended generator's) is left as it is. The
// traceback keeps its frames, and so its lines.
void clearFinishedFrames(py::handle exc) {
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    while (trace && PyTraceBack_Check(trace.ptr())) {
        auto *entry = reinterpret_cast<PyTracebackObject *>(trace.ptr());
        PyObject *cleared = PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(entry->tb_frame), KX_NAME("clear").ptr());
        if (cleared == nullptr) PyErr_Clear();  // RuntimeError: the frame still runs
        Py_XDECREF(cleared);
        trace = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(entry->tb_next));
    }
}

// clearFinishedFrames for every error from urllib3's `error` down to the handler's
// TimeoutError `own` that it wraps, `own` included.
void clearChainFrames(py::handle error, py::handle own) {
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && e && !e.is_none(); ++depth) {
        clearFinishedFrames(e);
        if (e.is(own)) return;
        e = wrappedError(e);
    }
}

py::object retryClass() {
    static py::object *cls = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (cls == nullptr) cls = new py::object(kx::hostModule("urllib3.util.retry").attr("Retry"));
    return *cls;
}

py::object ownedRetryClass();

// Retry.increment, but a signal handler's TimeoutError that urllib3 caught as a failure of
// the connection (its read time-out, "Connection aborted.") ends the request as itself:
// nothing is sent again because of it. Nor is a request whose connection a clean-up ended
// (kx::PoolUse::cut): it fails at once, with no retry.
py::object ownedIncrement(py::object self, py::args args, py::kwargs kwargs) {
    py::object error = kwargs.contains("error") ? py::object(kwargs["error"])
                       : args.size() > 3       ? py::object(args[3])
                                               : py::object(py::none());
    if (!error.is_none())
        if (py::object own = handlerTimeout(error)) raiseAsItself(own);
    if (kx::PoolUse *use = kx::PoolUse::innermostHere(); use != nullptr && use->cut()) kx::PoolUse::refuseCut();
    return retryClass().attr(KX_NAME("increment"))(self, *args, **kwargs);
}

// The retry policy of the drivers' pools: urllib3's, with ownedIncrement.
py::object ownedRetryClass() {
    static py::object *cls = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (cls == nullptr) {
        py::dict ns;
        ns["increment"] = method(py::cpp_function(&ownedIncrement, py::name("increment"), py::arg("self")));
        cls = new py::object(makeClass("_OwnedRetry", py::make_tuple(retryClass()), ns));
    }
    return *cls;
}

// urllib3's urlopen with the request's retry policy (as urlopen makes it of `retries`) in
// the drivers' class (ownedRetryClass); a policy of another class is kept as it is.
py::object ownedUrlopen(py::object self, py::args args, py::kwargs kwargs) {
    static py::object *plain = nullptr;  // urllib3's; kept for the process
    if (plain == nullptr) plain = new py::object(poolClass().attr(KX_NAME("urlopen")));
    constexpr std::size_t kRetries = 4, kRedirect = 5;  // after method, url, body, headers
    bool positional = args.size() > kRetries;
    py::object retries = positional ? py::object(args[kRetries])
                         : kwargs.contains("retries") ? py::object(kwargs["retries"])
                                                      : py::object(py::none());
    py::object owned = ownedRetryClass();
    if (Py_TYPE(retries.ptr()) != reinterpret_cast<PyTypeObject *>(owned.ptr())) {
        py::object redirect = args.size() > kRedirect ? py::object(args[kRedirect])
                              : kwargs.contains("redirect") ? py::object(kwargs["redirect"])
                                                            : py::object(py::bool_(true));
        py::object policy = retryClass().attr(KX_NAME("from_int"))(retries, "redirect"_a = redirect,
                                                                  "default"_a = self.attr(KX_NAME("retries")));
        if (Py_TYPE(policy.ptr()) == reinterpret_cast<PyTypeObject *>(retryClass().ptr())) {
            policy = policy.attr(KX_NAME("new"))();  // a copy: the policy may be shared (Retry.DEFAULT)
            policy.attr(KX_NAME("__class__")) = owned;
        }
        if (positional) {
            py::list changed(args);
            changed[kRetries] = policy;
            return (*plain)(self, *py::tuple(changed), **kwargs);
        }
        kwargs["retries"] = policy;
    }
    return (*plain)(self, *args, **kwargs);
}

// The pool's urlopen (ownedUrlopen). A signal handler's TimeoutError that leaves it has the
// locals of its traceback's finished frames dropped: ownedIncrement raised it from inside urllib3's
// `except` block, whose locals keep the error urllib3 made of it (`new_e`), which holds it
// again. Its traceback would keep that frame, and the exception, the connection, its socket
// and the response in a reference cycle, whose finalizers the collector would run later in
// the middle of another request, where a signal's exception is swallowed. The script gets
// the same exception with the same lines.
py::object deadlineUrlopen(py::object self, py::args args, py::kwargs kwargs) {
    try {
        return ownedUrlopen(std::move(self), std::move(args), std::move(kwargs));
    } catch (py::error_already_set &e) {
        PyObject *raised = e.value().ptr();
        if (PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject *>(PyExc_TimeoutError)) && handlerTimeout(raised))
            clearFinishedFrames(raised);
        throw;
    }
}

}  // namespace

py::object deadlinePoolClass() {
    static py::object *cls = nullptr;
    if (cls == nullptr) {
        py::dict conn;
        conn["_new_conn"] = method(py::cpp_function(&deadlineNewConn, py::name("_new_conn"), py::arg("self")));
        conn["getresponse"] = method(py::cpp_function(&deadlineGetresponse, py::name("getresponse"), py::arg("self")));
        conn["is_connected"] = kx::hostModule("builtins").attr("property")(
            py::cpp_function(&deadlineIsConnected, py::name("is_connected"), py::arg("self")));
        py::object connCls = makeClass("_DeadlineConnection", py::make_tuple(connectionClass()), conn);
        py::dict pool;
        pool["ConnectionCls"] = connCls;
        pool["_get_conn"] = method(py::cpp_function(&deadlineGetConn, py::name("_get_conn"), py::arg("self"),
                                                    py::arg("timeout") = py::none()));
        pool["_put_conn"] = method(py::cpp_function(&deadlinePutConn, py::name("_put_conn"), py::arg("self"),
                                                    py::arg("conn")));
        pool["QueueCls"] = placeQueueClass();
        pool["urlopen"] = method(py::cpp_function(&deadlineUrlopen, py::name("urlopen"), py::arg("self")));
        cls = new py::object(
            makeClass("_DeadlinePool", py::make_tuple(module().attr(KX_NAME("urllib3")).attr(KX_NAME("HTTPConnectionPool"))), pool));
    }
    return *cls;
}

void replyTooLarge(const std::string &address, long long cap) {
    net::driverError("Reply from " + address + " larger than the limit of " + std::to_string(cap) + " bytes");
}

void invalidLength(const std::string &address, py::handle values) {
    net::driverError("Reply from " + address + " has an invalid Content-Length: " + net::str(values));
}

void translateInvalidLength(py::error_already_set &e, const std::string &address) {
    static constexpr std::string_view kText = "Content-Length contained multiple unmatching values (";
    if (!e.matches(net::urllib3Error("InvalidHeader"))) return;
    std::string text = net::str(e.value());
    if (!text.starts_with(kText) || !text.ends_with(')')) return;
    invalidLength(address, py::str(text.substr(kText.size(), text.size() - kText.size() - 1)));
}

// What urllib3 still expects of a body by its length (-1: no length known).
static long long lengthRemaining(py::handle resp) {
    py::object remaining = kx::optionalAttr(resp, KX_NAME("length_remaining"));
    if (!PyLong_CheckExact(remaining.ptr())) return -1;
    long long left = PyLong_AsLongLong(remaining.ptr());
    if (left == -1 && PyErr_Occurred()) throw py::error_already_set();
    return left;
}

py::object readCapped(py::object resp, long long cap, const std::string &address) {
    auto refuse = [&] {
        resp.attr(KX_NAME("close"))();
        resp.attr(KX_NAME("release_conn"))();
    };
    auto tooLarge = [&] {
        refuse();
        replyTooLarge(address, cap);
    };
    py::list chunks;
    long long total = 0;
    // Every step is inside the try: whatever ends the read (a signal handler's exception at
    // the first step too), the connection goes back.
    try {
    py::object length = resp.attr(KX_NAME("headers")).attr(KX_NAME("get"))("Content-Length");
    // Values that give no length are refused here as the short way refuses them: urllib3
    // takes values that are no number for no length at all, and http.client frames the
    // body by the first value alone. A chunked body has no use for them.
    if (!length.is_none() && !net::truthy(resp.attr(KX_NAME("chunked")))) {
        std::optional<std::uint64_t> given = transport::httpwire::contentLength(net::str(length));
        if (!given) {
            refuse();
            invalidLength(address, length);
        }
        if (*given > static_cast<std::uint64_t>(std::max(cap, 0LL))) tooLarge();
    }
    // A reply whose whole body has come, as its length announced, and that needs no
    // decoding ends here: the next read would find nothing more and change nothing. Its
    // reads stop at that length, also where http.client reads to the end of the stream (a
    // length given as a list, "2, 2"): the body ends where its length says, as on the
    // short way, and what may follow goes with the connection.
    bool plainBody = !length.is_none() &&
                     resp.attr(KX_NAME("headers")).attr(KX_NAME("get"))("Content-Encoding").is_none();
        for (;;) {
            Py_ssize_t want = kReadChunk;
            if (plainBody) {
                long long left = lengthRemaining(resp);
                if (left > 0 && left < want) want = static_cast<Py_ssize_t>(left);
            }
            py::bytes chunk = resp.attr(KX_NAME("read"))(want);
            Py_ssize_t n = py::len(chunk);
            if (n == 0) break;
            total += n;
            if (total > cap) tooLarge();
            chunks.append(chunk);
            if (plainBody && lengthRemaining(resp) == 0) {
                if (!net::truthy(resp.attr(KX_NAME("closed")))) resp.attr(KX_NAME("close"))();
                break;
            }
        }
    } catch (py::error_already_set &e) {
        // The read's own failure goes on: a failure of the clean-up (a give-back that a
        // signal handler cut short between its steps is made again and finds its place
        // taken) is reported as unraisable, unless it is a request to stop that came in
        // place of an ordinary failure.
        bool stopping = kx::requestToStop(e);
        try {
            resp.attr(KX_NAME("close"))();
            resp.attr(KX_NAME("release_conn"))();
        } catch (py::error_already_set &again) {
            if (kx::requestToStop(again) && !stopping) throw;
            again.discard_as_unraisable("closing an HTTP response");
        }
        // A signal handler's TimeoutError that urllib3's body read took for its own
        // time-out or a broken connection goes on as itself. The finished frames of it and of
        // the errors urllib3 made of it drop their locals: contextlib's exit of urllib3's
        // error catcher keeps the handler's error while its own error's traceback keeps that
        // frame, a reference cycle with the response, its connection and socket, whose
        // finalizers (urllib3's `closed` is Python code) the collector would run in the
        // middle of a later request, where a signal's exception is swallowed.
        if (py::object own = handlerTimeout(e.value())) {
            clearChainFrames(e.value(), own);
            raiseAsItself(own);
        }
        throw;
    }
    resp.attr(KX_NAME("_body")) =
        chunks.size() == 1 ? py::object(chunks[0]) : py::object(py::bytes("").attr(KX_NAME("join"))(chunks));
    resp.attr(KX_NAME("release_conn"))();
    return resp;
}


namespace {

py::object responseClass() {
    static py::object *cls = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (cls == nullptr) cls = new py::object(kx::hostModule("urllib3.response").attr("HTTPResponse"));
    return *cls;
}

// urllib3's response class with a `closed` that is answered in C++ (always closed): a
// finished response takes it on for the moment its finalization is done (settleResponse).
py::object finishedResponseClass() {
    static py::object *cls = nullptr;  // never destroyed: the interpreter may be gone at exit
    if (cls == nullptr) {
        py::dict ns;
        py::cpp_function closed([](py::handle) { return true; }, py::name("closed"), py::arg("self"));
        ns["closed"] = kx::hostModule("builtins").attr("property")(closed);
        cls = new py::object(makeClass("_FinishedResponse", py::make_tuple(responseClass()), ns));
    }
    return *cls;
}

}  // namespace

// A response is an io object: when the last reference to it goes, io's finalizer asks its
// `closed` (urllib3's is Python code) and closes it if it is not. Python may run a signal
// handler at any step of that code, and the finalizer drops whatever the handler raised (a
// SIGTERM handler's SystemExit, whose call then went on as if nothing had come). A response
// whose body has been read and whose connection was given back has nothing left to close:
// its finalization is done here, with no Python step (its class is urllib3's again after
// it), and so is that of http.client's response under it, whose body is read too.
void settleResponse(py::handle resp) {
    PyObject *r = resp.ptr();
    py::object plain = responseClass();
    if (reinterpret_cast<PyObject *>(Py_TYPE(r)) != plain.ptr() || PyObject_GC_IsFinalized(r)) return;
    if (!kx::optionalAttr(resp, KX_NAME("_connection")).is_none() || kx::optionalAttr(resp, KX_NAME("_body")).is_none())
        return;
    py::object original = kx::optionalAttr(resp, KX_NAME("_original_response"));
    if (!original.is_none()) {
        if (!kx::optionalAttr(original, KX_NAME("fp")).is_none()) return;  // its body is not read yet
        original.attr(KX_NAME("__IOBase_closed")) = py::bool_(true);  // as io's close() marks it
    }
    py::object finished = finishedResponseClass();
    PyObject *classKey = KX_NAME("__class__").ptr();
    if (PyObject_SetAttr(r, classKey, finished.ptr()) < 0) throw py::error_already_set();
    PyObject_CallFinalizer(r);
    if (PyObject_SetAttr(r, classKey, plain.ptr()) < 0) throw py::error_already_set();
}

}  // namespace corvanebase::http
