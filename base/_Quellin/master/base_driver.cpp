// SimBaseDriver: the driver family "Sim". It keeps the simulated masters by address,
// creates them (one, "sim", already when it is constructed), finds and discovers
// them, and takes the simulation down when a master is removed or the driver closes.
#include "_Quellin/master/sim_master.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"
#include "common/exchange_mark.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Creation, lookup, discovery and removal of simulated masters all work on one dict,
// _simMasterDrivers, keyed by address. The constructor sets up empty stores, runs the framework
// constructor, registers the driver and then creates the first master, closing itself again if
// that fails. Closing forces out the masters and then the unplugged devices before the framework
// close. Most steps call each other through Python attributes, so overrides in a subclass take
// part.
py::object frameworkBase() { return modAttr("IoddBaseDriver"); }
py::object registry(py::handle self) { return self.attr("commonDrivers"); }
// The cast hands back the same dict, not a copy, so writing to the result changes the driver's
// store.
py::dict masters(py::handle self) { return self.attr("_simMasterDrivers").cast<py::dict>(); }

std::string driverName() { return "Sim"; }

// The framework close: inactive, and the family leaves the registry.
void frameworkClose(py::object self) { frameworkBase().attr("close")(self); }

void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    // Set before the check below, so checkValid on a refused instance finds the flag and reports
    // it as invalid.
    self.attr("_active") = false;
    // The check goes by class: a second driver of the same type is refused while one is active.
    if (truthy(registry(self).attr("checkBaseDriverActive")(py::type::of(self)))) {
        fail("DriverException", driverName() + " already active.");
    }
    self.attr("_version") = "1.8.0";
    self.attr("_build") = "0010";
    self.attr("_datum") = "2025/09/05";
    self.attr("_simMasterDrivers") = py::dict();
    self.attr("_simMasters") = py::dict();
    self.attr("_simUnassignedDeviceDrivers") = py::list();
    self.attr("_simUnassignedDevices") = py::list();
    if (options.is_none()) options = py::dict();
    py::object initMaster = dictGet(options, "initMaster", py::str("sim"));
    py::object eventMode = dictGet(options, "masterEventMode", py::str("TMG"));
    // A bad event mode raises ValueError here, before the driver enters the registry, so there is
    // nothing to undo.
    modAttr("SimMasterCore").attr("checkMasterEventMode")(eventMode);
    frameworkBase().attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_active") = true;
    registry(self).attr("addBaseDriver")(self);
    // A missing entry means "sim", while a falsy one such as an empty string gives a driver
    // without any master.
    if (!truthy(initMaster)) return;
    try {
        self.attr("createSimMasterDriver")(initMaster, 16, eventMode, options);
    } catch (py::error_already_set &) {
        // The driver is already registered and active at this point; without the close, a failed
        // constructor would leave it there and block the next attempt.
        self.attr("close")();
        throw;
    }
}

void checkValid(py::object self) {
    if (!truthy(self.attr("_active"))) {
        fail("DriverException", "Simulation base and its components are invalid. Please create new simulation components!");
    }
}

// Removes every simulated master (with its devices) and releases the unplugged
// devices; the framework close runs also when one of these steps fails.
void close(py::object self) {
    kx::BaseClose closing(self);
    if (closing.later()) return;
    closing.run([&] {
        try {
            // Works on a copy of the keys, because each removal pops an entry and Python refuses
            // to iterate over a dict that changes its size.
            for (auto address : py::list(masters(self).attr("keys")())) {
                // With force, attached devices and open connections do not stop the removal.
                self.attr("removeSimMasterDriver")(address, "force"_a = true);
            }
            // Copied for the same reason: removing a device may shorten the list that is being
            // walked.
            for (auto drv : kx::listCopy(self.attr("_simUnassignedDeviceDrivers"))) {
                self.attr("removeUnpluggedSimDevice")(drv, "force"_a = true);
            }
            self.attr("_simUnassignedDeviceDrivers").attr("clear")();
            self.attr("_simUnassignedDevices").attr("clear")();
            self.attr("_simMasters") = py::dict();
        } catch (py::error_already_set &) {
            frameworkClose(self);
            throw;
        }
        frameworkClose(self);
    });
}

