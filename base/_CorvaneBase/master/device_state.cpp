// IoddMasterDriver: the wrong-device and lost-device flags that master events set per
// port, the wrong-device check, and the cache of each port's validation settings.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

namespace corvanebase::master_core {
namespace {

bool inRange(Obj code, int low, int high) { return py::int_(low) <= code && code <= py::int_(high); }

bool modeIs(Obj mode, const char *member) { return mode.equal(eventEnum("EventMode").attr(member)); }

// A wrong-device event: flags the port; an appearing one also shows that a device answers.
void setWrongDevice(Obj port, bool appeared, Obj wrongDevice, Obj lostDevice) {
    wrongDevice[port] = py::bool_(appeared);
    if (appeared) lostDevice[port] = py::bool_(false);
}

// A lost-device event: flags the port; a device that is back is no wrong device either.
void setLostDevice(Obj port, bool appeared, Obj wrongDevice, Obj lostDevice) {
    lostDevice[port] = py::bool_(appeared);
    if (!appeared) wrongDevice[port] = py::bool_(false);
}

}  // namespace

void processMasterStdEventsState(Obj mode, Obj code, Obj, Obj, Obj port, Obj wrongDevice, Obj lostDevice) {
    bool appeared = modeIs(mode, "APPEARED");
    if (inRange(code, 0x1802, 0x1803) || code.equal(py::int_(0x6001))) {
        setWrongDevice(port, appeared, wrongDevice, lostDevice);
    } else if (code.equal(py::int_(0x1800))) {
        setLostDevice(port, appeared, wrongDevice, lostDevice);
    }
}

void processMasterTmgEventsState(Obj mode, Obj code, Obj, Obj, Obj port, Obj wrongDevice, Obj lostDevice) {
    bool appeared = modeIs(mode, "APPEARED");
    bool single = modeIs(mode, "SINGLE_SHOT");
    if (inRange(code, 64, 72) || code.equal(py::int_(26))) {
        setWrongDevice(port, appeared, wrongDevice, lostDevice);
    } else if (code.equal(py::int_(16)) || code.equal(py::int_(36))) {
        // A single-shot "preoperate reached" means the device is there again.
        if (code.equal(py::int_(36)) && single) appeared = false;
        setLostDevice(port, appeared, wrongDevice, lostDevice);
    }
}

Obj checkWrongDevice(Obj self, Obj port, Obj vid, Obj did) {
    Obj ret = self.attr("_getWrongDeviceInfo")(port);
    if (truthy(ret)) return ret;
    Obj exceptions = module().attr("urllib3").attr("exceptions");
    try {
        Obj insp = self.attr("getCachedInspectionLevel")(port);
        if (truthy(insp)) return py::bool_(vid.not_equal(insp[py::int_(0)]) || did.not_equal(insp[py::int_(1)]));
        return py::bool_(false);
    } catch (py::error_already_set &e) {
        // A network master that does not answer: no evidence of a wrong device.
        if (e.matches(exceptions.attr("MaxRetryError")) || e.matches(exceptions.attr("ReadTimeoutError")))
            return py::bool_(false);
        throw;
    }
}

Obj getCachedInspectionLevel(Obj self, Obj port) {
    Obj entry = self.attr("_inspLevels")[port];
    if (entry.is_none()) {
        self.attr("getPortConfig")(port);
        entry = self.attr("_inspLevels")[port];
    }
    return entry;
}

void setCachedInspLevel(Obj self, Obj port, Obj inspLevel, Obj vid, Obj did) {
    if (inspLevel.is_none() || vid.is_none() || did.is_none()) return;
    Obj entry = inspLevel.equal(masterEnum("InspectionLevel").attr("NO_CHECK")) ? Obj(py::tuple())
                                                                                : Obj(py::make_tuple(vid, did));
    self.attr("_inspLevels")[port] = entry;
}

}  // namespace corvanebase::master_core
