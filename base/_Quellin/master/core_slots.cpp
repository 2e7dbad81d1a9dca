// SimMasterCore: the slot of each port for the simulated device plugged into it,
// the look-ups over the slots, and the plug state of the simulated master itself.
#include "_Quellin/master/sim_master.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Manages which simulated device sits at which port, in two dictionaries keyed by port number:
// _simDevices for the device objects and _simDeviceDrivers for their drivers. getSimDevices is the
// central look-up, and _getSimDev and _getSimDrv narrow its result to one part of a device. This
// helper returns the live dictionary and not a copy, so removing an entry in unplugSimDevice takes
// effect on the core. The plugged-in flag of the master is separate: changing it leaves the slots
// alone.
py::dict slots(py::handle self) { return self.attr("_simDevices").cast<py::dict>(); }

// A device object passes when its connection state and its port's activation match
// the filters that are given (None: no filter).
bool passes(py::handle dev, py::handle onlyConnected, py::handle onlyActive) {
    // Truth values are compared, so false is a filter of its own that selects only disconnected
    // devices; it does not mean "no filter".
    if (!onlyConnected.is_none() && truthy(dev.attr("_dev").attr("connected")()) != truthy(onlyConnected)) {
        return false;
    }
    if (onlyActive.is_none()) return true;
    py::object mode = dev.attr("_mastercore").attr("getPortMode")(dev.attr("_simdrv").attr("port"));
    return truthy(mode.attr("activated")()) == truthy(onlyActive);
}

[[noreturn]] void noDeviceAt(py::handle port) {
    fail("DriverException", "No simulation device available at port " + text(port));
}

py::object getSimDevices(py::object self, py::object ports, py::object onlyConnected, py::object onlyActive,
                         py::object unlist, py::object raiseException) {
    bool islist = truthy(modAttr("Tarvosk").attr("is_list_none")(ports));
    py::dict devs = slots(self);
    py::list result;
    // All devices come in the dictionary's insertion order, not sorted by port, and always as a
    // list, whatever unlist says.
    if (ports.is_none()) {
        for (auto item : devs) {
            if (passes(item.second, onlyConnected, onlyActive)) result.append(item.second);
        }
        return result;
    }
    py::list wanted;
    if (py::isinstance<py::list>(ports)) wanted = py::reinterpret_borrow<py::list>(ports);
    else wanted.append(ports);
    for (auto entry : wanted) {
        // Converted first so that the look-up uses an integer key. A port listed twice yields its
        // device twice.
        py::int_ port = pyInt(entry);
        if (devs.contains(port)) {
            py::object dev = devs[port];
            if (passes(dev, onlyConnected, onlyActive)) result.append(dev);
        } else if (truthy(raiseException)) {
            // Only an empty slot raises; a device that fails the filters is left out silently.
            noDeviceAt(port);
        }
    }
    // Asking for port 3 gives the device itself, while [3], or port 3 with a filter, gives a list.
    // An empty result also stays a list, which getSimDrv relies on.
    if (result.size() > 0 && truthy(unlist) && !islist && onlyConnected.is_none() && onlyActive.is_none()) {
        return result[0];
    }
    return result;
}

py::list getSimDevicePorts(py::object self, py::object onlyConnected) {
    py::list ports;
    for (auto item : slots(self)) {
        if (onlyConnected.is_none() ||
            truthy(item.second.attr("_dev").attr("connected")()) == truthy(onlyConnected)) {
            ports.append(item.first);
        }
    }
    return ports;
}

// A port is free only if it has no device in a slot and no driver registered for this master's
// address. With slots 0 and 1 filled and port 2 registered, the answer is 3 if the master has that
// many ports; with none left it raises.
py::int_ getSimNewPort(py::object self) {
    py::set taken;
    for (auto port : self.attr("getSimDevicePorts")()) taken.add(port);
    py::object registered = modAttr("IoddBaseDriver").attr("commonDrivers").attr("getPorts")(self.attr("address"));
    for (auto port : registered) taken.add(port);
    long long numPorts = kx::toInt<long long>(self.attr("numPorts"));
    for (long long port = 0; port < numPorts; ++port) {
        if (!taken.contains(py::int_(port))) return py::int_(port);
    }
    fail("DriverException", "Maximum number of ports exceeded: " + std::to_string(numPorts));
}

