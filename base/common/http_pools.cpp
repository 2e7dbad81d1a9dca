#include "common/http_pools.hpp"

#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kx {
namespace {

// The steps of a clean-up, each tried whatever the others meet: the first failure is raised
// at the end, a request to stop (KeyboardInterrupt, SystemExit) before any other failure,
// and further failures are reported as unraisable.
class Steps {
public:
    explicit Steps(std::optional<py::error_already_set> pending = std::nullopt) : failure_(std::move(pending)) {}

    template <typename Step>
    void attempt(Step &&step) {
        try {
            step();
        } catch (py::error_already_set &e) {
            if (!failure_) {
                failure_.emplace(std::move(e));
            } else if (requestToStop(e) && !requestToStop(*failure_)) {
                failure_->discard_as_unraisable("closing HTTP pools");
                failure_.emplace(std::move(e));
            } else {
                e.discard_as_unraisable("closing HTTP pools");
            }
        }
    }

    void raiseFailure() {
        if (failure_) {
            py::error_already_set failure = std::move(*failure_);
            failure_.reset();
            throw failure;
        }
    }

private:
    std::optional<py::error_already_set> failure_;
};

void closeEach(std::vector<py::object> &conns) {
    Steps steps;
    for (py::object &conn : conns) steps.attempt([&] { conn.attr(KX_NAME("close"))(); });
    steps.raiseFailure();
}

// The queue of idle connections of a pool (None once the pool is closed).
py::object idleQueue(py::handle pool) { return py::getattr(pool, KX_NAME("pool"), py::none()); }

// After close() the queue of a pool is empty, and connections in use are closed instead of
// coming back. Pools are closed only when no request of the driver waits on them, but a
// caller that uses the manager on its own may still wait there: empty places (None, as a
// new pool holds them) let as many of those as the pool holds make a connection of their
// own.
void wakeWaiters(py::handle queue) {
    if (queue.is_none()) return;
    py::object full = hostModule("queue").attr("Full");
    for (;;) {
        try {
            queue.attr("put_nowait")(py::none());
        } catch (py::error_already_set &e) {
            if (!e.matches(full)) throw;
            return;
        }
    }
}

// The connections in the queue of a pool, taken out with the queue's own lock held, with
// nothing but the C API between its acquire and its release: a Ctrl-C whose handler raises
// (a second one while the first one's handler closes the pools) cannot leave that lock held,
// as it can leave it held inside the queue's own methods, where a later look at the queue
// (the pool's finaliser, when the pool goes) would wait for it for ever. `keepPlaces`: the
// connections' places stay, as empty places (the pool stays in use); else the queue is
// left empty, but for places given to callers that wait on it. Nothing when the queue is not
// as expected.
std::vector<py::object> takeConnections(py::handle queue, bool keepPlaces) {
    std::vector<py::object> conns;
    py::object items = py::getattr(queue, KX_NAME("queue"), py::none());
    py::object mutex = py::getattr(queue, KX_NAME("mutex"), py::none());
    if (!PyList_CheckExact(items.ptr()) || mutex.is_none()) return conns;
    // A lock that someone left held is not waited for beyond a second.
    if (!truthy(mutex.attr(KX_NAME("acquire"))(true, 1.0))) return conns;
    try {
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(items.ptr(), i);  // borrowed
            if (item == Py_None) continue;
            conns.push_back(py::reinterpret_borrow<py::object>(item));
            if (keepPlaces) {
                Py_INCREF(Py_None);
                PyList_SET_ITEM(items.ptr(), i, Py_None);
                Py_DECREF(item);  // still held by `conns`
            }
        }
        if (!keepPlaces) {
            if (PyList_SetSlice(items.ptr(), 0, n, nullptr) < 0) throw py::error_already_set();
            // Callers waiting on the queue get empty places and are woken.
            py::object notEmpty = py::getattr(queue, KX_NAME("not_empty"), py::none());
            py::object waiters = notEmpty.is_none() ? py::object(py::none()) : py::getattr(notEmpty, KX_NAME("_waiters"), py::none());
            Py_ssize_t waiting = waiters.is_none() ? 1 : PyObject_Size(waiters.ptr());
            if (waiting < 0) throw py::error_already_set();
            if (waiting > 0 && !notEmpty.is_none()) {
                py::object size = py::getattr(queue, KX_NAME("maxsize"), py::int_(0));
                long places = PyLong_Check(size.ptr()) ? PyLong_AsLong(size.ptr()) : 0;
                for (long i = 0; i < places; ++i)
                    if (PyList_Append(items.ptr(), Py_None) < 0) throw py::error_already_set();
                notEmpty.attr(KX_NAME("notify_all"))();
            }
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        mutex.attr(KX_NAME("release"))();
        throw;
    }
    mutex.attr(KX_NAME("release"))();
    return conns;
}

// Closes a pool as its close() does (it is disabled, the connections in its queue are
// closed), with its queue emptied as takeConnections() does.
void closePool(py::handle pool) {
    py::object queue = idleQueue(pool);
    if (queue.is_none()) return;
    py::object items = py::getattr(queue, KX_NAME("queue"), py::none());
    if (!PyList_CheckExact(items.ptr())) {  // not the queue expected: the pool's own close
        pool.attr(KX_NAME("close"))();
        wakeWaiters(queue);
        return;
    }
    pool.attr(KX_NAME("pool")) = py::none();
    std::vector<py::object> conns = takeConnections(queue, false);
    closeEach(conns);
}

// Closes the idle connections of a pool that a request still uses; their places stay, as
// empty places (a request that comes later makes a connection of its own).
void closeIdleConnections(py::handle pool) {
    py::object queue = idleQueue(pool);
    if (queue.is_none()) return;
    std::vector<py::object> idle = takeConnections(queue, true);
    closeEach(idle);
}

// The mapping in which urllib3's container of a manager's pools keeps them (`_container`, an
// OrderedDict), or None when it is not there as expected. Taking pools out of it runs no
// Python code, so it is done under the driver's lock.
py::object poolMapping(py::handle manager) {
    py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
    if (pools.is_none()) return pools;
    py::object mapping = py::getattr(pools, KX_NAME("_container"), py::none());
    if (PyODict_CheckExact(mapping.ptr()) || PyDict_CheckExact(mapping.ptr())) return mapping;
    return py::none();
}

// The keys of a mapping of pools, a list made in one step.
py::list keysOf(py::handle mapping) {
    PyObject *keys = PyDict_Keys(mapping.ptr());
    if (!keys) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(keys);
}

// The host of a pool key (PoolKey.key_host) as hostKey() gives it, or nothing.
std::optional<std::string> keyHost(py::handle key) {
    PyObject *host = PyObject_GetAttr(key.ptr(), KX_NAME("key_host").ptr());
    if (!host) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object held = py::reinterpret_steal<py::object>(host);
    Py_ssize_t n = 0;
    const char *text = PyUnicode_Check(host) ? PyUnicode_AsUTF8AndSize(host, &n) : nullptr;
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return hostKey(std::string(text, static_cast<std::size_t>(n)));
}

// Closes and forgets the pools of `manager` under `keys` through the manager's own interface
// (where its pools are not kept as expected).
void dropPools(py::handle manager, const std::vector<py::object> &keys) {
    py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
    if (pools.is_none()) return;
    for (const py::object &key : keys) {
        py::object pool = pools.attr(KX_NAME("get"))(key);
        if (pool.is_none()) continue;  // dropped by another thread just now
        py::object queue = idleQueue(pool);
        try {
            pools.attr("__delitem__")(key);  // urllib3 closes the pool it drops
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        pool.attr(KX_NAME("close"))();  // closed all the same where the container closes nothing
        wakeWaiters(queue);
    }
}

// Every pool of `manager`, through its own interface.
void closeAllPools(py::handle manager) {
    py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
    if (pools.is_none()) return;
    std::vector<py::object> keys;
    for (py::handle key : py::list(pools.attr(KX_NAME("keys"))())) keys.push_back(py::reinterpret_borrow<py::object>(key));
    dropPools(manager, keys);
    manager.attr(KX_NAME("clear"))();  // pools that a caller of its own added meanwhile
}

// What a step under the driver's lock takes out of a manager, closed by run() once the lock
// is released.
class Closing {
public:
    explicit Closing(py::handle manager) : manager_(py::reinterpret_borrow<py::object>(manager)) {
        mapping_ = poolMapping(manager);
    }

    // Under the lock. The pool under `key`, taken out of the manager (a request that comes
    // later makes a new one).
    void take(py::handle key) {
        if (mapping_.is_none()) {
            laterKeys_.push_back(py::reinterpret_borrow<py::object>(key));
            return;
        }
        PyObject *pool = PyDict_GetItemWithError(mapping_.ptr(), key.ptr());  // borrowed
        if (!pool) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;  // dropped just now
        }
        py::object held = py::reinterpret_borrow<py::object>(pool);
        if (PyObject_DelItem(mapping_.ptr(), key.ptr()) < 0) throw py::error_already_set();
        taken_.push_back(std::move(held));
        keys_.add(key);
    }

    // Under the lock: every pool of the manager.
    void takeAll() {
        if (mapping_.is_none()) {
            all_ = true;
            return;
        }
        for (py::handle key : keysOf(mapping_)) take(key);
    }

    // Under the lock: a pool that stays in use; its idle connections are closed.
    void closeIdleOf(py::handle pool) { inUse_.push_back(py::reinterpret_borrow<py::object>(pool)); }

    const py::object &mapping() const { return mapping_; }

    // Once the lock is released: closes what was taken. Every step is tried; the first
    // failure is raised at the end, a request to stop (`pending`: one that came while the
    // lock was waited for) before any other.
    void run(std::optional<py::error_already_set> pending = std::nullopt) {
        Steps steps(std::move(pending));
        for (py::object &pool : taken_) steps.attempt([&] { closePool(pool); });
        if (all_) steps.attempt([&] { closeAllPools(manager_); });
        if (!laterKeys_.empty()) steps.attempt([&] { dropPools(manager_, laterKeys_); });
        for (py::object &pool : inUse_) steps.attempt([&] { closeIdleConnections(pool); });
        steps.attempt([&] { forgetRemembered(); });
        steps.raiseFailure();
    }

private:
    // The short way remembers the pool of each host (http_fast.cpp, by weak reference and
    // pool key): the entries of the pools taken go too.
    void forgetRemembered() {
        py::object remembered = py::getattr(manager_, KX_NAME("_kxHostPools"), py::none());
        if (keys_.empty() || !PyDict_CheckExact(remembered.ptr())) return;
        py::list gone;
        for (auto item : py::reinterpret_borrow<py::dict>(remembered)) {
            if (PyTuple_Check(item.second.ptr()) && PyTuple_GET_SIZE(item.second.ptr()) > 1 &&
                keys_.contains(PyTuple_GET_ITEM(item.second.ptr(), 1)))
                gone.append(item.first);
        }
        for (py::handle host : gone)
            if (PyDict_DelItem(remembered.ptr(), host.ptr()) < 0) throw py::error_already_set();
    }

    py::object manager_, mapping_;
    std::vector<py::object> taken_, inUse_, laterKeys_;
    py::set keys_;
    bool all_ = false;
};

// What the counts of one manager are kept in (attributes of the manager; read and changed
// only under the driver's lock, by steps that run no Python code):
//   _kxRequests      the driver's requests in progress on the manager
//   _kxHostUsers     host -> requests in progress to that host
//   _kxCloseIdle     True: close every pool once no request is in progress
//   _kxDropIdle      host -> the keys of its pools to close once no request to it is in progress
struct Counts {
    py::handle manager;

