#include "common/exit_stop.hpp"

#include "common/exchange_mark.hpp"
#include "common/failure.hpp"
#include "common/foreign_call.hpp"
#include "common/fork_child.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
#include <optional>
#include <stdexcept>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kx {
namespace {

const char *bucketName(ExitKind kind) { return kind == ExitKind::Socket ? "sockets" : "lines"; }

// Puts a descriptor on which every call fails at once in the place of `fd`: an unconnected
// local stream socket (a read, an accept or a connect fails with EINVAL, a write with
// ENOTCONN, a wait returns at once). The descriptor's number stays taken until its owner
// closes it, so it is never reused under a thread that still holds it. A thread waiting on
// the old connection when it is a socket is woken by shutting that connection down.
void replaceDescriptor(int fd, bool wake) {
    int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return;  // closed meanwhile
    int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dead >= 0) {
        ::dup3(dead, fd, O_CLOEXEC);
        ::close(dead);
    }
    if (wake) ::shutdown(keep, SHUT_RDWR);
    ::close(keep);
}

// The descriptor of a registered object, or -1 when it has none (closed).
int descriptorOf(py::handle obj, ExitKind kind) {
    py::object fd = kind == ExitKind::Socket ? obj.attr("fileno")() : py::getattr(obj, "fd", py::none());
    if (!PyLong_Check(fd.ptr())) return -1;
    int n = static_cast<int>(PyLong_AsLong(fd.ptr()));
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace

CallGate &callGateShared() {
    // Made once, never destroyed: the modules' operations use it until the process ends.
    const char *key = "kestrix.base.callgate/4";
    auto *gate = static_cast<CallGate *>(py::get_shared_data(key));
    if (!gate) {
        gate = new CallGate();
        if (pthread_key_create(&gate->sinceKey, nullptr) != 0 || pthread_key_create(&gate->recordKey, nullptr) != 0)
            throw std::runtime_error("no thread key left");
        gate = static_cast<CallGate *>(py::set_shared_data(key, gate));
    }
    return *gate;
}

void parkLeftBehind() {
    PyEval_SaveThread();  // the interpreter lock goes to the exit's thread for good
    parkForGood();
}

void refuseCall() {
    // The exception's own operations (its __init__) are let in as the refusal's.
    CallGate &g = callGate();
    CallRecord refusal;  // counts as a call of the thread meanwhile
    refusal.outer = callRecord();
    refusal.depth = callDepth() + 1;
    pthread_setspecific(g.recordKey, &refusal);
    try {
        py::object cls = tarvosk().attr("DriverException");
        PyErr_SetObject(cls.ptr(), py::str("The interpreter is exiting: no new call into the driver from this thread").ptr());
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "The interpreter is exiting: no new call into the driver from this thread");
    }
    pthread_setspecific(g.recordKey, refusal.outer);
}

py::dict exitRegistry() { return tarvosk().attr("_kxAtExit"); }

namespace {

// A flag of the registry (false before Tarvosk has made it).
bool registryFlag(const char *key) {
    py::object reg = py::getattr(tarvosk(), "_kxAtExit", py::none());
    if (!PyDict_Check(reg.ptr())) return false;
    PyObject *flag = PyDict_GetItemString(reg.ptr(), key);  // borrowed
    return flag != nullptr && PyObject_IsTrue(flag) == 1;
}

}  // namespace

bool exiting() { return registryFlag("stopping"); }

bool connectionsEnded() { return registryFlag("ending"); }

bool stopBegun() { return callGate().closed; }

void refuseLasting(const std::string &what) {
    if (!callGate().closed) return;
    raiseTarvosk("DriverException", "The interpreter is exiting: " + what +
                                        " would leave a thread of the driver running past it, which nothing could stop");
}

void refuseConnectAtExit(py::handle master, bool check, const char *otherwise) {
    if (check || !stopBegun()) return;
    if (truthy(master.attr("_isEventCollectionEnabled")())) {
        // An event timer made before (the stop has ended its thread) is kept as it is.
        if (py::getattr(master, "_eventTimer", py::none()).is_none()) refuseLasting("a connect with an event check");
    } else if (otherwise) {
        refuseLasting(std::string("a connect with ") + otherwise);
    }
}

