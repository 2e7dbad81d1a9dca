#include "common/fork_child.hpp"

#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/http_pools.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace kx {
namespace {

constexpr const char *kElsewhere = "_kxConnectedElsewhere";  // set on a master at the fork

// A table of the process under pybind11's shared data (the modules share it): made by the
// first module that asks, never destroyed.
template <class Table>
Table &sharedTable(const char *key) {
    auto *t = static_cast<Table *>(py::get_shared_data(key));
    if (!t) t = static_cast<Table *>(py::set_shared_data(key, new Table()));
    return *t;
}

// The process's own locks to make afresh in a child (remakeInChild), each kept alive.
using ProcessLocks = std::vector<PyObject *>;
ProcessLocks &processLocks() {
    static ProcessLocks &table = sharedTable<ProcessLocks>("kestrix.base.forkremake/1");
    return table;
}

// In a forked child: lock -> the master connected in the parent that keeps it (both kept
// alive), for refuseParentsLock. Made anew at each fork.
using ParentsLocks = std::unordered_map<PyObject *, PyObject *>;
ParentsLocks &parentsLocks() {
    static ParentsLocks &table = sharedTable<ParentsLocks>("kestrix.base.parentslocks/1");
    return table;
}

// The host's types of what a driver waits on, kept for the life of the process.
struct HostKinds {
    py::object lock, rlock, condition, event, thread;
};
const HostKinds &hostKinds() {
    static const HostKinds *kinds = [] {
        py::module_ thread = hostModule("_thread"), threading = hostModule("threading");
        return new HostKinds{thread.attr("LockType"), thread.attr("RLock"), threading.attr("Condition"),
                             threading.attr("Event"), threading.attr("Thread")};
    }();
    return *kinds;
}

bool isHostLock(py::handle value) {
    const HostKinds &k = hostKinds();
    py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
    return type.is(k.lock) || type.is(k.rlock);
}

// Whether `value`'s type is `kind` or derives from it (nothing of `value` is asked).
bool ofKind(py::handle value, const py::object &kind) {
    return PyType_IsSubtype(Py_TYPE(value.ptr()), reinterpret_cast<PyTypeObject *>(kind.ptr())) != 0;
}

// `value` made afresh when it is something to wait on, as the host's own modules do at a
// fork (`_at_fork_reinit()`): a lock (an RLock) free, a condition (an event's, a timer's
// `finished` event's) with a free lock and no waiters. A lock that the forking thread holds
// through the package's guard stays held: the guard releases it later. Anything else is
// left alone.
void remake(py::handle value) {
    if (!value || value.is_none()) return;
    const HostKinds &k = hostKinds();
    if (isHostLock(value)) {
        if (!heldHere(value)) value.attr("_at_fork_reinit")();
    } else if (ofKind(value, k.condition)) {
        if (!heldHere(value.attr("_lock"))) value.attr("_at_fork_reinit")();
    } else if (ofKind(value, k.event)) {
        value.attr("_at_fork_reinit")();
    } else if (ofKind(value, k.thread)) {
        py::object finished = py::getattr(value, "finished", py::none());  // a RepeatTimer's
        if (ofKind(finished, k.event)) finished.attr("_at_fork_reinit")();
    }
}

// The values of `obj`'s attributes, a list made in one step (empty without a __dict__).
py::list attributesOf(py::handle obj) {
    py::object attrs = py::getattr(obj, "__dict__", py::none());
    if (!PyDict_Check(attrs.ptr())) return py::list();
    PyObject *values = PyDict_Values(attrs.ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

// What `owner` keeps to wait on, made afresh: its attributes, and the entries of its tables
// (a lock per master, an event per listener).
void remakeKeptBy(py::handle owner) {
    for (py::handle value : attributesOf(owner)) {
        remake(value);
        if (PyDict_CheckExact(value.ptr()))
            for (py::handle entry : listCopy(value.attr("values")())) remake(entry);
    }
}

// The locks of an HTTP pool manager (urllib3's): its container's lock and each pool's queue
// (its mutex and the conditions on it). The child drops the manager, and a pool's finaliser
// then takes its queue's lock.
void remakePoolLocks(py::handle owner) {
    py::object manager = py::getattr(owner, "_http", py::none());
    py::object pools = manager.is_none() ? py::object(py::none()) : py::getattr(manager, "pools", py::none());
    if (pools.is_none()) return;
    remake(py::getattr(pools, "lock", py::none()));
    py::object container = py::getattr(pools, "_container", py::none());
    if (!PyDict_Check(container.ptr())) return;
    for (py::handle pool : listCopy(container.attr("values")())) {
        py::object queue = py::getattr(pool, "pool", py::none());
        if (queue.is_none()) continue;
        for (const char *name : {"mutex", "not_empty", "not_full", "all_tasks_done"})
            remake(py::getattr(queue, name, py::none()));
    }
}

// The locks that `obj` keeps as attributes, and in tables of its own (a lock per master).
std::vector<py::object> locksOf(py::handle obj) {
    std::vector<py::object> found;
    auto take = [&](py::handle value) {
        if (isHostLock(value)) found.push_back(py::reinterpret_borrow<py::object>(value));
    };
    for (py::handle value : attributesOf(obj)) {
        take(value);
        if (PyDict_CheckExact(value.ptr()))
            for (py::handle entry : listCopy(value.attr("values")())) take(entry);
    }
    return found;
}

// The locks that are `master`'s own: its attributes and its tables, and the lock that its
// base driver keeps for its requests (an HTTP family's), but none that it shares with its
// base driver (the base driver's connection and work are not the master's alone).
std::vector<py::object> ownLocks(py::handle master) {
    std::vector<py::object> own = locksOf(master);
    py::object base = py::getattr(master, "baseDrv", py::none());
    if (base.is_none()) return own;
    py::object table = py::getattr(base, "_masterThreadLocks", py::none());
    py::object perMaster = PyDict_Check(table.ptr()) ? table.attr("get")(master.attr("address")) : py::object(py::none());
    std::vector<py::object> shared;
    for (py::object &lock : locksOf(base)) (lock.is(perMaster) ? own : shared).push_back(std::move(lock));
    std::vector<py::object> kept;
    for (py::object &lock : own) {
        bool withBase = false;
        for (const py::object &other : shared) withBase = withBase || other.is(lock);
        if (!withBase) kept.push_back(std::move(lock));
    }
    return kept;
}

void clearParentsLocks() {
    ParentsLocks &table = parentsLocks();
    for (auto &[lock, master] : table) {
        Py_DECREF(lock);
        Py_DECREF(master);
    }
    table.clear();
}

// Whether `master` talks to its master over a connection of the parent's: its own socket or
// line, or the socket of its base driver that a UDP master shares. An HTTP master's
// connections are its pools' (the child's own), a simulated one has none.
bool overParentsConnection(py::handle master) {
    for (const char *name : {"sock", "handle"})
        if (inheritedConnection(py::getattr(master, name, py::none()))) return true;
    py::object base = py::getattr(master, "baseDrv", py::none());
    return !base.is_none() && inheritedConnection(py::getattr(base, "_udp", py::none()));
}

[[noreturn]] void refuseElsewhere(py::handle address) {
    raiseTarvosk("DriverException",
                 "Master " + toStr(address) + " was connected in another process: " + connectedElsewhereText());
}

// The driver registry (IoddBaseDriver.commonDrivers), or None when the framework's module
// is not loaded.
py::object driverRegistry() {
    py::dict modules = py::module_::import("sys").attr("modules");
    PyObject *mod = PyDict_GetItemString(modules.ptr(), "kestrix.base._CorvaneBase");  // borrowed
    if (mod == nullptr) return py::none();
    py::object base = py::getattr(py::handle(mod), "IoddBaseDriver", py::none());
    return base.is_none() ? base : py::getattr(base, "commonDrivers", py::none());
}

// The values of the registry's table `name` (a dict), a list made in one step.
py::list tableValues(py::handle registry, const char *name) {
    py::object table = py::getattr(registry, name, py::none());
    if (!PyDict_Check(table.ptr())) return py::list();
    PyObject *values = PyDict_Values(table.ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

// One step of the work at the fork: a failure is reported, the next step goes on.
template <typename Step>
void attempt(const char *what, Step &&step) {
    try {
        step();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::optional<py::error_already_set> failure = caughtFailure();
        if (failure) failure->discard_as_unraisable(what);
    }
}

// A file of the child's whose descriptor the parent shares: what its buffer still holds
// went to the parent's file already, or will; it is closed without writing it again.
void closeWithoutWriting(py::handle file) {
    py::object fd = file.attr("fileno")();
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup3(devnull, static_cast<int>(PyLong_AsLong(fd.ptr())), O_CLOEXEC);
        ::close(devnull);
    }
    file.attr("close")();
}

// A timer of a master released in the child: a thread of the parent's does not run here
// (it is simply dropped); one that the child started is cancelled and joined.
void dropTimer(py::handle master, const char *name) {
    py::object timer = py::getattr(master, name, py::none());
    if (timer.is_none()) return;
    master.attr(name) = py::none();
    if (!truthy(timer.attr("is_alive")())) return;
    timer.attr("cancel")();
    if (!timer.is(hostModule("threading").attr("current_thread")())) timer.attr("join")(1.0);
}

}  // namespace

void remakeInChild(py::handle lock) {
    processLocks().push_back(py::reinterpret_borrow<py::object>(lock).release().ptr());
}

bool connectedElsewhere(py::handle master) {
    return callGate().forked && master && PyObject_HasAttrString(master.ptr(), kElsewhere) == 1;
}

void refuseParentsMaster(py::handle master) {
    if (connectedElsewhere(master) && overParentsConnection(master)) refuseElsewhere(master.attr("address"));
}

void refuseParentsLock(py::handle lock) {
    const ParentsLocks &table = parentsLocks();
    if (table.empty()) return;
    auto it = table.find(lock.ptr());
    if (it != table.end()) refuseParentsMaster(it->second);
}

void refuseParentsConnection(py::handle connection, py::handle address) {
    if (inheritedConnection(connection)) refuseElsewhere(address);
}

void adoptInChild() {
    py::object registry;
    attempt("finding the drivers in a forked child", [&] { registry = driverRegistry(); });
    py::list bases, masters, connected, devices;
    if (registry && !registry.is_none()) {
        attempt("finding the drivers in a forked child", [&] {
            bases = tableValues(registry, "_drivers");
            masters = tableValues(registry, "_masters");
            connected = tableValues(registry, "_openMasters");
            for (py::handle ports : tableValues(registry, "_ports"))
                if (PyDict_Check(ports.ptr()))
                    for (py::handle device : listCopy(ports.attr("values")())) devices.append(device);
        });
        attempt("making the registry's locks afresh in a forked child", [&] { remakeKeptBy(registry); });
    }
    // Every lock the package keeps, free again (but the forking thread's own).
    for (const py::list *owners : {&bases, &masters, &connected, &devices})
        for (py::handle owner : *owners)
            attempt("making the locks of a driver afresh in a forked child", [&] { remakeKeptBy(owner); });
    for (PyObject *lock : processLocks())
        attempt("making a lock of the process afresh in a forked child", [&] { remake(lock); });
    // The masters of the parent's connections, and the locks by which their requests are
    // refused.
    attempt("forgetting the locks of an earlier fork", [&] { clearParentsLocks(); });
    for (py::handle master : connected)
        attempt("marking a master connected in the parent", [&] {
            master.attr(kElsewhere) = py::bool_(true);
            ParentsLocks &table = parentsLocks();
            for (const py::object &lock : ownLocks(master))
                if (table.emplace(lock.ptr(), master.ptr()).second) {
                    Py_INCREF(lock.ptr());
                    Py_INCREF(master.ptr());
                }
        });
    // The HTTP pools: their locks free (the old managers' pools close as they go), then
    // empty managers of the child's own.
    for (py::handle base : bases)
        attempt("emptying the HTTP pools of a driver in a forked child", [&] {
            remakePoolLocks(base);
            replaceManagerInChild(base);
        });
    attempt("emptying the shared HTTP pool in a forked child", [&] {
        remakePoolLocks(tarvosk());
        replaceManagerInChild(tarvosk());
    });
}

bool releasedInChild(py::handle master, py::handle removeDriverOrigin) {
    if (!connectedElsewhere(master)) return false;
    master.attr("__delattr__")(kElsewhere);
    py::object address = master.attr("address");
    py::object base = py::getattr(master, "baseDrv", py::none());
    // Its timers and its stream.
    dropTimer(master, "_eventTimer");
    dropTimer(master, "_pdTimer");
    if (py::hasattr(master, "_pdIodd")) master.attr("_pdIodd") = py::none();
    py::object file = py::getattr(master, "_pdFile", py::none());
    if (!file.is_none()) {
        master.attr("_pdFile") = py::none();
        master.attr("_pdWriter") = py::none();
        attempt("closing a forked child's copy of a stream file", [&] { closeWithoutWriting(file); });
    }
    // Its descriptors of the parent's connection (a TCP master's socket, a USB master's
    // line): closed, which ends nothing while the parent holds the connection. A UDP
    // master's socket is its base driver's, an HTTP master's connections are the pools'.
    for (const char *name : {"sock", "handle"}) {
        py::object conn = py::getattr(master, name, py::none());
        if (conn.is_none()) continue;
        master.attr(name) = py::none();
        attempt("closing a forked child's copy of a connection", [&] { conn.attr("close")(); });
    }
    master.attr("_connected") = py::bool_(false);
    if (!base.is_none() && py::hasattr(base, "removeConnected") && truthy(base.attr("isConnected")(address)))
        base.attr("removeConnected")(address);
    // The registry: the devices of its ports are dropped without a word, then the master.
    py::object registry = driverRegistry();
    if (registry.is_none()) return true;
    py::object ports = py::getattr(registry, "_ports", py::none());
    if (PyDict_Check(ports.ptr())) {
        py::object table = ports.attr("get")(address);
        if (PyDict_Check(table.ptr())) table.attr("clear")();
    }
    if (!truthy(removeDriverOrigin) && truthy(registry.attr("checkActiveMasterDriver")(address)))
        registry.attr("removeActiveMasterDriver")(address, true);
    return true;
}

}  // namespace kx