    long requests() const {
        py::object n = py::getattr(manager, KX_NAME("_kxRequests"), py::int_(0));
        return PyLong_AsLong(n.ptr());
    }
    void setRequests(long n) const { manager.attr(KX_NAME("_kxRequests")) = py::int_(n); }

    py::dict dictOf(py::handle name) const {
        py::object d = py::getattr(manager, name, py::none());
        if (!PyDict_CheckExact(d.ptr())) {
            d = py::dict();
            manager.attr(name) = d;
        }
        return py::reinterpret_borrow<py::dict>(d);
    }
    py::dict hostUsers() const { return dictOf(KX_NAME("_kxHostUsers")); }
    py::dict dropIdle() const { return dictOf(KX_NAME("_kxDropIdle")); }

    long usersOf(const py::str &host) const {
        py::dict users = hostUsers();
        PyObject *n = PyDict_GetItemWithError(users.ptr(), host.ptr());  // borrowed
        if (!n && PyErr_Occurred()) throw py::error_already_set();
        return n ? PyLong_AsLong(n) : 0;
    }
    void addUser(const py::str &host) const {
        if (PyDict_SetItem(hostUsers().ptr(), host.ptr(), py::int_(usersOf(host) + 1).ptr()) < 0)
            throw py::error_already_set();
    }
    // Counts a request to `host` off; the keys of its pools to close now that no request
    // uses them (None: none).
    py::object removeUser(const py::str &host) const {
        long users = usersOf(host) - 1;
        py::dict all = hostUsers();
        if (users > 0) {
            if (PyDict_SetItem(all.ptr(), host.ptr(), py::int_(users).ptr()) < 0) throw py::error_already_set();
            return py::none();
        }
        popItem(all, host);
        return popItem(dropIdle(), host);
    }
    // Marks the pool under `key` to be closed when the last request to `host` ends.
    void dropLater(const py::str &host, py::handle key) const {
        PyObject *keys = PyDict_SetDefault(dropIdle().ptr(), host.ptr(), py::set().ptr());  // borrowed
        if (!keys || PySet_Add(keys, key.ptr()) < 0) throw py::error_already_set();
    }

