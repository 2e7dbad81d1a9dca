// ifm over IP: the class statements of the master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineIfmIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmIpMasterDriver", basesOf({"IpMasterDriver", "IfmMasterDriver"}));
    staticDriverNameOf(cls, "IfmIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "IfmIpBaseDriver");
    staticClassRef(cls, "getDriverType", "IfmIp");
    cls.create();
}

void defineIfmIp(py::module_ &m) {
    ClassStatement cls(m, "IfmIp", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "IfmIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "IfmIpMasterDriver");
    cls.create();
}

}  // namespace corvane
