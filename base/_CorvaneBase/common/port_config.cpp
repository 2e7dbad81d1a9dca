// CommonMasterDriver: recording port configurations and waiting for ports to settle.
#include "_CorvaneBase/common/common_master.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/common/common_support.hpp"

namespace corvanebase::common_master {
using namespace pybind11::literals;
using common::logTo;
using common::sleepSecs;

namespace {
// Used as a sleep before each read, the first one included, so a device gets this time to start
// even when it answers at once.
constexpr double kDeviceCheckSecs = 0.333;  // between the reads of the device check
}  // namespace

// Records the modes of one port and, when lastPort is true, waits for the port to become usable:
// by polling the device with reads, or by one sleep of kSettleSecs. A None pin leaves its stored
// mode unchanged, so a call can set one pin alone.
void updatePortCfg(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object lastPort,
                   py::object noLock, py::object check) {
    bool activated;
    if (!pinCQ.is_none()) {
        activated = py::bool_(pinCQ.attr("activated")());
        self.attr("_portModes")[port] = pinCQ;
        self.attr("_portsActivated")[port] = py::bool_(activated);
    } else {
        // Without a new pinCQ the flag recorded by an earlier call decides whether the device
        // check applies.
        activated = py::bool_(self.attr("_portsActivated")[port]);
    }
    if (!pinDIO.is_none()) self.attr("_dioModes")[port] = pinDIO;
    // Ports before the last one return here, so a series of ports waits once and not once per
    // port.
    if (!py::bool_(lastPort)) return;

    long long repeats = kx::toInt<long long>(py::int_(self.attr("_checkDevSetPortRepeats")));
    // An inactive port, a false check or a repeat count of 0 skips the reads and falls through to
    // the fixed sleep.
    if (activated && py::bool_(check) && repeats > 0) {
        // With 3 repeats and no answer the sleeps alone add up to 3 x 0.333 = 0.999 s, plus the
        // time of the reads.
        for (long long i = 0; i < repeats; ++i) {
            sleepSecs(kDeviceCheckSecs);
            try {
                py::object ret = self.attr("read")(port, 0, "noLock"_a = noLock);
                // An empty result counts as not ready and leads to the next round, without a log
                // entry.
                if (py::bool_(ret)) return;
            } catch (py::error_already_set &err) {
                // The device is still starting: expected, only the last failure is reported.
                if (!common::isTarvoskError(err, "IOLinkException") && !common::isTarvoskError(err, "RequestException"))
                    throw;
                // With 3 repeats only i == 2 logs. The failure is not raised, so the caller goes
                // on as after a success.
                if (i == repeats - 1) {
                    logTo(kx::apiLogger(), "warning", "%s, port %s: set port mode failed reading device: %s",
                          self.attr("address"), port, err.value());
                }
            }
        }
        // The reads take the place of the settle sleep, even when none of them succeeded.
        return;
    }
    sleepSecs(kSettleSecs);
}

void activateSetPortConfigs(py::object self, py::object ports, py::object portMode, py::object dscfg,
                            py::object logger, py::object noLock) {
    bool changed = false;
    for (py::handle port : ports) {
        bool repeat = false;
        // Two attempts at most: set the mode, read it back and compare. The first mismatch sets
        // repeat, the second logs a warning and moves on to the next port.
        while (true) {
            self.attr("setPortConfig")(port, portMode, "dsCfg"_a = dscfg, "lastPort"_a = false, "noLock"_a = noLock);
            if (self.attr("getPortMode")(port, noLock).equal(portMode)) break;
            if (repeat) {
                logTo(logger, "warning", "%s, port %s: failed setting port mode", self.attr("address"), port);
                break;
            }
            logTo(logger, "debug", "%s, port %s: repeat port mode setting", self.attr("address"), port);
            repeat = true;
        }
        // Also set for a port that refused its mode. Only an empty list of ports leaves it false
        // and skips the sleep.
        changed = true;
    }
    if (changed) sleepSecs(kSettleSecs);
}

void activateDeactivatePorts(py::object self, py::object ports, py::object noLock) {
    py::object inactive = common::masterAttr("Mode").attr("INACTIVE");
    py::object none = py::none();
    bool any = false;
    for (py::handle port : ports) {
        any = true;
        // The arguments go by position, so their order must follow the parameters of
        // setPortConfig.
        self.attr("setPortConfig")(port, inactive, none, 32, 32, none, none, none, none, none, false, noLock);
    }
    if (any) sleepSecs(kSettleSecs);
}

}  // namespace corvanebase::common_master
