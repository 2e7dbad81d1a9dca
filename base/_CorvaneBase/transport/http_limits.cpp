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

// The time-out of a socket read that must end by the socket's deadline (None: no
// deadline set). Raises the socket's time-out when the deadline has passed.
py::object readTimeout(py::object sock, py::object &base) {
    const Hosted &h = hosted();
    base = kx::optionalAttr(sock, h.kxTimeout);
    py::object deadline = kx::optionalAttr(sock, h.kxDeadline);
    if (deadline.is_none()) return py::none();
    double left = kx::toFloat(deadline) - monotonic();
    if (left <= 0) kx::raiseClass(module().attr(KX_NAME("socket")).attr(KX_NAME("timeout")), "timed out");
    if (!base.is_none() && kx::toFloat(base) < left) return base;
    return py::float_(left);
}

template <typename Read>
py::object readByDeadline(py::object sock, Read read) {
    py::object base;
    py::object timeout = readTimeout(sock, base);
    if (timeout.is_none()) return read();
    const py::object &setTimeout = hosted().settimeout;
    setTimeout(sock, timeout);
    try {
        py::object got = read();
        setTimeout(sock, base);
        return got;
    } catch (py::error_already_set &) {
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

py::object connectionClass() { return module().attr(KX_NAME("urllib3")).attr(KX_NAME("connection")).attr(KX_NAME("HTTPConnection")); }

py::object deadlineSocketClass();

// A new connection's socket, moved into a socket that reads by deadlines. A request that a
// clean-up of its thread cut meanwhile (while it connected) does not use it.
py::object deadlineNewConn(py::object self) {
    py::object plain = connectionClass().attr(KX_NAME("_new_conn"))(self);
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
        if (PyList_GET_SIZE(items.ptr()) == 0 && lost > 0) {
            setLostPlaces(self, lost - 1);
            return py::none();
        }
        return items.attr(KX_NAME("pop"))();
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
    if (use != nullptr && use->refusedPlace(self, conn)) return;
    try {
        plainPutConn()(self, conn);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (use != nullptr) use->give(conn);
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

// Queue.get: the last place given back, waiting for one in line as Queue.get waits (a
// take of the pool's own noted on its Take).
py::object queueGet(py::object self, bool block, py::object timeout) {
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
            std::optional<double> left = leftUntil(end);
            if (left && *left <= 0) kx::raiseClass(queueHost().empty);
            waitInLine(notEmpty, held.mutex(), left, take);
            if (shut()) raiseShutDown();
        }
    }
    py::object item = placeQueueGet(self);
    notifyWaiters(self.attr(KX_NAME("not_full")));
    return item;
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
    queueItems(self).append(item);
    setUnfinished(self, unfinished(self) + 1);
    notifyWaiters(self.attr(KX_NAME("not_empty")));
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
    QueueMutex held(self.attr(KX_NAME("mutex")));
    py::object waiters = self.attr(KX_NAME("not_empty")).attr(KX_NAME("_waiters"));
    bool woken = lockAcquire(below, false);  // the wake-up came before this take
    for (;;) {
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
        ns["join"] = method(py::cpp_function(&placeQueueJoin, py::name("join"), py::arg("self")));
        if (!queueHost().shutDown.is_none())
            ns["shutdown"] = method(py::cpp_function(&placeQueueShutdown, py::name("shutdown"), py::arg("self"),
                                                     py::arg("immediate") = false));
        cls = new py::object(makeClass("_PlaceQueue", py::make_tuple(kx::hostModule("queue").attr("LifoQueue")), ns));
    }
    return *cls;
}

}  // namespace

py::object deadlinePoolClass() {
    static py::object *cls = nullptr;
    if (cls == nullptr) {
        py::dict conn;
        conn["_new_conn"] = method(py::cpp_function(&deadlineNewConn, py::name("_new_conn"), py::arg("self")));
        conn["getresponse"] = method(py::cpp_function(&deadlineGetresponse, py::name("getresponse"), py::arg("self")));
        py::object connCls = makeClass("_DeadlineConnection", py::make_tuple(connectionClass()), conn);
        py::dict pool;
        pool["ConnectionCls"] = connCls;
        pool["_get_conn"] = method(py::cpp_function(&deadlineGetConn, py::name("_get_conn"), py::arg("self"),
                                                    py::arg("timeout") = py::none()));
        pool["_put_conn"] = method(py::cpp_function(&deadlinePutConn, py::name("_put_conn"), py::arg("self"),
                                                    py::arg("conn")));
        pool["QueueCls"] = placeQueueClass();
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
    py::list chunks;
    long long total = 0;
    try {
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
