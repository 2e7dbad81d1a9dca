// SimMasterCore: the state of one simulated master and of its ports. This file
// holds its construction, identity, validity, plug-state queries, master
// information and printed form; the other core_*.cpp files add the port, slot,
// access and streaming operations.
#include "_Quellin/master/sim_master.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// The per-port lists, in the order in which new ports are appended.
const char *const kPortLists[] = {"_iolMode",    "_cfgPortMode", "_cfgDioMode",    "_cfgDsMode",     "_cfgIolRev",
                                  "_cfgInspLevel", "_cfgVid",     "_cfgDid",        "_cfgPdInBytes",  "_cfgPdOutBytes",
                                  "_dataStorage", "evPdOutStatus", "pdOut",         "_digitalOutput"};

// The entry of a new port in list `name` (a new object for the mutable ones).
py::object newPortEntry(const std::string &name) {
    // Stays -1 until something else writes the entry; the simulated device returns this value
    // directly when asked for its port's IO-Link state.
    if (name == "_iolMode") return py::int_(-1);
    if (name == "_cfgPortMode") return masterEnum("Mode", "INACTIVE");
    if (name == "_cfgDioMode") return masterEnum("DioMode", "INPUT");
    if (name == "_cfgDsMode") return masterEnum("DataStorageCfg", "DISABLED");
    if (name == "_cfgIolRev") return masterEnum("IolVersion", "IOL_11");
    if (name == "_cfgInspLevel") return masterEnum("InspectionLevel", "NO_CHECK");
    // Both directions start at 32; a plug-in into an activated port replaces them with the
    // device's own lengths.
    if (name == "_cfgPdInBytes" || name == "_cfgPdOutBytes") return py::int_(32);
    if (name == "_dataStorage") return py::none();
    // Builds a new list [False, True] on each call, so changing the status of one port cannot
    // alter another.
    if (name == "evPdOutStatus") return py::list(py::make_tuple(false, true));
    // A placeholder until a device with output data is plugged in and brings a buffer of its own
    // length.
    if (name == "pdOut") return zeroByte();
    return py::int_(0);  // _cfgVid, _cfgDid, _digitalOutput
}

void coreInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
              py::object numPorts, py::object masterEventMode) {
    // Comes before the base constructor, so a bad mode raises ValueError with nothing set up yet.
    self.attr("checkMasterEventMode")(masterEventMode);
    masterBase().attr("__init__")(self, baseDrv, address, options, connect);
    // None is allowed and ends the construction here; such an object has none of the attributes
    // set below, including the port lists.
    if (address.is_none()) return;
    // Empty values are caught first, so an empty string is reported as missing and a number such
    // as 5 as not being a string.
    if (!truthy(address)) fail("VelmiraException", "Missing simulation master address.");
    if (!py::isinstance<py::str>(address)) fail("VelmiraException", "Simulation master address has to be a string.");
    self.attr("_commThreadLock") = py::module_::import("threading").attr("Lock")();
    self.attr("_valid") = true;
    self.attr("_simDeviceDrivers") = py::dict();
    self.attr("_simDevices") = py::dict();
    // The check accepts any case, so the stored form is made uniform: "tmg" becomes "TMG".
    self.attr("_masterEventMode") = masterEventMode.attr("upper")();
    // Matches the empty lists created next. appendCorePorts and dropCorePorts change only the
    // lists, so whoever calls them has to keep this count in step.
    self.attr("numPorts") = 0;
    // Each name gets its own list object; the lists must stay equally long, because a port number
    // indexes all of them.
    for (const char *name : kPortLists) self.attr(name) = py::list();
    self.attr("_pdStreamTimer") = py::none();
    self.attr("_pdStreamData") = py::none();
    self.attr("_pluggedin") = false;
    self.attr("name") = "Simulation";
    self.attr("mac") = py::none();
    self.attr("vendorId") = 1557;
    self.attr("deviceId") = 1;
    self.attr("vendor") = "Kestrix";
    self.attr("productName") = "Simulator";
    self.attr("productCode") = "Quellora";
    // One process-wide counter: the n-th simulated master gets the serial number n.
    py::object base = modAttr("SimBaseDriver");
    // The counter lives on the SimBaseDriver class and is written back there, so it also goes on
    // counting when a new driver is created.
    py::int_ serial(kx::toInt<long long>(base.attr("_masterSerial")) + 1);
    base.attr("_masterSerial") = serial;
    // Padded with zeros to eight digits: serial 1 becomes "00000001".
    self.attr("serial") = py::str("{:08d}").format(serial);
}

