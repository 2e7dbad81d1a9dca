// TMG pin mode codes: raw mode code and detail to and from the framework's pin modes,
// driven by the mode maps of TmgIpBaseDriver; the DIO channel of a port.
#include "_Corvane/tmg/tmg.hpp"

namespace corvane::tmg {

namespace {
// Translates pin modes to raw code and detail and back, using one map per pin type held on
// TmgIpBaseDriver. A map entry is either a bare code or a sequence of code and detail, and a third
// element marks the fallback for its code. Both directions share these entries, so a change to a
// map affects reading and writing alike.
bool isEntryTuple(py::handle entry) { return py::isinstance<py::tuple>(entry) || py::isinstance<py::list>(entry); }

py::object modeMap(const char *name) { return moduleAttr("TmgIpBaseDriver").attr(name); }
}  // namespace

// Digital channels follow the process data channels: with 8 ports, port 2 has channel 10.
py::int_ getDioPort(py::object self, py::object port) { return py::int_(py::object(self.attr("numPorts")) + kx::pyInt(port)); }

py::tuple modeToRaw(py::object map, py::object pinMode) {
    py::object entry = map.attr("get")(pinMode);
    if (isEntryTuple(entry)) return py::make_tuple(entry[py::int_(0)], entry[py::int_(1)]);
    // A bare code gets detail 0. A mode missing from the map gives (None, 0), not an error.
    return py::make_tuple(entry, 0);
}

py::object modeFromRaw(py::object map, py::object pinMode, py::object detail, py::object address, py::object port) {
    py::object result = py::none();
    py::object deflt = py::none();
    bool haveDefault = false;
    for (py::handle item : map.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object entry = item[py::int_(1)];
        if (isEntryTuple(entry)) {
            if (eq(entry[py::int_(0)], pinMode) && eq(entry[py::int_(1)], detail)) {
                result = key;
                break;
            }
            // Remembered while the search for an exact match goes on. With A: (3, 1) and B: (3, 0,
            // x), code 3 with detail 1 gives A, and detail 7 gives B with a warning.
            if (py::len(entry) == 3 && eq(entry[py::int_(0)], pinMode)) {
                deflt = key;
                haveDefault = true;
            }
        } else if (eq(entry, pinMode)) {
            // A bare code matches whatever the detail is.
            result = key;
            break;
        }
    }
    if (result.is_none()) {
        if (haveDefault) {
            logApi("warning", "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s", address, port, pinMode,
                   detail, py::str(deflt));
            return deflt;
        }
        logApi("warning", "%s, port %s: unknown port mode: %s,%s", address, port, pinMode, detail);
        return masterAttr("Mode").attr("UNKNOWN");
    }
    return result;
}

py::tuple cqToRaw(py::object pinCQ) { return modeToRaw(modeMap("_modeCQmap"), pinCQ); }
py::tuple dioToRaw(py::object pinDio) { return modeToRaw(modeMap("_modeDIOmap"), pinDio); }

py::object cqFromRaw(py::object cqMode, py::object detail, py::object address, py::object port) {
    return modeFromRaw(modeMap("_modeCQmap"), cqMode, detail, address, port);
}

py::object dioFromRaw(py::object dioMode, py::object detail, py::object address, py::object port) {
    return modeFromRaw(modeMap("_modeDIOmap"), dioMode, detail, address, port);
}

}  // namespace corvane::tmg
