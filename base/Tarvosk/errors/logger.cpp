// Levelled logger: one line per message on standard output,
// "[HH:MM:SS.d<prefix>] HEAD: message".
#include "Tarvosk/errors/errors.hpp"
#include "common/number.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarvosk {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

std::string timeOfDay() {
    using namespace std::chrono;
    // The clock is read once for both the seconds and the tenth, so the two belong to the same
    // instant.
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    // Gives local time, written into the caller's own tm instead of the static one that localtime
    // shares between threads.
    localtime_r(&t, &tm);
    // The tenth is cut, not rounded: 967 ms gives 9, so it stays a single digit and never has to
    // carry into the seconds.
    auto tenth = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tenth));
    return buf;
}

void loggerInit(py::object self, int level, py::object prefix) {
    self.attr("_logLevel") = level;
    self.attr("_prefix") = prefix.is_none() ? py::str("") : py::str(prefix);
}

// Writes the line when the logger's level admits `level` (level 0 always).
void emit(py::object self, int level, const char *head, py::object msg, py::args args) {
    // The level is read for each message, so setLevel takes effect from the next one.
    int current = kx::toInt<int>(self.attr("_logLevel"));
    // Returning before the formatting means that a filtered message is never formatted, and a
    // faulty format in it raises nothing. With level 2 set, info (3) stops here while warning (2)
    // goes on.
    if (level > 0 && current < level) return;
    // printf-style: msg % args, or msg unchanged without arguments.
    py::object text = msg;
    if (py::len(args) > 0) {
        // The interpreter's % operator (a message that is no format fails as it would there).
        PyObject *formatted = PyNumber_Remainder(msg.ptr(), args.ptr());
        if (!formatted) throw py::error_already_set();
        // PyNumber_Remainder returns a new reference, so it is taken over by stealing; borrowing
        // would leak it.
        text = py::reinterpret_steal<py::object>(formatted);
    }
    std::string line = "[" + timeOfDay() + kx::toStr(self.attr("_prefix")) + "] " + head + kx::toStr(text);
    // sys.stdout is looked up for each message, so a redirection made later is respected. It can
    // be None in a process without a console, and the message is then dropped.
    py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(line + "\n");
    // Pushes the line out at once, even when the stream is buffered.
    out.attr("flush")();
}

// Generates one Python method per call, each fixing its level and heading and leaving the rest to
// emit. The three debug variants print the same heading and differ only in the level that admits
// them.
#define KX_LOG_LEVEL(fn, level, head)                                                     \
    py::object fn(py::object self, py::object msg, py::args args) {                       \
        emit(self, level, head, msg, args);                                               \
        return py::none();                                                                \
    }
KX_LOG_LEVEL(deprecated, 0, "DEPRECATED: ")
KX_LOG_LEVEL(error, 1, "ERROR: ")
KX_LOG_LEVEL(warning, 2, "WARNING: ")
KX_LOG_LEVEL(info, 3, "INFO: ")
KX_LOG_LEVEL(rw, 4, "R/W: ")
KX_LOG_LEVEL(debug, 9, "DEBUG: ")
KX_LOG_LEVEL(debugPeriodic, 10, "DEBUG: ")
KX_LOG_LEVEL(debugSendRecv, 11, "DEBUG: ")
#undef KX_LOG_LEVEL

void setLevel(py::object self, int level) {
    // The range matches the constants: 0 lets only deprecated messages through and 11 admits all
    // of them. The unnamed levels 7 and 8 are accepted and act like 6.
    if (level < 0 || level > 11) throw py::value_error("log level must be 0 to 11");
    self.attr("_logLevel") = level;
}

int getLevel(py::object self) { return kx::toInt<int>(self.attr("_logLevel")); }

}  // namespace

void defineLogger(py::module_ &m) {
    ClassStatement c(m, "Logger", py::tuple(), "Levelled logger writing to standard output.");
    // RW_RESULT and RW_DATA are levels without a method of their own here; setting either admits
    // rw messages but still no debug ones.
    for (auto [name, value] : {std::pair{"DEPRECATED", 0}, {"ERROR", 1}, {"WARNING", 2}, {"INFO", 3}, {"RW", 4},
                               {"RW_RESULT", 5}, {"RW_DATA", 6}, {"DEBUG", 9}, {"DEBUG_PERIODIC", 10},
                               {"DEBUG_SENDRECV", 11}}) {
        c.attr(name, py::int_(value));
    }
    // The default level 3 shows errors, warnings and information, but neither rw nor debug
    // messages.
    c.init(&loggerInit, "level"_a = 3, "prefix"_a = "");
    c.method("setLevel", &setLevel, "level"_a);
    c.method("getLevel", &getLevel);
    c.method("deprecated", &deprecated, "msg"_a);
    c.method("error", &error, "msg"_a);
    c.method("warning", &warning, "msg"_a);
    c.method("info", &info, "msg"_a);
    c.method("rw", &rw, "msg"_a);
    c.method("debug", &debug, "msg"_a);
    c.method("debugPeriodic", &debugPeriodic, "msg"_a);
    c.method("debugSendRecv", &debugSendRecv, "msg"_a);
    c.create();
}

}  // namespace tarvosk
