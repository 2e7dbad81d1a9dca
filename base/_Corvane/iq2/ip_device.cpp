// Iq2Ip: the device on the one port of an IQ2 master reached over TCP. It passes every
// device-level call on to its master driver with its port.
#include "_Corvane/iq2/iq2.hpp"
#include "_CorvaneBase/device/device_record.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

// Tests the link of the master; requireConnected below tests the flag of this device, which only
// its own connect sets.
void requireMaster(py::object master) {
    if (!truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
}

void requireConnected(py::object self) {
    if (!truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
}

void init(py::object self, py::object master, py::object port, py::object iodd) {
    // Comes before the base constructor, so that nothing is set up for a device whose master is
    // offline.
    requireMaster(master);
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

// Reports the stored flag and does not talk to the device.
py::object connected(py::object self) { return self.attr("_connected"); }

void disconnect(py::object self, py::object options, py::object iodd) {
    py::object master = self.attr("master");
    // Runs first: if it throws, the port stays registered and the device still counts as
    // connected, so disconnect can be called again.
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    registry().attr("removePort")(master.attr("address"), self.attr("port"), "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
}

bool connect(py::object self, py::object /*options*/, py::object iodd) {
    py::object master = self.attr("master");
    requireMaster(master);
    double t0 = now();
    // This read comes before the registration, so a device that fails to answer raises here and
    // leaves no port entry behind.
    self.attr("_connectReadPage1")();
    registry().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    // The time covers the page read and the registration, but not the wait for the lock below.
    double dt = now() - t0;
    {
        // The statistics are updated under the master's thread lock, which the inner block
        // releases before the device is marked as connected.
        kx::HeldLock held(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(dt);
    }
    // Set last, because read and write are refused until this flag is true.
    self.attr("_connected") = true;
    return true;
}

py::object read(py::object self, py::object index, py::object subIdx, py::object /*simAccessRightsCheck*/,
                py::object /*data*/) {
    requireConnected(self);
    // The port, the statistics object and the IODD of this device are added to the call. The two
    // unnamed parameters are accepted for the signature's sake and have no effect here.
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"), self.attr("iodd"));
}

py::object write(py::object self, py::object index, py::object subIdx, py::object data, py::object, py::object) {
    requireConnected(self);
    // As in read, the last two parameters are not evaluated; the value is handed to the master
    // unaltered.
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data, self.attr("stat"),
                                             self.attr("iodd"));
}

// Raises in every case, whatever value is passed.
void setWriteProcessDataValid(py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }

// Raises the base driver's timeout to `minTimeout` when that is more. Only the timeout
// value itself: the base driver's other options would read the host's interfaces again.
void updateTimeout(py::object self, py::object minTimeout) {
    py::object base = self.attr("baseDrv");
    py::object current = py::getattr(base, "_httpTimeout", py::none());
    // Against a current value of 2.0, a need of 5 sets 5 and a need of 1 changes nothing. The
    // value belongs to the base driver, so a raise reaches beyond this device, and nothing here
    // lowers it again. A missing or None value is simply set.
    if (current.is_none() || minTimeout > current) base.attr("_httpTimeout") = minTimeout;
}

py::object repr(py::object self) {
    return corvanebase::deviceRecord(
        self, {corvanebase::DeviceRecord::Mode::Text, corvanebase::DeviceRecord::Info::Cached});
}

}  // namespace

void addIpDeviceOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&init, "master"_a, "port"_a, "iodd"_a);
    cls.method("connected", &connected);
    cls.method("disconnect", &disconnect, "options"_a = none, "iodd"_a = none);
    cls.method("connect", &connect, "options"_a = none, "iodd"_a = none);
    // `subIdx` defaults to 0 for reading, while write requires it to be given.
    cls.method("read", &read, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = none);
    cls.method("write", &write, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("setWriteProcessDataValid", &setWriteProcessDataValid, "pdValid"_a);
    cls.method("_updateTimeout", &updateTimeout, "minTimeout"_a);
    cls.method("__repr__", &repr, "Returns the object data in JSON format");
}

}  // namespace corvane::iq2
