// RestMasterDriver: the master event table, the event-checking switches (nothing to do for
// REST masters) and process-data streaming, which is timed software sampling only.
#include "_Corvane/rest/master_ops.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// Bound to both event switches, so shared code such as getDataStorage can call them without asking
// which kind of master it has.
void nothing(py::object) {}

py::object masterEventDef() { return moduleAttr("CommonMasterDriver").attr("_masterEvents")[py::str("STD")]; }

// Asks the class for its table through getMasterEventDef instead of using the C++ function
// directly, so a table replaced on RestMasterDriver is used here and in getMasterEventName.
bool isMasterEventCode(py::object, py::object code) { return moduleAttr("RestMasterDriver").attr("getMasterEventDef")().contains(code); }

py::object getMasterEventName(py::object, py::object code, py::object mode) {
    return moduleAttr("IoddMasterDriver").attr("getMasterEventNameEx")(
        moduleAttr("RestMasterDriver").attr("getMasterEventDef")(), code, mode);
}

// The order of the four values is a contract with streamStart, which picks them by position. Only
// the last depends on the platform: 50 on Windows and 3 elsewhere.
py::tuple getStreamingSpec(py::object) {
    bool windows = py::str(moduleAttr("platform").attr("system")()).equal(py::str("Windows"));
    return py::make_tuple(2147483647, 1, -1, windows ? 50 : 3);
}

py::tuple streamStart(py::object self, py::object /*port*/, py::object sampleTimeMs, py::object timedSampling) {
    py::tuple limits = kx::unpack(self.attr("getStreamingSpec")(), 4);
    // The first two limits are handed over in swapped order, limits[1] before limits[0].
    // Reordering the tuple in getStreamingSpec would silently mix them up.
    py::tuple checked = kx::unpack(self.attr("_checkStreamSetup")(sampleTimeMs, limits[1], limits[0], limits[2], limits[3],
                                                                  timedSampling),
                                   3);
    // The third value tells whether timed sampling applies. If so, -1 is returned with the product
    // of the first two, so 10 and 5 give (-1, 50).
    if (kx::truthy(checked[2])) return py::make_tuple(-1, checked[0] * checked[1]);
    // No return follows, so the function relies on raiseTarvosk never coming back.
    kx::raiseTarvosk("NotSupportedError", "REST: only SW streaming available");
}

// Two variants are needed because the parameter count must fit the binding: self, data and finish
// here, and self alone below.
void notSupported2(py::object, py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }
void notSupported0(py::object) { kx::raiseTarvosk("NotSupportedError"); }

}  // namespace

void addStreamOps(kx::ClassStatement &cls) {
    cls.method("getStreamingSpec", &getStreamingSpec);
    cls.method("streamProcessDataStartCmd", &streamStart, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = py::none());
    cls.method("parseStreamProcessDataCmd", &notSupported2, "data"_a, "finish"_a);
    cls.method("streamProcessDataStopCmd", &notSupported0);
}

void addEventSwitchOps(kx::ClassStatement &cls) {
    cls.method("disableEventChecking", &nothing);
    cls.method("enableEventChecking", &nothing);
    cls.method("isMasterEventCode", &isMasterEventCode, "code"_a);
    cls.method("getMasterEventName", &getMasterEventName, "code"_a, "mode"_a = py::none());
}

void addEventDefOp(kx::ClassStatement &cls) { cls.staticmethod("getMasterEventDef", &masterEventDef); }

}  // namespace corvane::rest
