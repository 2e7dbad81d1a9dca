// The exit stop: before the interpreter finalises, no thread of the package may still be
// inside its C++ code (a thread that wakes there during finalisation is ended where it
// stands, which its frames do not survive). Timers and background threads are daemon
// threads, so a forgotten one never keeps the interpreter alive; at exit they are stopped
// here, from an atexit callback, which runs before daemon threads are ended.
#include "Tarvosk/helpers/helpers.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

#include <algorithm>
#include <cxxabi.h>

namespace tarvosk {
namespace {

// Longest wait for the package's threads. Their exchanges fail at once once their
// connections are ended, so this bounds only a callback that blocks in code of its own.
constexpr double kMaxExitWait = 10.0;

py::module_ threading() { return py::module_::import("threading"); }

bool ownThread(py::handle t, py::handle current, py::handle timerClass) {
    if (t.is(current)) return false;
    return py::isinstance(t, timerClass) || py::getattr(t, "_kxJoinAtExit", py::bool_(false)).cast<bool>();
}

// 1. No new wait may start: sockets and lines registered from now on are ended at once.
// 2. Every RepeatTimer is cancelled (a callback running ends its tick; no new tick comes).
// 3. Every registered socket and serial line is ended: the exchanges waiting on them fail
//    at once instead of waiting for a reply that could no longer be used.
// 4. The timers and marked threads are joined, until all have left (timers made meanwhile
//    are cancelled too).
void stopAtExit(py::object timerClass) {
    py::dict reg = kx::exitRegistry();
    reg["exiting"] = py::bool_(true);
    py::object current = threading().attr("current_thread")();
    auto cancelTimers = [&] {
        for (auto t : py::list(threading().attr("enumerate")()))
            if (!t.is(current) && py::isinstance(t, timerClass)) t.attr("cancel")();
    };
    cancelTimers();
    for (auto [bucket, kind] : {std::pair{"sockets", kx::ExitKind::Socket}, std::pair{"lines", kx::ExitKind::Line}}) {
        py::list refs = py::dict(reg[bucket]).attr("values")();
        for (py::handle ref : refs) {
            py::object obj = ref();
            if (!obj.is_none()) kx::endNow(obj, kind);
        }
    }
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double end = kx::toFloat(monotonic()) + kMaxExitWait;
    for (;;) {
        py::list waiting;
        for (auto t : py::list(threading().attr("enumerate")()))
            if (ownThread(t, current, timerClass)) waiting.append(t);
        if (waiting.empty()) return;
        for (py::handle t : waiting) {
            double left = end - kx::toFloat(monotonic());
            if (left <= 0) return;
            try {
                t.attr("join")(std::min(left, 0.05));
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {  // a thread between start() and its first step cannot be joined yet
                if (!kx::caughtFailure()) throw;  // a second Ctrl-C ends the wait
            }
        }
        cancelTimers();
    }
}

}  // namespace

void defineExitStop(py::module_ &m, py::object timerClass) {
    py::dict reg;
    reg["exiting"] = py::bool_(false);
    reg["sockets"] = py::dict();
    reg["lines"] = py::dict();
    m.attr("_kxAtExit") = reg;
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAtExit), timerClass);
}

}  // namespace tarvosk