    bool closeIdle() const { return truthy(py::getattr(manager, KX_NAME("_kxCloseIdle"), py::bool_(false))); }
    void setCloseIdle(bool v) const { manager.attr(KX_NAME("_kxCloseIdle")) = py::bool_(v); }

    static py::object popItem(const py::dict &d, const py::str &key) {
        PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        py::object held = py::reinterpret_borrow<py::object>(value);
        if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
        return held;
    }
};

// Under the driver's lock: the pool under `key` is taken out to be closed when no request
// uses its host; else it is marked to be closed by the host's last request (true).
bool takeUnlessUsed(const Counts &counts, Closing &closing, py::handle key) {
    std::optional<std::string> host = keyHost(key);
    py::str name(host ? *host : std::string());
    if (!host || counts.usersOf(name) == 0) {
        closing.take(key);
        return false;
    }
    counts.dropLater(name, key);
    return true;
}

// The driver's lock held for one step. acquire() waits in the host's lock (the GIL released);
// a signal handler that raises meanwhile (KeyboardInterrupt) cannot keep a step that must
// happen (a request counted off) from happening: with `surely`, its error is kept and handed
// over once the lock is released.
class StepLock {
public:
    StepLock(py::object lock, bool surely) : lock_(std::move(lock)) {
        for (;;) {
            try {
                lock_.attr(KX_NAME("acquire"))();
                return;
            } catch (py::error_already_set &e) {
                if (!surely || !requestToStop(e)) throw;
                if (!stop_) stop_.emplace(std::move(e));  // a second one is the same request
            }
        }
    }
    StepLock(const StepLock &) = delete;
    StepLock &operator=(const StepLock &) = delete;

