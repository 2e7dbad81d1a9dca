// REST over IP: the class statements of the master and device driver.
#include "_Corvane/rest/master_ops.hpp"

namespace corvane {

// Defines two Python classes, a REST over IP master and its device driver, through ClassStatement.
// Each function names the bases, adds the operations, links the class to its related drivers and
// finishes with create. Those links are given as class names in strings, so each class can name
// the other.
void defineRestIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "RestIpMasterDriver", basesOf({"IpMasterDriver", "RestMasterDriver"}), "REST API IP master.");
    rest::addIpMasterOps(cls);
    staticDriverNameOf(cls, "RestIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "RestIpBaseDriver");
    staticClassRef(cls, "getDriverType", "RestIp");
    cls.create();
}

void defineRestIp(py::module_ &m) {
    ClassStatement cls(m, "RestIp", basesOf({"CommonDrv"}), "REST API IP driver.");
    rest::addRestIpOps(cls);
    staticClassRef(cls, "getBaseDriverType", "RestIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "RestIpMasterDriver");
    cls.orderAs({"__init__", "connected", "disconnect", "connect", "read", "write", "setWriteProcessDataValid",
                 "_updateTimeout", "__repr__", "getBaseDriverType", "getMasterDriverType"});
    cls.create();
}

}  // namespace corvane
