// Raw-event parsers of the event stores and the event qualifier codecs of the common master.
#include "_CorvaneBase/common/comm_drivers.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/common/common_master.hpp"
#include "_CorvaneBase/common/common_support.hpp"
#include "_CorvaneBase/common/event_codec.hh"

#include <cstdint>
#include <span>

namespace corvanebase {
using namespace pybind11::literals;
using common::deviceAttr;
namespace pure = kx::pure;

namespace {

// Masking in Python first brings integers of any size or sign into 0..255, so the narrowing always
// fits: 0x1F4 becomes 0xF4.
std::uint8_t lowByte(py::object qualifier) { return kx::toInt<std::uint8_t>((qualifier & py::int_(0xFF))); }

// Reserved bits give the plain integer 0 instead of an enum member, so callers must not rely on
// member attributes. Qualifier 0xF4 has mode bits 0xC0 and gives APPEARED.
py::object modeMember(pure::EventModeBits bits) {
    py::object modes = deviceAttr("EventMode");
    switch (bits) {
        case pure::EventModeBits::SingleShot: return modes.attr("SINGLE_SHOT");
        case pure::EventModeBits::Disappeared: return modes.attr("DISAPPEARED");
        case pure::EventModeBits::Appeared: return modes.attr("APPEARED");
        case pure::EventModeBits::Reserved: break;
    }
    return py::int_(0);
}

// Follows the same rule as modeMember: qualifier 0xF4 has type bits 0x30 and gives ERROR, while
// reserved bits give the integer 0.
py::object typeMember(pure::EventTypeBits bits) {
    py::object types = deviceAttr("EventType");
    switch (bits) {
        case pure::EventTypeBits::Notification: return types.attr("NOTIFICATION");
        case pure::EventTypeBits::Warning: return types.attr("WARNING");
        case pure::EventTypeBits::Error: return types.attr("ERROR");
        case pure::EventTypeBits::Reserved: break;
    }
    return py::int_(0);
}

// The span borrows the memory of the bytes object, so that object must stay alive for as long as
// the span is used.
std::span<const std::uint8_t> byteSpan(const py::bytes &b) {
    char *data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0) throw py::error_already_set();
    return {reinterpret_cast<const std::uint8_t *>(data), static_cast<size_t>(len)};
}

// Counts one more event of `port` and returns the new count.
py::object countEvent(py::object eventCounters, py::object port) {
    // The first event of a port gets the number 1. The caller's dictionary is changed in place,
    // which carries the count over to the next event.
    if (!eventCounters.contains(port)) eventCounters[port] = py::int_(0);
    py::object count = py::object(eventCounters[port]) + py::int_(1);
    eventCounters[port] = count;
    return count;
}

// Turns the time text of a REST event into a datetime, a time or, when no form matches, the
// unchanged text. The order of the tests matters: a span such as "PT5M" also contains a "T", so
// the "P" prefix has to be tested before the date form.
py::object restTime(py::object rtime) {
    py::module_ isodate = py::module_::import("isodate");
    py::module_ dt = py::module_::import("datetime");
    long long colons = kx::toInt<long long>(rtime.attr("count")(":"));
    if (py::bool_(rtime.attr("startswith")("P"))) {
        // A time span: counted from the host's local time now.
        py::object now = dt.attr("datetime").attr("fromtimestamp")(common::hostTime());
        return now + isodate.attr("parse_duration")(rtime);
    }
    if (rtime.contains("T")) return isodate.attr("parse_datetime")(rtime);
    if (colons == 2) return isodate.attr("parse_time")(rtime);
    if (colons == 3) {
        // "days:HH:MM:SS.ffffff", a span since the master started, from 1 January 1900.
        py::list parts = rtime.attr("split")(":", 1);
        // The split at the first colon separates the days from the clock. strptime fills in
        // 1900-01-01 as the date, so "3:04:05:06.5" gives 1900-01-04 04:05:06.5. The format
        // requires a fraction after the seconds.
        py::object clock = dt.attr("datetime").attr("strptime")(parts[1], "%H:%M:%S.%f");
        return clock + dt.attr("timedelta")("days"_a = py::int_(parts[0]));
    }
    return rtime;
}

}  // namespace