void endNow(py::handle obj, ExitKind kind) {
    // A connection of the parent, in a forked child: unusable here already, and ending it
    // would reach the parent's exchange (pySerial's cancel writes to the pipe that the two
    // processes share).
    if (callGate().forked && inheritedConnection(obj)) return;
    try {
        int fd = descriptorOf(obj, kind);
        if (fd >= 0) replaceDescriptor(fd, kind == ExitKind::Socket);
        if (kind == ExitKind::Line) {
            // pySerial waits on its descriptor and a pipe of its own: the pipe wakes it.
            for (const char *name : {"cancel_read", "cancel_write"})
                if (py::hasattr(obj, name)) obj.attr(name)();
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // An object that is closed or of another kind has nothing to end; a request to
        // stop goes on.
        if (!caughtFailure()) throw;
    }
}

namespace {

// The waiting-only thread of the package that the caller is, or None.
py::object waitingThread() {
    py::object t = py::module_::import("threading").attr("current_thread")();
    return py::getattr(t, "_kxJoinAtExit", py::bool_(false)).cast<bool>() ? t : py::object(py::none());
}

// Whether the calling thread is the exit's own or a helper that it joins before its call
// returns (a discovery's probe started after the stop): it still works.
bool onExitThread() {
    CallGate &g = callGate();
    if (!g.closed) return false;
    if (PyThread_get_thread_ident() == g.exitThread) return true;
    py::object t = py::module_::import("threading").attr("current_thread")();
    return py::getattr(t, "_kxExitHelper", py::bool_(false)).cast<bool>();
}

// Whether the entry of a thread's list names a socket that is gone or closed.
bool deadEntry(py::handle ref) {
    py::object sock = py::reinterpret_borrow<py::object>(ref)();
    if (sock.is_none()) return true;
    try {
        py::object fd = sock.attr("fileno")();
        return PyLong_Check(fd.ptr()) && PyLong_AsLong(fd.ptr()) == -1;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return true;
    }
}

// A listener notes every connection it accepts: the entries of the closed ones are dropped
// as new ones come, so the list holds what is live (and one more).
void noteWaitedOn(py::handle thread, py::handle obj) {
    py::object list = py::getattr(thread, "_kxSockets", py::none());
    if (list.is_none()) {
        list = py::list();
        thread.attr("_kxSockets") = list;
    }
    py::list entries = list;
    for (Py_ssize_t i = py::len(entries) - 1; i >= 0; --i) {
        if (deadEntry(entries[static_cast<size_t>(i)])) {
            if (PySequence_DelItem(entries.ptr(), i) < 0) throw py::error_already_set();
        }
    }
    entries.append(py::weakref(obj));
}

}  // namespace

void endAtExit(py::handle obj, ExitKind kind) {
    py::dict reg = exitRegistry();
    // Once the stop has begun, a thread that only waits is stopped at once; the exchanges in
    // flight keep their whole grace, new connections included. Once the grace has passed,
    // what another thread registers is ended as it is made, so a retry or a reconnect cannot
    // start a new wait. The exit's own thread goes on.
    if (py::bool_(reg["stopping"]) && !onExitThread()) {
        bool ending = py::bool_(reg.attr("get")("ending", false));
        if (ending || (kind == ExitKind::Socket && !waitingThread().is_none())) {
            endNow(obj, kind);
            return;
        }
    }
    py::dict bucket = reg[bucketName(kind)];
    py::int_ key(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    // The entry goes with its object: the reference's callback removes it, unless a newer
    // object took its place under the same key.
    py::cpp_function forget([bucket, key](py::handle ref) {
        PyObject *now = PyDict_GetItemWithError(bucket.ptr(), key.ptr());  // borrowed
        if (now == ref.ptr()) {
            if (PyDict_DelItem(bucket.ptr(), key.ptr()) < 0) PyErr_Clear();
        } else if (!now) {
            PyErr_Clear();
        }
    });
    bucket[key] = py::weakref(obj, forget);
    if (kind == ExitKind::Socket) {
        py::object waiter = waitingThread();
        if (!waiter.is_none()) noteWaitedOn(waiter, obj);
    }
}

void joinAtExit(py::handle thread, py::handle waitOn) {
    if (onExitThread()) {
        thread.attr("_kxExitHelper") = py::bool_(true);
        return;
    }
    thread.attr("_kxJoinAtExit") = py::bool_(true);
    if (waitOn) noteWaitedOn(thread, waitOn);
}

void endRegistered() {
    py::dict reg = exitRegistry();
    std::optional<py::error_already_set> stop;
    for (auto [bucket, kind] : {std::pair{"sockets", ExitKind::Socket}, std::pair{"lines", ExitKind::Line}}) {
        py::list refs = py::dict(reg[bucket]).attr("values")();
        for (py::handle ref : refs) {
            try {
                py::object obj = py::reinterpret_borrow<py::object>(ref)();
                if (!obj.is_none()) endNow(obj, kind);
            } catch (py::error_already_set &e) {
                if (!requestToStop(e)) throw;
                if (!stop) stop = std::move(e);  // a second Ctrl-C: the rest is ended first
            }
        }
    }
    if (stop) throw std::move(*stop);
}

namespace {

// The child's descriptors of the connections in `bucket` (the parent's): each now refers to
// a local socket on which every call fails at once, so that nothing of the child can read
// the parent's replies or write into its exchanges. The parent's connection is not touched:
// no shutdown, and no cancel of pySerial's read, whose pipe the two processes share.
void unusableHere(const py::dict &bucket, ExitKind kind) {
    for (py::handle ref : py::list(bucket.attr("values")())) {
        py::object obj = py::reinterpret_borrow<py::object>(ref)();
        if (obj.is_none()) continue;
        try {
            int fd = descriptorOf(obj, kind);
            if (fd >= 0) replaceDescriptor(fd, false);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            if (!caughtFailure()) throw;  // one already closed has nothing to replace
        }
    }
}

// In a forked child: the connections in the registry are the parent's too (the child holds
// copies of their descriptors): the child's exit must not end them, and no exchange of the
// child may use them (kx::inheritedConnection asks the buckets kept under "inherited"; each
// entry still goes with its object). The calls counted were the parent's threads', and so
// were the locks held and the turns claimed by its other threads (kx::adoptInChild).
void resetInChild() {
    py::dict reg = exitRegistry();
    reg["stopping"] = py::bool_(false);
    reg["ending"] = py::bool_(false);
    py::list inherited = reg.contains("inherited") ? py::list(reg["inherited"]) : py::list();
    for (auto [bucket, kind] : {std::pair{"sockets", ExitKind::Socket}, std::pair{"lines", ExitKind::Line}}) {
        py::dict parents = reg[bucket];
        unusableHere(parents, kind);
        inherited.append(parents);
        reg[bucket] = py::dict();
    }
    reg["inherited"] = inherited;
    keepForkingThreadLocks();
    keepForkingThreadExchanges();
    adoptInChild();
    CallGate &g = callGate();
    g.forked = true;
    g.closed = false;
    g.gaveUp = false;
    g.exitThread = 0;
    g.mainThread = PyThread_get_thread_ident();  // the forking thread is the child's main thread
    g.inside = callDepth();
}

}  // namespace

void setUpExitStop() {
    callGate().mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&resetInChild));
}

void runPendingHandlers() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void pause(double secs, py::handle time) {
    WaitPoint waiting;
    runPendingHandlers();
    // The host's sleep is called as foreign code is (kx::callForeign): a thread that the host
    // ends in it once the interpreter finalises is parked there, and the argument (a float)
    // and the frames above are never given back without a thread state.
    py::object sleep = (time ? py::reinterpret_borrow<py::object>(time) : py::object(hostModule("time"))).attr("sleep");
    py::tuple args = py::make_tuple(secs);
    callForeign(sleep, args);
    runPendingHandlers();
}

}  // namespace kx
