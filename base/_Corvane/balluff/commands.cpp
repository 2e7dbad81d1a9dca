// The Balluff command sets: login and logout, description names, reboot, the event log
// and the real-time clock. Passwords never reach a log line or an error text.
#include "_Corvane/balluff/balluff.hpp"
#include "common/number.hpp"
#include "common/interop.hpp"

#include <algorithm>

using namespace pybind11::literals;

namespace corvane::balluff {
namespace {

// Carries out the Balluff commands through the driver found in the command set's `_master`
// attribute. Most commands use that driver's page helpers: forms are posted, and the log is read
// as JSON. The clock takes another path and sends a TMG request through the base driver. Login,
// reboot and clock failures are recognised from the reply and raised as DriverException, while
// logout and clearLog discard what the post returns.
const char *const kNameKeys[] = {"Name", "Location", "Contact"};
// Runs parallel to kNameKeys: index i links an argument of configNames, its key in the master
// information and its form field, so both tables must keep the same order.
const char *const kNameFields[] = {"ModuleDesc", "ModuleLoca", "ModuleCont"};

const char *const kSeverity[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational",
                                 "Debug"};
const char *const kOrigin[] = {"ECT", "EIP", "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER", "LLDP", "PNS", "SNMP", "SYS",
                               "UDP", "WEB_IF"};

// The name of a code in `table`, or the code itself when the table has no such entry.
template <std::size_t N>
Obj nameOf(const char *const (&table)[N], Obj code) {
    // Python's bool is a subclass of int, so without the second test True would be taken as code 1
    // and become "Alert".
    if (!py::isinstance<py::int_>(code) || py::isinstance<py::bool_>(code)) return code;
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);  // a number beyond any entry
    // -1 is both a valid number and the error result, so the pending exception tells them apart; a
    // genuine -1 goes on and is returned unchanged below.
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // With the eight severities, code 3 gives "Error", while 8 is past the end and stays the
    // number 8.
    if (overflow || i < 0 || i >= static_cast<long long>(N)) return code;
    return py::str(table[i]);
}

Obj master(Obj self) { return self.attr("_master"); }

// The names of a mapping looked up without regard to case: through the library's
// CaseInsensitiveDict where the installed package offers it (release 0.1.3 on the
// package index is Python 2 code without it), else through lower-cased keys.
Obj caseInsensitive(Obj mapping) {
    Obj lib = moduleAttr("case_insensitive_dict");
    if (py::hasattr(lib, "CaseInsensitiveDict")) return lib.attr("CaseInsensitiveDict")(mapping);
    py::dict folded;
    for (auto item : mapping.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        Obj key = kv[0];
        // Text keys are lowered, so "NAME" is stored as "name"; of two keys that differ only in
        // case, the later one wins. Other keys are kept as they are.
        folded[py::isinstance<py::str>(key) ? Obj(key.attr("lower")()) : key] = kv[1];
    }
    return std::move(folded);
}

Obj nameEntry(Obj names, const char *key) {
    // Repeats the library test of caseInsensitive, because the folded dict holds lower-case keys
    // and must be asked for "name" rather than "Name". Both tests have to stay in step.
    if (py::isinstance<py::dict>(names) && !py::hasattr(moduleAttr("case_insensitive_dict"), "CaseInsensitiveDict"))
        return names.attr("get")(py::str(key).attr("lower")());
    return names.attr("get")(key);
}

}  // namespace

void login(Obj self, Obj password) {
    Obj m = master(self);
    py::dict form;
    form["Password"] = password;
    Obj lines = m.attr("_postHtml")("/user.htm", form);
    Obj find = m.attr("_findLineData");
    // The result is read from the page's script in two steps: the switch value inside chkDialog()
    // is found first, then the text assigned in the matching case. A missing switch line already
    // raises in `_findLineData`.
    std::string sw = kx::toStr(find(lines, "chkDialog()", 1, "switch (\"", "\")"));
    std::string result = "unknown result";
    // One character of the page's text, whatever its length in UTF-8 bytes.
    auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    // Continuation bytes are not counted, so a two-byte "é" (C3 A9) counts as one character. An
    // empty or longer value skips the second search and leaves "unknown result".
    if (std::count_if(sw.begin(), sw.end(), lead) == 1) result = kx::toStr(find(lines, "case \"" + sw + "\"", 3, " = \"", "\""));
    if (result != "Successfully logged in.") driverError("Login failed: " + result);
}

