// TMG port count, device identification and the wrong-device test.
#include "_Corvane/tmg/tmg.hpp"
#include "common/failure.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

py::object getNumPorts(py::object self, py::object options) {
    py::object stat = self.attr("_getStat")(-1);
    py::object records = self.attr("_readProcessData")(py::none(), stat, "0A", "pdSel"_a = 0);
    // Two records stand for one port, and the division drops an odd one: 16 or 17 records give 8
    // ports. A single record gives 0 and is treated as a failed detection.
    const long long count = static_cast<long long>(py::len(records)) / 2;
    long long ports = count;
    if (count == 0) {
        // Only the option value "exception" ends the call here; without options, or with another
        // value, the default port count below is used.
        if (!options.is_none() && kx::truthy(options) &&
            eq(options.attr("get")("portDetectionFailure", "warning"), py::str("exception"))) {
            kx::raiseTarvosk("MasterMalfunctionException", self);
        }
        py::object masterInfo = self.attr("_masterInfo");
        std::string info;
        if (!masterInfo.is_none() && kx::truthy(masterInfo)) {
            info = kx::toStr(masterInfo[py::str("Product Name")]) + ", fw " +
                   kx::toStr(masterInfo[py::str("Firmware Version")]);
        }
        ports = 16;
        logApi("warning",
               "Failed to detect number of ports. Either a master firmware not supporting port number detection "
               "or master is malfunctioning. In case of a malfunction (function failure), please restart the "
               "master. Otherwise please report Master: %s. Setting ports to default number: %s.",
               info, 16);
    }
    logApi("debug", "%s: %s ports detected", self.attr("address"), ports);
    // The per-port lists are rebuilt only when the count changes. An unchanged count keeps the
    // modes and activation flags already recorded, while a new count resets them all.
    if (!eq(self.attr("numPorts"), py::int_(ports))) {
        auto filled = [](long long n, py::object value) {
            py::list l;
            // The same object goes into each place, which is harmless for False, None and 0; a
            // mutable value would be shared by the ports.
            for (long long i = 0; i < n; ++i) l.append(value);
            return l;
        };
        self.attr("numPorts") = py::int_(ports);
        self.attr("_portsActivated") = filled(ports, py::bool_(false));
        self.attr("_portModes") = filled(ports, py::none());
        self.attr("_dioModes") = filled(ports, py::none());
        // Two status entries per port, matching the two records counted per port above.
        self.attr("_status") = filled(2 * ports, py::int_(0));
        self.attr("_inspLevels") = filled(ports, py::none());
    }
    return py::none();
}

// Collects one dictionary of identification texts per port, in the order of the parsed ports. A
// single port gives its dictionary directly, while several ports, or none, give a list.
py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger) {
    py::list checkports = self.attr("_parsePorts")(ports);
    py::object api = kx::tarvosk().attr("CommonDriverManager").attr("iodd");
    if (logger.is_none() || !kx::truthy(logger)) logger = api.attr("_logger");
    // A single index is wrapped so that the loop below can treat it like a sequence.
    if (!py::hasattr(identIndexes, "__iter__")) identIndexes = py::make_tuple(identIndexes);
    py::object master = moduleAttr("IoddMasterDriver");
    py::list result;
    for (py::handle port : checkports) {
        py::dict devInfo;
        py::dict mode = self.attr("getMode")(port);
        bool communicating = lt(py::int_(0), mode[py::str("DeviceID")]) &&
                             !eq(mode[py::str("MasterCycleTime")], py::str("none"));
        if (!communicating) {
            // An empty dictionary keeps the port's place, so results still line up with the
            // requested ports.
            result.append(devInfo);
            continue;
        }
        bool valid = false;
        for (py::handle index : identIndexes) {
            py::object var = api.attr("_getIndexVar")(index);
            if (var.is_none() || !kx::truthy(var)) continue;
            py::object name = master.attr("getIdentName")(index, var);
            py::object value = py::none();
            try {
                logger.attr("rw")("reading index %s", index);
                py::object data = self.attr("read")(port, index, 0, self.attr("_getStat")(port), api);
                // Set before the decoding below, so a device whose non-empty answer is not valid
                // UTF-8 still counts as having answered. Once true, it stays true for the port.
                if (!valid) valid = kx::truthy(data);
                Bytes raw = bytesOf(data), text;
                // Zero bytes are removed wherever they stand, not only at the end: 41 00 42
                // becomes "AB".
                for (std::uint8_t b : raw)
                    if (b) text.push_back(b);
                value = toPy(text).attr("decode")("utf-8");
            } catch (abi::__forced_unwind &) {
                // The C++ runtime uses this exception to unwind a cancelled thread and aborts the
                // process if it is swallowed, so it must be caught ahead of the general handler
                // and rethrown.
                throw;
            } catch (...) {
                // A failed index does not end the loop: its name is recorded with None and the
                // next index is tried.
                py::error_already_set err = kx::anyFailure();
                value = py::none();
                api.attr("_logger").attr("debug")("%s, port %s: read device info index %s: %s", self.attr("address"),
                                                  port, index, py::str(err.value()));
            }
            devInfo[name] = value;
        }
        // If no read gave any data, the names collected with None or empty text are dropped, and
        // the port looks the same as one without communication.
        if (!valid) devInfo = py::dict();
        result.append(devInfo);
    }
    if (py::len(result) == 1) return result[0];
    return result;
}

py::object isWrongDevice(py::object, py::object iodd) {
    py::object r = iodd.attr("_checkInspectionLevelWrongDev")();
    // A truthy result is returned as it came, so it need not be a bool, and the second check is
    // then not made. Otherwise the answer is True when `_checkLostDev` gives a falsy result.
    if (kx::truthy(r)) return r;
    return py::bool_(!kx::truthy(iodd.attr("_checkLostDev")()));
}

// ---- Master events ------------------------------------------------------------------------

py::tuple processDioEvent(py::object self, py::object port, py::object event) {
    if (port.is_none()) return py::make_tuple(py::none(), event, false);
    py::object numPorts = self.attr("numPorts");
    // Port numbers from `numPorts` up are moved down by that count and flagged. With 8 ports, port
    // 7 stays 7 with False, port 8 becomes 0 and port 9 becomes 1, both with True.
    if (!lt(port, numPorts)) return py::make_tuple(port - numPorts, event, true);
    return py::make_tuple(port, event, false);
}

// Read from the class on each call, so the code test and the name lookup below work on the same
// current table; a missing "TMG" entry raises KeyError.
py::object getMasterEventDef() { return moduleAttr("CommonMasterDriver").attr("_masterEvents")[py::str("TMG")]; }

bool isMasterEventCode(py::object code) { return getMasterEventDef().contains(code); }

py::object getMasterEventName(py::object code, py::object mode) {
    return moduleAttr("IoddMasterDriver").attr("getMasterEventNameEx")(getMasterEventDef(), code, mode);
}

}  // namespace corvane::tmg