py::object isValid(py::object self) {
    py::object valid = self.attr("_valid");
    // Returns early with the falsy flag; otherwise the answer is that of the base driver, so a
    // closed driver can make its masters invalid too.
    if (!truthy(valid)) return valid;
    return self.attr("baseDrv").attr("isValid")();
}

// Throws where isValid would return false. The master's own flag is tested first, then the base
// driver raises its own error if it is inactive.
void checkValid(py::object self) {
    if (!truthy(self.attr("_valid"))) fail("DriverException", "Simulation master instance is invalid");
    self.attr("baseDrv").attr("checkValid")();
}

py::object pluggedin(py::object self) { return self.attr("_pluggedin"); }

// An unplugged master counts as a connection error; whether it is connected plays no part.
bool hasConnectionError(py::object self) { return !truthy(self.attr("_pluggedin")); }

void checkActiveConnection(py::object self, py::object force) {
    // Passes when force is given or nothing is connected; only an unforced call on a connected
    // master throws.
    if (truthy(force) || !truthy(self.attr("_connected"))) return;
    fail("DriverException",
         "Simulation master has active connection: " + text(self.attr("address")) + ". Use force to unplug anyway.");
}

py::dict getMasterInfo(py::object self) {
    py::dict info;
    info["Address"] = self.attr("address");
    info["Name"] = self.attr("name");
    info["Vendor ID"] = self.attr("vendorId");
    info["Device ID"] = self.attr("deviceId");
    info["Vendor"] = self.attr("vendor");
    info["Product Name"] = self.attr("productName");
    // The simulator has no firmware of its own, so the version of the base driver is shown.
    info["Firmware Version"] = self.attr("baseDrv").attr("getDriverVersion")();
    info["Product Code"] = self.attr("productCode");
    info["Serial Number"] = self.attr("serial");
    info["Number Of Ports"] = self.attr("numPorts");
    info["Event Mode"] = self.attr("_masterEventMode");
    return info;
}

py::object getPortMode(py::object self, py::object port, py::object noLock) {
    // Reads the configured mode from the list; a port number at or past its end raises IndexError.
    return self.attr("_cfgPortMode")[pyInt(port)];
}

void checkMasterEventMode(py::object mode) {
    // Values that are not strings skip the comparison and end in the same ValueError as unknown
    // names.
    if (py::isinstance<py::str>(mode)) {
        std::string upper = text(mode.attr("upper")());
        if (upper == "IFM" || upper == "TMG" || upper == "STD") return;
    }
    throw py::value_error("Invalid simulation master event mode: " + text(mode));
}

py::object getIoddMasterBridge(py::object self) {
    py::object base = self.attr("baseDrv");
    return base.attr("_genMasterBridge")(self.attr("address"), self.attr("mac"), self.attr("vendorId"),
                                         self.attr("deviceId"), self.attr("name"), self.attr("vendor"),
                                         self.attr("productName"), self.attr("productCode"),
                                         base.attr("getDriverVersion")(), self.attr("serial"));
}

py::object getInfo(py::object self, py::object name) {
    py::dict ret;
    // An invalid master is printed as just the word "invalid" under its name, without reading any
    // further attributes.
    if (!truthy(self.attr("_valid"))) {
        ret[name] = "invalid";
    } else {
        py::object masterInfo;
        try {
            masterInfo = self.attr("getMasterInfo")();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // A failing getMasterInfo puts its error text in place of the information, so printing
            // the object still works.
            py::error_already_set err = kx::anyFailure();
            masterInfo = py::str(err.value());
        }
        py::object undefIfNone = modAttr("Tarvosk").attr("undefIfNone");
        py::dict desc;
        desc["address"] = self.attr("address");
        desc["driverInfo"] = undefIfNone(self.attr("getDriverInfo")());
        desc["masterInfo"] = undefIfNone(masterInfo);
        desc["mode"] = "Simulation";
        desc["connected"] = self.attr("_connected");
        desc["pluggedin"] = self.attr("_pluggedin");
        ret[name] = desc;
    }
    // With ensure_ascii off, letters outside ASCII appear as they are instead of as escape
    // sequences.
    return modAttr("json").attr("dumps")(ret, "indent"_a = 4, "ensure_ascii"_a = false);
}

