// SimMasterCore: device listing and the per-port configuration (pin modes, data
// storage, IO-Link revision, validation and process-data lengths), with the
// wrong-device check that a real master makes when a port enters IO-Link.
#include "_Quellin/master/sim_master.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Lists the devices of the simulated master and manages the settings of its ports, which live in
// per-port lists on the core (_cfgPortMode, _cfgVid and others) indexed by port number.
// setPortConfig fills these lists, and getPortConfig and the data-storage queries read them back.
// getDevices can call setPortConfig to activate ports before it lists them, so a listing may
// change the configuration. An entry for a new port has five fields; an entry for a device has the
// same five followed by its identification and its page 1 data.
py::tuple newPortEntry(py::handle self, py::handle port) {
    return py::make_tuple(self, self.attr("address"), port, self.attr("productName"), self.attr("productCode"));
}

py::list getDevices(py::object self, py::object maxNum, py::object ports, py::object options) {
    py::list result;
    // A master that is not plugged in lists nothing and raises no error.
    if (!truthy(self.attr("_pluggedin"))) return result;
    if (options.is_none()) options = py::dict();
    py::object onlyConnected = dictGet(options, "onlyConnected", py::none());
    py::object onlyActive = dictGet(options, "onlyActive", py::bool_(true));
    py::object identIndexes = dictGet(options, "identIndexes", py::none());
    py::object newPort = dictGet(options, "newPort", py::bool_(false));
    // Any value other than "off" switches activation on.
    bool activatePorts = dictGet(options, "activatePorts", py::str("on")).not_equal(py::str("off"));
    py::object portMode = masterBase().attr("Mode").attr("fromStr")(dictGet(options, "portMode", py::str("operate")));
    // Without a port, the first free one is offered. A given port is offered if it holds no
    // device; if it is occupied, control falls through to the normal listing.
    if (truthy(newPort)) {
        if (ports.is_none()) {
            result.append(newPortEntry(self, self.attr("getSimNewPort")()));
            return result;
        }
        if (!self.attr("getSimDevicePorts")().contains(ports)) {
            result.append(newPortEntry(self, ports));
            return result;
        }
    }
    // Must come before the look-up below, because onlyActive defaults to true and would filter out
    // devices on ports not yet activated.
    if (activatePorts) {
        for (auto port : self.attr("_parsePorts")(ports)) {
            // Only the mode is passed, so the registered defaults apply to the rest: for a port
            // activated here, inspection level, vendor and device ID and data-storage mode are
            // reset, not kept.
            if (!truthy(self.attr("getPortMode")(port).attr("activated")())) self.attr("setPortConfig")(port, portMode);
        }
    }
    // The last two arguments are unlist and raiseException: the result is always a list, and
    // requested ports without device are skipped.
    py::object sims = self.attr("getSimDevices")(ports, onlyConnected, onlyActive, false, false);
    for (auto sim : sims) {
        py::object simdrv = sim.attr("_simdrv");
        py::object port = simdrv.attr("port");
        py::object ident = sim.attr("_readDeviceIdentification")(identIndexes);
        py::object page1 = sim.attr("_readPage1")();
        result.append(py::make_tuple(self, self.attr("address"), port, self.attr("productName"),
                                     self.attr("productCode"), ident, page1));
    }
    return result;
}

