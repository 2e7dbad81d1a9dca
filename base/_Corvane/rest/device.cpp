// RestIp: the device driver of one device on a port of a REST master.
#include "_Corvane/rest/master_ops.hpp"
#include "_CorvaneBase/device/device_record.hpp"

#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// devRead and devWrite call this first, so a device that is not connected raises before any
// request goes to the master.
void checkConnected(py::object self) {
    if (!kx::truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
}

// The master must already be connected, or the object is not set up at all. _devIdent is set
// before the base initializer runs, so it exists should that code look at it.
void devInit(py::object self, py::object master, py::object port, py::object iodd) {
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    self.attr("_devIdent") = py::none();
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

bool devConnected(py::object self) { return kx::truthy(self.attr("_connected")); }

// The state is cleared last: if the master or the registry raises, _connected keeps its value and
// the device does not claim to be disconnected.
void devDisconnect(py::object self, py::object options, py::object iodd) {
    py::object master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    registry().attr("removePort")(master.attr("address"), self.attr("port"), "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
}

// Order matters: reading page 1 proves that the device answers, only then is it entered in the
// registry, and _connected is set at the very end. An exception on the way leaves the flag as it
// was.
bool devConnect(py::object self, py::object /*options*/, py::object iodd) {
    py::object master = self.attr("master");
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    double t0 = wallClock();
    self.attr("_connectReadPage1")();
    registry().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    // Taken before waiting for the lock, so the recorded duration covers the page read and the
    // registration but not the time other threads hold the lock.
    double dt = wallClock() - t0;
    {
        // The statistics are changed under the master's _threadLock; the braces release it before
        // the connected flag is set.
        kx::HeldLock held(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(dt);
    }
    self.attr("_connected") = true;
    return true;
}

py::object devRead(py::object self, py::object index, py::object subIdx, py::object, py::object) {
    checkConnected(self);
    // Passes the device's own statistics and iodd to the master. The last two parameters,
    // simAccessRightsCheck and data, have no effect here.
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"), self.attr("iodd"));
}

py::object devWrite(py::object self, py::object index, py::object subIdx, py::object data, py::object, py::object) {
    checkConnected(self);
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data, self.attr("stat"),
                                             self.attr("iodd"));
}

int setWriteProcessDataValid(py::object self, py::object pdValid) {
    // The flag is kept on the master object, not on this device, and is reduced to a plain bool.
    // The return value is always 0.
    self.attr("master").attr("_pdOutValid") = py::bool_(kx::truthy(pdValid));
    return 0;
}

// Raises the HTTP time-out of the REST base driver (it only grows) for the requests that
// follow, without running the option steps again.
void updateTimeout(py::object self, py::object minTimeout) {
    py::object base = self.attr("baseDrv");
    // Equal or smaller values return at once: with 5 seconds set, a request for 3 changes nothing,
    // while 8 goes on.
    if (!(minTimeout > base.attr("_httpTimeout"))) return;
    base.attr("_httpTimeout") = minTimeout;
    py::object pool = base.attr("_http");
    // Before the HTTP pool manager exists there is nothing more to adjust than the stored value.
    if (pool.is_none()) return;
    py::object timeout = moduleAttr("urllib3").attr("Timeout").attr("from_float")(minTimeout);
    // urllib3 uses these keywords for pools it opens later. Pools that are already open keep their
    // own timeout, so they are updated one by one below.
    pool.attr("connection_pool_kw")["timeout"] = minTimeout;
    py::object pools = pool.attr("pools");
    // Works on a copy of the keys, as pools can come and go while the loop runs. A pool dropped in
    // the meantime gives None and is skipped.
    for (auto key : kx::listCopy(pools.attr("keys")())) {
        py::object p = pools.attr("get")(key);
        if (!p.is_none()) p.attr("timeout") = timeout;
    }
}

py::str devRepr(py::object self) {
    // The master information and the identification are fetched whether or not the master's lock is held.
    return corvanebase::deviceRecord(
        self, {corvanebase::DeviceRecord::Mode::KeepText, corvanebase::DeviceRecord::Info::CachedAnyLock});
}

}  // namespace

void addRestIpOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&devInit, "master"_a, "port"_a, "iodd"_a);
    cls.method("connected", &devConnected);
    cls.method("disconnect", &devDisconnect, "options"_a = none, "iodd"_a = none);
    cls.method("connect", &devConnect, "options"_a = none, "iodd"_a = none);
    cls.method("read", &devRead, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = none);
    cls.method("write", &devWrite, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("setWriteProcessDataValid", &setWriteProcessDataValid, "pdValid"_a);
    cls.method("_updateTimeout", &updateTimeout, "minTimeout"_a);
    cls.method("__repr__", &devRepr, "Returns the object data in JSON format");
}

}  // namespace corvane::rest
