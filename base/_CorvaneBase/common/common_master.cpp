// CommonMasterDriver: construction, port state, device listing and the known masters.
#include "_CorvaneBase/common/common_master.hpp"
#include "common/number.hpp"

#include "_CorvaneBase/common/common_support.hpp"
#include "_CorvaneBase/core/contrib.hpp"

#include <algorithm>
#include <string>

namespace corvanebase {
namespace common_master {
using namespace pybind11::literals;
using common::logApi;

namespace {

// List repetition puts the same object in each slot, which is harmless for the immutable values
// used here because slots are replaced and not changed in place. A count of zero or less gives an
// empty list.
py::list repeated(py::object value, py::object count) {
    py::list one;
    one.append(value);
    return one * count;
}

}  // namespace

// Options must offer get(), so None is not accepted here. Each per-port list has numPorts slots
// and is indexed by port from 0.
void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
          py::object numPorts) {
    self.attr("_pdByteLenSupport") = false;
    self.attr("_portsActivated") = repeated(py::bool_(false), numPorts);
    self.attr("_portModes") = repeated(py::none(), numPorts);
    self.attr("_dioModes") = repeated(py::none(), numPorts);
    self.attr("_status") = repeated(py::int_(0), numPorts);
    // The lists above exist before the base constructor runs, so code it reaches can use them. The
    // numPorts assignment follows it and replaces any value it may have left; _inspLevels is
    // likewise set only afterwards.
    moduleAttr("IoddMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("numPorts") = numPorts;
    self.attr("_inspLevels") = repeated(py::none(), numPorts);
    // A missing option gives 21 and a negative one is raised to 0, so -3 is stored as 0.
    py::object repeats = py::int_(options.attr("get")("checkDevSetPortRepeats", 21));
    self.attr("_checkDevSetPortRepeats") = repeats < py::int_(0) ? py::int_(0) : repeats;
}

// Vendor 26 with device 3 finds its pair in the table. Vendor 26 with device 4 gets the vendor
// text followed by ", did 4" and an empty code, so callers receive two items either way.
py::tuple didToNameCode(py::object vid, py::object did) {
    auto entry = [](const char *name, const char *code) { return py::make_tuple(name, code); };
    py::dict pf, sick, balluff;
    pf[py::int_(1)] = entry("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB");
    sick[py::int_(3)] = entry("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101");
    balluff[py::int_(5328962)] = entry("BNI PNT-502-105-Z015", "BNI004U");
    balluff[py::int_(5329730)] = entry("BNI PNT-508-105-Z015", "BNI005H");
    balluff[py::int_(5329989)] = entry("BNI PNT-509-105-Z033", "BNI007M");
    py::dict known;
    known[py::int_(1)] = pf;
    known[py::int_(26)] = sick;
    known[py::int_(888)] = balluff;
    py::object devices = known.attr("get")(vid);
    if (!devices.is_none()) {
        py::object pair = devices.attr("get")(did);
        if (!pair.is_none()) return pair;
    }
    py::object vendor = moduleAttr("IoddBaseDriver").attr("_vidToStr")(vid);
    return py::make_tuple(vendor + py::str(", did ") + py::str(did), "");
}

// Activates the ports first, then reads each one that came back from the activation. The maxNum
// argument has no effect on the length of the list.
py::list getDevices(py::object self, py::object /*maxNum*/, py::object ports, py::object options) {
    if (options.is_none()) options = py::dict();
    py::object activePorts = self.attr("_activatePorts")(ports, options);
    // The end of the range is exclusive, so the default covers indexes 16 to 24.
    py::object identIndexes = options.attr("get")("identIndexes", py::module_::import("builtins").attr("range")(16, 25));
    py::object address = self.attr("address");
    logApi("debug", "%s: read device infos", address);
    py::list found;
    for (py::handle port : activePorts) {
        // With noneIfException set, a port whose read fails is meant to yield None, so it is
        // logged and skipped while the remaining ports are still listed.
        py::object page1 = self.attr("readPage1")(port, "noneIfException"_a = true)[py::int_(0)];
        if (page1.is_none() || !py::bool_(page1)) {
            logApi("warning", "%s port %s: failed to read device.", address, port);
            continue;
        }
        // Without ISDU support the device is not asked for its info; the dict stays empty and the
        // log line below falls back to the IDs from page 1.
        bool isdu = py::bool_(page1[py::str("Frame Capability")][py::str("IsduSupport")]);
        py::object info = isdu ? self.attr("getDeviceInfo")(port, identIndexes) : py::object(py::dict());
        py::object masterInfo = self.attr("_masterInfo");
        py::object prod, code;
        std::string drvName = kx::toStr(self.attr("driverName")());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Such drivers get name and code from the table, others use the product name for
        // both.
        if (drvName.rfind("TMG", 0) == 0) {
            py::tuple nameCode = didToNameCode(masterInfo[py::str("Vendor ID")], masterInfo[py::str("Device ID")]);
            prod = nameCode[0];
            code = nameCode[1];
        } else {
            prod = masterInfo[py::str("Product Name")];
            code = prod;
        }
        // Consumers see a plain tuple, so the order of these seven items is part of the interface.
        py::tuple entry = py::make_tuple(self, address, port, prod, code, info, page1);
        logApi("debug", "%s port %s: device found: %s %s (%s)", address, port,
               info.attr("get")("vendorName", page1[py::str("Vendor ID")]),
               info.attr("get")("productName", page1[py::str("Device ID")]), info.attr("get")("firmwareRevision"));
        found.append(entry);
    }
    return found;
}

// Runs a discovery on the base driver for this master's own address, with its mac as the single
// option, and returns that result unchanged.
py::object getIoddMasterBridge(py::object self) {
    py::dict options;
    options["mac"] = self.attr("mac");
    return self.attr("baseDrv").attr("discover")(self.attr("address"), options);
}

// Asks the instance's getPortMode for each port and stores the answer in place, so _portModes must
// already have numPorts slots, as init provides. If a read raises at port 2, the modes of ports 0
// and 1 are already updated.
void activateReadPortModes(py::object self, py::object noLock) {
    py::ssize_t n = kx::toInt<py::ssize_t>(py::int_(self.attr("numPorts")));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object mode = self.attr("getPortMode")(i, noLock);
        self.attr("_portModes")[py::int_(i)] = mode;
    }
}

}  // namespace common_master

