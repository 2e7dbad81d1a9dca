#include "common/fork_child.hpp"

#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/http_pools.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace kx {
namespace {

constexpr const char *kElsewhere = "_kxConnectedElsewhere";  // set on a master at the fork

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

// The locks that `obj` keeps as attributes, and in tables of its own (a lock per master).
std::vector<py::object> locksOf(py::handle obj) {
    std::vector<py::object> found;
    PyTypeObject *plain = reinterpret_cast<PyTypeObject *>(hostModule("_thread").attr("LockType").ptr());
    py::object attrs = py::getattr(obj, "__dict__", py::none());
    if (!PyDict_Check(attrs.ptr())) return found;
    auto take = [&](py::handle value) {
        if (Py_TYPE(value.ptr()) == plain) found.push_back(py::reinterpret_borrow<py::object>(value));
    };
    for (auto item : py::reinterpret_borrow<py::dict>(attrs)) {
        take(item.second);
        if (PyDict_CheckExact(item.second.ptr()))
            for (auto entry : py::reinterpret_borrow<py::dict>(item.second)) take(entry.second);
    }
    return found;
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

bool connectedElsewhere(py::handle master) {
    return callGate().forked && master && PyObject_HasAttrString(master.ptr(), kElsewhere) == 1;
}

void adoptInChild() {
    py::object registry;
    attempt("finding the drivers in a forked child", [&] { registry = driverRegistry(); });
    py::list bases, masters, connected;
    if (registry && !registry.is_none()) {
        attempt("finding the drivers in a forked child", [&] {
            bases = tableValues(registry, "_drivers");
            masters = tableValues(registry, "_masters");
            connected = tableValues(registry, "_openMasters");
        });
    }
    for (const py::list *owners : {&bases, &masters, &connected})
        for (py::handle owner : *owners)
            attempt("looking at the locks of a driver in a forked child", [&] {
                for (const py::object &lock : locksOf(owner)) orphanIfHeldElsewhere(lock);
            });
    for (py::handle master : connected)
        attempt("marking a master connected in the parent", [&] { master.attr(kElsewhere) = py::bool_(true); });
    for (py::handle base : bases)
        attempt("emptying the HTTP pools of a driver in a forked child", [&] { replaceManagerInChild(base, true); });
    attempt("emptying the shared HTTP pool in a forked child", [&] { replaceManagerInChild(tarvosk(), false); });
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
    // The locks of its own, among them the one that its base driver keeps for its requests
    // (an HTTP family's): this process's again. Those it shares with its base driver stay as
    // they are (the base driver's connection is the parent's still).
    std::vector<py::object> own = locksOf(master);
    std::vector<py::object> shared;
    if (!base.is_none()) {
        py::object table = py::getattr(base, "_masterThreadLocks", py::none());
        py::object perMaster = PyDict_Check(table.ptr()) ? table.attr("get")(address) : py::object(py::none());
        for (py::object &lock : locksOf(base)) (lock.is(perMaster) ? own : shared).push_back(std::move(lock));
    }
    auto sharedWithBase = [&](const py::object &lock) {
        for (const py::object &other : shared)
            if (other.is(lock)) return true;
        return false;
    };
    for (const py::object &lock : own)
        if (!sharedWithBase(lock)) adoptOrphan(lock);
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