// A bytes object is returned as a new reference to the same object; other input is converted by
// the interpreter, whose error for unsuitable types is passed on. The conversion returns an owned
// reference, hence the steal.
py::bytes comm_drivers::asBytes(py::handle data) {
    if (PyBytes_Check(data.ptr())) return py::reinterpret_borrow<py::bytes>(data);
    PyObject *b = PyBytes_FromObject(data.ptr());
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

py::object common_master::evModeFromRaw(py::object ret) { return modeMember(pure::eventModeBits(lowByte(ret))); }

py::object common_master::evTypeFromRaw(py::object ret) { return typeMember(pure::eventTypeBits(lowByte(ret))); }

py::tuple comm_drivers::parseTmgRawEvent(py::object ret, py::object port, py::object /*address*/,
                                         py::object eventCounters) {
    // Has to stay in scope until the code is converted, because ev.code points into its memory.
    py::bytes raw = asBytes(ret);
    pure::TmgRawEvent ev;
    try {
        ev = pure::parseTmgRawEvent(byteSpan(raw));
    } catch (const pure::EventTooShort &e) {
        // Python callers get an IndexError for a short event, as from indexing past the end of the
        // bytes.
        throw py::index_error(e.what());
    }
    py::object code;
    // A code that fits 64 bits is converted directly; a longer one goes through Python's unbounded
    // int.from_bytes, so no digits are lost.
    if (auto value = pure::littleEndianValue(ev.code)) {
        code = py::int_(*value);
    } else {
        py::bytes codeBytes(reinterpret_cast<const char *>(ev.code.data()), ev.code.size());
        code = py::module_::import("builtins").attr("int").attr("from_bytes")(codeBytes, "little");
    }
    // Counting comes after decoding, so a short event leaves the counters unchanged.
    py::object counter = countEvent(eventCounters, port);
    py::tuple event = py::make_tuple(code, typeMember(ev.type), modeMember(ev.mode),
                                     deviceAttr("EventSource").attr("fromSimple")(ev.sourceIsMaster), counter,
                                     common::hostTime(), py::none());
    return py::make_tuple(event, py::int_(ev.instance), ev.sourceIsMaster, port);
}

// Returns the same four-part tuple as parseTmgRawEvent, but the port comes from the event's origin
// and the instance is None. The severity, origin, message, code, mode and time entries are
// required; the other lookups give None when absent.
py::tuple comm_drivers::parseRestEvent(py::object ret, py::object /*port*/, py::object /*address*/,
                                       py::object eventCounters) {
    py::object evtype = deviceAttr("EventType").attr("fromStr")(ret[py::str("severity")]);
    py::object origin = ret[py::str("origin")];
    auto member = [&origin](const char *name) { return origin.attr("get")(name); };
    py::object port = member("portNumber");
    // An event without a device alias, or with an empty one, counts as a master event, which makes
    // processEventEx run the wrong-device and lost-device rule on it.
    bool sourceIsMaster = !py::bool_(member("deviceAlias"));

    py::object sources = deviceAttr("EventSource");
    py::object source = py::none();
    // The first non-empty member decides, from the device outward to the gateway. An event with
    // both an alias and a port number is therefore a DEVICE event, and one with none of the four
    // keeps None.
    if (py::bool_(member("deviceAlias"))) {
        source = sources.attr("DEVICE");
    } else if (py::bool_(member("portNumber"))) {
        source = sources.attr("PORT");
    } else if (py::bool_(member("masterNumber"))) {
        source = sources.attr("MASTER");
    } else if (py::bool_(member("gateway"))) {
        source = sources.attr("GATEWAY");
    }

    py::object msg = ret[py::str("message")];
    py::object code = msg[py::str("code")];
    py::object mode = deviceAttr("EventMode").attr("fromStr")(msg[py::str("mode")]);
    py::object text = msg.attr("get")("text");
    py::object when = restTime(ret[py::str("time")]);

    // The counter moves after the required entries and the time have been read, so an event that
    // fails to parse is not counted. The key is None when the origin names no port.
    py::object counter = countEvent(eventCounters, port);
    py::tuple event = py::make_tuple(code, evtype, mode, source, counter, when, text);
    return py::make_tuple(event, py::none(), sourceIsMaster, port);
}

}  // namespace corvanebase