    // Releases the lock; the request to stop that came while it was waited for, if one did.
    std::optional<py::error_already_set> release() {
        held_ = false;
        lock_.attr(KX_NAME("release"))();
        return std::exchange(stop_, std::nullopt);
    }

    ~StepLock() {
        // A thread ended by the host at interpreter exit unwinds without a thread state:
        // the lock is not touched then (the interpreter is going away with it).
        if (!held_ || !hasThreadState()) return;
        releaseKeepingError(lock_.ptr());
    }

private:
    py::object lock_;
    bool held_ = true;
    std::optional<py::error_already_set> stop_;
};

py::object useLock(py::handle driver) { return py::getattr(driver, KX_NAME("_httpUseLock"), py::none()); }

// The request in progress on this thread (the innermost one), in a thread key shared by the
// modules: a request of one module may be interrupted by a clean-up of another (an ifm
// device's disconnect asks about its master's request).
pthread_key_t useKey() {
    static pthread_key_t key = [] {
        const char *name = "kestrix.base.poolrequestkey/1";
        auto *shared = static_cast<pthread_key_t *>(py::get_shared_data(name));
        if (!shared) {
            shared = new pthread_key_t();
            if (pthread_key_create(shared, nullptr) != 0) throw std::runtime_error("no thread key left");
            shared = static_cast<pthread_key_t *>(py::set_shared_data(name, shared));
        }
        return *shared;
    }();
    return key;
}

PoolUse *innermostUse() { return static_cast<PoolUse *>(pthread_getspecific(useKey())); }
void setInnermostUse(PoolUse *use) { pthread_setspecific(useKey(), use); }

}  // namespace

