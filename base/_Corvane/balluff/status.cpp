// Balluff command sets: getStatus, the LEDs of the master from "/index.jsn".
#include "_Corvane/balluff/balluff.hpp"
#include "common/number.hpp"

#include <cstdio>

namespace corvane::balluff {
namespace {

// Turns the LED codes of the master's index page into readable states. Each value passes through
// up to two tables: the code becomes a colour, and with decoding on, the colour becomes a meaning
// that depends on the kind of LED. Values without an entry pass through unchanged, and an LED
// missing from the page stays None. getStatus collects the port LEDs in two lists and the module
// LEDs under their own keys.
py::dict ledNames() {
    py::dict t;
    t["bkst"] = "off";
    t["gnst"] = "green";
    t["rdst"] = "red";
    t["yest"] = "yellow";
    t["rdfl"] = "red flashing";
    t["gnfl"] = "green flashing";
    return t;
}

// Gives the result key for page names that differ from it; the other page names are kept. The
// result key also selects the table of meanings.
py::dict fieldNames() {
    py::dict t;
    t["MODST"] = "SF";
    t["NETST"] = "BF";
    return t;
}

// The outer key is the kind of LED and the inner key the colour, because one colour has several
// meanings: "red" is "short circuit" for cq but "> Imax" for dio.
py::dict decodeNames() {
    py::dict supply;
    supply["green"] = "OK";
    supply["red flashing"] = "Low";
    supply["red"] = "Error";
    py::dict sf;
    sf["off"] = "No Error";
    sf["red"] = "System Error";
    sf["red flashing"] = "DCP signal service";
    py::dict bf;
    bf["off"] = "No Error";
    bf["red"] = "No link or slow speed";
    bf["red flashing"] = "No data exchange or no config";
    py::dict cq;
    cq["off"] = "0";
    cq["yellow"] = "1";
    cq["green"] = "IO-Link";
    cq["green flashing"] = "n.C.";
    cq["red"] = "short circuit";
    cq["red flashing"] = "wrong device or data management failed";
    py::dict dio;
    dio["off"] = "0";
    dio["yellow"] = "1";
    dio["red"] = "> Imax";
    dio["red flashing"] = "short circuit";
    py::dict t;
    // The four supply LEDs share one dict object, so a change through one key would show under the
    // others. It has no entry for "off", which therefore stays "off".
    for (const char *k : {"US", "UA", "US2", "UA2"}) t[k] = supply;
    t["SF"] = sf;
    t["BF"] = bf;
    t["cq"] = cq;
    t["dio"] = dio;
    return t;
}

// The entry of `table` for `key` when there is one and it is not empty, else `key`.
Obj lookupOr(const py::dict &table, Obj key) {
    // None is tested first, so an absent LED passes through both translations as None.
    if (key.is_none() || !table.contains(key)) return key;
    Obj v = table[key];
    return kx::truthy(v) ? v : key;
}

Obj decodeLed(const py::dict &decode, const char *led, Obj value, bool doDecode) {
    // For example, "gnfl" on a cq LED arrives here as "green flashing" and becomes "n.C."; with
    // decoding off the colour itself is returned.
    if (!doDecode || value.is_none()) return value;
    py::str kind(led);
    if (!decode.contains(kind)) return value;
    Obj table = decode[kind];
    if (!kx::truthy(table)) return value;
    return lookupOr(py::reinterpret_borrow<py::dict>(table), value);
}

// A LED the page does not show (for example a second module that is not there) is None.
Obj ledState(Obj status, const std::string &key) { return status.attr("get")(py::str(key)); }

}  // namespace

Obj getStatus(Obj self, Obj decode) {
    py::dict leds = ledNames();
    py::dict fields = fieldNames();
    py::dict meanings = decodeNames();
    bool doDecode = kx::truthy(decode);
    Obj master = self.attr("_master");
    Obj status = master.attr("_getJson")("/index.jsn")[py::int_(0)];
    long long n = kx::toInt<long long>(master.attr("numPorts"));
    py::list cq, dio;
    char key[16];
    for (long long p = 0; p < n; ++p) {
        // Each port owns two consecutive LED numbers, even for C/Q and odd for DIO: port index 0
        // reads p00Led and p01Led, and index 5 reads p10Led and p11Led.
        std::snprintf(key, sizeof key, "p%02lldLed", 2 * p);
        cq.append(decodeLed(meanings, "cq", lookupOr(leds, ledState(status, key)), doDecode));
        std::snprintf(key, sizeof key, "p%02lldLed", 2 * p + 1);
        dio.append(decodeLed(meanings, "dio", lookupOr(leds, ledState(status, key)), doDecode));
    }
    py::dict result;
    result["C/Q"] = cq;
    result["DIO"] = dio;
    for (const char *page : {"US", "UA", "MODST", "NETST", "US2", "UA2"}) {
        Obj k = lookupOr(fields, py::str(page));
        std::string kind = kx::toStr(k);
        // The state is read under the page's name but stored and decoded under the mapped one:
        // MODST with "rdst" becomes "red" and ends as "System Error" under "SF".
        result[k] = decodeLed(meanings, kind.c_str(), lookupOr(leds, ledState(status, page)), doDecode);
    }
    return std::move(result);
}

}  // namespace corvane::balluff
