// Helpers shared by the transport operations.
#include "_CorvaneBase/transport/transport.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"

#include "_CorvaneBase/core/core.hpp"
#include "common/interned.hpp"

#include <poll.h>

using namespace pybind11::literals;

namespace corvanebase::net {

// Gives the transport drivers short ways to the host's Python modules and adds the logic for
// networks, threads and socket polling. newThread enters a thread for the exit stop before it is
// started, and runThread decides at its start whether the target may still run; startThread joins
// making and starting.
std::string driverName(py::handle self) { return str(self.attr("driverName")()); }

py::object ipv4Network(py::handle addr, py::handle netmask) {
    std::string mask = str(netmask);
    // "24" becomes "/24" and "/24" stays; an empty mask adds nothing, which leaves a network of
    // the single address.
    if (!mask.empty() && mask.front() != '/') mask.insert(mask.begin(), '/');
    return moduleAttr("ipaddress").attr("IPv4Network")(str(addr) + mask, "strict"_a = false);
}

py::str broadcastIP(py::handle ipAddr, py::handle netmask) {
    return py::str(ipv4Network(ipAddr, netmask).attr("broadcast_address"));
}

double now() { return kx::toFloat(moduleAttr("time").attr(kx::name<"time">())()); }

void sleep(double seconds) { kx::pause(seconds, moduleAttr("time")); }

py::object newLock() { return moduleAttr("threading").attr("Lock")(); }

namespace {

// The body of a thread of the package: inside the package for its whole run. A thread
// that its starter joins comes in whenever its starter did.
void runThread(py::object target, py::tuple args, bool joined) {
    kx::InsideCall inside(joined ? kx::InsideCall::LetIn : kx::InsideCall::Quiet);
    if (!inside) return;
    target(*args);
}

}  // namespace

py::object newThread(py::handle target, py::tuple args, ThreadLife life, py::handle waitOn) {
    // Named as its target, so the host names the thread after the target as usual.
    std::string name = str(py::getattr(target, "__name__", py::str("runThread")));
    // Refused before the thread object exists, so nothing has to be taken back.
    if (life == ThreadLife::Lasting) kx::refuseLasting("starting the thread " + name);
    py::object body = py::cpp_function(&runThread, py::name(name.c_str()));
    py::object t = moduleAttr("threading").attr("Thread")(
        "target"_a = body, "args"_a = py::make_tuple(target, args, life == ThreadLife::Joined), "daemon"_a = true);
    kx::joinAtExit(t, waitOn);
    return t;
}

py::object startThread(py::handle target, py::tuple args, ThreadLife life, py::handle waitOn) {
    py::object t = newThread(target, args, life, waitOn);
    t.attr("start")();
    return t;
}

py::object option(py::handle options, const char *key, py::object def) {
    // A key that is present with the value None gives None, not `def`.
    if (options.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(options))) return def;
    return options.attr("get")(key, def);
}

py::object socketAttr(const char *name) { return moduleAttr("socket").attr(name); }

py::object urllib3Error(const char *name) { return moduleAttr("urllib3").attr("exceptions").attr(name); }

py::object moduleClass(const char *name) { return moduleAttr(name); }

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

bool socketPending(py::handle sock) {
    py::object fd = sock.attr(KX_NAME("fileno"))();
    // A closed socket reports -1, and a number too large for a long also ends as -1, with a Python
    // error that is cleared below.
    int n = PyLong_Check(fd.ptr()) ? static_cast<int>(PyLong_AsLong(fd.ptr())) : -1;
    if (n < 0) {
        PyErr_Clear();
        return true;
    }
    pollfd p{n, POLLIN, 0};
    // The zero time-out makes poll return at once; a failed poll gives -1 and so counts as pending
    // too.
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace corvanebase::net