py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger) {
    py::list result;
    py::dict slots = self.attr("_simDevices");
    for (auto port : self.attr("_parsePorts")(ports)) {
        // An empty slot adds an empty dict, so entries stay aligned with the parsed ports.
        if (slots.contains(port)) result.append(slots[port].attr("_dev").attr("getDeviceInfo")(identIndexes));
        else result.append(py::dict());
    }
    // A single entry is unwrapped unless the caller passed a list; a one-element list therefore
    // gets a list back.
    if (result.size() == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

// Returns -1 for a port without device, which callers must tell apart from the mode's own answer
// by testing for a value above 0.
py::object hasIolink(py::object self, py::object port) {
    if (!self.attr("getSimDevicePorts")().contains(port)) return py::int_(-1);
    return masterBase().attr("_hasIolink")(self.attr("getPortMode")(port));
}

bool iolActive(py::handle self, py::handle port) {
    return kx::toInt<long long>(self.attr("hasIolink")(port)) > 0;
}

// None means "keep the stored setting".
void storeIfGiven(py::handle self, const char *list, py::handle port, py::handle value) {
    if (!value.is_none()) self.attr(list)[port] = value;
}

py::tuple setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                        py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel, py::object vid,
                        py::object did, py::object lastPort, py::object noLock) {
    self.attr("checkValid")();
    port = pyInt(port);
    // Missing values are filled from the stored ones first, so the check below judges the
    // combination that will really be in force.
    if (inspLevel.is_none()) inspLevel = self.attr("_cfgInspLevel")[port];
    if (vid.is_none()) vid = self.attr("_cfgVid")[port];
    if (did.is_none()) did = self.attr("_cfgDid")[port];
    // Runs before the first store, so a configuration that raises here leaves all lists as they
    // were.
    masterBase().attr("checkValidationCfg")(inspLevel, vid, did);
    // Has to be taken before the new pin mode is stored; afterwards a step into IO-Link could not
    // be told from a port that was already there.
    bool oldIol = iolActive(self, port);
    storeIfGiven(self, "_cfgDsMode", port, dsCfg);
    storeIfGiven(self, "_cfgIolRev", port, iolVer);
    storeIfGiven(self, "_cfgInspLevel", port, inspLevel);
    storeIfGiven(self, "_cfgVid", port, vid);
    storeIfGiven(self, "_cfgDid", port, did);
    storeIfGiven(self, "_cfgDioMode", port, pinDIO);
    if (!pinCQ.is_none()) {
        self.attr("_cfgPortMode")[port] = pinCQ;
        // Derived from the pin mode and updated with it, so the two lists agree.
        self.attr("_iolMode")[port] = masterBase().attr("_hasIolink")(pinCQ);
    }
    storeIfGiven(self, "_cfgPdInBytes", port, inBytes);
    storeIfGiven(self, "_cfgPdOutBytes", port, outBytes);

    py::object event = py::none();
    py::object simdrv = py::none();
    // iolActive is true only for a port with a device, so the driver fetched below exists.
    if (truthy(inspLevel) && !oldIol && iolActive(self, port)) {
        // Only the step into IO-Link communication meets the device; a vendor mismatch wins.
        simdrv = self.attr("_getSimDrv")(port);
        py::object dev = simdrv.attr("core");
        bool tmg = truthy(self.attr("_useTmgEvents")());
        // The event mode picks the number pair. With TMG events a wrong vendor gives 67 and a
        // wrong device alone 68; if both differ, the result is 67.
        if (vid.not_equal(dev.attr("vendorId"))) event = py::int_(tmg ? 67 : 6146);
        else if (did.not_equal(dev.attr("deviceId"))) event = py::int_(tmg ? 68 : 6147);
    }
    // The truth test comes first because pinCQ may be None, which has no activated method.
    if (truthy(pinCQ) && truthy(pinCQ.attr("activated")())) {
        // An activated port always takes the process-data lengths of its device.
        if (simdrv.is_none()) simdrv = self.attr("_getSimDrv")(port);
        // Overwrites the lengths stored above: with the default of 32 and a device of 2 input
        // bytes, the port ends up with 2. Without a device the given lengths stay.
        if (!simdrv.is_none()) {
            self.attr("_cfgPdInBytes")[port] = simdrv.attr("core").attr("pdInByteLength");
            self.attr("_cfgPdOutBytes")[port] = simdrv.attr("core").attr("pdOutByteLength");
        }
    }
    // A mismatch does not raise and does not undo the configuration; it is reported as the first
    // item, which is None otherwise.
    return py::make_tuple(event, port, inspLevel, vid, did);
}

// "1.1" for IOL_11: the revision as two (or more) upper-case hex digits joined by ".".
py::str revisionText(py::handle rev) {
    // 17 is formatted as "11", and join runs over its characters to give "1.1"; 16 gives "1.0".
    py::str digits = py::str("{:02X}").format(pyInt(rev));
    return py::str(".").attr("join")(digits);
}

py::dict getPortConfig(py::object self, py::object port) {
    py::int_ p = pyInt(port);
    py::dict cfg;
    // A port number beyond the last port gives an empty dict instead of an index error.
    if (p >= self.attr("numPorts")) return cfg;
    cfg["modeCQ"] = self.attr("_cfgPortMode")[p];
    cfg["modeDIO"] = self.attr("_cfgDioMode")[p];
    cfg["iolRev"] = revisionText(self.attr("_cfgIolRev")[p]);
    cfg["DS"] = self.attr("_cfgDsMode")[p];
    cfg["inspLevel"] = self.attr("_cfgInspLevel")[p];
    cfg["vid"] = self.attr("_cfgVid")[p];
    cfg["did"] = self.attr("_cfgDid")[p];
    cfg["inBytes"] = self.attr("_cfgPdInBytes")[p];
    cfg["outBytes"] = self.attr("_cfgPdOutBytes")[p];
    cfg["status"] = "ok";
    return cfg;
}

// Needs an exact match; any other mode makes setPortConfig use its second set of event numbers.
bool useTmgEvents(py::object self) { return py::object(self.attr("_masterEventMode")).equal(py::str("TMG")); }

py::object getDsConfig(py::object self, py::object port) { return self.attr("_cfgDsMode")[pyInt(port)]; }

bool isDsEnabled(py::object self, py::object port) {
    return kx::toInt<long long>(pyInt(self.attr("_getDsConfig")(port))) > 0;
}

py::object isDsInvalid(py::object self, py::object dsCfg, py::object port) {
    py::object upOrDown = dsCfg.attr("hasUpOrDownload")();
    // A setting with neither upload nor download needs no stored copy, so it never counts as
    // invalid.
    if (!truthy(upOrDown)) return upOrDown;
    return py::bool_(self.attr("_dataStorage")[port].is_none());
}

}  // namespace

