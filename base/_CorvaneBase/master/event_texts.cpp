// IoddMasterDriver: decoding of a raw event into the form the API shows (name, texts of
// type, mode and source, time text) and the naming of master events from their tables.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

#include <cmath>
#include <cstdio>

namespace corvanebase::master_core {
namespace {

Obj textOf(Obj value) { return py::isinstance<py::str>(value) ? value : Obj(py::str(value)); }

// ".mmm" from the first three of the six microsecond digits (cut), or "" without a fraction.
std::string millisOf(Obj value) {
    long us = kx::toInt<long>(value.attr("microseconds"));
    if (us == 0) return "";
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03ld", us / 1000);
    return buf;
}

std::string clockText(Obj value) {
    long us = kx::toInt<long>(value.attr("microsecond"));
    std::string text = kx::toStr(value.attr("strftime")("%H:%M:%S"));
    if (us == 0) return text;
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03ld", us / 1000);
    return text + buf;
}

// The time of an event as text: a span since start-up, a date-time, a time of day since
// start-up, or seconds since the epoch in local time with rounded milliseconds.
std::string timeText(Obj t) {
    py::module_ m = module();
    Obj datetime = m.attr("datetime");
    if (py::isinstance(t, datetime.attr("timedelta"))) {
        std::string text = kx::toStr(py::str(t));
        if (!millisOf(t).empty()) text.resize(text.size() - 3);
        return text + " after startup";
    }
    if (py::isinstance(t, datetime.attr("datetime"))) return clockText(t);
    if (py::isinstance(t, datetime.attr("time"))) return clockText(t) + " after startup";

    double stamp = PyFloat_AsDouble(t.ptr());
    if (stamp == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double secs = std::trunc(stamp);
    double ms = std::nearbyint((stamp - secs) * 1000.0);  // halves to even
    // A fraction that rounds up to a whole second belongs to the next second.
    if (ms >= 1000.0) {
        secs += 1.0;
        ms -= 1000.0;
    }
    Obj time = m.attr("time");
    Obj local = time.attr("localtime")(static_cast<long long>(secs));
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(ms));
    return kx::toStr(time.attr("strftime")("%H:%M:%S.", local)) + buf;
}

// The name of a record entry of a master event table for `mode`.
Obj recordName(Obj entry, Obj mode) {
    py::tuple parts(entry);
    if (py::len(parts) == 3) {
        if (!truthy(mode)) return parts[0] + parts[1] + py::str(" / ") + parts[2];
        bool gone = mode.equal(eventEnum("EventMode").attr("DISAPPEARED"));
        return parts[0] + (gone ? parts[2] : parts[1]);
    }
    // Port event texts (short name, long text) read the same for every mode.
    if (py::len(parts) == 2) return parts[0] + parts[1];
    return entry;
}

}  // namespace

py::tuple parseEvent(Obj self, Obj drvev, Obj dioEvent, Obj iodd) {
    Obj code = drvev[py::int_(0)];
    Obj type = drvev[py::int_(1)];
    Obj mode = drvev[py::int_(2)];
    Obj source = drvev[py::int_(3)];
    Obj counter = drvev[py::int_(4)];
    Obj time = drvev[py::int_(5)];
    Obj text = drvev[py::int_(6)];

    bool isDevice = source.equal(eventEnum("EventSource").attr("DEVICE"));
    Obj name = py::str("");
    Obj description = py::str("");
    if (truthy(iodd) && isDevice) {
        py::tuple pair(iodd.attr("_getEventNameDescr")(code));
        if (py::len(pair) != 2) throw py::value_error("expected a (name, description) pair");
        name = pair[0];
        description = pair[1];
    } else if (!isDevice && (truthy(text) || truthy(self.attr("isMasterEventCode")(code)))) {
        name = truthy(text) ? text : Obj(self.attr("getMasterEventName")(code, mode));
    }
    Obj timeStr = py::str(timeText(time));
    if (truthy(dioEvent)) name = name + py::str(" (pin2)");
    Obj typeText = truthy(type) ? textOf(type) : Obj(py::none());
    py::tuple parsed = py::make_tuple(name, code, typeText, textOf(mode), textOf(source), counter, timeStr);
    return py::make_tuple(parsed, description);
}

Obj getMasterEventNameEx(Obj events, Obj code, Obj mode) {
    Obj plain = events;
    Obj masked = py::none();
    if (py::isinstance<py::tuple>(events)) {
        py::tuple pair(events);
        if (py::len(pair) != 2) throw py::value_error("expected a (plain, masked) pair of event tables");
        plain = pair[0];
        masked = pair[1];
    }
    Obj name = py::none();
    if (truthy(masked)) {
        // Every matching key is visited; the last one wins.
        for (auto item : masked.attr("items")()) {
            py::tuple key(item[py::int_(0)]);
            Obj value = key[0];
            Obj mask = key[1];
            if (!(code & mask).equal(value)) continue;
            name = item[py::int_(1)];
            if (py::isinstance<py::str>(name) && truthy(name.attr("__contains__")("%s")))
                name = name.attr("__mod__")(code & ~mask);
        }
    }
    if (!truthy(name)) name = plain.attr("get")(code, "");
    if (truthy(name) && py::isinstance<py::tuple>(name)) name = recordName(name, mode);
    return name;
}

}  // namespace corvanebase::master_core
