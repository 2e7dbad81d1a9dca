// SimMasterCore: hardware streaming of process data. On the start command a
// generator timer reads the streamed port once per sample time and queues each
// sample; the master layer drains the queue; the stop command ends the generator
// and queues the end marker (None).
#include "_Quellin/master/sim_master.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// How long a stop waits for a sample read in progress.
constexpr double kGeneratorJoinSecs = 5.0;

// Samples kept for a reader that does not read: five seconds at the fastest sample time
// (10 ms). Further samples are dropped and counted (`_pdStreamDropped`); the first drop
// of a stream is logged. A core may set `_pdStreamQueueMax` to keep fewer.
constexpr long kStreamQueueMax = 500;

py::tuple getStreamingSpec(py::object self) { return py::make_tuple(10 / 10, 10, 2550, 0.5); }

py::tuple streamProcessDataStartCmd(py::object self, py::object port, py::object sampleTimeMs,
                                    py::object timedSampling) {
    self.attr("checkValid")();
    if (sampleTimeMs <= py::int_(0)) return py::make_tuple(1, 0);
    if (!self.attr("_pdStreamTimer").is_none()) return py::make_tuple(2, 0);
    py::tuple spec = self.attr("getStreamingSpec")();
    // The generator runs on a tick of 1 ms: the streaming spec's first value is that tick.
    py::tuple setup = self.attr("_checkStreamSetup")(sampleTimeMs, spec[0], spec[1], spec[2], spec[3], timedSampling);
    py::object dt = setup[0];
    py::object scale = setup[1];
    if (truthy(setup[2])) return py::make_tuple(-1, dt * scale);
    self.attr("_pdPort") = port;
    self.attr("_pdStreamData") = py::module_::import("queue").attr("Queue")();
    self.attr("_pdStreamDropped") = 0;
    py::str name("StreamPD (Sim: " + text(self.attr("address")) + " port " + text(port) + ")");
    py::object timer = modAttr("Tarvosk").attr("RepeatTimer")(name, dt / py::float_(1000.0),
                                                              self.attr("_pdGenStreamTimerCallback"), kx::apiLogger());
    self.attr("_pdStreamTimer") = timer;
    timer.attr("start")();
    return py::make_tuple(0, dt * scale);
}

// One sample per tick. A failing read ends the stream: the error is logged, the end
// marker queued and the generator stopped, so the master layer sees the stream end.
void pdGenStreamTimerCallback(py::object self) {
    py::object queue = self.attr("_pdStreamData");
    try {
        py::object sample = self.attr("readProcessData")(self.attr("_pdPort"), py::none());
        py::object limit = py::getattr(self, "_pdStreamQueueMax", py::none());
        long max = limit.is_none() ? kStreamQueueMax : kx::toInt<long>(limit);
        if (kx::toInt<long>(queue.attr("qsize")()) >= max) {
            long dropped = kx::toInt<long>(py::getattr(self, "_pdStreamDropped", py::int_(0))) + 1;
            self.attr("_pdStreamDropped") = dropped;
            py::object logger = kx::apiLogger();
            if (dropped == 1 && !logger.is_none()) {
                logger.attr("warning")("Simulation master \"%s\": process data stream not read, %s samples kept, "
                                       "further samples dropped",
                                       self.attr("address"), max);
            }
            return;
        }
        queue.attr("put")(sample);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set err = kx::anyFailure();
        py::object logger = kx::apiLogger();
        if (!logger.is_none()) {
            logger.attr("error")("Simulation master \"%s\": process data stream stopped: %s", self.attr("address"),
                                 py::str(err.value()));
        }
        queue.attr("put")(py::none());
        py::object timer = self.attr("_pdStreamTimer");
        if (!timer.is_none()) timer.attr("cancel")();
    }
}

py::object parseStreamProcessDataCmd(py::object self, py::object data, py::object finish) {
    py::object queue = self.attr("_pdStreamData");
    if (truthy(finish) && truthy(queue.attr("empty")())) return py::none();
    return queue.attr("get_nowait")();
}

void streamProcessDataStopCmd(py::object self) {
    self.attr("checkValid")();
    stopStreamGenerator(self);
}

}  // namespace

void stopStreamGenerator(py::handle core) {
    py::object timer = core.attr("_pdStreamTimer");
    if (timer.is_none()) return;
    // A generator that stopped itself after a failed read has queued its end marker.
    py::object finished = py::getattr(timer, "finished", py::none());
    bool endQueued = !finished.is_none() && truthy(finished.attr("is_set")());
    timer.attr("cancel")();
    py::object current = py::module_::import("threading").attr("current_thread")();
    if (!current.is(timer)) timer.attr("join")(kGeneratorJoinSecs);
    if (!endQueued) core.attr("_pdStreamData").attr("put")(py::none());
    core.attr("_pdStreamTimer") = py::none();
    core.attr("_pdPort") = py::none();
}

void addCoreStreamOps(ClassStatement &c) {
    c.method("getStreamingSpec", &getStreamingSpec);
    c.method("streamProcessDataStartCmd", &streamProcessDataStartCmd, "port"_a, "sampleTimeMs"_a = 100,
             "timedSampling"_a = py::none());
    c.method("parseStreamProcessDataCmd", &parseStreamProcessDataCmd, "data"_a, "finish"_a);
    c.method("streamProcessDataStopCmd", &streamProcessDataStopCmd);
    c.method("_pdGenStreamTimerCallback", &pdGenStreamTimerCallback);
}

}  // namespace quellin
