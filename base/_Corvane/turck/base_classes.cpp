// Turck over IP: the class statements of the base and device driver.
#include "_Corvane/turck/turck.hpp"

namespace corvane {

namespace {

// Assembles the Python classes TurckIpBaseDriver and TurckIp. A ClassStatement takes the bases,
// the turck helpers add the methods, and create() comes last, once everything has been added.
py::str turckDriverName() { return py::str("Turck-IP"); }

}  // namespace

void defineTurckIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "TurckIpBaseDriver", basesOf({"HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"}),
                       "Turck IP base driver.");
    // Exposed as a tuple converted from the codec's own table, so Python code can read the entries
    // but not change them.
    cls.attr("REFLECT_TABLE", turck::reflectTableTuple());
    turck::addBaseDriverOps(cls);
    turck::addDiscoveryOps(cls);
    turck::addBaseOptionOps(cls);
    turck::addDiscoveryHooks(cls);
    turck::addCodecOps(cls);
    turck::addCodecTailOps(cls);
    cls.staticmethod("driverName", &turckDriverName, "Returns driver name");
    staticClassRef(cls, "getMasterDriverType", "TurckIpMasterDriver");
    cls.create();
}

void defineTurckIp(py::module_ &m) {
    ClassStatement cls(m, "TurckIp", basesOf({"CommonDrv"}), "Turck IP driver.");
    turck::addDeviceOps(cls);
    staticClassRef(cls, "getBaseDriverType", "TurckIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TurckIpMasterDriver");
    cls.create();
}

}  // namespace corvane
