// The active side of CommonDriverManager: connected masters (_openMasters and the
// per-family _openAddresses lists), the port table of each active master (_ports:
// port number to the device driver serving it) and the outside API's connected
// device objects (_openDevs, keyed by (address, port)).
#include "Tarvosk/registry/registry.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"

namespace tarvosk::registry {
using namespace pybind11::literals;

namespace {

// ---- active masters -----------------------------------------------------------

py::list getActiveMasterAddresses(py::object self) { return py::list(table(self, "_openMasters").attr("keys")()); }

py::list getActiveMasterDrivers(py::object self) { return py::list(table(self, "_openMasters").attr("values")()); }

py::object getActiveMasterDriver(py::object self, py::object address) {
    py::dict open = table(self, "_openMasters");
    if (!open.contains(address)) refuse("No active master registered for ", address);
    return open[address];
}

bool checkActiveMasterDriver(py::object self, py::object address) {
    return table(self, "_openMasters").contains(address);
}

// The registry's own list, so later activations show in it.
py::object getActiveDriverAddresses(py::object self, py::object drvType) {
    py::dict lists = table(self, "_openAddresses");
    if (lists.contains(drvType)) return lists[drvType];
    return py::list();
}

// ", S/N: <serial>" when the master information carries a serial number.
py::str serialSuffix(py::handle info) {
    py::object serial = info.attr("get")("Serial Number");
    if (!py::bool_(serial)) return py::str("");
    return py::str(", S/N: " + kx::toStr(serial));
}

void logMasterConnected(py::handle address, py::handle drv) {
    if (!py::bool_(apiObject())) return;
    py::object info = drv.attr("_masterInfo");
    if (!py::bool_(info)) info = drv.attr("getMasterInfo")();
    py::object product = info.attr("get")("Product Name");
    if (!py::bool_(product)) product = info.attr("get")("Product Code");
    debugLine("%s master connected to \"%s\": %s%s", drv.attr("driverName")(), address, product, serialSuffix(info));
}

void addActiveMasterDriver(py::object self, py::object address, py::object drv) {
    if (table(self, "_openMasters").contains(address)) refuse("Active master already registered for ", address);
    // A master's connect whose base driver began to close meanwhile (another thread's close,
    // whose removal of the family may be over already) registers nothing: the close cut the
    // connect off.
    if (kx::closedMeanwhile(drv)) refuse("Master ", address, ": the base driver was closed during the connect; "
                                                              "the master was not registered as active.");
    py::object family = drv.attr("getBaseDriverType")();
    table(self, "_openAddresses")[family].attr("append")(address);  // KeyError: family not registered
    table(self, "_openMasters")[address] = drv;
    table(self, "_ports")[address] = py::dict();
    logMasterConnected(address, drv);
}

void removeActiveMasterDriver(py::object self, py::object address, py::object force) {
    py::object drv = self.attr("getActiveMasterDriver")(address);
    py::dict ports = table(self, "_ports");
    py::object portTable = ports.attr("get")(address);
    RemovalSteps steps(force);
    if (py::bool_(portTable)) {
        if (!py::bool_(force)) refuse("Cannot remove active master ", address);
        // Each device driver unregisters its own port while it disconnects, so walk a snapshot;
        // a port that went meanwhile (a device's own disconnect or failed connect on another
        // thread) is left alone.
        for (auto port : py::list(portTable.attr("keys")())) {
            steps.run([&] {
                if (portTable.contains(port)) self.attr("removePort")(address, port, force);
            });
        }
    }
    if (py::bool_(drv.attr("connected")())) {
        if (!py::bool_(force)) refuse("Cannot remove active master ", address);
        steps.run([&] { kx::callOverridable(drv, "disconnect", py::none(), force, "removeDriverOrigin"_a = true); });
    }
    ports.attr("pop")(address);
    py::object removed = table(self, "_openMasters").attr("pop")(address);
    table(self, "_openAddresses")[removed.attr("getBaseDriverType")()].attr("remove")(address);
    debugLine("%s master \"%s\" disconnected", removed.attr("driverName")(), address);
    steps.finish();
}

// ---- ports ----------------------------------------------------------------------

py::object getPorts(py::object self, py::object address) {
    py::dict ports = table(self, "_ports");
    if (ports.contains(address)) return ports[address];
    return py::dict();
}

// A false value (None, or the empty table) when the address has no ports at all.
py::object checkActivePorts(py::object self, py::object address, py::object port) {
    py::object portTable = table(self, "_ports").attr("get")(address);
    if (!py::bool_(portTable)) return portTable;
    return py::bool_(portTable.contains(port));
}

py::tuple getPort(py::object self, py::object address, py::object port) {
    py::object portTable = table(self, "_ports").attr("get")(address);
    if (!py::bool_(portTable)) refuse("Cannot access port for inactive ", address);
    if (!portTable.contains(port)) {
        kx::raiseTarvosk("DriverException",
                         py::str("Port " + kx::toStr(port) + " not available for " + kx::toStr(address) + "."));
    }
    return py::make_tuple(portTable, portTable[port]);
}

py::object getPortDriver(py::object self, py::object address, py::object port) {
    return self.attr("_getPort")(address, port)[py::int_(1)];
}

py::list getPortDrivers(py::object self, py::object address) {
    if (py::bool_(address)) return py::list(self.attr("getPorts")(address).attr("values")());
    py::list result;
    for (auto item : table(self, "_ports")) {
        for (auto drv : item.second.attr("values")()) result.append(drv);
    }
    return result;
}

void addPort(py::object self, py::object address, py::object port, py::object drv) {
    // A device's connect whose master's base driver began to close meanwhile (another thread's
    // close, whose removal of the master's ports may be over already) registers nothing: the
    // close cut the connect off.
    if (kx::closedMeanwhile(py::getattr(drv, "master", py::none()))) {
        kx::raiseTarvosk("DriverException", py::str("Master " + kx::toStr(address) +
                                                    ": the base driver was closed during the connect; port " +
                                                    kx::toStr(port) + " not registered."));
    }
    if (py::bool_(self.attr("checkActivePorts")(address, port))) {
        kx::raiseTarvosk("DriverException", py::str("Master " + kx::toStr(address) + " has already active port " +
                                                    kx::toStr(port) + "."));
    }
    table(self, "_ports")[address][port] = drv;  // KeyError: address not active
}

// Whether the port of `address` is gone because the close of its master's base driver took it
// back: that close began during the calling thread's call, or is in progress (whoever runs it).
bool portTakenBackByClose(py::object self, py::object address, py::object port) {
    py::object portTable = table(self, "_ports").attr("get")(address);
    if (py::bool_(portTable) && portTable.contains(port)) return false;
    py::object master = table(self, "_masters").attr("get")(address);
    return !master.is_none() && kx::closedMeanwhile(master);
}

// force None: the port driver is unregistering itself and is not asked anything. A port that
// a close beside this call (or the close this call is part of) has taken back already counts
// as removed: the device's disconnect is done.
void removePort(py::object self, py::object address, py::object port, py::object force) {
    if (force.is_none() && portTakenBackByClose(self, address, port)) return;
    py::tuple found = self.attr("_getPort")(address, port);
    py::object portTable = found[0];
    py::object drv = found[1];
    if (!force.is_none() && py::bool_(drv.attr("connected")())) {
        if (!py::bool_(force)) refuse("Cannot remove active master ", address);
        kx::callOverridable(drv, "disconnect");
    }
    // A port driver disconnected just above has normally unregistered itself already.
    portTable.attr("pop")(port, py::none());
}

// ---- connected devices ------------------------------------------------------------

void addConnectedDev(py::object self, py::object aName, py::object aDev) { table(self, "_openDevs")[aName] = aDev; }

py::object getConnectedDev(py::object self, py::object aName) { return table(self, "_openDevs").attr("get")(aName); }

py::object removeConnectedDev(py::object self, py::object aName) {
    return table(self, "_openDevs").attr("pop")(aName);  // KeyError: not registered
}

py::list getConnectedDevs(py::object self) { return py::list(table(self, "_openDevs").attr("values")()); }

// Port numbers of one address, or every (address, port) key without an address.
py::list getConnectedDevPorts(py::object self, py::object address) {
    py::dict devs = table(self, "_openDevs");
    if (!py::bool_(address)) return py::list(devs.attr("keys")());
    py::list ports;
    for (auto item : devs) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        if (py::object(key[py::int_(0)]).equal(address)) ports.append(key[py::int_(1)]);
    }
    return ports;
}

}  // namespace