py::object getMaster(py::object self, py::object target, py::object options, py::object connect) {
    py::object address = frameworkBase().attr("_targetToAddress")(target);
    py::object master;
    try {
        master = self.attr("getSimMasterDrivers")(address);
    } catch (py::error_already_set &err) {
        // Only the simulation's own exception, such as an unknown address, becomes
        // CouldNotOpenMasterException with the same text; other errors pass unchanged.
        if (!caught(err, "VelmiraException")) throw;
        kx::raiseTarvosk("CouldNotOpenMasterException", py::str(err.value()));
    }
    if (truthy(connect)) master.attr("connect")(options);
    return master;
}

py::object discover(py::object self, py::object address, py::object options, py::object match) {
    py::module_ time = py::module_::import("time");
    double t0 = kx::toFloat(time.attr("time")());
    py::list found;
    if (!truthy(address)) {
        for (auto item : masters(self)) found.append(item.second);
    } else if (truthy(self.attr("isSimMasterDriver")(address))) {
        found.append(masters(self)[address]);
    }
    py::list records;
    for (auto master : found) records.append(master.attr("getIoddMasterBridge")());
    {
        // The lock covers only the statistics; the measured time runs from the start of the call
        // and includes building the records.
        HeldLock lock(self.attr("_threadLock"));
        py::object stat = self.attr("_getStat")(driverName());
        double dt = kx::toFloat(time.attr("time")()) - t0;
        stat.attr(truthy(address) ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add")(dt);
    }
    // The shape of the result depends on the call: discover("sim") gives the bare record,
    // discover() gives a list even when there is only one master.
    if (truthy(address) && records.size() == 1) return records[0];
    return records;
}

void discoveryBlink(py::object self, py::object target) {
    fail("DriverException", "Simulator does not support discovery blinking");
}

bool isSimMasterDriver(py::object self, py::object address) { return masters(self).contains(address); }

py::list getSimMasterAddresses(py::object self) { return py::list(masters(self).attr("keys")()); }

py::object getSimMasterDrivers(py::object self, py::object address) {
    py::dict all = masters(self);
    // Without an address the result is a list in every case, also for one master or none.
    if (address.is_none()) return py::list(all.attr("values")());
    py::list wanted;
    // A string is wrapped as a whole; list("sim") would look for "s", "i" and "m".
    if (py::isinstance<py::str>(address)) wanted.append(address);
    else wanted = py::list(address);
    py::list collected;
    for (auto addr : wanted) {
        // One unknown address fails the whole request, even if the others exist.
        if (!all.contains(addr)) fail("VelmiraException", "Simulation master \"" + text(addr) + "\" not found.");
        collected.append(all[addr]);
    }
    // A single hit comes back bare, also when the caller passed a list with one address.
    if (collected.size() == 1) return collected[0];
    return collected;  // two or more masters, or none asked for
}

void checkAddress(py::object self, py::object address) {
    if (masters(self).contains(address)) fail("VelmiraException", "Simulation master is already existing: " + text(address));
}

// An omitted event mode means the master's own default, "TMG".
py::object createSimMasterDriver(py::object self, py::object address, py::object numPorts, py::object eventMode,
                                 py::object options) {
    if (eventMode.is_none()) eventMode = py::str("TMG");
    // Refuses a duplicate before a master object is built. addSimMasterDriver repeats the check
    // for callers that bring their own master.
    self.attr("_checkAddress")(address);
    py::object master = modAttr("SimMasterDriver")(self, address, options, false, numPorts, eventMode);
    self.attr("addSimMasterDriver")(master);
    return master;
}

void addSimMasterDriver(py::object self, py::object master) {
    py::object address = master.attr("address");
    self.attr("_checkAddress")(address);
    // The key is the address the master itself reports.
    masters(self)[address] = master;
}

void removeSimMasterDriver(py::object self, py::object address, py::object force) {
    py::dict all = masters(self);
    if (!all.contains(address)) fail("VelmiraException", "Simulation master not found: " + text(address));
    py::object master = all[address];
    py::list sims = master.attr("getSimDevices")();
    // Without force the refusal comes before any change, so the master and its devices stay as
    // they are.
    if (sims.size() > 0 && !truthy(force)) {
        fail("VelmiraException",
             "Simulation master has attached devices: " + text(address) + ". Use force to remove also the devices.");
    }
    // The list holds device cores, while removeSimDevice takes the driver, which each core reaches
    // through _simdrv.
    for (auto dev : sims) master.attr("removeSimDevice")(dev.attr("_simdrv"), force);
    py::object core = master.attr("core");
    if (truthy(master.attr("connected")())) {
        kx::callOverridable(master, "disconnect", py::none(), force);
        // The flag is cleared here as well, so the master counts as unconnected whatever an
        // overridden disconnect did.
        core.attr("_connected") = false;
    }
    if (truthy(master.attr("pluggedin")())) master.attr("unplug")();
    // The master leaves the dict only after devices, connection and plug state are dealt with. If
    // one of those steps throws, it is still listed and can be removed again.
    all.attr("pop")(master.attr("address"));
    // The default None makes a missing entry harmless, unlike the pop above, whose key is expected
    // to exist.
    self.attr("_simMasters").attr("pop")(address, py::none());
    py::object reg = registry(self);
    py::object apiMaster = reg.attr("getIoddMaster")(py::type::of(self), address);
    if (!apiMaster.is_none()) reg.attr("removeIoddMaster")(apiMaster);
    // From here on the core's isValid is false and its checkValid throws, for callers that still
    // hold a reference.
    core.attr("_valid") = false;
    // The registry may have let the master go already (its family removed by the registry).
    if (truthy(reg.attr("checkMasterDriver")(address)) && reg.attr("getMasterDriver")(address).is(master)) {
        reg.attr("removeMasterDriver")(address, force);
    }
    logInfo("Removed simulation master \"%s\".", master.attr("address"));
}

py::str staticDriverName() { return py::str(driverName()); }

py::object getMasterDriverType() { return modAttr("SimMasterDriver"); }

// Always available: location "sim", no library, no error.
py::tuple exist(py::object searchPaths) { return py::make_tuple("sim", true, py::none(), py::none()); }

}  // namespace

