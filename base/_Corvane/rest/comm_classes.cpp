// REST: the class statements of the communication mixins and the base driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineRestCommDriver(py::module_ &m) {
    ClassStatement cls(m, "RestCommDriver", basesOf({}));
    {
        ClassStatement nested(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")));
        nested.create();
    }
    cls.create();
}

void defineRestBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "RestBaseDriver", basesOf({}));
    cls.create();
}

void defineRestIpCommDriver(py::module_ &m) {
    ClassStatement cls(m, "RestIpCommDriver", basesOf({"RestCommDriver", "IpCommDriver"}));
    cls.create();
}

void defineRestIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "RestIpBaseDriver", basesOf({"HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"}));
    staticDriverName(cls, "REST-IP");
    staticClassRef(cls, "getMasterDriverType", "RestIpMasterDriver");
    cls.create();
}

}  // namespace corvane
