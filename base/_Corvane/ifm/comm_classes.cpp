// ifm: the class statements of the communication mixins and the base drivers.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineIfmCommDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmCommDriver", basesOf({}));
    {
        ClassStatement nested(cls, "Duration", py::make_tuple(moduleAttr("DrvStrEnum")));
        nested.create();
    }
    {
        ClassStatement nested(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")));
        nested.create();
    }
    cls.create();
}

void defineIfmBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmBaseDriver", basesOf({}));
    cls.create();
}

void defineIfmIpCommDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmIpCommDriver", basesOf({"IfmCommDriver", "IpCommDriver"}));
    cls.create();
}

void defineIfmIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmIpBaseDriver", basesOf({"HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver", "IfmIpCommDriver"}));
    staticDriverName(cls, "ifm-IP");
    staticClassRef(cls, "getMasterDriverType", "IfmIpMasterDriver");
    cls.create();
}

}  // namespace corvane
