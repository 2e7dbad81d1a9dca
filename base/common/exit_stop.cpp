#include "common/exit_stop.hpp"

#include "common/failure.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>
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

py::dict exitRegistry() { return tarvosk().attr("_kxAtExit"); }

bool exiting() {
    py::object reg = py::getattr(tarvosk(), "_kxAtExit", py::none());
    if (!PyDict_Check(reg.ptr())) return false;
    PyObject *flag = PyDict_GetItemString(reg.ptr(), "exiting");  // borrowed
    return flag != nullptr && PyObject_IsTrue(flag) == 1;
}

void endNow(py::handle obj, ExitKind kind) {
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

void endAtExit(py::handle obj, ExitKind kind) {
    py::dict reg = exitRegistry();
    if (py::bool_(reg["exiting"])) {
        endNow(obj, kind);
        return;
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
}

void joinAtExit(py::handle thread) { thread.attr("_kxJoinAtExit") = py::bool_(true); }

}  // namespace kx
