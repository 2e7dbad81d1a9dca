// TMG over IP: the class statements of the communication mixin, base, master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineTmgIpCommDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpCommDriver", basesOf({"TmgCommDriver", "IpCommDriver"}));
    cls.create();
}

void defineTmgIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpBaseDriver", basesOf({"HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"}));
    staticDriverName(cls, "TMG-IP");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    cls.create();
}

void defineTmgIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpMasterDriver", basesOf({"IpMasterDriver", "TmgMasterDriver"}));
    {
        ClassStatement nested(cls, "TmgIpMasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    staticDriverNameOf(cls, "TmgIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getDriverType", "TmgIp");
    cls.create();
}

void defineTmgIp(py::module_ &m) {
    ClassStatement cls(m, "TmgIp", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    cls.create();
}

}  // namespace corvane
