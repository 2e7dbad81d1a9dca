// Who the master and the device on its port are: the master information record from two
// master parameters, the identification texts of the device by ISDU, the wrong-device
// test, and the printable form of the master driver.
#include "_Corvane/iq2/iq2.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

// Parameter numbers as _readParam takes them.
constexpr int kParamSerial = 5, kParamStack = 16;

// UTF-8 text of `data`; a byte that is not UTF-8 becomes a replacement character, so
// that one bad byte never breaks the master information or the device listing.
py::object utf8(py::object data) {
    return py::module_::import("builtins").attr("bytes")(data).attr("decode")("utf-8", "replace");
}

py::dict getMasterInfo(py::object self, py::object noLock) {
    // Both reads are booked on the statistics object of the master (-1), not on that of a port.
    // noLock is handed down to each read, so a caller that holds the thread lock can use this
    // method too.
    py::object stat = self.attr("_getStat")(-1);
    py::object serial = utf8(self.attr("_readParam")(kParamSerial, stat, noLock));
    Bytes stack = bytesOf(self.attr("_readParam")(kParamStack, stat, noLock));
    // Both version bytes are needed below. The exception leaves before _masterInfo is assigned, so
    // an earlier cached record survives a bad reply.
    if (stack.size() < 2) throw py::index_error("index out of range");
    py::dict info;
    info["Address"] = self.attr("address");
    info["Vendor ID"] = py::none();
    info["Device ID"] = py::none();
    info["Vendor Name"] = py::str("unknown");
    info["Product Name"] = py::none();
    info["Product Code"] = py::none();
    info["Firmware Version"] = py::none();
    info["Serial Number"] = serial;
    // The two bytes are printed as decimal numbers: 3 and 1 give "3.1".
    info["Stack Version"] = py::str(std::to_string(stack[0]) + "." + std::to_string(stack[1]));
    // The cache that the printable form and the base driver's getMasterInfo read.
    self.attr("_masterInfo") = info;
    return info;
}

py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger) {
    py::list checkports = self.attr("_parsePorts")(ports);
    py::object api = kx::tarvosk().attr("CommonDriverManager").attr("iodd");
    if (logger.is_none()) logger = api.attr("_logger");
    // A single index is wrapped so that the loop below can run over it: 18 becomes (18,).
    if (py::isinstance<py::int_>(identIndexes)) identIndexes = py::make_tuple(identIndexes);
    py::object master = moduleAttr("IoddMasterDriver");
    py::list result;
    for (py::handle portH : checkports) {
        py::object port = py::reinterpret_borrow<py::object>(portH);
        py::dict record;
        py::object mode = self.attr("getPortMode")(port);
        // A port that is not activated still adds an empty record, which keeps the results in step
        // with the list of ports.
        if (!truthy(mode.attr("activated")())) {
            result.append(record);
            continue;
        }
        bool valid = false;
        for (py::handle indexH : identIndexes) {
            py::object index = py::reinterpret_borrow<py::object>(indexH);
            py::object var = api.attr("_getIndexVar")(index);
            // An index without a variable has no name to file it under, so it is passed over and
            // leaves no key.
            if (var.is_none()) continue;
            py::object name = master.attr("getIdentName")(index, var);
            logger.attr("rw")("reading index %s", index);
            try {
                py::object data = self.attr("read")(port, index, 0, self.attr("_getStat")(port), api);
                // Judged on the raw data, before zero bytes are removed: a text of nothing but
                // zero bytes counts as an answer and is recorded as "".
                if (truthy(data)) valid = true;
                // Removes zero bytes wherever they stand, not just the padding at the end.
                py::bytes stripped = py::bytes(py::module_::import("builtins").attr("bytes")(data))
                                         .attr("replace")(py::bytes("\x00", 1), py::bytes(""));
                record[name] = utf8(stripped);
            } catch (abi::__forced_unwind &) {
                // Forced unwinding of a thread must go on; if the catch-all below swallowed it,
                // the process would be aborted.
                throw;
            } catch (...) {
                py::error_already_set e = kx::anyFailure();
                api.attr("_logger").attr("debug")("%s, port %s: read device info index %s: %s", self.attr("address"),
                                                   port, index, e.value());
                int i = kx::toInt<int>(index);
                // A failure at 16 or 18 ends the reading for this port, while at another index it
                // records None and goes on. With the default range, a failure at 16 leaves an
                // empty record; one at 18 keeps what 16 and 17 gave.
                if (i == 16 || i == 18) break;
                record[name] = py::none();
            }
        }
        // Without one non-empty answer the record could hold nothing but None entries or empty
        // texts, so an empty one replaces it.
        if (!valid) record = py::dict();
        result.append(record);
    }
    // The bare record is returned only for a single port that was not asked for as a list; a list
    // of one port gets a list of one record back.
    if (result.size() == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

bool isWrongDevice(py::object /*self*/, py::object iodd) {
    // The lost-device test is asked only after the inspection level test has reported a wrong
    // device; a lost device is not called a wrong one.
    if (!truthy(iodd.attr("_checkInspectionLevelWrongDev")())) return false;
    return !truthy(iodd.attr("_checkLostDev")());
}

py::object repr(py::object self) {
    py::dict outer;
    // Sampled first, because reading the master information takes this lock. While an exchange
    // holds it, printing the driver uses what is cached instead of waiting for the line.
    bool locked = truthy(self.attr("_threadLock").attr("locked")());
    bool connected = truthy(self.attr("connected")());
    if (!truthy(self.attr("isValid")())) {
        outer["IoddMasterDriver"] = py::str("invalid");
        return jsonText(outer);
    }
    py::object info = self.attr("_masterInfo");
    // Called for its side effect: it fills _masterInfo, which is read again from the object
    // further down.
    if (connected && !locked && (info.is_none() || !truthy(info))) self.attr("getMasterInfo")();
    py::object modes = self.attr("_portModes");
    if (py::len(modes) > 0) {
        py::list names;
        // The modes are turned into text so that the JSON writer can print them.
        for (py::handle m : modes) names.append(m.is_none() ? py::str("None") : py::str(m));
        modes = names;
    }
    py::object undef = kx::tarvosk().attr("undefIfNone");
    py::dict inner;
    inner["address"] = self.attr("address");
    inner["driverInfo"] = undef(self.attr("getDriverInfo")());
    inner["masterInfo"] = undef(self.attr("_masterInfo"));
    inner["portInfo"] = undef(modes);
    inner["connected"] = py::bool_(connected);
    outer["IoddMasterDriver"] = inner;
    return jsonText(outer);
}

}  // namespace

void addIdentificationOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("getMasterInfo", &getMasterInfo, "noLock"_a = false);
    cls.method("isWrongDevice", &isWrongDevice, "iodd"_a);
    // The default range covers the indexes 16 to 24; its end, 25, is excluded.
    cls.method("getDeviceInfo", &getDeviceInfo, "ports"_a = none,
               "identIndexes"_a = py::module_::import("builtins").attr("range")(16, 25), "logger"_a = none);
    cls.method("__repr__", &repr, "Returns the object data in JSON format");
}

}  // namespace corvane::iq2
