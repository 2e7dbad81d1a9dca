// Stream stop and the stream's reports: the stop count and its estimate, the waits for
// the asked samples, the master's stop command, the timer and the file.
#include "_CorvaneBase/core/core.hpp"
#include "common/exchange_mark.hpp"
#include "common/held_lock.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_data.hpp"

#include <algorithm>
#include <optional>

using namespace pybind11::literals;

namespace corvanebase::stream {
namespace {

// The longest a tick of the stream timer waits for the wire lock (s).
constexpr double tickLockWait = 1.0;
// The longest a stop waits for the stream timer's thread to end (s).
constexpr double timerEndWait = 1.0;

py::object isStreamingActive(py::object self, py::object port) {
    py::object timer = self.attr("_pdTimer");
    if (!truthy(timer)) return timer;
    if (port.is_none()) return py::bool_(true);
    PyObject *same = PyObject_RichCompare(port.ptr(), self.attr("_pdPort").ptr(), Py_EQ);
    if (!same) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(same);
}

py::object getNumErrors(py::object self) { return self.attr("_pdErrors"); }

py::object getStreamTable(py::object self) { return self.attr("_pdTable"); }

// (num, est): the samples a stop waits for, counted from the stream start, and the time
// in seconds that they take; (0, 0) when there is nothing to wait for.
py::tuple stopTime(py::object self, py::object port, py::object maxNumber, py::object maxDurationSecs) {
    (void)port;
    if (!truthy(self.attr("_pdTimer"))) {
        kx::raiseTarvosk("VelmiraException", "Process data streaming not started. Please start first.");
    }
    py::module_ builtins = py::module_::import("builtins");
    py::object sampleTimeMs = self.attr("_pdSampleTimeMs");
    py::object num = py::int_(0);
    if (maxDurationSecs > py::int_(0)) {
        py::object floorDiv = py::module_::import("operator").attr("floordiv");
        num = builtins.attr("max")(1, floorDiv(maxDurationSecs * py::int_(1000), sampleTimeMs));
    }
    if (maxNumber > py::int_(0)) num = num > py::int_(0) ? builtins.attr("min")(num, maxNumber) : maxNumber;
    py::int_ ndone(tableRows(self.attr("_pdTable")));
    if (num <= py::int_(0) || ndone >= num) return py::make_tuple(0, 0);
    return py::make_tuple(num, num * sampleTimeMs / py::int_(1000));
}

py::object estimatedTime(py::object self, py::object port, py::object maxNumber, py::object maxDurationSecs) {
    return py::tuple(self.attr("_streamProcessDataStopTime")(port, maxNumber, maxDurationSecs))[1];
}

// The finishing read of a stop that the stream's callback makes on the stream's timer
// thread, whose tick holds the wire: the callback is set aside for the read and put back.
void finishInsideCallback(py::object self) {
    py::object callback = self.attr("_pdCallback");
    self.attr("_pdCallback") = py::none();
    withCleanup([&] { self.attr("readStreamProcessData")(true); },
                [&] { self.attr("_pdCallback") = callback; });
    self.attr("_pdCallback") = callback;
}

// Stops the stream timer, makes the finishing read of a hardware stream and closes the
// file; the caller holds _threadLock.
void stopPdStreamTimer(py::object self) {
    self.attr("_checkLock")();
    if (!truthy(self.attr("_pdTimer"))) return;
    withCleanup(
        [&] {
            log("debug", "Stopping PD stream timer...");
            py::object timer = self.attr("_pdTimer");
            timer.attr("cancel")();
            // The stop returns once the timer's thread has ended (1 s at most), unless a
            // callback of the timer itself stops the stream: a thread cannot join itself.
            py::object current = py::module_::import("threading").attr("current_thread")();
            const bool ownTick = timer.is(current);
            if (!ownTick) timer.attr("join")(kx::tickWaitLeft(self, timerEndWait));
            // A close that waited for the tick in vain: the master does not answer it, and the
            // tick's exchange with it ends now.
            if (!ownTick && truthy(timer.attr("is_alive")()) && kx::closeWaitedInVain(self))
                timer.attr("join")(kx::BaseClose::kLeaveWait);
            if (!truthy(self.attr("_pdTimedReading"))) {
                // The last samples are read under the wire lock, as every tick reads them,
                // taken through the guard: a request of this thread (a signal handler's
                // during the read) fails at once instead of waiting for the stop for ever.
                py::object lock = self.attr("_commThreadLock");
                if (ownTick && (lock.is_none() || kx::heldHere(lock))) {
                    // The stream's callback stops it: it runs in the tick, which holds the
                    // wire between two of its exchanges, so the read is the tick's own. Its
                    // samples are stored; the callback that stops the stream is not run
                    // again from inside itself.
                    finishInsideCallback(self);
                } else if (lock.is_none()) {
                    self.attr("readStreamProcessData")(true);
                } else {
                    kx::TimedHeldLock held(lock, tickLockWait);
                    if (!held.held()) kx::raiseTarvosk("DriverException", "Failed to get lock");
                    self.attr("readStreamProcessData")(true);
                }
            }
        },
        [&] {
            self.attr("_pdTimer") = py::none();
            self.attr("_pdIodd") = py::none();
            closeFile(self);
        });
    self.attr("_pdTimer") = py::none();
    self.attr("_pdIodd") = py::none();
    closeFile(self);
    log("info", "Stopped PD stream timer: %s (read %s values)", self.attr("address"),
        tableRows(self.attr("_pdTable")));
}

// One wait step: the plot library's pause while a live plot runs, else a sleep.
void waitStep(py::object self, double tsleep) {
    py::object plt = pyplot();
    if (truthy(self.attr("_pdPlot")) && truthy(plt)) {
        plt.attr("pause")(tsleep);
    } else {
        sleep(tsleep);
    }
}

std::size_t rowCount(py::object self) { return tableRows(self.attr("_pdTable")); }

py::object streamProcessDataStop(py::object self, py::object port, py::object maxNumber,
                                 py::object maxDurationSecs) {
    py::tuple stop = py::tuple(self.attr("_streamProcessDataStopTime")(port, maxNumber, maxDurationSecs));
    py::object num = stop[0];
    py::object est = stop[1];
    self.attr("_pdMaxNum") = num;
    const double t0 = wallTime();
    const double tsamp2 = kx::toFloat(self.attr("_pdSampleTimeMs")) / 500;
    const double tsleep = std::min(0.2, tsamp2);
    const double tmax = std::max(0.45, 3 * tsamp2);
    const bool waiting = truthy(num);

    while (waiting) {
        if (rowCount(self) > 0) break;
        waitStep(self, tsleep);
        if (wallTime() - t0 >= tmax) break;
    }
    if (waiting && rowCount(self) == 0) kx::raiseTarvosk("VelmiraException", "No stream data found");

    // The asked samples come within their time from the stream start plus one tick of the
    // timer (its period and its wait for the wire lock); a timer that has ended brings no more.
    if (waiting) {
        py::object timer = self.attr("_pdTimer");
        const double limit = kx::toFloat(est) + kx::toFloat(timer.attr("interval")) + tickLockWait;
        while (py::int_(rowCount(self)) < num) {
            if (wallTime() - t0 >= limit || !truthy(timer.attr("is_alive")())) {
                log("warning", "%s: Stream stopped after %s of %s samples", self.attr("address"), rowCount(self), num);
                break;
            }
            waitStep(self, tsleep);
        }
    }

    {
        std::optional<LockHold> hold;
        {
            // The stop goes before requests that come meanwhile, as a tick does: it waits for
            // the one exchange in progress, not for a reader that loops (kx::TurnClaim).
            kx::TurnClaim turn(self.attr("_threadLock"));
            hold.emplace(self.attr("_threadLock"));
        }
        // The stop is in progress with the master: a clean-up of the master on this thread (a
        // signal handler's disconnect or close) takes it for interrupted, and whatever the
        // stop meets then fails as the family's DriverException, its own error as the cause.
        kx::ExchangeMark inProgress(self, py::none());
        try {
            if (!truthy(self.attr("_pdTimedReading"))) self.attr("streamProcessDataStopCmd")();
            withCleanup([&] { self.attr("_stopPdStreamTimer")(); }, [&] { self.attr("enableEventChecking")(); });
            self.attr("enableEventChecking")();
        } catch (py::error_already_set &e) {
            inProgress.failIfCut(e, kx::toStr(self.attr("driverName")()) + " " + kx::toStr(self.attr("address")) +
                                        ": stream stop");
            throw;
        }
    }
    return self.attr("_pdTable");
}

}  // namespace

void addReportOps(kx::ClassStatement &cls) {
    cls.method("isStreamingActive", &isStreamingActive, "Is PD streaming active?", "port"_a = py::none());
    cls.method("streamProcessDataGetNumErrors", &getNumErrors, "Get num errors of PD streaming");
    cls.method("getStreamTable", &getStreamTable, "Get stream table");
}

void addStopOps(kx::ClassStatement &cls) {
    cls.method("streamProcessDataEstimatedTime", &estimatedTime, "Estimated time for process data streaming (seconds)",
               "port"_a = py::none(), "maxNumber"_a = 0, "maxDurationSecs"_a = 0);
    cls.method("streamProcessDataStop", &streamProcessDataStop, "Stop process data streaming", "port"_a = py::none(),
               "maxNumber"_a = 0, "maxDurationSecs"_a = 0);
    cls.method("_streamProcessDataStopTime", &stopTime, "port"_a, "maxNumber"_a, "maxDurationSecs"_a);
    cls.method("_stopPdStreamTimer", &stopPdStreamTimer, "Stop PD stream timer");
}

}  // namespace corvanebase::stream
