#pragma once
// Master driver data: the parts that master_data.cpp adds to IoddMasterDriver, and
// the helpers that the stream files share.
#include "common/class_builder.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

namespace corvanebase {
namespace py = pybind11;

namespace master_data {
void addPortHelpers(kx::ClassStatement &cls);  // master_data_ports.cpp: _isMultiPorts, _getMultiDataPort, _isMultiPortVar
void addDsCodec(kx::ClassStatement &cls);      // master_data_ds.cpp: _encodeDS, _decodeDS
}  // namespace master_data

namespace stream {
void addReportOps(kx::ClassStatement &cls);    // stream_stop.cpp: isStreamingActive, GetNumErrors, getStreamTable
void addStartOps(kx::ClassStatement &cls);     // stream_start.cpp: streamProcessDataStart
void addStopOps(kx::ClassStatement &cls);      // stream_stop.cpp: EstimatedTime, Stop, _streamProcessDataStopTime, _stopPdStreamTimer
void addSamplingOps(kx::ClassStatement &cls);  // stream_sampling.cpp: readStreamProcessData, _pdStreamTimerCallback
void addSetupOps(kx::ClassStatement &cls);     // stream_setup.cpp: _checkStreamSetup
void addPrepareOps(kx::ClassStatement &cls);   // stream_prepare.cpp: _preparePdStream

// The local date and time (datetime.datetime.now()).
py::object now();
// Wall-clock seconds (time.time()).
double wallTime();
// Sleeps `secs` seconds with the GIL released (time.sleep).
void sleep(double secs);
// Closes the stream file, if any, and clears _pdFile and _pdWriter.
void closeFile(py::object self);
// The pyplot module held by the module attribute `plt` (None without matplotlib).
py::object pyplot();
// The number of rows in the stream's table, counted in place (the table's `rows` is a
// copy of every row, too dear to make on each tick of a long stream).
std::size_t tableRows(py::handle table);

// One line on the shared logger, skipped while no API object is installed.
template <typename... Args>
void log(const char *level, const char *fmt, Args &&...args) {
    py::object logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(level)(fmt, std::forward<Args>(args)...);
}

using LockHold = kx::HeldLock;

// Runs one step of a clean-up after a failure; its own failure is dropped so that the
// first exception is the one the caller sees.
template <typename Step>
void bestEffort(Step &&step) {
    try {
        step();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure();
    }
}

// Runs `body`; when it raises, runs `cleanup` best-effort and raises again.
template <typename Body, typename Cleanup>
auto withCleanup(Body &&body, Cleanup &&cleanup) -> decltype(body()) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        bestEffort(cleanup);
        throw;
    }
}
}  // namespace stream

}  // namespace corvanebase
