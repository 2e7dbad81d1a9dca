// USB serial device driver: one IO-Link device on one port of a USB master; every
// call goes through the master with this driver's port.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/device/device_record.hpp"
#include "_CorvaneBase/transport/serial_port.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace usb_serial {
namespace {

using usb::equal;

constexpr double kModeSettleTime = 0.1;

// _devIdent is set before the base initialiser runs, so code reached from there already finds the
// field.
void init(py::object self, py::object master, py::object port, py::object iodd) {
    self.attr("_devIdent") = py::none();
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

// Connected only while the master has its serial port object.
py::object connected(py::object self) {
    // A falsy flag is returned as it stands, without a look at the master. With the flag set, a
    // master whose handle is None makes the device count as not connected although its own
    // _connected stays true.
    py::object flag = self.attr("_connected");
    if (!truthy(flag)) return flag;
    return py::bool_(!self.attr("master").attr("handle").is_none());
}

// Does nothing when connected() is false. The flag is cleared last, so connected() can still hold
// while _disconnectDefault works on the port; if that call throws, the registry entry and the flag
// stay as they were.
void disconnect(py::object self, py::object options, py::object iodd) {
    if (!truthy(self.attr("connected")())) return;
    py::object master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    usb::registry().attr("removePort")(master.attr("address"), self.attr("port"), "force"_a = py::none());
    self.attr("_connectediodd") = py::none();
    self.attr("_connected") = false;
}

// Puts the port into the wanted mode unless it is there already.
void activatePort(py::object self, py::object options) {
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    py::object mode = moduleAttr("IoddMasterDriver").attr("Mode").attr("fromStr")(
        options.attr("get")("portMode", "operate"));
    if (equal(master.attr("getPortMode")(port), mode)) return;
    master.attr("setPortConfig")(port, mode);
    net::sleep(kModeSettleTime);
}

// A device that is already connected is disconnected first, and the clock starts after that, so
// the recorded duration covers only the new connect. The mode change and _connectReadPage1 come
// before addPort, so a throw from either leaves nothing newly registered.
py::object connect(py::object self, py::object options, py::object iodd) {
    if (options.is_none()) options = py::dict();
    if (truthy(self.attr("connected")())) kx::callOverridable(self, "disconnect", options);
    double start = net::now();
    // A missing activatePorts counts as on; any other value leaves the port mode alone.
    if (equal(options.attr("get")("activatePorts", "on"), py::str("on"))) activatePort(self, options);
    self.attr("_connectReadPage1")();
    py::object master = self.attr("master");
    usb::registry().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    double duration = net::now() - start;
    {
        // The duration is taken before the lock, so waiting for another thread is not counted in
        // it.
        net::HeldLock held(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(duration);
    }
    self.attr("_connected") = true;
    // Asked afresh instead of returning true, because the answer also depends on the master still
    // having its handle.
    return self.attr("connected")();
}

void requireConnected(py::object self) {
    if (!truthy(self.attr("connected")())) kx::raiseTarvosk("NotConnectedException");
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

// The master's timeout only grows; it is shared by all devices of the master.
void updateTimeout(py::object self, py::object minTimeout) {
    py::object master = self.attr("master");
    // With the master at 2.3, a request for 2.0 or 2.3 changes nothing, while 5.0 goes through
    // refreshOptions, which also sets the timeout of the port object, if there is one, under the
    // master's lock.
    if (!(minTimeout > master.attr("_timeout"))) return;
    py::dict options;
    options["timeout"] = minTimeout;
    master.attr("refreshOptions")(options);
}

py::str repr(py::object self) {
    return deviceRecord(self, {DeviceRecord::Mode::Text, DeviceRecord::Info::Asked});
}

}  // namespace
}  // namespace usb_serial

void addUsbSerialOps(kx::ClassStatement &cls) {
    using namespace usb_serial;
    cls.init(&init, "master"_a, "port"_a, "iodd"_a);
    cls.method("connected", &connected);
    cls.method("disconnect", &disconnect, "options"_a = py::none(), "iodd"_a = py::none());
    cls.method("connect", &connect, "options"_a = py::none(), "iodd"_a = py::none());
    // A read without subIdx asks for subindex 0, while write must be told its subindex.
    cls.method("read", &read, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = py::none());
    cls.method("write", &write, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("_updateTimeout", &updateTimeout, "minTimeout"_a);
    cls.method("__repr__", &repr, "Returns the object data in JSON format");
}

}  // namespace corvanebase
