// Turck over IP: the class statement of TurckIpMasterDriver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

namespace {

py::tuple turckMasterEvents() {
    py::dict codes;
    codes[py::int_(0xFFE1)] = "Address increment error";
    codes[py::int_(0xFFE2)] = "Access outside PD length";
    codes[py::int_(0xFFE3)] = "Incomplete PD length";
    codes[py::int_(0xFFE4)] = "Read at input length 0";
    codes[py::int_(0xFFE5)] = "Write at output length 0";
    codes[py::int_(0xFF21)] = "Device (re-)connected, perhaps port configuration changed";
    codes[py::int_(0xFF22)] = "Device communication lost - connect device";
    codes[py::int_(0xFF23)] = "Data storage identification mismatch - Device exchange";
    codes[py::int_(0xFF24)] = "Data storage buffer overflow - Device exchange";
    codes[py::int_(0xFF25)] = "Data storage parameter access denied - Unlock Data storage lock";
    codes[py::int_(0xFF31)] = "Incorrect event signalling";
    codes[py::int_(0xFF91)] = "Data storage upload request";
    py::dict masked;
    masked[py::make_tuple(0xC000, 0xF000)] = "ISDU write error with index %s";
    masked[py::make_tuple(0xD000, 0xF000)] = "ISDU read error with index %s";
    return py::make_tuple(codes, masked);
}

}  // namespace

void defineTurckIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TurckIpMasterDriver", basesOf({"TcpMasterDriver", "CommonMasterDriver"}));
    cls.attr("_masterEventsOwn", turckMasterEvents());
    {
        ClassStatement nested(cls, "TurckMasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    staticDriverNameOf(cls, "TurckIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TurckIpBaseDriver");
    staticClassRef(cls, "getDriverType", "TurckIp");
    cls.create();
}

}  // namespace corvane
