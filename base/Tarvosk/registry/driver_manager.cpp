// CommonDriverManager: the process-wide registry of base drivers (one per driver
// family, keyed by the exact class of the base driver), of the outside API's master
// objects and of the registered master drivers (keyed by master address).
#include "Tarvosk/registry/registry.hpp"

#include "common/exchange_mark.hpp"
#include "common/failure.hpp"

#include <cxxabi.h>

namespace tarvosk::registry {
using namespace pybind11::literals;

// Looked up on the class at each call and not cached, so an API object set later is used from the
// next debug line on.
py::object apiObject() { return kx::tarvosk().attr("CommonDriverManager").attr("iodd"); }

// The subject may be any Python object, since kx::toStr renders it. With the default suffix,
// refuse("No master registered for ", 5) raises "No master registered for 5.". It never returns,
// so callers go on without an else branch.
void refuse(const char *prefix, py::handle subject, const char *suffix) {
    kx::raiseTarvosk("DriverException", py::str(prefix + kx::toStr(subject) + suffix));
}

// Without force nothing is caught, so the caller stops at its first failing step, before its later
// table changes.
void RemovalSteps::run(const std::function<void()> &step) {
    if (!forced_) {
        step();
        return;
    }
    try {
        step();
    } catch (abi::__forced_unwind &) {
        // Thread cancellation in glibc unwinds the stack with this exception. A catch (...) that
        // ends without rethrowing it aborts the process, so it has to pass before the general
        // handler.
        throw;
    } catch (...) {
        py::error_already_set failure = kx::anyFailure();  // a request to stop goes on
        // Only the first failure is kept for finish(). Later ones are merely logged, inside a
        // cleanup step of their own because the logging call can fail too.
        if (!first_) first_ = std::move(failure);
        else kx::cleanupStep([&] { debugLine("removal goes on after a further failure: %s", failure.value()); });
    }
}

// Does nothing when no step failed, so a removal can call it more than once, as removeBaseDriver
// does before and after it drops the family.
void RemovalSteps::finish() {
    if (!first_) return;
    std::optional<py::error_already_set> first = std::move(first_);
    // A moved-from optional still counts as holding a value. Without the reset, a second finish()
    // would throw an emptied exception.
    first_.reset();
    throw std::move(*first);
}

namespace {

// Py_TYPE gives a borrowed reference to the exact class, so it is borrowed here and not stolen. A
// subclass instance therefore gets a key different from its parent's.
py::object classOf(py::handle obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
}

void managerInit(py::object self) {
    // `_drivers`, `_addresses`, `_openAddresses` and `_ioddmasters` are keyed by driver family,
    // `_masters`, `_openMasters` and `_ports` by master address. table() casts to py::dict, which
    // hands out the same dict and no copy, so writes through it change the registry.
    for (const char *name : {"_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
                             "_ioddmasters", "_openDevs"}) {
        self.attr(name) = py::dict();
    }
}

// ---- base drivers ------------------------------------------------------------

bool checkBaseDriverActive(py::object self, py::object drvType) { return table(self, "_drivers").contains(drvType); }

// A live view: later registrations and removals show in it.
py::object getBaseDrivers(py::object self) { return self.attr("_drivers").attr("values")(); }

py::object getBaseDriver(py::object self, py::object drvType) {
    py::dict drivers = table(self, "_drivers");
    // The message calls driverName() on the class itself, so drvType has to be a class on which
    // that works without an instance.
    if (!drivers.contains(drvType)) refuse("No driver registered for ", drvType.attr("driverName")());
    return drivers[drvType];
}

// A family exists in four tables at once, and removeBaseDriver pops the same four. The later
// registrations index these entries directly, so a family missing from one of them ends in a
// KeyError there.
void addBaseDriver(py::object self, py::object drv) {
    py::object type = classOf(drv);
    if (table(self, "_drivers").contains(type)) refuse("Driver already registered: ", drv.attr("driverName")());
    table(self, "_drivers")[type] = drv;
    table(self, "_addresses")[type] = py::list();
    table(self, "_openAddresses")[type] = py::list();
    table(self, "_ioddmasters")[type] = py::dict();
    debugLine("Opened base driver \"%s\".", drv.attr("driverName")());
}

// ---- API master objects --------------------------------------------------------

py::object getIoddMaster(py::object self, py::object baseType, py::object address) {
    py::object masters = table(self, "_ioddmasters").attr("get")(baseType);
    // An unknown family and a family without API masters both give None here.
    if (!py::bool_(masters)) return py::none();
    return masters.attr("get")(address);
}

py::list getIoddMasters(py::object self) {
    py::list result;
    for (auto item : table(self, "_ioddmasters")) {
        for (auto master : py::reinterpret_borrow<py::dict>(item.second)) result.append(master.second);
    }
    return result;
}

// Family (base driver class) and address of an API master object.
std::pair<py::object, py::object> ioddMasterKey(py::handle master) {
    return {master.attr("_master").attr("getBaseDriverType")(), master.attr("address")};
}

void addIoddMaster(py::object self, py::object master) {
    auto [family, address] = ioddMasterKey(master);
    // An unregistered family passes this check, because getIoddMaster answers None for it as well.
    // It fails at the lookup below, before anything is stored.
    if (!self.attr("getIoddMaster")(family, address).is_none()) refuse("Master already registered for ", address);
    py::object masters = table(self, "_ioddmasters")[family];  // KeyError: family not registered
    masters[address] = master;
}

void removeIoddMaster(py::object self, py::object master) {
    auto [family, address] = ioddMasterKey(master);
    // An unregistered family is refused here too, so the pop below finds both the family and the
    // address.
    if (self.attr("getIoddMaster")(family, address).is_none()) refuse("No master registered for ", address);
    table(self, "_ioddmasters")[family].attr("pop")(address);
}

// ---- registered master drivers --------------------------------------------------

py::object getDriverAddresses(py::object self, py::object drvType) {
    // A known family gets the stored list itself, which shrinks as its masters are removed.
    // removeBaseDriver relies on that: it walks a copy and then tests this list to see whether a
    // master stayed. An unknown family gets a new list, and appending to that registers nothing.
    py::dict addresses = table(self, "_addresses");
    if (addresses.contains(drvType)) return addresses[drvType];
    return py::list();
}

// A snapshot, unlike the view from getBaseDrivers, so callers can register or remove masters while
// they walk it.
py::list getMasterAddresses(py::object self) { return py::list(table(self, "_masters").attr("keys")()); }

py::list getMasterDrivers(py::object self) { return py::list(table(self, "_masters").attr("values")()); }

py::object getMasterDriver(py::object self, py::object address) {
    py::dict masters = table(self, "_masters");
    if (!masters.contains(address)) refuse("No master registered for ", address);
    return masters[address];
}

bool checkMasterDriver(py::object self, py::object address) { return table(self, "_masters").contains(address); }

void addMasterDriver(py::object self, py::object address, py::object drv) {
    if (table(self, "_masters").contains(address)) refuse("Master already registered for ", address);
    // A master made while its base driver closes (on another thread) is not registered: the
    // close's removal of the family may be over already.
    if (kx::closedMeanwhile(drv)) refuse("Master ", address, ": the base driver was closed while the master was "
                                                              "made; the master was not registered.");
    py::object family = drv.attr("getBaseDriverType")();
    // The append comes before the `_masters` entry, so an unregistered family raises while both
    // tables are still unchanged.
    table(self, "_addresses")[family].attr("append")(address);  // KeyError: family not registered
    table(self, "_masters")[address] = drv;
}

}  // namespace

// The registry's operations call one another by these Python names through self.attr, for instance
// getMasterDriver from removeMasterDriver, so a name changed here has to change at those calls as
// well.
void addDriverOps(kx::ClassStatement &c) {
    c.init(&managerInit);
    c.method("checkBaseDriverActive", &checkBaseDriverActive, "drvType"_a);
    c.method("getBaseDrivers", &getBaseDrivers);
    c.method("getBaseDriver", &getBaseDriver, "drvType"_a);
    c.method("addBaseDriver", &addBaseDriver, "drv"_a);
    c.method("getIoddMaster", &getIoddMaster, "baseType"_a, "address"_a);
    c.method("getIoddMasters", &getIoddMasters);
    c.method("addIoddMaster", &addIoddMaster, "master"_a);
    c.method("removeIoddMaster", &removeIoddMaster, "master"_a);
    c.method("getDriverAddresses", &getDriverAddresses, "drvType"_a);
    c.method("getMasterAddresses", &getMasterAddresses);
    c.method("getMasterDrivers", &getMasterDrivers);
    c.method("getMasterDriver", &getMasterDriver, "address"_a);
    c.method("checkMasterDriver", &checkMasterDriver, "address"_a);
    c.method("addMasterDriver", &addMasterDriver, "address"_a, "drv"_a);
}

}  // namespace tarvosk::registry