py::object getSimDev(py::object self, py::object port) {
    // Uses the default raiseException, so an empty port raises DriverException here.
    return self.attr("getSimDevices")(port).attr("_dev");
}

py::object getSimDrv(py::object self, py::object port) {
    py::object dev = self.attr("getSimDevices")(port, "raiseException"_a = false);
    // With raising switched off, a list can only mean that the slot is empty, so None is returned.
    if (py::isinstance<py::list>(dev)) return py::none();
    return dev.attr("_simdrv");
}

void unplugSimDevice(py::object self, py::object sim) {
    py::object port = sim.attr("port");
    py::dict drivers = self.attr("_simDeviceDrivers");
    // Checked before anything is changed, so an unknown port leaves the core untouched.
    if (!drivers.contains(port)) noDeviceAt(port);
    drivers.attr("pop")(port);
    // Both dictionaries must hold the same ports: pop without a default raises KeyError if this
    // one lacks the entry.
    slots(self).attr("pop")(port);
    // Both outputs are reset so that a device plugged in here later does not meet the values of
    // the previous one.
    self.attr("pdOut")[port] = zeroByte();
    self.attr("_digitalOutput")[port] = 0;
    // The links to the master are cut on the driver and on its core, since each holds its own.
    sim.attr("master") = py::none();
    sim.attr("core").attr("master") = py::none();
    sim.attr("core").attr("_pluggedin") = false;
}

void plugin(py::object self) {
    self.attr("checkValid")();
    if (!truthy(self.attr("_valid"))) fail("VelmiraException", "Simulation master is invalid");
    if (truthy(self.attr("_pluggedin"))) {
        fail("VelmiraException", "Simulation master already plugged in: " + text(self.attr("address")));
    }
    logInfo("Attached simulation master \"%s\".", self.attr("address"));
    // Until this is set, getDevices returns an empty list.
    self.attr("_pluggedin") = true;
}

void unplug(py::object self, py::object force) {
    if (!truthy(self.attr("_pluggedin"))) {
        fail("VelmiraException", "Simulation master already unplugged: " + text(self.attr("address")));
    }
    // Comes before the flag is cleared, so if this check raises, the master stays plugged in.
    self.attr("_checkActiveConnection")(force);
    logInfo("Detached simulation master \"%s\".", self.attr("address"));
    self.attr("_pluggedin") = false;
}

}  // namespace

void addCoreSlotOps(ClassStatement &c) {
    c.method("plugin", &plugin, "Plug in simulation master into world.");
    c.method("unplug", &unplug, "Unplug simulation master from world.", "force"_a = false);
    c.method("getSimDevicePorts", &getSimDevicePorts, "onlyConnected"_a = py::none());
    // getDevices passes these arguments by position, so their order must not change.
    c.method("getSimDevices", &getSimDevices,
             "Get simulation devices.\n\n"
             "ports: one port, a list of ports or None for all; onlyConnected, onlyActive: None (no filter), "
             "True or False; unlist: a single device instead of a one-element list when one port was asked "
             "for; raiseException: raise on a requested port without device.",
             "ports"_a = py::none(), "onlyConnected"_a = py::none(), "onlyActive"_a = py::none(), "unlist"_a = true,
             "raiseException"_a = true);
    c.method("getSimNewPort", &getSimNewPort);
    c.method("_getSimDev", &getSimDev, "port"_a);
    c.method("_getSimDrv", &getSimDrv, "port"_a);
    c.method("_unplugSimDevice", &unplugSimDevice, "sim"_a);
}

}  // namespace quellin
