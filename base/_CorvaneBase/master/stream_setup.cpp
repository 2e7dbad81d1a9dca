// Stream set-up check: hardware streaming or timed sampling, and the sample time in ticks.
#include "_CorvaneBase/master/master_data.hpp"

#include <string>

using namespace pybind11::literals;

namespace corvanebase::stream {
namespace {

// Resolution and longest sample time of timed sampling (ms).
constexpr double timedScaleMs = 0.1;
constexpr double timedMaxMs = 60000;

std::string text(py::handle v) { return kx::toStr(v); }

// The choice of timed sampling: forced (True), refused (any other value but None), or
// automatic from the master's limits.
bool chooseTimed(py::object sampleTimeMs, py::object scale, py::object minDt, py::object maxDt,
                 py::object minDtTimedMs, py::object timedSampling) {
    if (timedSampling.equal(py::bool_(true))) return true;
    if (!timedSampling.is_none()) return false;
    py::object hwMax = maxDt * scale;
    if (sampleTimeMs > hwMax && hwMax > py::int_(0)) return true;
    return minDtTimedMs <= sampleTimeMs && sampleTimeMs < minDt * scale;
}

// (dt, scale, timedReading): the sample time in ticks of `scale` ms, and the way of sampling.
py::tuple checkStreamSetup(py::object self, py::object sampleTimeMs, py::object scale, py::object minDt,
                           py::object maxDt, py::object minDtTimedMs, py::object timedSampling) {
    bool timed = chooseTimed(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling);
    if (timed) {
        scale = py::float_(timedScaleMs);
        minDt = minDtTimedMs / scale;
        maxDt = py::float_(timedMaxMs) / scale;
    }
    py::object dt = py::int_(sampleTimeMs / scale);
    std::string address = text(self.attr("address"));
    if (maxDt < py::int_(0)) kx::raiseTarvosk("NotSupportedError", "Hardware streaming not available: " + address);
    if (minDt.equal(maxDt)) kx::raiseTarvosk("DriverException", "Hardware streaming not implemented yet: " + address);
    std::string hw = timed ? "False" : "True";
    if (dt < minDt) {
        kx::raiseTarvosk("DriverException", "Too low sample time (min. is " + text(minDt * scale) + " ms, hw=" + hw +
                                                "): " + address);
    }
    if (dt > maxDt) {
        kx::raiseTarvosk("DriverException", "Too high sample time (max. is " + text(maxDt * scale) + " ms, hw=" + hw +
                                                "): " + address);
    }
    return py::make_tuple(dt, scale, timed);
}

}  // namespace

void addSetupOps(kx::ClassStatement &cls) {
    cls.method("_checkStreamSetup", &checkStreamSetup, "Check stream timing setup.", "sampleTimeMs"_a, "scale"_a,
               "minDt"_a, "maxDt"_a, "minDtTimedMs"_a, "timedSampling"_a = py::none());
}

}  // namespace corvanebase::stream
