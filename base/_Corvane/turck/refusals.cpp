// Turck over IP: what a Turck master does not offer (PD-invalid flag, Data Storage,
// streaming by the master) and the streaming limits that leave timed sampling only.
#include "_Corvane/turck/turck.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

using O = py::object;
// The digit in each name counts the arguments after self: refuse3 takes self, port, cmd and iodd,
// and refuse8 takes nine objects. An operation has to be paired with the overload that has as many
// arguments as it registers names.
void refuse1(O, O) { notSupported(); }
void refuse2(O, O, O) { notSupported(); }
void refuse3(O, O, O, O) { notSupported(); }
void refuse8(O, O, O, O, O, O, O, O, O) { notSupported(); }
void refuse0(O) { notSupported(); }

}  // namespace

void notSupported() { kx::raiseTarvosk("NotSupportedError"); }

void addDataRefusals(ClassStatement &cls) {
    py::object none = py::none();
    cls.method("getStatusPdInvalid", &refuse1, "port"_a);
    cls.method("getDataStorage", &refuse2, "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &refuse8, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a, "ds0"_a,
               "iodd"_a = none);
    cls.method("dataStorageCommand", &refuse3, "port"_a, "cmd"_a, "iodd"_a = none);
}

void addStreamRefusals(ClassStatement &cls) {
    cls.method("parseStreamProcessDataCmd", &refuse2, "data"_a, "finish"_a);
    cls.method("streamProcessDataStopCmd", &refuse0);
}

py::object getStreamingSpec(py::object /*self*/) {
    long scale = 1;
    // Dividing by scale keeps minDt times scale within 2147483647; with scale 1 the limit is that
    // number itself.
    long minDt = 2147483647L / scale;
    bool windows = moduleAttr("platform").attr("system")().cast<std::string>() == "Windows";
    // Callers read this tuple by position: minDt, scale, maxDt, then the shortest timed interval
    // in milliseconds, so the order must stay.
    return py::make_tuple(minDt, scale, -1, windows ? 50 : 1);
}

py::object streamProcessDataStartCmd(py::object self, py::object port, py::object sampleTimeMs,
                                     py::object timedSampling) {
    // The lookup through self lets a getStreamingSpec replaced on the instance or in a subclass
    // supply the limits.
    py::tuple spec = self.attr("getStreamingSpec")();
    py::tuple setup = self.attr("_checkStreamSetup")(sampleTimeMs, "scale"_a = spec[1], "minDt"_a = spec[0],
                                                     "maxDt"_a = spec[2], "minDtTimedMs"_a = spec[3],
                                                     "timedSampling"_a = timedSampling);
    // A true third item means timed sampling was chosen, and the result is -1 with the product of
    // the first two items. Otherwise the call ends in NotSupportedError.
    if (kx::truthy(setup[2])) return py::make_tuple(-1, setup[0] * setup[1]);
    kx::raiseTarvosk("NotSupportedError", "Turck: only SW streaming available");
}

}  // namespace corvane::turck::master
