// Stream sampling: the stream timer's tick and the move of due samples into table,
// file, plot and callback.
#include "_CorvaneBase/core/core.hpp"
#include "common/exchange_mark.hpp"
#include "common/held_lock.hpp"
#include "common/stream_lock.hpp"
#include "common/failure.hpp"
#include "common/foreign_call.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_data.hpp"

#include <algorithm>
#include <optional>
#include <string>

using namespace pybind11::literals;

namespace corvanebase::stream {
namespace {

// Concatenates the one-element tuple (value,) to cdata[key]; KeyError(key) when cdata has no `key`.
void appendTo(py::dict cdata, py::handle key, py::handle value) {
    py::tuple one = py::make_tuple(py::reinterpret_borrow<py::object>(value));
    cdata[key] = py::reinterpret_borrow<py::object>(cdata[key]) + one;
}

// The new data of one axis of a plot entry (see updatePlot).
py::object axisData(py::object np, py::object name, py::dict cdata, py::object current, std::int64_t m,
                    std::int64_t n, std::int64_t count) {
    const std::int64_t num = n + count;
    if (name.is_none()) return np.attr("arange")(1, (m == 0 ? num : std::min(m, num)) + 1);
    py::object d = cdata[name];
    if (m == 0 || num <= m) return n == 0 ? np.attr("array")(d) : np.attr("append")(current, d);
    if (count >= m) return np.attr("array")(d[py::slice(-m, PY_SSIZE_T_MAX, 1)]);
    py::object kept = current[py::slice(-(m - count), PY_SSIZE_T_MAX, 1)];
    return np.attr("append")(kept, d);
}

// Redraws every plot entry with the samples of this call: each line is replaced by a new
// one on the same axes holding all points (or the last m points of an entry with a limit).
void updatePlot(py::object plot, py::dict cdata, std::int64_t n, std::int64_t count) {
    py::object np = pyplot().attr("np");
    py::object line;
    for (py::handle entry : plot) {
        py::object old = entry[py::int_(0)];
        std::int64_t m = py::len(entry) > 3 ? kx::toInt<std::int64_t>(py::int_(entry[py::int_(3)])) : 0;
        py::object curX = py::list(), curY = py::list();
        if (m == 0 || n > 0) {
            curX = old.attr("get_xdata")();
            curY = old.attr("get_ydata")();
        }
        py::object x = axisData(np, entry[py::int_(1)], cdata, curX, m, n, count);
        py::object y = axisData(np, entry[py::int_(2)], cdata, curY, m, n, count);
        py::object axes = old.attr("axes");
        old.attr("remove")();
        line = axes.attr("plot")(x, y)[py::int_(0)];
        line.attr("update_from")(old);
        entry[py::int_(0)] = line;
        axes.attr("relim")();
    }
    if (!line) return;
    try {
        py::object canvas = line.attr("figure").attr("canvas");
        canvas.attr("draw")();
        if (truthy(moduleAttr("IS_DARWIN"))) canvas.attr("flush_events")();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        log("warning", "Failed to update plot drawing: %s", e.value());
    }
}

// The callback is the script's own code: a thread ended inside it at interpreter exit is
// parked there (kx::callForeign).
void callCallback(py::object callback, py::dict cdata, py::list records, bool isDict) {
    py::object params = py::module_::import("inspect").attr("signature")(callback).attr("parameters");
    if (py::len(params) == 3) {
        py::object values = isDict ? py::object(records) : py::object(cdata["value"]);
        kx::callForeignWith(callback, py::object(cdata["index"]), py::object(cdata["time"]), values);
    } else {
        kx::callForeignWith(callback, cdata);
    }
}

// Moves every due sample into the stream's outputs; returns how many were stored.
std::int64_t readStreamProcessData(py::object self, bool finish) {
    py::object plot = self.attr("_pdPlot");
    py::object callback = self.attr("_pdCallback");
    py::object table = self.attr("_pdTable");
    bool isDict = truthy(table.attr("isDict"));
    bool collect = truthy(plot) || truthy(callback);
    py::dict cdata;
    if (collect) {
        cdata["index"] = py::tuple();
        cdata["time"] = py::tuple();
        if (!isDict) {
            cdata["value"] = py::tuple();
        } else {
            for (py::handle name : table.attr("names")) cdata[name] = py::tuple();
        }
    }
    const auto n = static_cast<std::int64_t>(tableRows(table));
    std::int64_t count = 0;
    py::object t = self.attr("_pdStartTime");
    py::object delta = self.attr("_pdDelta");
    py::object maxNum = self.attr("_pdMaxNum");
    py::list records;
    const bool timed = truthy(self.attr("_pdTimedReading"));
    py::object mappingType = py::module_::import("collections.abc").attr("Mapping");

    withCleanup(
        [&] {
            for (;;) {
                py::object sample;
                if (timed) {
                    t = now();
                    py::object port = self.attr("_pdPort");
                    sample = self.attr("readProcessData")(port, self.attr("_getStat")(port), "noLock"_a = true);
                } else {
                    py::tuple pair = py::tuple(self.attr("_hasData")());
                    if (py::len(pair) != 2) throw py::value_error("_hasData() must return a pair");
                    if (!truthy(pair[0]) && !finish) break;
                    sample = self.attr("parseStreamProcessDataCmd")(pair[1], finish);
                    py::object logger = kx::apiLogger();
                    if (!logger.is_none()) {
                        logger.attr("debugSendRecv")("read stream PD for %s: %s: ", self.attr("address"), sample);
                    }
                    if (sample.is_none()) break;
                }
                if (maxNum.equal(py::int_(0)) || py::int_(tableRows(table)) < maxNum) {
                    py::object iodd = self.attr("_pdIodd");
                    bool decoded = truthy(iodd);
                    py::object value =
                        decoded ? iodd.attr("_parseProcessDataIn")(
                                      sample, "readNamedValues"_a = self.attr("_pdStreamReadNamedValues"))
                                : sample;
                    bool record = decoded && py::isinstance(value, mappingType);
                    py::list values;
                    if (record) {
                        for (py::handle v : value.attr("values")()) values.append(v);
                    } else {
                        values.append(value);
                    }
                    if (truthy(self.attr("_pdFile"))) {
                        py::list fileRow;
                        fileRow.append(t.attr("strftime")(self.attr("_pdTimeFormat")));
                        if (decoded) {
                            for (py::handle v : values) fileRow.append(v);
                        } else {
                            fileRow.append(kx::tarvosk().attr("toHexDelim")(value, " "));
                        }
                        self.attr("_pdWriter").attr("writerow")(fileRow);
                    }
                    py::list tableRow;
                    tableRow.append(t);
                    for (py::handle v : values) tableRow.append(v);
                    table.attr("add_row")(tableRow);
                    t = t + delta;
                    ++count;
                    if (collect) {
                        appendTo(cdata, py::str("index"), py::int_(n + count));
                        appendTo(cdata, py::str("time"), t);
                        if (!isDict) {
                            py::object v = value;
                            if (py::isinstance<py::bytearray>(v)) {
                                v = py::module_::import("builtins").attr("int").attr("from_bytes")(v, "big");
                            }
                            appendTo(cdata, py::str("value"), v);
                        } else {
                            records.append(value);
                            for (py::handle kv : value.attr("items")()) {
                                py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
                                appendTo(cdata, item[0], item[1]);
                            }
                        }
                    }
                }
                if (timed) break;
            }
            self.attr("_pdStartTime") = now();
        },
        [&] {
            // The next call stamps its samples from here on: never before a sample stored now.
            py::object current = now();
            self.attr("_pdStartTime") = (t.is_none() || current > t) ? current : t;
        });

    if (truthy(plot) && count > 0) updatePlot(plot, cdata, n, count);
    if (truthy(callback) && count > 0) {
        // The callback runs while the caller holds the wire lock (a tick, a stop's finishing
        // read): what it asks of that lock is refused at once, and on the stream's timer it
        // waits for no lock past the stream's stop (kx::CallbackSpan).
        py::object timer = self.attr("_pdTimer");
        py::object current = py::module_::import("threading").attr("current_thread")();
        kx::CallbackSpan span(timer.is(current) ? py::getattr(timer, "finished", py::none()) : py::none());
        callCallback(callback, cdata, records, isDict);
    }
    return count;
}

py::object readStreamProcessDataOp(py::object self, py::object finish) {
    return py::int_(readStreamProcessData(self, truthy(finish)));
}

// True when this tick runs on a stream timer that has been cancelled, or for a master whose
// base driver has been closed: the stream is being stopped, and whatever the tick was
// waiting for (a lock that the stop holds, a reply that will not come, the base driver's
// socket) was cut off by the stop.
bool stoppedMeanwhile(py::object self) {
    py::object current = py::module_::import("threading").attr("current_thread")();
    py::object finished = py::getattr(current, "finished", py::none());
    if (!finished.is_none() && truthy(finished.attr("is_set")())) return true;
    py::object base = py::getattr(self, "baseDrv", py::none());
    return !base.is_none() && !truthy(py::getattr(base, "_active", py::bool_(true)));
}

// One tick of the stream timer: samples under the wire lock (waiting at most 1 s for it,
// and no longer once the timer is cancelled: the stop may hold the wire, or wait for a
// thread that holds it, while it waits for this tick to end); a failing tick is counted and
// reported, and the timer goes on. A tick cut off by the stop of the stream, or by the close
// of the master's base driver, counts as failed as well; it is no fault of the stream, so
// it is not reported as a warning. The lock is taken through the guard, so its holder is
// noted: the stream's callback runs under it on this thread, and a call of the callback that
// needs it (a request to the master over this wire) fails at once with DriverException
// instead of waiting for this tick for ever (see readStreamProcessData).
void pdStreamTimerCallback(py::object self) {
    py::object logger = kx::apiLogger();
    std::optional<kx::TimedHeldLock> held;
    py::object count = py::none();
    try {
        py::object lock = self.attr("_commThreadLock");
        {
            // The tick goes before requests that come meanwhile: it waits for the one
            // exchange in progress, not for a reader that loops.
            kx::TurnClaim turn(lock);
            held.emplace(lock, 1.0, kx::streamTickStop(self));
        }
        if (!held->held())
            kx::raiseTarvosk("DriverException", held->stopped() ? "Process data stream stopped" : "Failed to get lock");
        // Through Python: the script or a subclass may have replaced it.
        count = kx::callForeign(self.attr("readStreamProcessData"), py::tuple());
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::optional<py::error_already_set> failure = kx::caughtFailure();
        if (!failure) throw;
        py::error_already_set &e = *failure;
        // The failed tick is counted before the wire lock is given back.
        auto release = [&] {
            if (held) held->release();
        };
        withCleanup([&] { self.attr("_pdErrors") = py::object(self.attr("_pdErrors")) + py::int_(1); }, release);
        release();
        py::object exc = e.value();
        if (!logger.is_none() && py::getattr(logger, "_logLevel", py::int_(0)) >= py::int_(9)) {
            logger.attr("error")("PD stream callback error: %s%s", exc, kx::tarvosk().attr("format_exception")(exc));
        }
        if (stoppedMeanwhile(self) || kx::closedMeanwhile(self)) return;
        py::object lines = py::module_::import("traceback").attr("format_exception")(exc);
        py::module_::import("warnings").attr("warn")(py::str("").attr("join")(lines));
        return;
    }
    held->release();
    if (!logger.is_none()) {
        logger.attr("debugPeriodic")("PD stream callback triggered: %s (%s processed)", self.attr("address"), count);
    }
}

}  // namespace

void addSamplingOps(kx::ClassStatement &cls) {
    cls.method("readStreamProcessData", &readStreamProcessDataOp,
               "Read and process stream process data.\n\n"
               "Args:\n    finish (bool): if True, check for finish response\n\n"
               "Returns:\n    number of process data received (int)",
               "finish"_a = false);
    cls.method("_pdStreamTimerCallback", &pdStreamTimerCallback, "PD stream timer callback");
}

}  // namespace corvanebase::stream
