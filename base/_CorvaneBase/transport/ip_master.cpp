// IP master driver mixin and the IP master commands.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

// The wire lock of a network master is its base driver's lock, shared by the family.
void ipMasterInit(py::object self, py::object baseDrv, py::object /*address*/, py::object /*options*/,
                  py::object /*connect*/) {
    self.attr("_commThreadLock") = baseDrv.attr("_threadLock");
}

py::object hasConnectionError(py::object self) {
    return self.attr("baseDrv").attr("hasConnectionError")(self.attr("address"));
}

py::object getLostDeviceInfo(py::object self, py::object port) {
    return self.attr("baseDrv").attr("getLostDeviceInfo")(self.attr("address"), port);
}

py::object getWrongDeviceInfo(py::object self, py::object port) {
    return self.attr("baseDrv").attr("_getWrongDeviceInfo")(self.attr("address"), port);
}

void discoveryBlink(py::object self) {
    py::object master = self.attr("_master");
    master.attr("baseDrv").attr("discoveryBlink")(master.attr("address"));
}

}  // namespace

// IoddMasterDriver.IpMasterCommands: discoveryBlink.
void addIpMasterCommandsOps(kx::ClassStatement &cls) {
    cls.method("discoveryBlink", &discoveryBlink, "Activate discovery blinking for the master.");
}

// IpMasterDriver: connection and device state through the base driver.
void addIpMasterOps(kx::ClassStatement &cls) {
    cls.init(&ipMasterInit, "baseDrv"_a, "address"_a, "options"_a = py::none(), "connect"_a = false);
    cls.method("hasConnectionError", &hasConnectionError);
    cls.method("getLostDeviceInfo", &getLostDeviceInfo, "port"_a);
    cls.method("_getWrongDeviceInfo", &getWrongDeviceInfo, "port"_a);
}

}  // namespace corvanebase