// The process's counted requests in progress, of every thread: one list shared by the
// modules, changed under the GIL. A request leaves it as it ends (with a thread state: a
// thread ended by the host at interpreter exit unwinds without one, and the list is then
// never walked again, since only a close before the exit stop walks it).
class RequestList {
public:
    static PoolUse *&head() {
        static PoolUse **shared = [] {
            const char *name = "kestrix.base.poolrequests/1";
            auto *h = static_cast<PoolUse **>(py::get_shared_data(name));
            if (!h) h = static_cast<PoolUse **>(py::set_shared_data(name, new PoolUse *(nullptr)));
            return h;
        }();
        return *shared;
    }
    static void add(PoolUse *use) {
        use->thread_ = PyThread_get_thread_ident();
        use->prevAll_ = nullptr;
        use->nextAll_ = head();
        if (head() != nullptr) head()->prevAll_ = use;
        head() = use;
        use->listed_ = true;
    }
    static void remove(PoolUse *use) {
        if (!use->listed_) return;
        use->listed_ = false;
        if (use->prevAll_ != nullptr) {
            use->prevAll_->nextAll_ = use->nextAll_;
        } else if (head() == use) {
            head() = use->nextAll_;
        }
        if (use->nextAll_ != nullptr) use->nextAll_->prevAll_ = use->prevAll_;
        use->prevAll_ = use->nextAll_ = nullptr;
    }
    // The counted requests of `driver` in progress on other threads.
    static std::vector<PoolUse *> othersOf(py::handle driver) {
        std::vector<PoolUse *> found;
        py::object lock = useLock(driver);
        if (lock.is_none()) return found;
        unsigned long self = PyThread_get_thread_ident();
        for (PoolUse *use = head(); use != nullptr; use = use->nextAll_)
            if (use->counted_ && use->thread_ != self && use->lock_.is(lock)) found.push_back(use);
        return found;
    }
    // Marks every counted request of the driver whose lock is `lock` (any thread) as one whose
    // wait for a place ends; their managers.
    static std::vector<py::object> endWaitsOf(py::handle lock) {
        std::vector<py::object> managers;
        for (PoolUse *use = head(); use != nullptr; use = use->nextAll_) {
            if (!use->counted_ || !use->lock_.is(lock)) continue;
            use->waitEnded_ = true;
            if (std::none_of(managers.begin(), managers.end(), [&](const py::object &m) { return m.is(use->manager_); }))
                managers.push_back(use->manager_);
        }
        return managers;
    }
    static void keepThread(unsigned long thread) {
        for (PoolUse *use = head(); use != nullptr;) {
            PoolUse *next = use->nextAll_;
            if (use->thread_ != thread) remove(use);
            use = next;
        }
    }
};

py::object newUseLock() { return hostModule("threading").attr("Lock")(); }

