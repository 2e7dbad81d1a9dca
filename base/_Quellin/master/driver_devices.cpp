// SimMasterDriver: simulated devices on the master's ports: making one for a port,
// attaching a device driver (the step that Sim.plugin uses), removing one for good,
// and the listings of the core.
#include "_Quellin/master/sim_master.hpp"
#include "common/exit_stop.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Checks the port and builds a Sim for it. Nothing is entered into the core's dictionaries here;
// that is left to addSimDevice.
py::object createSimDevice(py::object self, py::object port, py::object iodd) {
    self.attr("checkValid")();
    py::object core = self.attr("core");
    std::string address = text(self.attr("address"));
    // An occupied port is reported before the range is tested. The dictionary has a key only for
    // ports with an attached device.
    if (core.attr("_simDeviceDrivers").contains(port)) {
        fail("DriverException", "Simulation master already connected: " + address + " port " + text(port));
    }
    // Valid ports run from 0 to numPorts - 1. With 16 ports, 15 is accepted and 16 is refused.
    if (port < py::int_(0) || port >= core.attr("numPorts")) {
        fail("DriverException", "Simulation master has no port " + text(port) + ": " + address);
    }
    return modAttr("Sim")(self, port, iodd);
}

// Both refusals come before the first assignment, so a refused device driver leaves the master and
// the driver itself unchanged.
void addSimDevice(py::object self, py::object simdrv, py::object port) {
    self.attr("checkValid")();
    // Without an explicit port the device driver's own port is used.
    if (port.is_none()) port = simdrv.attr("port");
    py::object core = self.attr("core");
    if (core.attr("_simDeviceDrivers").contains(port)) {
        fail("DriverException", "Simulation device at port " + text(port) + " already connected");
    }
    py::object numPorts = self.attr("numPorts");
    if (port < py::int_(0) || port >= numPorts) {
        // The message shows ports in the numbering of the base driver. With portNumbering 1 and 16
        // ports, internal port 16 is reported as 17, valid 1..16.
        py::object pn = self.attr("baseDrv").attr("portNumbering");
        fail("DriverException", "Port out of range: " + text(pn + port) + " (valid: " + text(pn) + ".." +
                                    text(pn + numPorts - py::int_(1)) + ")");
    }
    // The two dictionaries share their keys: this one gives the device driver of a port, the next
    // one its device object. setNumPorts finds occupied ports in the first, dataStorageCommand its
    // device in the second.
    core.attr("_simDeviceDrivers")[port] = simdrv;
    core.attr("_simDevices")[port] = simdrv.attr("iodd");
    // Master and port are stored in the device driver and in its core, and the two pairs have to
    // agree. removeSimDevice later relies on this reference to recognize its own devices.
    simdrv.attr("master") = self;
    simdrv.attr("core").attr("master") = self;
    simdrv.attr("port") = port;
    simdrv.attr("core").attr("port") = port;
}

// The file name of the device description, "<no IODD>" without one.
py::object descriptionName(py::handle iodd) {
    // The default covers an object without the attribute; a value of None or an empty name is
    // caught by the next test.
    py::object file = py::getattr(iodd, "ioddFile", py::none());
    if (!truthy(file)) return py::str("<no IODD>");
    return modAttr("os").attr("path").attr("basename")(file);
}

// Disconnects the device if needed, detaches it from the core and then marks it invalid. The order
// matters, because the port and the connection are still needed to find the connected device
// object.
void removeSimDevice(py::object self, py::object simdrv, py::object force) {
    self.attr("checkValid")();
    // The master is compared by identity, so a device on another master is refused even if that
    // master has the same address.
    if (!truthy(simdrv.attr("pluggedin")()) || !py::object(simdrv.attr("master")).is(self)) {
        fail("VelmiraException", "Simulation device is not attached to this master");
    }
    // This comes before anything is disconnected, so a refusal leaves the device attached and
    // connected.
    simdrv.attr("core").attr("_checkActiveConnection")(force);
    if (truthy(simdrv.attr("connected")())) {
        py::object key = py::make_tuple(self.attr("address"), simdrv.attr("port"));
        // Connected devices are looked up by the pair of master address and port. The device
        // object is disconnected first, as it uses the device driver.
        py::object dev = modAttr("IoddBaseDriver").attr("commonDrivers").attr("getConnectedDev")(key);
        if (truthy(dev)) kx::callOverridable(dev, "disconnect");
        // Asked a second time, because the disconnect of the device object may already have
        // disconnected its driver.
        if (truthy(simdrv.attr("connected")())) kx::callOverridable(simdrv, "disconnect");
    }
    self.attr("core").attr("_unplugSimDevice")(simdrv);
    // Invalidated only after the unplugging, which still works with the device driver.
    simdrv.attr("core").attr("_valid") = false;
    logInfo("Removed simulation device \"%s\" at master \"%s\".", descriptionName(simdrv.attr("iodd")),
            self.attr("address"));
}

}  // namespace

void addDriverDeviceOps(ClassStatement &c) {
    c.method("getSimDevicePorts", Forward1{"getSimDevicePorts", false}, "onlyConnected"_a = py::none());
    c.method("getSimDevices", Forward5{"getSimDevices", false}, "ports"_a = py::none(), "onlyConnected"_a = py::none(),
             "onlyActive"_a = py::none(), "unlist"_a = true, "raiseException"_a = true);
    c.method("getSimNewPort", Forward0{"getSimNewPort", false});
    c.method("createSimDevice", &createSimDevice, "port"_a, "iodd"_a);
    c.method("addSimDevice", &addSimDevice, "simdrv"_a, "port"_a = py::none());
    c.method("removeSimDevice", &removeSimDevice, "simdrv"_a, "force"_a = false);
}

}  // namespace quellin
