// SimMasterDriver: the port face (configuration, modes, wrong-device and lost-device
// state) and the information face (device listing, master and device information).
// The configuration lives in the core; the driver adds the communication check, the
// wrong-device event and the inspection-level cache.
#include "_Quellin/master/sim_master.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Lets the core validate and store the settings, then acts on the five-part result it returns:
// event, port, and the three values for the inspection cache. The port used for the event and the
// cache is the one the core returned, not the caller's argument.
void setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                   py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel, py::object vid,
                   py::object did, py::object lastPort, py::object noLock) {
    // Checked before the core is called, so a call on a disconnected or unplugged master raises
    // and never reaches the stored configuration.
    checkComm(self);
    py::tuple result = self.attr("core").attr("setPortConfig")(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer,
                                                               inspLevel, vid, did, lastPort, noLock);
    py::object event = result[0];
    py::object p = result[1];
    // A falsy event means there is nothing to report; the cache below is updated either way.
    if (truthy(event)) {
        self.attr("triggerEvent")(p, event, deviceEnum("EventType", "ERROR"), deviceEnum("EventMode", "APPEARED"));
    }
    // Runs last, so an exception from the core or from the event leaves the cached inspection
    // level as it was.
    self.attr("_setCachedInspLevel")(p, result[2], result[3], result[4]);
}

// "Port out of range: 17 (valid: 1..16)", ports shown with the base driver's numbering.
[[noreturn]] void portOutOfRange(py::handle self, py::handle port) {
    // The numbering is the offset added to a zero-based port. With numbering 1 and 16 ports, port
    // 16 is shown as 17 and the limits as 1 and 1 + 16 - 1 = 16; with numbering 0 the same port
    // reads 16, valid 0..15.
    py::object pn = self.attr("baseDrv").attr("portNumbering");
    py::object n = self.attr("numPorts");
    fail("DriverException", "Port out of range: " + text(pn + py::reinterpret_borrow<py::object>(port)) + " (valid: " +
                                text(pn) + ".." + text(pn + n - py::int_(1)) + ")");
}

py::object getPortConfig(py::object self, py::object port) {
    checkComm(self);
    py::int_ p = pyInt(port);
    // The lower bound matters as much as the upper one: a negative index into a Python list counts
    // from its end, so -1 would pick the last port's entries below.
    if (p < py::int_(0) || p >= self.attr("numPorts")) portOutOfRange(self, p);
    py::object core = self.attr("core");
    py::object cfg = core.attr("getPortConfig")(port);
    // Each successful read also refreshes the driver's cache from the core's own per-port values,
    // so both agree afterwards.
    self.attr("_setCachedInspLevel")(p, core.attr("_cfgInspLevel")[p], core.attr("_cfgVid")[p], core.attr("_cfgDid")[p]);
    return cfg;
}

py::object getPortModes(py::object self, py::object ports) {
    checkComm(self);
    return self.attr("core").attr("getPortModes")(ports);
}

void setPortModes(py::object self, py::object ports, py::object pinCQ, py::object pinDIO, py::object dsCfg,
                  py::object iolVer, py::object inspLevel, py::object vid, py::object did, py::object inBytes,
                  py::object outBytes) {
    // Checked once up front, so the call fails on an unreachable master even when there is no port
    // to configure.
    checkComm(self);
    // The generic operation, run on the driver itself, so each port passes this
    // driver's own setPortConfig.
    modAttr("SimMasterCore").attr("setPortModes")(self, ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did,
                                                  inBytes, outBytes);
}

// A lost device is not reported as wrong: a mismatch gives True only while the lost check is
// falsy. Without a mismatch the first check's own result is returned and the lost check is not
// run.
py::object isWrongDevice(py::object self, py::object iodd) {
    py::object wrong = iodd.attr("_checkInspectionLevelWrongDev")();
    if (!truthy(wrong)) return wrong;
    return py::bool_(!truthy(iodd.attr("_checkLostDev")()));
}

// Reads driver state only, with no communication check, so it also answers while the master is
// disconnected or unplugged.
py::object getWrongDeviceInfo(py::object self, py::object port) { return self.attr("_wrongDevice").attr("get")(port); }

py::object getLostDeviceInfo(py::object self, py::object port) { return self.attr("_lostDevice").attr("get")(port); }

// Not connected: nothing to answer; connected but unplugged: the master cannot be reached.
bool reachable(py::handle self) {
    // The order decides the outcome: a driver that is not connected yields false even if the
    // master is also unplugged, where checkComm would raise.
    if (!truthy(self.attr("connected")())) return false;
    if (!truthy(self.attr("pluggedin")())) kx::raiseTarvosk("CommunicationFailedError");
    return true;
}

py::object getMasterInfo(py::object self) {
    if (!reachable(self)) return py::none();
    return self.attr("core").attr("getMasterInfo")();
}

py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger) {
    if (!reachable(self)) return py::none();
    return self.attr("core").attr("getDeviceInfo")(ports, identIndexes);
}

// The end is exclusive, so the default covers indexes 16 to 24. A range is immutable, so the one
// object made at registration can serve every call.
py::object identRange() { return py::module_::import("builtins").attr("range")(16, 25); }

}  // namespace

// The enum defaults are looked up here, at registration, so IoddMasterDriver must already be bound
// in the module.
void addDriverPortOps(ClassStatement &c) {
    // False skips the communication check: the core answers this one even without a connection.
    c.method("hasIolink", Forward1{"hasIolink", false}, "port"_a);
    c.method("getPortConfig", &getPortConfig, "port"_a);
    c.method("_getWrongDeviceInfo", &getWrongDeviceInfo, "port"_a);
    c.method("getLostDeviceInfo", &getLostDeviceInfo, "port"_a);
    c.method("isWrongDevice", &isWrongDevice, "iodd"_a);
    c.method("getPortMode", Forward2{"getPortMode", true}, "port"_a, "noLock"_a = false);
    c.method("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = py::none(), "pinDIO"_a = py::none(),
             "inBytes"_a = 32, "outBytes"_a = 32, "dsCfg"_a = masterEnum("DataStorageCfg", "DISABLED"),
             "iolVer"_a = masterEnum("IolVersion", "IOL_11"),
             "inspLevel"_a = masterEnum("InspectionLevel", "NO_CHECK"), "vid"_a = 0, "did"_a = 0,
             "lastPort"_a = true, "noLock"_a = false);
    c.method("getPortModes", &getPortModes, "ports"_a = py::none());
    c.method("setPortModes", &setPortModes, "ports"_a, "pinCQ"_a = py::none(), "pinDIO"_a = py::none(),
             "dsCfg"_a = masterEnum("DataStorageCfg", "DISABLED"), "iolVer"_a = masterEnum("IolVersion", "IOL_11"),
             "inspLevel"_a = masterEnum("InspectionLevel", "NO_CHECK"), "vid"_a = 0, "did"_a = 0, "inBytes"_a = 32,
             "outBytes"_a = 32);
    c.method("getMasterInfo", &getMasterInfo);
    c.method("getDeviceInfo", &getDeviceInfo, "ports"_a = py::none(), "identIndexes"_a = identRange(),
             "logger"_a = py::none());
    c.method("getDevices", Forward3{"getDevices", true}, "maxNum"_a = 0, "ports"_a = py::none(),
             "options"_a = py::none());
}

}  // namespace quellin
