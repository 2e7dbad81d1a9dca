// The shared enums: the enum bases DrvEnum and DrvStrEnum with the text lookup,
// SubAccMode, the MultiDataFunc constants, and the enums nested in the master
// driver, the device driver and the HTTP base driver, with their own operations.
#include "_CorvaneBase/core/core.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "common/interop.hpp"

#include <initializer_list>
#include <utility>

using namespace pybind11::literals;

namespace corvanebase {
namespace {

using Members = std::initializer_list<std::pair<const char *, int>>;

py::object hostEnum(const char *name) { return py::module_::import("enum").attr(name); }

// Puts plain integers into the class body; under an enum base, Python turns them into members when
// the class is created, in the order listed. A value listed twice would become an alias of the
// first name, not a second member.
void addMembers(ClassStatement &c, Members members) {
    for (const auto &[name, value] : members) c.attr(name, py::int_(value));
}

// An enum nested in `outer`, with members only.
py::object nestedEnum(ClassStatement &outer, const char *name, py::handle base, const char *doc, Members members) {
    ClassStatement e(outer, name, py::make_tuple(base), doc);
    addMembers(e, members);
    return e.create();
}

long long valueOf(py::handle member) { return kx::toInt<long long>(member.attr("value")); }

// ---- DrvEnum and DrvStrEnum ------------------------------------------------------

py::object drvEnumStr(py::object self) { return self.attr("name"); }

// The lookup sits behind a second name, _fromStr, so that a nested enum can replace fromStr with
// its own aliases and still reach the plain lookup through cls._fromStr, as EventType and
// EventMode do.
py::object drvEnumFromStr(py::object cls, py::object name) { return cls.attr("_fromStr")(name); }

// The member named `name` in upper case; any failure becomes
// ValueError "<Class> '<name>' not defined".
py::object drvEnumLookup(py::object cls, py::object name) {
    try {
        py::object upper = name.attr("upper")();
        // The item access happens when the result is converted to py::object, still inside the
        // try, so an unknown member is caught below just like a name without upper().
        return cls[upper];
    } catch (abi::__forced_unwind &) {
        // Under glibc, thread cancellation and pthread_exit unwind the stack with this exception;
        // swallowing it in catch (...) would abort the process, so it has to travel on.
        throw;
    } catch (...) {
        kx::anyFailure();
    }
    std::string text = kx::toStr(cls.attr("__name__")) + " '" + kx::toStr(name) + "' not defined";
    throw py::value_error(text);
}

// Python requires __str__ to return text, so members of a DrvStrEnum subclass need str values;
// DrvEnum returns the member name instead.
py::object drvStrEnumStr(py::object self) { return self.attr("value"); }

// DrvEnum's own fromStr, bound to `cls` (for the overrides that hand texts on).
py::object baseFromStr(py::object cls, py::object name) {
    // Takes the raw classmethod out of DrvEnum's __dict__ and binds it by hand. cls.fromStr would
    // find the override again and recurse, while DrvEnum.fromStr would search DrvEnum itself,
    // which has no members.
    py::object own = moduleAttr("DrvEnum").attr("__dict__")["fromStr"];
    return own.attr("__get__")(py::none(), cls)(name);
}

// ---- operations of the nested enums ---------------------------------------------

bool modeActivated(py::object self) {
    // Compares with members of the caller's own class. Only PREOPERATE (6) and OPERATE (8) count;
    // STARTUP and the fallback modes 7 and 9 do not.
    py::object cls = py::type::of(self);
    return self.equal(cls.attr("OPERATE")) || self.equal(cls.attr("PREOPERATE"));
}

bool modeInactive(py::object self) { return py::object(self.attr("value")).equal(py::int_(0)); }

// Bit 0 marks upload: UPLOAD 0x81 and UPLOAD_DOWNLOAD 0x83 give 1, while ENABLED 0x80 and DOWNLOAD
// 0x82 give 0.
bool dsCfgHasUpload(py::object self) { return (valueOf(self) & 1) > 0; }

// Mask 3 takes bits 0 and 1 together, so DOWNLOAD 0x82 yields 2 and passes; ENABLED 0x80 still
// yields 0.
bool dsCfgHasUpOrDownload(py::object self) { return (valueOf(self) & 3) > 0; }

// "1.0" and "1.1" name IOL_10 and IOL_11; other texts go to DrvEnum's lookup.
py::object iolVersionFromStr(py::object cls, py::object name) {
    if (name.equal(py::str("1.0")) || name.equal(py::str("1.1"))) {
        // "1.1" becomes 1.1, times ten 11, hence "IOL_11". The call to fromStr comes back into
        // this function, where that text matches neither version and goes on to the base lookup.
        double number = kx::toFloat(py::float_(name)) * 10;
        std::string member = "IOL_" + std::to_string(static_cast<long long>(number));
        return cls.attr("fromStr")(member);
    }
    return baseFromStr(cls, name);
}

// NOTICE is a second spelling of NOTIFICATION and has to be caught first, because the lookup knows
// member names only and would raise ValueError for it.
py::object eventTypeFromStr(py::object cls, py::object name) {
    if (name.equal(py::str("NOTICE"))) return cls.attr("NOTIFICATION");
    return cls.attr("_fromStr")(name);
}

py::object eventModeFromStr(py::object cls, py::object name) {
    static constexpr std::pair<const char *, const char *> aliases[] = {
        {"SINGLESHOT", "SINGLE_SHOT"}, {"APPEARS", "APPEARED"}, {"DISAPPEARS", "DISAPPEARED"}};
    for (const auto &[alias, member] : aliases)
        if (name.equal(py::str(alias))) return cls.attr(member);
    return cls.attr("_fromStr")(name);
}

// Doubling maps 0 to DEVICE (0) and 1 to MASTER (2). A 2 becomes 4, which is no member, so the
// enum call raises ValueError. Corvane is looked up at call time, since the class does not exist
// yet while its enums are built.
py::object eventSourceFromSimple(py::object value) {
    return moduleAttr("Corvane").attr("EventSource")(value * py::int_(2));
}

// True for PORT, MASTER and GATEWAY; DEVICE, with value 0, is the one source that gives false.
bool eventSourceIsMaster(py::object self) { return valueOf(self) > 0; }

bool eventSourceHasPort(py::object self) { return valueOf(self) <= 1; }

}  // namespace

// ---- module-level classes ----------------------------------------------------------

void defineSubAccMode(py::module_ &m) {
    ClassStatement c(m, "SubAccMode", py::make_tuple(hostEnum("Enum")), "Sub index access mode.");
    addMembers(c, {{"NONE", 0}, {"DIRECT", 1}, {"INDIRECT_RECORD", 2}, {"INDIRECT_ARRAY", 3}});
    c.create();
}

void defineMultiDataFunc(py::module_ &m) {
    // MASTER is 0 and sets no bit; DEVICE and RAW use bits 0 and 1. RW_MASK strips these two:
    // DEVICE + READ_PROCESS_DATA is 1 + 20 = 21, and 21 & 0xFC is 20 again.
    constexpr int MASTER = 0, DEVICE = 1, RAW = 2, READ = 4, WRITE = 8, PROCESS_DATA = 16, DIGITAL_IO = 32;
    ClassStatement c(m, "MultiDataFunc", py::tuple(), "Multi data function");
    addMembers(c, {{"MASTER", MASTER},
                   {"DEVICE", DEVICE},
                   {"RAW", RAW},
                   {"READ", READ},
                   {"WRITE", WRITE},
                   {"PROCESS_DATA", PROCESS_DATA},
                   {"READ_PROCESS_DATA", PROCESS_DATA + READ},
                   {"WRITE_PROCESS_DATA", PROCESS_DATA + WRITE},
                   {"DIGITAL_IO", DIGITAL_IO},
                   {"READ_DIGITAL_INPUT", DIGITAL_IO + READ},
                   {"WRITE_DIGITAL_OUTPUT", DIGITAL_IO + WRITE},
                   {"RW_MASK", 0xFC}});
    orderAsDefined(c);
    c.create();
}

void defineDrvEnum(py::module_ &m) {
    // Has to stay without members, because Python refuses to subclass an enum that already has
    // some.
    ClassStatement c(m, "DrvEnum", py::make_tuple(hostEnum("IntEnum")), "Base driver enum class");
    c.method("__str__", &drvEnumStr);
    c.classmethod("fromStr", &drvEnumFromStr, "name"_a);
    c.classmethod("_fromStr", &drvEnumLookup, "name"_a);
    orderAsDefined(c);
    c.create();
}

void defineDrvStrEnum(py::module_ &m) {
    ClassStatement c(m, "DrvStrEnum", py::make_tuple(hostEnum("Enum")), "Base driver str enum class");
    c.method("__str__", &drvStrEnumStr);
    orderAsDefined(c);
    c.create();
}

// ---- nested enums --------------------------------------------------------------------

void defineMasterEnums(ClassStatement &master) {
    py::object intEnum = hostEnum("IntEnum");
    py::object drvEnum = moduleAttr("DrvEnum");
    // These bits differ from READ 4 and WRITE 8 in MultiDataFunc, so values of the two sets cannot
    // be mixed. READ_PROCESSDATA is 8 + 1 = 9 here.
    constexpr int READ = 1, WRITE = 2;
    nestedEnum(master, "MultiDataCapabilities", intEnum, "Multi data capabilities",
               {{"READ", READ},
                {"WRITE", WRITE},
                {"PROCESSDATA_VALID", 4},
                {"READ_PROCESSDATA", 8 + READ},
                {"WRITE_PROCESSDATA", 8 + WRITE},
                {"READ_DIGITAL_INPUT", 16 + READ},
                {"WRITE_DIGITAL_OUTPUT", 16 + WRITE},
                {"MULTI_PORT", 128}});
    nestedEnum(master, "MultiDataWriteMode", intEnum, "Multi data write error mode",
               {{"MDW_ERR_RETURN", 0}, {"MDW_ERR_FAIL", 1}});
    nestedEnum(master, "BaudRate", drvEnum, "Baud rate.", {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}});
    {
        ClassStatement e(master, "Mode", py::make_tuple(drvEnum), "IO-Link port mode.");
        addMembers(e, {{"INACTIVE", 0},
                       {"SIO_INPUT", 1},
                       {"SIO_INVERTED_INPUT", 2},
                       {"SIO_DIAGNOSTIC_INPUT", 3},
                       {"SIO_OUTPUT", 4},
                       {"STARTUP", 5},
                       {"PREOPERATE", 6},
                       {"PREOPERATE_FALLBACK", 7},
                       {"OPERATE", 8},
                       {"OPERATE_FALLBACK", 9},
                       {"FALLBACK", 10},
                       {"SIO_PARAM_INPUT", 11},
                       {"UNKNOWN", 256}});
        e.method("activated", &modeActivated);
        e.method("inactive", &modeInactive);
        orderAsDefined(e);
        e.create();
    }
    nestedEnum(master, "DioMode", drvEnum, "Digital input/output mode.",
               {{"DISABLED", 0}, {"INPUT", 1}, {"OUTPUT", 2}, {"DIAGNOSTIC_INPUT", 3}, {"INVERTED_INPUT", 4}});
    {
        ClassStatement e(master, "DataStorageCfg", py::make_tuple(drvEnum), "Data Storage port config.");
        // Every value but DISABLED carries 0x80, and the two low bits tell upload from download.
        // hasUpload and hasUpOrDownload test those bits, so a new member must keep this layout.
        addMembers(e, {{"DISABLED", 0}, {"ENABLED", 0x80}, {"UPLOAD", 0x81}, {"DOWNLOAD", 0x82}, {"UPLOAD_DOWNLOAD", 0x83}});
        e.method("hasUpload", &dsCfgHasUpload);
        e.method("hasUpOrDownload", &dsCfgHasUpOrDownload);
        orderAsDefined(e);
        e.create();
    }
    nestedEnum(master, "DataStorageCmd", drvEnum, "Data Storage command.",
               {{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}});
    {
        ClassStatement e(master, "IolVersion", py::make_tuple(drvEnum), "IO-Link revision.");
        addMembers(e, {{"IOL_10", 0x10}, {"IOL_11", 0x11}});
        e.classmethod("fromStr", &iolVersionFromStr, "name"_a);
        orderAsDefined(e);
        e.create();
    }
    nestedEnum(master, "InspectionLevel", drvEnum, "Inspection level (validation).",
               {{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2}, {"FAMILY_COMPATIBLE", 3}});
}

