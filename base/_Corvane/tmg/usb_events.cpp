// TMG over USB serial: events arrive only between replies, so the master is polled with
// the master-information request when the line has been quiet; the events filed by the
// reception are read per port, and the same request gives the master information.
#include "_Corvane/tmg/usb.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/usb_framing.hh"

using namespace pybind11::literals;

namespace corvane::tmgusb {

namespace {
const char *const kMasterInfoRequest = "0500026700";
}

void checkUpdateEvents(py::object self, py::object /*address*/) {
    if (!py::int_(0).equal(self.attr("_eventCheckDisabled"))) return;
    double quiet = hostTime() - kx::toFloat(self.attr("_lastEventCheckTime"));
    if (quiet < kx::toFloat(self.attr("minEventcheckTime"))) return;
    // A closed master has no line to poll.
    if (!kx::truthy(self.attr("handle"))) return;
    std::vector<std::uint8_t> request = kx::pure::tmgusb::masterInfoRequest();
    py::bytes telegram(reinterpret_cast<const char *>(request.data()), request.size());
    self.attr("_sendTMG")(telegram, self.attr("_getStat")(-1));
}

py::object readEvent(py::object self, py::object port, py::object /*timeout*/) {
    py::tuple found = kx::unpack(self.attr("_readEventBuffer")(port), 2);
    return self.attr("_processDioEvent")(found[0], found[1]);
}

py::object getStatusEventAvailable(py::object self, py::object port) {
    return self.attr("_getStatusEventAvailableFromBuffer")(port);
}

py::object getLostDeviceInfo(py::object self, py::object port) {
    return self.attr("_lostDevice").attr("get")(port, false);
}

py::object getMasterInfo(py::object self, py::object noLock) {
    if (!kx::truthy(self.attr("handle"))) return py::none();
    py::tuple reply = kx::unpack(self.attr("_processTMG")(kMasterInfoRequest, self.attr("_getStat")(-1),
                                                          "retPort"_a = true, "noLock"_a = noLock),
                                 3);
    return moduleAttr("TmgIpBaseDriver").attr("_getMasterInfo")(reply[0], self.attr("address"));
}

}  // namespace corvane::tmgusb
