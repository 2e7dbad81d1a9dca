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
// How long the exchanges in flight may take to end as usual before they are ended.
constexpr double kExitGrace = 0.5;

py::module_ threading() { return py::module_::import("threading"); }

bool ownThread(py::handle t, py::handle current, py::handle timerClass) {
    if (t.is(current)) return false;
    return py::isinstance(t, timerClass) || py::getattr(t, "_kxJoinAtExit", py::bool_(false)).cast<bool>();
}

// Joins the package's threads (other than the caller) until all have left or `until`
// (monotonic seconds) has come; cancels the timers made meanwhile. True when all have left.
bool joinOwnThreads(py::handle timerClass, double until) {
    py::object current = threading().attr("current_thread")();
    py::object monotonic = py::module_::import("time").attr("monotonic");
    for (;;) {
        py::list waiting;
        for (auto t : py::list(threading().attr("enumerate")())) {
            if (!ownThread(t, current, timerClass)) continue;
            if (py::isinstance(t, timerClass)) t.attr("cancel")();
            waiting.append(t);
        }
        if (waiting.empty()) return true;
        for (py::handle t : waiting) {
            double left = until - kx::toFloat(monotonic());
            if (left <= 0) return false;
            try {
                t.attr("join")(std::min(left, 0.05));
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {  // a thread between start() and its first step cannot be joined yet
                if (!kx::caughtFailure()) throw;  // a second Ctrl-C ends the wait
            }
        }
    }
}

// 1. Every RepeatTimer is cancelled (a callback running ends its tick; no new tick comes),
//    and the exchanges in flight get a moment to end as usual: a master that answers is
//    not cut off.
// 2. Then no new wait may start (sockets and lines registered from now on are ended at
//    once), and every registered socket and serial line is ended: the exchanges still
//    waiting fail at once instead of waiting for a reply that could no longer be used.
// 3. The timers and marked threads are joined until all have left.
void stopAtExit(py::object timerClass) {
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double start = kx::toFloat(monotonic());
    if (joinOwnThreads(timerClass, start + kExitGrace)) return;
    py::dict reg = kx::exitRegistry();
    reg["exiting"] = py::bool_(true);
    for (auto [bucket, kind] : {std::pair{"sockets", kx::ExitKind::Socket}, std::pair{"lines", kx::ExitKind::Line}}) {
        py::list refs = py::dict(reg[bucket]).attr("values")();
        for (py::handle ref : refs) {
            py::object obj = ref();
            if (!obj.is_none()) kx::endNow(obj, kind);
        }
    }
    joinOwnThreads(timerClass, start + kMaxExitWait);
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
