// The class statements of the event mixins CommDriver, UsbCommDriver and
// IpCommDriver. Their operations come from common/ (see contrib.hpp).
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {

void defineCommDriver(py::module_ &m) {
    ClassStatement c(m, "CommDriver", py::tuple(), "Generic communication driver.");
    addAbstracts(c, {
                        {"_processEvent", "self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True"},
                        {"_processMasterEventsState", "self, mode, code, instance, address, port"},
                        {"_checkUpdateEvents", "self, address=None"},
                    });
    addCommDriverOps(c);
    orderAsDefined(c);
    c.create();
}

void defineUsbCommDriver(py::module_ &m) {
    classWithOps(m, "UsbCommDriver", {"CommDriver"}, "Generic USB communication driver.", &addUsbCommDriverOps);
}

void defineIpCommDriver(py::module_ &m) {
    classWithOps(m, "IpCommDriver", {"CommDriver"}, "Generic IP communication driver.", &addIpCommDriverOps);
}

}  // namespace corvanebase