void defineEventEnums(ClassStatement &device) {
    py::object drvEnum = moduleAttr("DrvEnum");
    nestedEnum(device, "EventInstance", drvEnum, "Event instance",
               {{"UNKNOWN", 0}, {"PL", 1}, {"DL", 2}, {"AL", 3}, {"APPLICATION", 4}});
    {
        ClassStatement e(device, "EventType", py::make_tuple(drvEnum), "Event type (severity)");
        // The values rise with severity, and being IntEnum members they can be compared by size,
        // e.g. WARNING < ERROR.
        addMembers(e, {{"DEBUG", -1},
                       {"INFO", 0},
                       {"NOTIFICATION", 1},
                       {"WARNING", 2},
                       {"ERROR", 3},
                       {"CRITICAL", 4},
                       {"ALERT", 5},
                       {"EMERGENCY", 6}});
        e.classmethod("fromStr", &eventTypeFromStr, "s"_a);
        orderAsDefined(e);
        e.create();
    }
    {
        ClassStatement e(device, "EventMode", py::make_tuple(drvEnum), "Event mode.");
        addMembers(e, {{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}});
        e.classmethod("fromStr", &eventModeFromStr, "s"_a);
        orderAsDefined(e);
        e.create();
    }
    {
        ClassStatement e(device, "EventSource", py::make_tuple(drvEnum), "Event source.");
        // The numbers carry meaning: fromSimple doubles its input, isMaster tests for more than 0
        // and hasPort for at most 1, so renumbering a source changes what these three return.
        addMembers(e, {{"DEVICE", 0}, {"PORT", 1}, {"MASTER", 2}, {"GATEWAY", 3}});
        e.staticmethod("fromSimple", &eventSourceFromSimple, "Get simple source (device or master)", "value"_a);
        e.method("isMaster", &eventSourceIsMaster);
        e.method("hasPort", &eventSourceHasPort);
        orderAsDefined(e);
        e.create();
    }
}

void defineReqMode(ClassStatement &http) {
    nestedEnum(http, "ReqMode", hostEnum("IntEnum"), "Request mode", {{"REQ_GET", 0}, {"REQ_POST", 1}, {"REQ_DELETE", 2}});
}

}  // namespace corvanebase