std::string hostKey(std::string host) {
    for (char &c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string requestHost(std::string_view target) {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) target.remove_prefix(scheme + 3);
    target = target.substr(0, target.find_first_of("/?#"));
    std::size_t at = target.rfind('@');
    if (at != std::string_view::npos) target.remove_prefix(at + 1);
    if (!target.empty() && target.front() == '[') {
        std::size_t close = target.find(']');
        target = target.substr(0, close == std::string_view::npos ? target.size() : close + 1);
    } else {
        target = target.substr(0, target.find(':'));
    }
    return hostKey(std::string(target));
}

namespace {

// Ends the connections that a request holds (kx::endNow): its wait wakes, nothing more is
// sent on them.
void endHeld(const std::vector<std::pair<py::object, py::object>> &held) {
    // Copies: ending a socket runs no Python code of the request's, but stays safe if the
    // list changes.
    std::vector<py::object> conns;
    for (const auto &entry : held) conns.push_back(entry.second);
    for (const py::object &conn : conns) {
        py::object sock = py::getattr(conn, KX_NAME("sock"), py::none());
        if (!sock.is_none()) endNow(sock, ExitKind::Socket);
    }
}

// The request to `host` of `driver`, as its messages name it.
std::string requestName(py::handle driver, const std::string &host) {
    py::object name = py::getattr(driver, KX_NAME("driverName"), py::none());
    return (name.is_none() ? std::string("HTTP") : toStr(name())) + " " + host;
}

}  // namespace

PoolUse::PoolUse(py::handle driver, std::string host) : outer_(innermostUse()) {
    kx::refuseIfClosedMeanwhile(driver, [&] { return requestName(driver, host); });
    kx::refuseIfUnansweredInClose(driver, &host);
    driver_ = py::reinterpret_borrow<py::object>(driver);
    lock_ = useLock(driver);
    if (lock_.is_none()) {
        manager_ = py::getattr(driver, KX_NAME("_http"), py::none());
        return;
    }
    StepLock held(lock_, false);
    manager_ = py::getattr(driver, KX_NAME("_http"), py::none());
    if (!manager_.is_none()) {
        Counts counts{manager_};
        counts.addUser(py::str(host));
        counts.setRequests(counts.requests() + 1);
        hosts_.push_back(std::move(host));
        counted_ = true;
    }
    held.release();
    if (counted_) {
        setInnermostUse(this);
        RequestList::add(this);
    }
}

PoolUse::~PoolUse() {
    if (innermostUse() == this) setInnermostUse(outer_);
    if (hasThreadState()) RequestList::remove(this);
}

void PoolUse::refuseIfClosedMeanwhile() const {
    kx::refuseIfClosedMeanwhile(driver_, [&] { return requestName(driver_, hosts_.empty() ? std::string() : hosts_.front()); });
    if (!hosts_.empty()) kx::refuseIfUnansweredInClose(driver_, &hosts_.front());
}

PoolUse *PoolUse::current(py::handle manager) {
    PoolUse *innermost = innermostUse();
    return innermost != nullptr && innermost->manager_.is(manager) ? innermost : nullptr;
}

void PoolUse::addHost(std::string host) {
    if (!counted_) return;
    for (const std::string &known : hosts_)
        if (known == host) return;
    StepLock held(lock_, false);
    Counts{manager_}.addUser(py::str(host));
    hosts_.push_back(std::move(host));
    held.release();
}

void PoolUse::leave() {
    if (!counted_) return;
    counted_ = false;
    // The places first: they go back whatever the counts meet.
    std::optional<py::error_already_set> stop = releasePlaces();
    try {
        leaveCounts();
    } catch (py::error_already_set &e) {
        if (stop && !requestToStop(e)) {
            e.discard_as_unraisable("closing the HTTP pools a request leaves");
            throw std::move(*stop);
        }
        if (stop) stop->discard_as_unraisable("giving back the places of an HTTP request");
        throw;
    }
    if (stop) throw std::move(*stop);
}

std::optional<py::error_already_set> PoolUse::releasePlaces() {
    std::optional<py::error_already_set> failure;
    if (places_.empty()) return failure;
    std::vector<py::object> taken = std::move(places_);
    places_.clear();
    Steps steps;
    std::vector<py::object> queues;
    for (const py::object &queue : taken) {
        if (std::any_of(queues.begin(), queues.end(), [&](const py::object &q) { return q.is(queue); })) continue;
        queues.push_back(queue);
        long n = static_cast<long>(std::count_if(taken.begin(), taken.end(), [&](const py::object &q) { return q.is(queue); }));
        steps.attempt([&] { queue.attr(KX_NAME("_kxLoseHeld"))(n); });
    }
    // The connections the request still holds on those pools are closed: their places are
    // empty ones now.
    std::vector<py::object> conns;
    for (auto it = held_.begin(); it != held_.end();) {
        py::object queue = idleQueue(it->first);
        if (std::any_of(queues.begin(), queues.end(), [&](const py::object &q) { return q.is(queue); })) {
            conns.push_back(it->second);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    for (py::object &conn : conns) steps.attempt([&] { conn.attr(KX_NAME("close"))(); });
    try {
        steps.raiseFailure();
    } catch (py::error_already_set &e) {
        failure.emplace(std::move(e));
    }
    return failure;
}

std::size_t PoolUse::placesOf(py::handle queue) const {
    return static_cast<std::size_t>(std::count_if(places_.begin(), places_.end(), [&](const py::object &q) { return q.is(queue); }));
}

void PoolUse::givePlace(py::handle queue) {
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->is(queue)) {
            places_.erase(it);
            return;
        }
    }
}

void PoolUse::refuseEndedWait() const {
    raiseTarvosk("DriverException", requestName(driver_, hosts_.empty() ? std::string() : hosts_.front()) +
                                        ": the base driver was closed while this request waited for a connection; "
                                        "the request was not sent");
}

void PoolUse::leaveCounts() {
    Closing closing(manager_);
    StepLock held(lock_, true);
    // The counts first, so that they stay right whatever the closing meets.
    Counts counts{manager_};
    std::vector<py::object> idleHosts;
    for (const std::string &host : hosts_) {
        py::object keys = counts.removeUser(py::str(host));
        if (!keys.is_none()) idleHosts.push_back(std::move(keys));
    }
    long requests = counts.requests() - 1;
    counts.setRequests(requests);
    if (requests <= 0 && counts.closeIdle()) {
        counts.setCloseIdle(false);
        counts.dropIdle().clear();
        closing.takeAll();
    } else {
        for (const py::object &keys : idleHosts)
            for (py::handle key : kx::listCopy(keys)) closing.take(key);
    }
    closing.run(held.release());
}

PoolUse *PoolUse::innermostHere() { return innermostUse(); }

void PoolUse::hold(py::handle pool, py::handle conn) {
    if (!conn.is_none()) held_.emplace_back(py::reinterpret_borrow<py::object>(pool), py::reinterpret_borrow<py::object>(conn));
}

bool PoolUse::gaveBack(py::handle conn) const {
    if (conn.is_none()) return false;
    bool given = std::any_of(given_.begin(), given_.end(), [&](const py::object &c) { return c.is(conn); });
    return given && std::none_of(held_.begin(), held_.end(), [&](const auto &entry) { return entry.second.is(conn); });
}

void PoolUse::give(py::handle conn) {
    if (held_.empty()) return;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->second.is(conn)) {
            if (std::none_of(given_.begin(), given_.end(), [&](const py::object &c) { return c.is(conn); }))
                given_.push_back(it->second);
            held_.erase(it);
            return;
        }
    }
    if (!conn.is_none()) return;
    // None: a connection closed after a failure; the one without a socket now.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (py::getattr(it->second, KX_NAME("sock"), py::none()).is_none()) {
            held_.erase(it);
            return;
        }
    }
}