void logout(Obj self) { master(self).attr("_postHtml")("/user.htm", "Logout=Logout"); }

Obj configNames(Obj self, Obj name, Obj location, Obj contact) {
    // A mapping supplies all three values and replaces the separate location and contact
    // arguments; a name it lacks becomes None and is treated as not given.
    if (py::isinstance(name, py::module_::import("collections.abc").attr("Mapping"))) {
        Obj names = caseInsensitive(name);
        name = nameEntry(names, "Name");
        location = nameEntry(names, "Location");
        contact = nameEntry(names, "Contact");
    }
    Obj values[3] = {name, location, contact};
    int given = 3;
    Obj info = py::none();
    for (int i = 0; i < 3; ++i) {
        if (!values[i].is_none()) continue;
        // The master is asked at most once, for the first missing value, and not at all when the
        // three values are given.
        if (info.is_none()) info = master(self).attr("getMasterInfo")();
        values[i] = info[py::str(kNameKeys[i])];
        --given;
    }
    // With just a name given, `given` is 1, and location and contact are posted back with the
    // master's current values. With nothing given it is 0: nothing is posted, and the current
    // values are returned.
    if (given > 0) {
        py::dict cfg;
        for (int i = 0; i < 3; ++i) cfg[py::str(kNameFields[i])] = values[i];
        master(self).attr("_postHtml")("/config.htm", cfg);
        return py::none();
    }
    py::dict current;
    for (int i = 0; i < 3; ++i) current[py::str(kNameKeys[i])] = values[i];
    return std::move(current);
}

void reboot(Obj self, Obj user, Obj password) {
    // The raw post is used because the HTTP status is needed, which `_postHtml` drops when it
    // returns the page's lines.
    Obj r = master(self).attr("_postHtmlRaw")("/reset", "cnf=true", py::make_tuple(user, password));
    int status = kx::toInt<int>(r.attr("status"));
    if (status != 200) driverError("Reboot failed: " + kx::toStr(r.attr("reason")) + " (" + std::to_string(status) + ")");
}

Obj getLog(Obj self) {
    Obj entries = master(self).attr("_getJson")("/log.jsn");
    // An empty reply, or one whose first entry is text instead of a row, yields an empty list.
    if (!kx::truthy(entries) || py::isinstance<py::str>(entries[py::int_(0)])) return py::list();
    for (py::handle entry : entries) {
        // Columns 1 and 3 are replaced in place, so the rows returned are the parsed ones; codes
        // without a name stay numbers.
        entry[py::int_(1)] = nameOf(kSeverity, entry[py::int_(1)]);
        entry[py::int_(3)] = nameOf(kOrigin, entry[py::int_(3)]);
    }
    return entries;
}

void clearLog(Obj self) { master(self).attr("_postHtml")("/intf.jsn", "command=ClearLog"); }

Obj getRTC(Obj self, Obj format) {
    Obj m = master(self);
    // With raiseErr off, a missing payload is handled here, so the message can show the address
    // and the second returned item in hex.
    Obj address = m.attr("address");
    py::tuple ret = m.attr("baseDrv").attr("_processTMG")(address, "050002B600", self.attr("_stat"),
                                                          "raiseErr"_a = false);
    Obj payload = ret[0];
    if (payload.is_none()) {
        Obj dotted = kx::tarvosk().attr("toHexDelim")(ret[1], ".");
        driverError("Unexpected response " + kx::toStr(address) + ": " + kx::toStr(dotted));
    }
    Obj secs = py::module_::import("builtins").attr("int").attr("from_bytes")(payload, "big");
    Obj dt = moduleAttr("datetime");
    // The payload is a big-endian count of seconds from 1970: bytes 00 01 51 80 are 86400 and give
    // 1970-01-02 00:00:00. The datetime carries no time zone, and no conversion is made.
    Obj when = dt.attr("datetime")(1970, 1, 1) + dt.attr("timedelta")("seconds"_a = secs);
    if (kx::truthy(format)) return when.attr("strftime")(format);
    return when;
}

}  // namespace corvane::balluff