void addCorePortOps(ClassStatement &c) {
    c.method("hasIolink", &hasIolink, "port"_a);
    c.method("getDevices", &getDevices, "Get devices.\n\noptions: onlyConnected, onlyActive, identIndexes, newPort, "
             "activatePorts, portMode", "maxNum"_a = 0, "ports"_a = py::none(), "options"_a = py::none());
    c.method("getDeviceInfo", &getDeviceInfo, "ports"_a = py::none(), "identIndexes"_a = py::none(),
             "logger"_a = py::none());
    c.method("getPortConfig", &getPortConfig, "port"_a);
    // Leaving out vid, did, dsCfg or inspLevel resets them to the defaults given here; only an
    // explicit None keeps the stored value. The two pin modes default to None and so are kept.
    c.method("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = py::none(), "pinDIO"_a = py::none(),
             "inBytes"_a = 32, "outBytes"_a = 32, "dsCfg"_a = masterEnum("DataStorageCfg", "DISABLED"),
             "iolVer"_a = masterEnum("IolVersion", "IOL_11"),
             "inspLevel"_a = masterEnum("InspectionLevel", "NO_CHECK"), "vid"_a = 0, "did"_a = 0,
             "lastPort"_a = true, "noLock"_a = false);
    c.method("_useTmgEvents", &useTmgEvents);
    c.method("_isDsEnabled", &isDsEnabled, "port"_a);
    c.method("_isDsInvalid", &isDsInvalid, "dsCfg"_a, "port"_a);
    c.method("_getDsConfig", &getDsConfig, "port"_a);
}

}  // namespace quellin
