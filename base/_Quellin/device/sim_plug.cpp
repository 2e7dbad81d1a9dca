// Sim: construction of the simulated device driver, plug-in into a port of a
// simulated master (with the port event a real master reports) and unplug.
#include "_Quellin/device/sim_device.hpp"
#include "common/number.hpp"
#include <cxxabi.h>

namespace quellin::device {
using namespace pybind11::literals;

namespace {

// A simulated device moves between the base driver's unplugged list and a port of a simulated
// master. simInit builds the core, registers the device as unplugged and plugs it in at once when
// a port was given. simPlugin chooses master and port, has addSimDevice seat the device, and
// finishPlugin then updates the master's per-port entries and reports a port event. simUnplug goes
// the other way and keeps the old master in _masterBak for the next plug-in. The core's _pluggedin
// flag makes the two calls alternate: a second call of the same kind throws.
constexpr long long preoperate = 6;  // IoddMasterDriver.Mode.PREOPERATE

// Port event codes by the master's event mode.
struct EventCode {
    int tmg;
    int std;
};
// One code pair serves both directions: pluginEvent sends it as DISAPPEARED, simUnplug as
// APPEARED. The number sent is 16 when _useTmgEvents is true and 0x1800 (6144) otherwise.
constexpr EventCode noDevice{16, 0x1800};
constexpr EventCode wrongVendor{67, 0x1802};
constexpr EventCode wrongDevice{68, 0x1803};

// The event type is ERROR in all cases; callers choose only the code pair and whether the
// condition appears or disappears.
void portEvent(py::handle master, py::handle port, EventCode code, const char *mode) {
    bool tmg = truthy(master.attr("core").attr("_useTmgEvents")());
    master.attr("triggerEvent")(port, tmg ? code.tmg : code.std, deviceEnum("EventType", "ERROR"),
                                deviceEnum("EventMode", mode));
}

// Compares by identity, so a different driver that merely compares equal does not count as a hit.
bool inList(py::handle list, py::handle item) {
    for (auto entry : list) {
        if (entry.is(item)) return true;
    }
    return false;
}

// The master to plug into (rule order of the plug-in).
py::object targetMaster(py::handle self, py::handle address, py::handle previous) {
    py::object baseDrv = self.attr("baseDrv");
    // A master driver passed in directly wins, then an address, then the previous master, and last
    // the only master there is.
    if (py::isinstance(address, modAttr("SimMasterDriver"))) return py::reinterpret_borrow<py::object>(address);
    if (truthy(address)) return baseDrv.attr("getSimMasterDrivers")(address);
    if (!previous.is_none()) return py::reinterpret_borrow<py::object>(previous);
    py::object masters = baseDrv.attr("getSimMasterDrivers")();
    if (!py::isinstance<py::list>(masters) && !py::isinstance<py::tuple>(masters)) return masters;
    // Without any master the call ends here too, since the length must be exactly 1.
    if (py::len(masters) != 1) fail("VelmiraException", "Only one simulation master allowed without specifying address.");
    return masters[py::int_(0)];
}

// The port event of a plug-in into a port in PREOPERATE or above.
void pluginEvent(py::handle self, py::handle master, py::handle port) {
    py::object mc = master.attr("core");
    // Below mode value 6 the port reports nothing about a plug-in.
    if (enumValue(mc.attr("_cfgPortMode")[port]) < preoperate) return;
    py::object core = self.attr("core");
    // Identity is compared only when the port has an inspection level set and _hasIolink gives
    // more than 0. The vendor goes first and each mismatch returns, so a device with both IDs
    // wrong raises only the vendor event.
    if (truthy(mc.attr("_cfgInspLevel")[port]) && kx::toInt<long long>(self.attr("_hasIolink")()) > 0) {
        if (!equals(mc.attr("_cfgVid")[port], core.attr("vendorId"))) return portEvent(master, port, wrongVendor, "APPEARED");
        if (!equals(mc.attr("_cfgDid")[port], core.attr("deviceId"))) return portEvent(master, port, wrongDevice, "APPEARED");
    }
    // Reached when the IDs match or are not checked: the missing-device error of this port is
    // over.
    portEvent(master, port, noDevice, "DISAPPEARED");
}

// Steps of the plug-in after the device took the port's slot.
void finishPlugin(py::handle self, py::handle master, py::handle port) {
    py::object core = self.attr("core");
    self.attr("baseDrv").attr("_deleteUnpluggedSimDevice")(self);
    py::object mc = master.attr("core");
    // On a port that is not activated the two lengths keep their former values.
    if (truthy(mc.attr("_cfgPortMode")[port].attr("activated")())) {
        mc.attr("_cfgPdInBytes")[port] = core.attr("pdInByteLength");
        mc.attr("_cfgPdOutBytes")[port] = core.attr("pdOutByteLength");
    }
    self.attr("iodd").attr("_logger").attr("info")("Attached simulation device to master \"%s\".", master.attr("address"));
    core.attr("_pluggedin") = true;
    core.attr("_masterBak") = py::none();
    py::object pdOutLen = core.attr("pdOutByteLength");
    // The output buffer becomes zeros of the device's length, so a length of 4 gives four zero
    // bytes; a length of 0 leaves the old entry in place.
    if (truthy(pdOutLen)) {
        mc.attr("pdOut")[port] = byteArray(pdOutLen);
    }
    // The event goes last, when _pluggedin, lengths and output buffer already describe the new
    // device.
    pluginEvent(self, master, port);
}

}  // namespace

void simInit(py::object self, py::object master, py::object port, py::object iodd, py::object baseDrv,
             py::object content) {
    self.attr("core") = modAttr("SimCore")(master, port, iodd, baseDrv, content);
    modAttr("Corvane").attr("__init__")(self, master, port, iodd, baseDrv);
    // A device built with content stops here: it is neither registered as unplugged nor plugged
    // in, even when a port was given.
    if (truthy(content)) return;
    self.attr("baseDrv").attr("addUnpluggedSimDevice")(self);
    if (!port.is_none()) self.attr("plugin")();
}

void simPlugin(py::object self, py::object address, py::object port) {
    self.attr("checkValid")();
    py::object core = self.attr("core");
    if (truthy(core.attr("_pluggedin"))) {
        fail("VelmiraException", "Simulation device already plugged in: " + text(self.attr("master").attr("address")) +
                                     " port " + text(self.attr("port")) + ". Unplug first.");
    }
    // A device that was unplugged has its former master in _masterBak; it is used only while that
    // master is still valid.
    py::object previous = self.attr("master");
    if (previous.is_none()) {
        py::object bak = core.attr("_masterBak");
        previous = (!bak.is_none() && truthy(bak.attr("isValid")())) ? bak : py::object(py::none());
    }
    py::object master = targetMaster(self, address, previous);
    if (port.is_none()) {
        port = self.attr("port");
        // Without a port argument the device keeps its own port unless it has none or changes
        // masters. A device last on port 3 of "sim" returns to port 3 there, but gets a fresh port
        // when plugged into another address.
        bool moves = !previous.is_none() && !equals(previous.attr("address"), master.attr("address"));
        if (port.is_none() || moves) port = master.attr("getSimNewPort")();
    }
    py::object options = modAttr("IoddBaseDriver").attr("getDriverOptions")(self.attr("iodd").attr("driverOptions"), "Sim");
    // Both options are negative, so the flags are their inverse: with neither option set, defaults
    // and zero filling are on.
    core.attr("readDefaultIfEmpty") = py::bool_(!truthy(options.attr("get")("noDefaults", false)));
    core.attr("readZeroIfEmpty") = py::bool_(!truthy(options.attr("get")("noZeroInit", false)));
    py::object baseDrv = self.attr("baseDrv");
    // Taken before addSimDevice changes anything, because the rollback below needs the state from
    // before the plug-in.
    bool wasRegistered = inList(baseDrv.attr("_simUnassignedDeviceDrivers"), self);
    py::object oldMaster = self.attr("master"), oldPort = self.attr("port"), oldBak = core.attr("_masterBak");
    master.attr("addSimDevice")(self, port);

    // From here the device holds the port's slot: when a later step fails, the port
    // is given free again and the device is left unplugged as it was.
    try {
        finishPlugin(self, master, port);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // The slot is freed only if this very driver still holds it, so another device on that
        // port stays untouched.
        if (master.attr("core").attr("_simDeviceDrivers").attr("get")(port).is(self)) {
            master.attr("core").attr("_unplugSimDevice")(self);
        }
        core.attr("_pluggedin") = false;
        // Driver and core each carry their own master and port, so both pairs are put back.
        self.attr("master") = oldMaster;
        core.attr("master") = oldMaster;
        self.attr("port") = oldPort;
        core.attr("port") = oldPort;
        core.attr("_masterBak") = oldBak;
        // Registers the device again only if it was listed before and a failed step took it out,
        // which avoids a duplicate entry.
        if (wasRegistered && !inList(baseDrv.attr("_simUnassignedDeviceDrivers"), self)) {
            baseDrv.attr("addUnpluggedSimDevice")(self);
        }
        throw;
    }
}

void simUnplug(py::object self, py::object force) {
    py::object core = self.attr("core");
    if (!truthy(core.attr("_pluggedin"))) fail("VelmiraException", "Simulation device already unplugged");
    // Runs before any change, so an exception from it leaves the device plugged in.
    core.attr("_checkActiveConnection")(force);
    // Read before the calls below, which may change them; the log text, _masterBak and the event
    // still need the old values.
    py::object port = self.attr("port");
    py::object master = self.attr("master");
    self.attr("baseDrv").attr("addUnpluggedSimDevice")(self);
    master.attr("core").attr("_unplugSimDevice")(self);
    self.attr("iodd").attr("_logger").attr("info")("Detached simulation device from master \"%s\".", master.attr("address"));
    core.attr("_pluggedin") = false;
    core.attr("_masterBak") = master;
    // The missing device is reported only if it was connected and the port mode is 6 or higher.
    if (truthy(core.attr("_connected")) && enumValue(master.attr("core").attr("_cfgPortMode")[port]) >= preoperate) {
        portEvent(master, port, noDevice, "APPEARED");
    }
}

void simCheckValid(py::object self) { self.attr("core").attr("checkValid")(); }

// Answers from the master's per-port list, which holds -1 for a newly added port; the second
// argument has no influence.
py::object simHasIolinkPort(py::object self, py::object) {
    return self.attr("master").attr("core").attr("_iolMode")[self.attr("port")];
}

}  // namespace quellin::device