py::object repr(py::object self) { return self.attr("_getInfo")("SimMasterCore"); }

}  // namespace

// Adds `count` entries to each per-port list. newPortEntry runs once per port, so mutable entries
// are separate objects, and the lists stay equally long if they were before.
void appendCorePorts(py::handle core, Py_ssize_t count) {
    for (const char *name : kPortLists) {
        py::object list = core.attr(name);
        for (Py_ssize_t i = 0; i < count; ++i) list.attr("append")(newPortEntry(name));
    }
}

// The counterpart of appendCorePorts: each round pops the last entry of each list, so the highest
// port numbers go first. Asking for more ports than exist raises IndexError from pop.
void dropCorePorts(py::handle core, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        for (const char *name : kPortLists) core.attr(name).attr("pop")();
    }
}

void defineSimMasterCore(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    ClassStatement c(m, "SimMasterCore", py::make_tuple(modAttr("SimMasterCommon")), "IODD simulation master core.");
    c.init(&coreInit, "baseDrv"_a, "address"_a = py::none(), "options"_a = py::none(), "connect"_a = false,
           "numPorts"_a = 16, "masterEventMode"_a = "TMG");
    c.method("isValid", &isValid, "Return True, iff sim master and its base driver is valid.");
    c.method("pluggedin", &pluggedin);
    c.method("getMasterInfo", &getMasterInfo, "Retrieve sim master firmware information.");
    c.method("getPortMode", &getPortMode, "port"_a, "noLock"_a = false);
    // The add functions register the operations kept in the other core files; plugin and unplug,
    // for example, appear in the order list below but are not registered in this function.
    addCorePortOps(c);
    addCoreAccessOps(c);
    addCoreStreamOps(c);
    c.method("hasConnectionError", &hasConnectionError);
    addCoreSlotOps(c);
    c.method("checkValid", &checkValid);
    // Static, so SimBaseDriver can check a mode on the class before any master exists.
    c.staticmethod("checkMasterEventMode", &checkMasterEventMode, "mode"_a);
    c.method("_checkActiveConnection", &checkActiveConnection, "force"_a);
    c.method("getIoddMasterBridge", &getIoddMasterBridge);
    c.method("_getInfo", &getInfo, "name"_a);
    c.method("__repr__", &repr, "Returns the object data in JSON format");
    // Lists the methods of all groups in one order that differs from the registration above; a new
    // or renamed method belongs here as well.
    c.orderAs({"__init__", "isValid", "plugin", "pluggedin", "unplug", "hasIolink", "getDevices",
               "getDeviceInfo", "getMasterInfo", "getPortMode", "getPortConfig", "setPortConfig", "read",
               "write", "readProcessData", "writeProcessData", "transferProcessData", "getWriteProcessData",
               "readSioInput", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
               "writeSioOutput", "getWriteSioOutput", "setReadProcessData", "setReadDigitalInput",
               "setReadSioInput", "getStreamingSpec", "streamProcessDataStartCmd",
               "parseStreamProcessDataCmd", "streamProcessDataStopCmd", "readEvent",
               "getStatusEventAvailable", "getStatusPdInvalid", "getDataStorage", "setDataStorage",
               "hasConnectionError", "getSimDevicePorts", "getSimDevices", "getSimNewPort", "checkValid",
               "checkMasterEventMode", "_intVal", "_intBytesVal", "_writeDigitalOutput",
               "_getWriteDigitalOutput", "_useTmgEvents", "_isDsEnabled", "_isDsInvalid", "_getDsConfig",
               "_getSimDev", "_getSimDrv", "_checkActiveConnection", "_unplugSimDevice",
               "_pdGenStreamTimerCallback", "getIoddMasterBridge", "_getInfo", "__repr__"});
    c.create();
}

}  // namespace quellin