void addActiveOps(kx::ClassStatement &c) {
    c.method("getActiveMasterAddresses", &getActiveMasterAddresses);
    c.method("getActiveMasterDrivers", &getActiveMasterDrivers);
    c.method("getActiveMasterDriver", &getActiveMasterDriver, "address"_a);
    c.method("checkActiveMasterDriver", &checkActiveMasterDriver, "address"_a);
    c.method("getActiveDriverAddresses", &getActiveDriverAddresses, "drvType"_a);
    c.method("addActiveMasterDriver", &addActiveMasterDriver, "address"_a, "drv"_a);
    c.method("removeActiveMasterDriver", &removeActiveMasterDriver, "address"_a, "force"_a = false);
    c.method("addPort", &addPort, "address"_a, "port"_a, "drv"_a);
    c.method("removePort", &removePort, "address"_a, "port"_a, "force"_a = false);
    c.method("getPorts", &getPorts, "address"_a);
    c.method("checkActivePorts", &checkActivePorts, "address"_a, "port"_a);
    c.method("_getPort", &getPort, "address"_a, "port"_a);
    c.method("getPortDriver", &getPortDriver, "address"_a, "port"_a);
    c.method("getPortDrivers", &getPortDrivers, "address"_a = py::none());
    c.method("addConnectedDev", &addConnectedDev, "aName"_a, "aDev"_a);
    c.method("getConnectedDev", &getConnectedDev, "aName"_a);
    c.method("removeConnectedDev", &removeConnectedDev, "aName"_a);
    c.method("getConnectedDevs", &getConnectedDevs);
    c.method("getConnectedDevPorts", &getConnectedDevPorts, "address"_a = py::none());
}

}  // namespace tarvosk::registry
