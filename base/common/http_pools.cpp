#include "common/http_pools.hpp"

#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"

#include <cctype>
#include <optional>
#include <utility>

namespace kx {
namespace {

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

// Closes and forgets the pools of `manager` whose key `drop` selects.
void dropPools(py::handle manager, const std::function<bool(py::handle)> &drop) {
    py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
    if (pools.is_none()) return;
    py::set dropped;
    for (py::handle key : py::list(pools.attr(KX_NAME("keys"))())) {  // a copy, made under the container's lock
        if (!drop(key)) continue;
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
        dropped.add(key);
    }
    // The short way remembers the pool of each host (http_fast.cpp, by weak reference and
    // pool key): the entries of the dropped pools go too.
    py::object remembered = py::getattr(manager, KX_NAME("_kxHostPools"), py::none());
    if (dropped.empty() || !PyDict_CheckExact(remembered.ptr())) return;
    py::list gone;
    for (auto item : py::reinterpret_borrow<py::dict>(remembered)) {
        if (PyTuple_Check(item.second.ptr()) && PyTuple_GET_SIZE(item.second.ptr()) > 1 &&
            dropped.contains(PyTuple_GET_ITEM(item.second.ptr(), 1)))
            gone.append(item.first);
    }
    for (py::handle host : gone)
        if (PyDict_DelItem(remembered.ptr(), host.ptr()) < 0) throw py::error_already_set();
}

// Every pool of `manager`, pools that a caller of its own added meanwhile included (urllib3
// closes each pool it forgets).
void closeAllPools(py::handle manager) {
    dropPools(manager, [](py::handle) { return true; });
    manager.attr(KX_NAME("clear"))();
}

// What the counts of one manager are kept in (attributes of the manager; read and changed
// only under the driver's lock):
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

    bool closeIdle() const { return truthy(py::getattr(manager, KX_NAME("_kxCloseIdle"), py::bool_(false))); }
    void setCloseIdle(bool v) const { manager.attr(KX_NAME("_kxCloseIdle")) = py::bool_(v); }
};

// The driver's lock held for one step. acquire() waits in the host's lock (the GIL released);
// a signal handler that raises meanwhile (KeyboardInterrupt) cannot keep a step that must
// happen (a request counted off) from happening: with `surely`, its error is kept and raised
// once the lock is released.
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

    // Releases the lock; raises a request to stop that came while it was waited for.
    void release() {
        held_ = false;
        lock_.attr(KX_NAME("release"))();
        if (stop_) {
            py::error_already_set stop = std::move(*stop_);
            stop_.reset();
            throw stop;
        }
    }

    ~StepLock() {
        // A thread ended by the host at interpreter exit unwinds without a thread state:
        // the lock is not touched then (the interpreter is going away with it).
        if (!held_ || !hasThreadState()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), KX_NAME("release").ptr());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        PyErr_Restore(type, value, trace);
    }

private:
    py::object lock_;
    bool held_ = true;
    std::optional<py::error_already_set> stop_;
};

py::object useLock(py::handle driver) { return py::getattr(driver, KX_NAME("_httpUseLock"), py::none()); }

}  // namespace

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

PoolUse::PoolUse(py::handle driver, std::string host) : host_(std::move(host)) {
    lock_ = useLock(driver);
    if (lock_.is_none()) {
        manager_ = py::getattr(driver, KX_NAME("_http"), py::none());
        return;
    }
    StepLock held(lock_, false);
    manager_ = py::getattr(driver, KX_NAME("_http"), py::none());
    if (!manager_.is_none()) {
        Counts counts{manager_};
        py::str key(host_);
        long users = counts.usersOf(key);
        counts.hostUsers()[key] = py::int_(users + 1);
        counts.setRequests(counts.requests() + 1);
        counted_ = true;
    }
    held.release();
}

void PoolUse::leave() {
    if (!counted_) return;
    counted_ = false;
    StepLock held(lock_, true);
    // The counts first, so that they stay right whatever the closing meets.
    Counts counts{manager_};
    py::str key(host_);
    long users = counts.usersOf(key) - 1;
    py::object hostKeys = py::none();
    if (users > 0) {
        counts.hostUsers()[key] = py::int_(users);
    } else {
        counts.hostUsers().attr("pop")(key, py::none());
        hostKeys = counts.dropIdle().attr("pop")(key, py::none());
    }
    long requests = counts.requests() - 1;
    counts.setRequests(requests);
    bool closeAll = requests <= 0 && counts.closeIdle();
    if (closeAll) {
        counts.setCloseIdle(false);
        counts.dropIdle().clear();
        closeAllPools(manager_);
    } else if (!hostKeys.is_none()) {
        dropPools(manager_, [&](py::handle k) { return hostKeys.contains(k); });
    }
    held.release();
}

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
    StepLock held(lock, false);
    Counts counts{manager};
    if (counts.requests() > 0) {
        counts.setCloseIdle(true);
    } else {
        counts.dropIdle().clear();
        closeAllPools(manager);
    }
    held.release();
}

void dropIdlePools(py::handle driver, py::handle manager, const std::function<bool(py::handle)> &drop) {
    if (manager.is_none()) return;
    py::object lock = useLock(driver);
    if (lock.is_none()) {
        dropPools(manager, drop);
        return;
    }
    StepLock held(lock, false);
    Counts counts{manager};
    py::dict later = counts.dropIdle();
    dropPools(manager, [&](py::handle key) {
        if (!drop(key)) return false;
        py::object host = py::getattr(key, KX_NAME("key_host"), py::none());
        if (host.is_none()) return true;
        py::str name(hostKey(py::str(host).cast<std::string>()));
        if (counts.usersOf(name) == 0) return true;
        py::object keys = later.attr("setdefault")(name, py::set());
        keys.attr("add")(key);
        return false;
    });
    held.release();
}

}  // namespace kx
