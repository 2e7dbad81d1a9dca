// Turck over IP: the class statements of the base and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineTurckIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "TurckIpBaseDriver", basesOf({"HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"}));
    staticDriverName(cls, "Turck-IP");
    staticClassRef(cls, "getMasterDriverType", "TurckIpMasterDriver");
    cls.create();
}

void defineTurckIp(py::module_ &m) {
    ClassStatement cls(m, "TurckIp", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "TurckIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TurckIpMasterDriver");
    cls.create();
}

}  // namespace corvane