std::size_t PoolUse::placesHeldHere(py::handle pool) {
    // Each connection once: one given back is noted until it is in the queue again, and a
    // request of a signal handler that ran meanwhile may have taken it from there.
    std::vector<PyObject *> conns;
    for (PoolUse *use = innermostUse(); use != nullptr; use = use->outer_)
        for (const auto &entry : use->held_)
            if (entry.first.is(pool) && std::find(conns.begin(), conns.end(), entry.second.ptr()) == conns.end())
                conns.push_back(entry.second.ptr());
    return conns.size();
}

void PoolUse::refuseHeldPlaces(py::handle pool) {
    PoolUse *innermost = innermostUse();
    py::object host = py::getattr(pool, KX_NAME("host"), py::none());
    std::string name = requestName(innermost != nullptr ? py::handle(innermost->driver_) : py::handle(py::none()),
                                   host.is_none() ? std::string() : hostKey(toStr(host)));
    raiseTarvosk("DriverException",
                 name + ": the driver is busy with a request on this thread that a signal handler interrupted, "
                        "which holds every connection of this master's pool: a request from the handler would "
                        "wait for that request for ever");
}

bool PoolUse::refusedPlace(py::handle pool, py::handle conn) {
    if (!refusedPool_ || !conn.is_none() || !refusedPool_.is(pool)) return false;
    refusedPool_ = py::object();
    return true;
}

void PoolUse::refuseCut() { raiseEndedByCleanup(""); }

void PoolUse::failIfCut(py::error_already_set &failure, const std::function<std::string()> &what) const {
    // A request that failed without a reply: a close of the driver in progress sends nothing
    // more to that master (kx::noteHostUnanswered).
    if (!cut_ && !hosts_.empty()) noteHostUnanswered(driver_, hosts_.front(), failure);
    if (!cut_ || requestToStop(failure)) return;
    raiseEndedByCleanup(what(), &failure);
}

bool cutRequestsHere(py::handle driver, py::handle address) {
    PoolUse *innermost = innermostUse();
    if (innermost == nullptr) return false;  // no request in progress on this thread
    py::object lock = useLock(driver);
    if (lock.is_none()) return false;
    std::optional<std::string> host;
    if (!address.is_none()) host = requestHost(py::str(address).cast<std::string>());
    bool any = false;
    for (PoolUse *use = innermost; use != nullptr; use = use->outer_) {
        if (!use->counted_ || !use->lock_.is(lock)) continue;
        if (host) {
            bool to = false;
            for (const std::string &h : use->hosts_) to = to || h == *host;
            if (!to) continue;
        }
        use->cut_ = true;
        any = true;
        endHeld(use->held_);
    }
    return any;
}

void endPlaceWaits(py::handle driver) {
    py::object lock = useLock(driver);
    if (lock.is_none()) return;
    std::vector<py::object> managers = RequestList::endWaitsOf(lock);
    // Python runs below (the queues' wake-ups take their mutexes): the requests are marked first.
    Steps steps;
    for (const py::object &manager : managers) {
        py::object mapping = poolMapping(manager);
        if (mapping.is_none()) continue;
        PyObject *values = PyDict_Values(mapping.ptr());
        if (!values) throw py::error_already_set();
        py::list pools = py::reinterpret_steal<py::list>(values);
        for (py::handle pool : pools) {
            py::object queue = idleQueue(pool);
            py::object wake = queue.is_none() ? py::object(py::none()) : py::getattr(queue, KX_NAME("_kxWakeWaiters"), py::none());
            if (!wake.is_none()) steps.attempt([&] { wake(); });
        }
    }
    steps.raiseFailure();
}

bool requestsOfOthers(py::handle driver) { return !RequestList::othersOf(driver).empty(); }

namespace {

bool goesTo(const std::vector<std::string> &hosts, const std::string *host) {
    return host == nullptr || std::find(hosts.begin(), hosts.end(), *host) != hosts.end();
}

}  // namespace

