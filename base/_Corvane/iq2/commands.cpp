// Iq2MasterDriver.Iq2MasterCommands: the user commands of an IQ2 master, each one
// exchange of the command layer with the statistics object of the master itself.
#include "_Corvane/iq2/iq2.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

// Powers the output through _iolCmd directly, as a command number of its own; the other four
// commands write a master parameter through _writeParam.
constexpr int kPowerControl = 0x13;
constexpr int kParamInterference = 22, kParamReboot = 38, kParamFactoryReset = 39, kParamIsduCache = 90;

// The base constructor has to run first, because the next line already reads self._master. The
// statistics object for -1, the master itself, is fetched once here and reused by each later
// command.
void init(py::object self, py::object master) {
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, master);
    self.attr("_stat") = self.attr("_master").attr("_getStat")(-1);
}

// `value` is the payload alone, since the driver's _writeParam puts the parameter number in front.
// A reboot (parameter 38, value 00) thus travels as the body 26 00.
py::object writeParam(py::object self, int par, py::bytes value) {
    return self.attr("_master").attr("_writeParam")(par, value, self.attr("_stat"));
}

py::object powerControl(py::object self, py::object sw) {
    return self.attr("_master").attr("_iolCmd")(kPowerControl, intBytes(sw, 1), self.attr("_stat"));
}

py::object setIsduCacheMode(py::object self, py::object mode) {
    // The body has a second byte fixed at zero, so mode 2 gives the value 02 00.
    return writeParam(self, kParamIsduCache, intBytes(mode, 1) + intBytes(py::int_(0), 1));
}

py::object interference(py::object self, py::object freq, py::object itype) {
    // The order matters: frequency first, then type. freq 3 with itype 1 gives 03 01, and a value
    // that does not fit one byte raises OverflowError before anything is sent.
    return writeParam(self, kParamInterference, intBytes(freq, 1) + intBytes(itype, 1));
}

py::object factoryReset(py::object self) { return writeParam(self, kParamFactoryReset, intBytes(py::int_(0), 1)); }

py::object reboot(py::object self) { return writeParam(self, kParamReboot, intBytes(py::int_(0), 1)); }

}  // namespace

void addMasterCommands(kx::ClassStatement &cmds) {
    cmds.init(&init, "master"_a);
    // The Python keyword is "switch", a reserved word in C++, hence the different parameter name
    // in powerControl.
    cmds.method("powerControl", &powerControl,
                "Power supply control\n\n"
                ":param switch: False: switch the power supply off (disable), True: switch it on (enable)",
                "switch"_a);
    cmds.method("setIsduCacheMode", &setIsduCacheMode,
                "Set ISDU cache mode\n\n"
                ":param mode: 0: cache disabled, 1: cache enabled, 2: fast ISDU processing",
                "mode"_a);
    cmds.method("interferenceActivateInvalidMSeq", &interference,
                "Activate invalid M-SEQ\n\n"
                "Supported only with iqInterface hardware (not iqLink), hardware version 3.0 or later,\n"
                "firmware version 1.2.3.x.\n\n"
                ":param freq: how often interference is inserted in each three repeated M-sequences:\n"
                "    0 (disabled), 1, 2 or 3\n"
                ":param itype: type of interference: 0x00 invalid CRC, 0x01 M-sequence of wrong length,\n"
                "    0x02 invalid message type with wrong CRC\n"
                ":return: error message text",
                "freq"_a, "itype"_a = 0);
    cmds.method("factoryReset", &factoryReset, "Factory reset of the master.");
    cmds.method("reboot", &reboot, "Reboot the master.");
}

}  // namespace corvane::iq2