// CommonMasterDriver: its operations in definition order; the hooks that every
// vendor master supplies (_activatePorts, _isPortActive, _checkAndReactivateIolinkMode)
// stay abstract.
void addCommonMasterOps(kx::ClassStatement &cls) {
    using namespace pybind11::literals;
    namespace cm = common_master;
    py::object none = py::none();
    // The names are matched by position to the C++ parameters after self, so reordering parameters
    // in a function means reordering them here too.
    cls.init(&cm::init, "baseDrv"_a, "address"_a, "options"_a, "connect"_a, "numPorts"_a);
    cls.staticmethod("_didToNameCode", &cm::didToNameCode, "vid"_a, "did"_a);
    cls.method("getDevices", &cm::getDevices, "maxNum"_a = 0, "ports"_a = none, "options"_a = none);
    cls.method("getIoddMasterBridge", &cm::getIoddMasterBridge);
    cls.method("_activateReadPortModes", &cm::activateReadPortModes, "noLock"_a);
    cls.method("_activateSetPortConfigs", &cm::activateSetPortConfigs, "ports"_a, "portMode"_a, "dscfg"_a, "logger"_a,
               "noLock"_a);
    cls.method("_activateDeactivatePorts", &cm::activateDeactivatePorts, "ports"_a, "noLock"_a);
    cls.method("_cfgToBackupMode", &cm::cfgToBackupMode, "inspLevel"_a, "dsCfg"_a, "iolVer"_a);
    // Leaving iolVerIn out is what permits parseDsMode to take the revision from the device for
    // code 0.
    cls.method("_parseDsMode", &cm::parseDsMode, "dsmode"_a, "port"_a, "statusOk"_a, "iolVerIn"_a = none,
               "noLock"_a = false);
    cls.method("_updatePortCfg", &cm::updatePortCfg, "port"_a, "pinCQ"_a, "pinDIO"_a, "lastPort"_a, "noLock"_a,
               "check"_a = true);
    cls.method("_activatePortsEx", &cm::activatePortsEx, "ports"_a = none, "options"_a = none,
               "activatePortsDef"_a = "auto", "noLock"_a = false);
    // The raw-event helpers are static like _didToNameCode: they get no self and have to work from
    // the argument alone.
    cls.staticmethod("_evModeFromRaw", &cm::evModeFromRaw, "ret"_a);
    cls.staticmethod("_evTypeFromRaw", &cm::evTypeFromRaw, "ret"_a);
}

}  // namespace corvanebase
