// REST over IP: the class statements of the master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineRestIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "RestIpMasterDriver", basesOf({"IpMasterDriver", "RestMasterDriver"}));
    staticDriverNameOf(cls, "RestIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "RestIpBaseDriver");
    staticClassRef(cls, "getDriverType", "RestIp");
    cls.create();
}

void defineRestIp(py::module_ &m) {
    ClassStatement cls(m, "RestIp", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "RestIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "RestIpMasterDriver");
    cls.create();
}

}  // namespace corvane