void endRequestsOfOthers(py::handle driver, std::vector<std::string> &hosts) { endRequestsOfOthersIf(driver, hosts, nullptr); }

void endRequestsOfOthersTo(py::handle driver, const std::string &host) {
    std::vector<std::string> hosts;
    endRequestsOfOthersIf(driver, hosts, &host);
}

void endRequestsOfOthersIf(py::handle driver, std::vector<std::string> &hosts, const std::string *host) {
    // A request's record lives on its thread's stack and goes as its request ends, which may
    // happen while the connections of another are ended (Python code, the GIL given up): the
    // list is walked again after each, and a record is touched only as it is found there.
    for (;;) {
        PoolUse *next = nullptr;
        for (PoolUse *use : RequestList::othersOf(driver)) {
            if (!use->cut_ && goesTo(use->hosts_, host)) {
                next = use;
                break;
            }
        }
        if (next == nullptr) return;
        next->cut_ = true;
        hosts.insert(hosts.end(), next->hosts_.begin(), next->hosts_.end());
        const std::vector<std::pair<py::object, py::object>> held = next->held_;
        endHeld(held);
    }
}

void keepForkingThreadRequests() { RequestList::keepThread(PyThread_get_thread_ident()); }

void PoolUse::leaveAfterFailure() {
    try {
        leave();
    } catch (py::error_already_set &e) {
        if (requestToStop(e)) throw;
        e.discard_as_unraisable("closing the HTTP pools a request leaves");
    }
}

void closeManager(py::handle driver, py::handle manager) {
    if (manager.is_none()) return;
    py::object lock = useLock(driver);
    if (lock.is_none()) {
        closeAllPools(manager);
        return;
    }
    Closing closing(manager);
    StepLock held(lock, false);
    Counts counts{manager};
    if (counts.requests() <= 0) {
        counts.dropIdle().clear();
        closing.takeAll();
    } else {
        // The pools of hosts that requests use are closed as each host's last request ends,
        // anything else as the manager's last one ends.
        counts.setCloseIdle(true);
        if (!closing.mapping().is_none()) {
            for (py::handle key : keysOf(closing.mapping())) {
                if (!takeUnlessUsed(counts, closing, key)) continue;
                PyObject *pool = PyDict_GetItemWithError(closing.mapping().ptr(), key.ptr());  // borrowed
                if (!pool && PyErr_Occurred()) throw py::error_already_set();
                if (pool) closing.closeIdleOf(pool);
            }
        }
    }
    held.release();
    closing.run();
}

void replaceManagerInChild(py::handle owner) {
    py::object old = py::getattr(owner, KX_NAME("_http"), py::none());
    if (old.is_none() || !py::hasattr(old, KX_NAME("connection_pool_kw"))) return;
    // What the old one was made with: its connections' settings, its number of pools and
    // its headers; then its pool classes and pool keys, which the package sets on its own.
    py::dict kw = py::dict(old.attr(KX_NAME("connection_pool_kw")));
    kw["num_pools"] = py::getattr(old.attr(KX_NAME("pools")), KX_NAME("_maxsize"), py::int_(kHttpHostPools));
    kw["headers"] = old.attr(KX_NAME("headers"));
    py::object fresh = py::type::of(old)(**kw);
    for (const char *table : {"pool_classes_by_scheme", "key_fn_by_scheme"})
        if (py::hasattr(old, table)) fresh.attr(table) = old.attr(table).attr("copy")();
    owner.attr(KX_NAME("_http")) = fresh;
}

void dropIdlePools(py::handle driver, py::handle manager, const std::function<bool(py::handle)> &drop) {
    if (manager.is_none()) return;
    py::object mapping = poolMapping(manager);
    py::list keys;
    if (!mapping.is_none()) {
        keys = keysOf(mapping);
    } else {
        py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
        if (pools.is_none()) return;
        keys = py::list(pools.attr(KX_NAME("keys"))());  // a copy, made under the container's lock
    }
    std::vector<py::object> selected;
    for (py::handle key : keys)
        if (drop(key)) selected.push_back(py::reinterpret_borrow<py::object>(key));
    if (selected.empty()) return;
    py::object lock = useLock(driver);
    if (lock.is_none()) {
        dropPools(manager, selected);
        return;
    }
    Closing closing(manager);
    StepLock held(lock, false);
    Counts counts{manager};
    for (const py::object &key : selected) takeUnlessUsed(counts, closing, key);
    held.release();
    closing.run();
}

}  // namespace kx
