// The simulation base driver's registry of simulated devices that are plugged into
// no master: two lists at the same positions, the device drivers (Sim) and their
// device objects.
#include "_Quellin/master/sim_master.hpp"
#include "common/exit_stop.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

py::list drivers(py::handle self) { return self.attr("_simUnassignedDeviceDrivers").cast<py::list>(); }
py::list devices(py::handle self) { return self.attr("_simUnassignedDevices").cast<py::list>(); }

// Position of the driver itself (by identity) in the driver list, or -1.
Py_ssize_t positionOf(py::handle self, py::handle simdrv) {
    py::list list = drivers(self);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(list.size()); ++i) {
        if (py::object(list[i]).is(simdrv)) return i;
    }
    return -1;
}

void addUnpluggedSimDevice(py::object self, py::object simdrv) {
    if (positionOf(self, simdrv) >= 0) fail("DriverException", "Simulation device already registered");
    drivers(self).append(simdrv);
    devices(self).append(simdrv.attr("iodd"));
}

py::list getUnpluggedSimDevices(py::object self, py::object onlyConnected) {
    if (onlyConnected.is_none()) return kx::listCopy(devices(self));
    bool wanted = truthy(onlyConnected);
    py::list result;
    for (auto dev : devices(self)) {
        if (truthy(dev.attr("_simdrv").attr("connected")()) == wanted) result.append(dev);
    }
    return result;
}

void removeUnpluggedSimDevice(py::object self, py::object simdrv, py::object force) {
    simdrv.attr("core").attr("_checkActiveConnection")(force);
    if (truthy(simdrv.attr("connected")())) kx::callOverridable(simdrv, "disconnect");
    self.attr("_deleteUnpluggedSimDevice")(simdrv);
    simdrv.attr("core").attr("_valid") = false;
}

// Removes the entry at the driver's own position from both lists.
void deleteUnpluggedSimDevice(py::object self, py::object sim) {
    Py_ssize_t pos = positionOf(self, sim);
    if (pos < 0) fail("DriverException", "Simulation device not found");
    devices(self).attr("pop")(pos);
    drivers(self).attr("pop")(pos);
}

}  // namespace

void addUnpluggedDeviceOps(ClassStatement &c) {
    c.method("addUnpluggedSimDevice", &addUnpluggedSimDevice, "simdrv"_a);
    c.method("getUnpluggedSimDevices", &getUnpluggedSimDevices, "onlyConnected"_a = py::none());
    c.method("removeUnpluggedSimDevice", &removeUnpluggedSimDevice, "simdrv"_a, "force"_a = false);
    c.method("_deleteUnpluggedSimDevice", &deleteUnpluggedSimDevice, "sim"_a);
}

}  // namespace quellin
