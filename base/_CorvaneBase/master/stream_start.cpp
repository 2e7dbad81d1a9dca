// Process-data stream start: arguments, plot entries, preparation, master start, stream timer.
#include "_CorvaneBase/core/core.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/held_lock.hpp"
#include "_CorvaneBase/master/master_data.hpp"

#include <limits>
#include <string>

using namespace pybind11::literals;

namespace corvanebase::stream {
namespace {

bool isList(py::handle obj) { return kx::tarvosk().attr("is_list")(obj).cast<bool>(); }

// Python's bool derives from int, so True and False pass as numbers too. buildPlotEntries
// therefore handles True before it asks this.
bool isNumber(py::handle obj) { return py::isinstance<py::int_>(obj) || py::isinstance<py::float_>(obj); }

// Recognises only plain Python functions and bound methods. A built-in or an object with a
// __call__ method does not pass, so the start would take it for a plot when it comes as filename.
bool isCallbackFunction(py::handle obj) {
    py::module_ types = py::module_::import("types");
    return py::isinstance(obj, types.attr("FunctionType")) || py::isinstance(obj, types.attr("MethodType"));
}

// A figure of the plot library: a new one for None, figure number `target` (shown) for a number.
py::object figureFor(py::object plt, py::object target) {
    if (target.is_none()) return plt.attr("figure")();
    py::object fig = plt.attr("figure")(target);
    fig.attr("show")();
    return fig;
}

// A single entry on a record stream whose y name is "value" or a list of names becomes one
// entry per record item, each on its own axes.
py::list expandRecordEntry(py::object plt, py::object entry, py::object iodd) {
    // None or a number becomes a figure here, before the axes are handed out, because the axes
    // count below needs a real figure or axes object.
    py::object target = entry[py::int_(0)];
    if (target.is_none() || isNumber(target)) target = figureFor(plt, target);
    py::object names = entry[py::int_(2)];
    if (!isList(names)) {
        py::list fieldNames;
        for (py::handle field : iodd.attr("getProcessDataFields")().attr("values")()) fieldNames.append(field["name"]);
        names = fieldNames;
    }
    py::object axesType = plt.attr("Axes");
    bool targetIsAxes = py::isinstance(target, axesType);
    std::size_t n = py::len(names);
    // Counted once before the loop, since plt.subplot adds axes as the loop goes on. A count read
    // afresh would switch from creating axes to indexing them at the second name.
    std::size_t k = targetIsAxes ? 0 : py::len(target.attr("axes"));
    py::list entries;
    std::size_t i = 0;
    for (py::handle name : names) {
        py::object axes;
        if (targetIsAxes) {
            axes = target;
        } else if (k != 0) {
            // A figure that already has axes is reused: the name at index i goes on the axes at
            // index i, so it needs one for each name.
            axes = target.attr("axes")[py::int_(i)];
        } else {
            // Subplot positions count from 1. Three names give (3, 1, 1), (3, 1, 2) and (3, 1, 3),
            // stacked in one column.
            axes = plt.attr("subplot")(n, 1, i + 1);
        }
        entries.append(py::make_tuple(axes, entry[py::int_(1)], name));
        ++i;
    }
    return entries;
}

// The plot argument as a list of plot entries, each with an empty line on its axes.
py::list buildPlotEntries(py::object plot, py::object iodd, bool matlabFieldNaming) {
    py::object plt = pyplot();
    if (!truthy(plt)) {
        kx::raiseTarvosk("VelmiraException", "Please install `matplotlib` library to use the plot functionality");
    }
    // Goes before the number test, which True would pass as well and then be used as a figure
    // number.
    if (plot.equal(py::bool_(true))) plot = py::str("value");
    if (py::isinstance<py::str>(plot)) {
        plot = py::make_tuple(py::none(), "index", plot);
    } else if (isNumber(plot)) {
        plot = py::make_tuple(plot, "index", "value");
    }
    // A first item that is no list means one entry, or a bare list of y names. The names ["a",
    // "b"] become the single entry (None, "index", ["a", "b"]), which the record expansion below
    // can split.
    if (!isList(plot[py::int_(0)])) {
        py::list one;
        if (kx::tarvosk().attr("is_str_list")(plot).cast<bool>()) {
            one.append(py::make_tuple(py::none(), "index", plot));
        } else {
            one.append(plot);
        }
        plot = one;
    }
    // A list of entries from the caller is used as the same object, so the loop below writes into
    // that list. Any other sequence is copied into a new one.
    py::list entries = py::isinstance<py::list>(plot) ? py::reinterpret_borrow<py::list>(plot) : py::list(plot);

    // Only a lone entry is expanded, and only when the iodd describes the input data as a record.
    // With several entries the caller has already assigned the names to targets.
    if (py::len(entries) == 1) {
        py::object e = entries[0];
        py::object y = e[py::int_(2)];
        if ((y.equal(py::str("value")) || isList(y)) && truthy(iodd) &&
            py::object(iodd.attr("getProcessDataInfo")(".in")["type"]).equal(py::str("RecordT"))) {
            entries = expandRecordEntry(plt, e, iodd);
        }
    }

    py::object figureType = plt.attr("Figure");
    py::object axesType = plt.attr("Axes");
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < py::len(entries); ++i) {
        py::object p = entries[i];
        // The target and the y name are overwritten below, which a tuple does not allow, so it is
        // replaced by a list.
        if (py::isinstance<py::tuple>(p)) {
            p = py::list(p);
            entries[i] = p;
        }
        py::object t = p[py::int_(0)];
        if (t.is_none() || isNumber(t)) t = figureFor(plt, t);
        if (py::isinstance(t, figureType)) {
            if (py::len(t.attr("axes")) == 0) t.attr("add_axes")(plt.attr("axes")());
            t = t.attr("axes")[py::int_(0)];
            // Only an entry with None as x name and a fourth item sets the limits: (None, None,
            // "value", 50) shows x from 1 to 50. Axes given directly keep their own limits.
            if (p[py::int_(1)].is_none() && py::len(p) > 3) t.attr("set_xlim")(1, p[py::int_(3)]);
        }
        if (py::isinstance(t, axesType)) {
            // The NaN point draws nothing but creates the line with its style. From here on the
            // entry's first item is that line, no longer the axes.
            p[py::int_(0)] = t.attr("plot")(nan, nan, ".-")[py::int_(0)];
            t.attr("set_ylabel")(p[py::int_(2)]);
        }
    }
    // Runs after the labels are set, so the axes show the original names while the entries carry
    // the converted ones.
    if (matlabFieldNaming) {
        py::object convert = kx::tarvosk().attr("_convertMatlabFieldName");
        for (py::handle p : entries) p[py::int_(2)] = convert(p[py::int_(2)]);
    }
    return entries;
}

// Sorts out the arguments and builds the plot first, then takes the lock for the rest: file
// preparation, event checking off, the master's start command, the stream's state and last the
// timer. A failure after the command has been tried unwinds through undoStart.
void streamProcessDataStart(py::object self, py::object port, py::object filename, py::object sampleTimeMs,
                            py::object timedSampling, py::object iodd, py::object format, py::object append,
                            py::object plot, py::object callback, py::object matlabFieldNaming,
                            py::object readNamedValues) {
    if (sampleTimeMs <= py::int_(0)) throw py::value_error("Sample time should be > 0");
    kx::refuseLasting("a process data stream's start");
    self.attr("_checkRefreshConnection")();
    // Done before the plot is built, because buildPlotEntries asks the iodd for its process data.
    if (truthy(iodd) && !truthy(iodd.attr("getProcessDataSelection")())) iodd.attr("selectProcessData")();

    // The filename argument has three uses: a string names a file, a function is the callback, and
    // anything else but None is the plot. A call with just a port and True therefore plots.
    if (isCallbackFunction(filename)) {
        if (truthy(callback)) throw py::value_error("Callback is specified twice. Use only one of both options!");
        callback = filename;
        filename = py::none();
    } else if (!filename.is_none() && !py::isinstance<py::str>(filename)) {
        if (truthy(plot)) throw py::value_error("Plot is specified twice. Use only one of both options!");
        plot = filename;
        filename = py::none();
    }
    self.attr("_pdErrors") = 0;
    if (truthy(plot)) plot = buildPlotEntries(plot, iodd, truthy(matlabFieldNaming));

    // Held until the function returns. streamProcessDataStop takes the same lock for its stop
    // command and timer end, so the two cannot interleave.
    LockHold hold(self.attr("_threadLock"));
    // The start is in progress with the master: a clean-up of the master on this thread (a
    // signal handler's disconnect or close) takes it for interrupted and marks it cut. The
    // start then starts nothing: it fails, and what the master was told is undone.
    kx::ExchangeMark inProgress(self, py::none());
    auto refuseIfCut = [&] {
        if (inProgress.cut())
            kx::raiseEndedByCleanup(kx::toStr(self.attr("driverName")()) + " " + kx::toStr(self.attr("address")) +
                                    ": stream start");
    };
    // Whatever this start opened is closed again when it fails; a running stream keeps its file.
    auto dropFile = [&] {
        if (!truthy(self.attr("_pdTimer"))) closeFile(self);
    };
    withCleanup([&] { self.attr("_preparePdStream")(filename, iodd, format, append, plot); }, dropFile);
    self.attr("_pdPlot") = plot;
    self.attr("_pdCallback") = callback;
    // The start command has not been sent yet, so a failure here has only the file to clean up.
    withCleanup([&] { self.attr("disableEventChecking")(); }, dropFile);

    // Once the master streams in hardware, a failure stops it again.
    bool hardware = false;
    // Reads `hardware` at the time of the failure, so the stop command goes out only if the master
    // had reported a hardware stream.
    auto undoStart = [&] {
        if (hardware) {
            // The stop command stops the stream of _pdPort: name this start's port for it.
            py::object streamed = self.attr("_pdPort");
            // _pdPort is assigned late in the start, so on an earlier failure it still holds the
            // previous value. That value is put back after the stop command.
            self.attr("_pdPort") = port;
            bestEffort([&] { self.attr("streamProcessDataStopCmd")(); });
            self.attr("_pdPort") = streamed;
        }
        bestEffort([&] { self.attr("enableEventChecking")(); });
        if (!truthy(self.attr("_pdTimer"))) self.attr("_pdIodd") = py::none();
        dropFile();
    };
    withCleanup(
        [&] {
            // Taken before the command, so the time the exchange needs is not counted in. One
            // sample time is added once the master has told the real one.
            self.attr("_pdStartTime") = now();
            refuseIfCut();
            py::tuple result;
            try {
                result = py::tuple(self.attr("streamProcessDataStartCmd")(port, sampleTimeMs, timedSampling));
            } catch (py::error_already_set &e) {
                inProgress.failIfCut(e, kx::toStr(self.attr("driverName")()) + " " +
                                            kx::toStr(self.attr("address")) + ": stream start");
                throw;
            }
            if (py::len(result) != 2) {
                throw py::value_error(py::len(result) < 2 ? "not enough values to unpack (expected 2, got " +
                                                                std::to_string(py::len(result)) + ")"
                                                          : "too many values to unpack (expected 2)");
            }
            py::object code = result[0];
            py::object sampleTime = result[1];
            // The sign of the code decides: positive is an error, 0 is hardware streaming and
            // negative is timed sampling. An error code of 18 is reported as 0x12.
            if (code > py::int_(0)) {
                py::object text = py::str("Failed to start process data stream: code 0x%X").attr("__mod__")(code);
                kx::raiseTarvosk("DriverException", text);
            }
            // Set before the next check, so that this check and every later failure make undoStart
            // stop the master's stream.
            hardware = code.equal(py::int_(0));
            // A master that a clean-up of this thread disconnected meanwhile (its exchange
            // went on to its reply: a TMG-IP master shares the base driver's socket).
            refuseIfCut();
            if (sampleTime.not_equal(sampleTimeMs)) {
                log("warning", "Stream process data sample time set to %s ms (requested: %s ms)", sampleTime,
                    sampleTimeMs);
            }
            // The master's sample time counts from here on, not the requested one. stopTime also
            // computes its sample count and estimate from it.
            self.attr("_pdSampleTimeMs") = sampleTime;
            py::object delta = py::module_::import("datetime").attr("timedelta")("milliseconds"_a = sampleTime);
            self.attr("_pdDelta") = delta;
            self.attr("_pdStartTime") = py::object(self.attr("_pdStartTime")) + delta;

            if (truthy(self.attr("_pdTimer"))) kx::raiseTarvosk("DriverException", "Stream timer already running");
            const bool timed = code < py::int_(0);
            self.attr("_pdTimedReading") = timed;
            // Timed sampling ticks once per sample: 100 ms gives 0.1 s. Hardware streaming ticks
            // at half the sample time but not below 0.2 s: 1000 ms gives 0.5 s, while 100 ms gives
            // 0.05 s and is raised to 0.2 s.
            py::object period = sampleTime / py::int_(1000);
            if (!timed) {
                period = period / py::int_(2);
                if (period < py::float_(0.2)) period = py::float_(0.2);
            }
            // Stays 0 until streamProcessDataStop stores the number of samples it waits for. The
            // port and iodd are replaced only now, after the check for a running timer.
            self.attr("_pdMaxNum") = 0;
            self.attr("_pdIodd") = iodd;
            self.attr("_pdPort") = port;
            log("info", "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)", self.attr("address"),
                period, sampleTime, !timed);
            self.attr("_pdStreamReadNamedValues") = readNamedValues;
            std::string name = "StreamTimer (" + kx::toStr(self.attr("driverName")()) + ": " +
                               kx::toStr(self.attr("address")) + " port " + kx::toStr(port) + ")";
            py::object timer = kx::tarvosk().attr("RepeatTimer")(name, period, self.attr("_pdStreamTimerCallback"),
                                                                 kx::apiLogger());
            // Stored before the timer starts, since its thread may tick at once. A callback that
            // stops the stream in the first tick must find it here, where stopPdStreamTimer
            // compares it with the current thread.
            self.attr("_pdTimer") = timer;
            // If the thread cannot start, _pdTimer is cleared first. undoStart then sees no
            // running stream, so it drops _pdIodd and closes the file.
            withCleanup([&] { timer.attr("start")(); }, [&] { self.attr("_pdTimer") = py::none(); });
        },
        undoStart);
}

}  // namespace

// The argument names and defaults are what Python callers use as keywords, so renaming or
// reordering them changes the interface.
void addStartOps(kx::ClassStatement &cls) {
    cls.method("streamProcessDataStart", &streamProcessDataStart, "Start process data streaming.", "port"_a,
               "filename"_a = py::none(), "sampleTimeMs"_a = 100, "timedSampling"_a = py::none(),
               "iodd"_a = py::none(), "format"_a = "", "append"_a = false, "plot"_a = py::none(),
               "callback"_a = py::none(), "matlabFieldNaming"_a = false, "readNamedValues"_a = py::none());
}

}  // namespace corvanebase::stream
