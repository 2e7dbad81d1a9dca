// Turck over IP: TurckIp, the device driver of one port; it hands every request to its
// master driver with its port number.
#include "_Corvane/turck/turck.hpp"
#include "common/failure.hpp"
#include "_CorvaneBase/device/device_record.hpp"

using namespace pybind11::literals;

namespace corvane::turck {
namespace {

// Serves one port by forwarding to the driver in `master`, adding the port number, its own
// statistics and its iodd. connect needs a connected master, reads page 1, enters the port in the
// registry and only then sets `_connected`. read and write refuse while that flag is false, and
// disconnect clears it again.
void requireMaster(py::object self) {
    if (!kx::truthy(self.attr("master").attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
}

void requireConnected(py::object self) {
    // Only the device's own flag is tested; the master's connection is not asked for at each read
    // or write.
    if (!kx::truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
}

void deviceInit(py::object self, py::object master, py::object port, py::object iodd) {
    // requireMaster takes the master from `self`, but the parent constructor that receives it has
    // not run yet, so the argument is asked directly.
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    self.attr("_devIdent") = py::none();
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

py::object connected(py::object self) { return self.attr("_connected"); }

void disconnect(py::object self, py::object options, py::object iodd) {
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    // The master comes first: if this call throws, the port stays registered and `_connected`
    // stays true, so disconnect can be tried again.
    master.attr("_disconnectDefault")(port, options, false, iodd);
    registry().attr("removePort")(master.attr("address"), port, "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
}

// Page 1 as the device driver core reads it. A port without a device gives no page: that
// is reported as a missing device rather than as the failed lookup in an empty page.
void readPage1(py::object self) {
    try {
        self.attr("_connectReadPage1")();
    } catch (py::error_already_set &e) {
        // Looking something up in None raises TypeError, so that type together with an empty
        // `_page1` means no device. With a page present, the TypeError has another cause and
        // passes on.
        if (!e.matches(PyExc_TypeError) || !self.attr("_page1").is_none()) throw;
        kx::raiseTarvosk("DriverException", "Device not found: no device on port " + kx::toStr(self.attr("port")) +
                                                " of master " + kx::toStr(self.attr("master").attr("address")));
    }
}

py::object connect(py::object self, py::object /*options*/, py::object iodd) {
    requireMaster(self);
    double t0 = now();
    readPage1(self);
    py::object master = self.attr("master");
    // Reached only after page 1 was read, so a port without a device is not entered and
    // `_connected` is not set.
    registry().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    // Taken before the lock, so that waiting for other users of the master does not count as
    // connect time.
    double dt = now() - t0;
    {
        HeldLock held(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(dt);
    }
    self.attr("_connected") = true;
    return self.attr("_connected");
}

py::object read(py::object self, py::object index, py::object subIdx, py::object /*simAccessRightsCheck*/,
                py::object /*data*/) {
    requireConnected(self);
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"), self.attr("iodd"));
}

py::object write(py::object self, py::object index, py::object subIdx, py::object data,
                 py::object /*simAccessRightsCheck*/, py::object /*simWriteValueCheck*/) {
    requireConnected(self);
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data, self.attr("stat"),
                                             self.attr("iodd"));
}

void setWriteProcessDataValid(py::object /*self*/, py::object /*pdValid*/) { kx::raiseTarvosk("NotSupportedError"); }

py::object hasIolink(py::object cls, py::object self, py::object diag) {
    py::object next = py::module_::import("builtins").attr("super")(cls, self);
    py::object ret = next.attr("hasIolink")(diag);
    // With `diag`, the master's status can turn the parent's answer into 1 but never into a
    // refusal. Without it, the master is not asked.
    if (kx::truthy(diag) && kx::truthy(self.attr("master").attr("_readStatisticsStatusPreop")(self.attr("port"))))
        return py::int_(1);
    return ret;
}

// A longer device cycle needs a longer wait for replies: the master's TCP time-out is
// raised to at least `minTimeout`, never lowered. Never fails.
void updateTimeout(py::object self, py::object minTimeout) {
    try {
        py::object master = self.attr("master");
        // With a time-out of 2 in place, a `minTimeout` of 5 raises it to 5 and one of 1 changes
        // nothing.
        if (minTimeout > master.attr("tcpTimeout")) {
            master.attr("tcpTimeout") = minTimeout;
            py::object sock = master.attr("sock");
            // A socket that is already open keeps its own time-out, so changing the master's
            // attribute alone would not reach it.
            if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
        }
    } catch (abi::__forced_unwind &) {
        // The one exception let through: a thread being cancelled has to unwind to its end.
        throw;
    } catch (...) {
        kx::anyFailure();
    }
}

py::str deviceRepr(py::object self) {
    return corvanebase::deviceRecord(
        self, {corvanebase::DeviceRecord::Mode::Text, corvanebase::DeviceRecord::Info::Cached});
}

}  // namespace

void addDeviceOps(ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&deviceInit, "master"_a, "port"_a, "iodd"_a);
    cls.method("connected", &connected);
    cls.method("disconnect", &disconnect, "options"_a = none, "iodd"_a = none);
    cls.method("connect", &connect, "options"_a = none, "iodd"_a = none);
    cls.method("read", &read, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = none);
    cls.method("write", &write, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("setWriteProcessDataValid", &setWriteProcessDataValid, "pdValid"_a);
    // Registered as tied because hasIolink takes the class as its first argument and needs it for
    // super.
    cls.tiedMethod("hasIolink", &hasIolink, "diag"_a = false);
    cls.method("_updateTimeout", &updateTimeout, "Update master timeout.", "minTimeout"_a);
    cls.method("__repr__", &deviceRepr, "Returns the object data in JSON format");
}

}  // namespace corvane::turck