void defineSimBaseDriver(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    ClassStatement c(m, "SimBaseDriver", py::make_tuple(modAttr("IoddBaseDriver")), "IODD simulation base driver.");
    // A class attribute, not one per instance: the SimMasterCore constructor counts it up, so the
    // first master gets 1 and the numbering goes on across drivers.
    c.attr("_masterSerial", py::int_(0));
    c.init(&baseInit, "driverPaths"_a = py::none(), "options"_a = py::none(), "portNumbering"_a = 0);
    c.method("checkValid", &checkValid);
    c.method("close", &close);
    c.method("getMaster", &getMaster, "target"_a, "options"_a = py::none(), "connect"_a = false);
    c.method("discover", &discover, "address"_a = py::none(), "options"_a = py::none(), "match"_a = py::none());
    c.method("discoveryBlink", &discoveryBlink, "target"_a);
    c.method("isSimMasterDriver", &isSimMasterDriver, "address"_a);
    // Supplies the operations for unplugged devices that close, simInit and simPlugin call by
    // name.
    addUnpluggedDeviceOps(c);
    c.method("getSimMasterAddresses", &getSimMasterAddresses);
    c.method("getSimMasterDrivers", &getSimMasterDrivers, "address"_a = py::none());
    // The port count has no default here, whereas the constructor passes 16 for its initial
    // master.
    c.method("createSimMasterDriver", &createSimMasterDriver, "address"_a, "numPorts"_a,
             "masterEventMode"_a = py::none(), "options"_a = py::none());
    c.method("addSimMasterDriver", &addSimMasterDriver, "master"_a);
    c.method("removeSimMasterDriver", &removeSimMasterDriver, "address"_a, "force"_a = false);
    c.method("_checkAddress", &checkAddress, "address"_a);
    c.staticmethod("driverName", &staticDriverName);
    c.staticmethod("getMasterDriverType", &getMasterDriverType);
    c.staticmethod("exist", &exist, "searchPaths"_a = py::none());
    // The order differs from the registration above and includes names added by
    // addUnpluggedDeviceOps, so keep the list in step when a method is added or renamed.
    c.orderAs({"_masterSerial", "__init__", "checkValid", "close", "getMaster", "discover", "discoveryBlink",
               "isSimMasterDriver", "addUnpluggedSimDevice", "getUnpluggedSimDevices", "removeUnpluggedSimDevice",
               "getSimMasterAddresses", "getSimMasterDrivers", "createSimMasterDriver", "addSimMasterDriver",
               "removeSimMasterDriver", "_checkAddress", "_deleteUnpluggedSimDevice", "driverName",
               "getMasterDriverType", "exist"});
    c.create();
}

}  // namespace quellin
