// IfmMasterDriver: port count, port modes and configuration, port status and activity,
// Data Storage mode, IO-Link reactivation check and the wrong-device test.
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

// Bounds the probing in getNumPorts and serves as its count when no port is refused and no count
// was preset.
constexpr int kMaxPorts = 16;

O core() { return moduleAttr("IoddMasterDriver"); }
O dioMode(const char *m) { return core().attr("DioMode").attr(m); }
std::string portBase(O port) { return kx::toStr(masterClass().attr("_getPortAdr")(port)); }
std::string devBase(O port) { return kx::toStr(masterClass().attr("_getDevAdr")(port)); }

// Mode codes of the "mode" data point.
constexpr const char *kModes[] = {"INACTIVE", "SIO_INPUT", "SIO_OUTPUT", "OPERATE"};

// The code is the index into kModes, so 3 gives OPERATE. A code outside 0 to 3 is returned as the
// plain number, which modeActivated later treats as not activated because it has no such method.
O modeOfCode(O code) {
    long long c = kx::toInt<long long>(code);
    if (c >= 0 && c < 4) return coreMode(kModes[c]);
    return code;
}

O toInt(O value) { return kx::pyInt(value); }

void warning(const std::string &msg) {
    O log = logger();
    if (!log.is_none()) log.attr("warning")(msg);
}

}  // namespace

// A 503 reply is turned into None by the request and then into NOT_CONNECTED. Other request errors
// reach the caller, and a value that was read is converted by calling PortStatus with it.
O getPortStatus(O self, O port, O noLock) {
    O stat = self.attr("_getStat")(port);
    O ret = self.attr("_getTlgValueWithNoneCode")(py::str(devBase(port) + "status/getdata"), stat, 503,
                                                   "noLock"_a = noLock);
    O status = commDriver().attr("PortStatus");
    if (ret.is_none()) return status.attr("NOT_CONNECTED");
    return status(ret);
}

// Returns the active flag, the device id and the status as text. The device id is requested even
// for an inactive port and is None when the master answers 503.
O isPortActive(O self, O port, O noLock) {
    O stat = self.attr("_getStat")(port);
    O status = self.attr("_getPortStatus")(port, noLock);
    bool active = kx::truthy(status.attr("active")());
    O did = self.attr("_getTlgValueNotAvail")(py::str(devBase(port) + "deviceid/getdata"), stat, "noLock"_a = noLock);
    return py::make_tuple(active, did, py::str(status));
}

O getMasterCycleTime(O self, O port, O noLock) {
    O stat = self.attr("_getStat")(port);
    return self.attr("_getTlgValueNotAvail")(py::str(portBase(port) + "mastercycletime_actual/getdata"), stat,
                                             "noLock"_a = noLock);
}

O getDsMode(O self, O port, O base, O stat, O noLock, O statusOk) {
    O dsmode = toInt(self.attr("_getTlgValue")(py::str(kx::toStr(base) + "validation_datastorage_mode/getdata"), stat,
                                               "noLock"_a = noLock));
    // The port status matters only for mode 0, so the extra request is made just then and only if
    // the caller has not supplied a status. getPortConfig passes the one it has already read.
    if (dsmode.equal(py::int_(0)) && statusOk.is_none())
        statusOk = self.attr("_getPortStatus")(port, noLock).attr("active")();
    return self.attr("_parseDsMode")(dsmode, port, statusOk, "noLock"_a = noLock);
}

// Looks at the port at most twice and returns the index of the look that succeeded: 0 for the
// first, 1 for the second. Two failures also return 0, so the result alone does not prove that the
// port is active.
O checkAndReactivateIolinkMode(O self, O port, O, O, O, O checkConn, O noLock) {
    bool check = kx::truthy(checkConn);
    for (int repeat = 0; repeat < 2; ++repeat) {
        O status = self.attr("_getPortStatus")(port, noLock);
        O cycletime = py::none();
        if (check) cycletime = self.attr("_getMasterCycleTime")(port, noLock);
        if (kx::truthy(status.attr("active")()) && (!check || !cycletime.is_none())) return py::int_(repeat);
    }
    return py::int_(0);
}

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

O readPortModes(O) { return py::none(); }

// A falsy inspection result is returned unchanged and the second check is skipped. Otherwise the
// device counts as wrong only if it is not lost, which keeps a missing device apart from a
// mismatched one.
O isWrongDevice(O, O iodd) {
    O inspection = iodd.attr("_checkInspectionLevelWrongDev")();
    if (!kx::truthy(inspection)) return inspection;
    return py::bool_(!kx::truthy(iodd.attr("_checkLostDev")()));
}

// ---- port mode and configuration read --------------------------------------------------

O getPortMode(O self, O port, O noLock) {
    O stat = self.attr("_getStat")(port);
    O value = self.attr("_getTlgValue")(py::str(portBase(port) + "mode/getdata"), stat, "noLock"_a = noLock);
    return modeOfCode(toInt(value));
}

// Reads the configuration and also refreshes the cached modes and inspection level. The port's
// slots in _portModes and _dioModes must already exist, which is why getNumPorts appends
// placeholders before calling this.
O getPortConfig(O self, O port, O noLock) {
    O stat = self.attr("_getStat")(port);
    std::string base = portBase(port);
    std::string status = "ok";
    O modeCQ = self.attr("getPortMode")(port, noLock);
    O iolRev = py::none(), ds = py::none(), inspLevel = py::none(), vid = py::none(), did = py::none();
    // Validation settings are read only for a port in OPERATE. For other modes the revision, data
    // storage, inspection level and both ids stay None.
    if (modeCQ.equal(coreMode("OPERATE"))) {
        O statusEnum = self.attr("_getPortStatus")(port, noLock);
        O ps = commDriver().attr("PortStatus");
        if (statusEnum.equal(ps.attr("COMM_ERROR"))) status = "error";
        else if (statusEnum.equal(ps.attr("NOT_CONNECTED"))) status = "not connected";
        py::tuple mode = kx::unpack(self.attr("_getDsMode")(port, py::str(base), stat, noLock, statusEnum), 3);
        inspLevel = mode[0];
        O iolVer = mode[1];
        ds = mode[2];
        // Every version other than IOL_11 is reported as "1.0".
        iolRev = py::str(iolVer.equal(core().attr("IolVersion").attr("IOL_11")) ? "1.1" : "1.0");
        vid = toInt(self.attr("_getTlgValue")(py::str(base + "validation_vendorid/getdata"), stat, "noLock"_a = noLock));
        did = toInt(self.attr("_getTlgValue")(py::str(base + "validation_deviceid/getdata"), stat, "noLock"_a = noLock));
    }
    // py::list around an existing list shares it rather than copying it, so this assignment
    // changes the list held by self.
    py::list(self.attr("_portModes"))[kx::pyInt(port)] = modeCQ;
    // A 404 reply gives None, meaning the master has no pin 2 setting for this port. It is then
    // reported as an input.
    O pin2 = self.attr("_getTlgValueNotExist")(py::str(base + "pin2mode/getdata"), stat, "noLock"_a = noLock);
    O modeDIO;
    if (pin2.is_none()) {
        modeDIO = dioMode("INPUT");
    } else {
        O code = toInt(pin2);
        if (code.equal(py::int_(1))) modeDIO = dioMode("INPUT");
        else if (code.equal(py::int_(2))) modeDIO = dioMode("OUTPUT");
        else modeDIO = code;
    }
    py::list(self.attr("_dioModes"))[kx::pyInt(port)] = modeDIO;
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    py::dict cfg;
    cfg["modeCQ"] = modeCQ;
    cfg["modeDIO"] = modeDIO;
    cfg["iolRev"] = iolRev;
    cfg["DS"] = ds;
    cfg["inspLevel"] = inspLevel;
    cfg["vid"] = vid;
    cfg["did"] = did;
    cfg["inBytes"] = py::none();
    cfg["outBytes"] = py::none();
    cfg["status"] = py::str(status);
    return cfg;
}

// Finds the port count by reading the configuration of ports 0, 1, 2 and so on until the master
// refuses one. The probing also fills the mode caches from which _portsActivated is rebuilt at the
// end.
O getNumPorts(O self, O) {
    O count = py::none();
    bool complete = true;
    for (int port = 0; port < kMaxPorts; ++port) {
        py::list modes = self.attr("_portModes");
        // getPortConfig assigns by index, so a slot must exist first. Only the length of
        // _portModes is tested, so the three lists have to grow and shrink together.
        if (static_cast<int>(py::len(modes)) <= port) {
            for (const char *name : {"_portModes", "_dioModes", "_inspLevels"}) py::list(self.attr(name)).append(py::none());
        }
        try {
            self.attr("getPortConfig")(port);
        } catch (py::error_already_set &e) {
            // Only the master's refusal of the port address ends the probing; any other
            // failure (a garbled frame, a lost line) reaches the caller.
            if (!e.matches(kx::tarvosk().attr("RequestException"))) throw;
            // Ports are counted from 0, so the refused index equals the number of ports that
            // answered: a refusal at 4 means ports 0 to 3 exist.
            count = py::int_(port);
            // On a first detection the last entry is the placeholder just added for the refused
            // port. Dropping it leaves each list with one entry per existing port.
            for (const char *name : {"_portModes", "_dioModes", "_inspLevels"}) {
                py::list list = self.attr(name);
                if (py::len(list)) list.attr("pop")();
            }
            complete = false;
            break;
        }
    }
    // No port was refused, so the probing gives no upper bound. A preset count other than 0 is
    // used, otherwise kMaxPorts.
    if (complete) {
        O given = py::getattr(self, "numPorts", py::none());
        count = (given.is_none() || given.equal(py::int_(0))) ? O(py::int_(kMaxPorts)) : given;
    }
    logDebug(kx::toStr(self.attr("address")) + ": " + kx::toStr(count) + " ports detected");
    // A refusal of port 0 gives a count of 0, which is raised as a malfunction before any count is
    // stored.
    if (count.is_none() || count.equal(py::int_(0))) kx::raiseTarvosk("MasterMalfunctionException", self);
    // _status is reset to zeros only when the count changes, so repeating the detection on the
    // same master keeps the recorded statuses.
    if (!count.equal(py::getattr(self, "numPorts", py::none()))) {
        self.attr("numPorts") = count;
        py::list status;
        for (long long i = 0; i < kx::toInt<long long>(count); ++i) status.append(0);
        self.attr("_status") = status;
    }
    py::list activated;
    for (py::handle mode : py::list(self.attr("_portModes"))) activated.append(py::bool_(modeActivated(mode)));
    self.attr("_portsActivated") = activated;
    return count;
}

// ---- port configuration write ----------------------------------------------------------

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O, O, O dsCfg, O iolVer, O inspLevel, O vid, O did, O lastPort,
                O noLock, O) {
    // Writes pin 2 first, then the C/Q mode, then the validation settings. None for a setting
    // means leave it alone. Each step is a separate request, so an error part way leaves the
    // earlier writes in place.
    O stat = self.attr("_getStat")(port);
    std::string base = portBase(port);
    O nl = noLock;
    if (!pinDIO.is_none()) {
        O code;
        if (pinDIO.equal(dioMode("INPUT"))) code = py::int_(1);
        else if (pinDIO.equal(dioMode("OUTPUT"))) code = py::int_(2);
        else kx::raiseTarvosk("NotSupportedError", "ifm only supports DI/DO for DIO port mode");
        // False means the master answered 404 for pin2mode. That is acceptable for INPUT, since
        // getPortConfig reports a missing setting as input, but any other mode cannot be
        // fulfilled.
        O done = self.attr("_setTlgValueNotExist")(py::str(base + "pin2mode"), stat, code, "noLock"_a = nl);
        if (!kx::truthy(done) && !pinDIO.equal(dioMode("INPUT")))
            kx::raiseTarvosk("NotSupportedError", "This ifm master only supports DI for DIO port");
    }
    if (!pinCQ.is_none()) {
        O code;
        // The reverse of modeOfCode: the position in kModes is the code to write, so SIO_OUTPUT
        // gives 2.
        for (int c = 0; c < 4; ++c)
            if (pinCQ.equal(coreMode(kModes[c]))) code = py::int_(c);
        // This tests for an unset object, not for the number zero. INACTIVE has code 0 and still
        // passes, because a Python int 0 is a real object.
        if (!code) {
            std::string name = py::hasattr(pinCQ, "name") ? kx::toStr(pinCQ.attr("name")) : kx::toStr(pinCQ);
            kx::raiseTarvosk("NotSupportedError", "ifm not supporting this port mode: " + name);
        }
        self.attr("_setTlgValue")(py::str(base + "mode"), stat, code, "noLock"_a = nl);
        // The caches follow only after the write has succeeded, so a rejected mode leaves them
        // unchanged.
        py::list(self.attr("_portModes"))[kx::pyInt(port)] = pinCQ;
        py::list(self.attr("_portsActivated"))[kx::pyInt(port)] = py::bool_(modeActivated(pinCQ));
    }
    py::list settings;
    settings.append(inspLevel);
    settings.append(iolVer);
    settings.append(dsCfg);
    bool anyDs = !inspLevel.is_none() || !iolVer.is_none() || !dsCfg.is_none();
    bool allDs = !inspLevel.is_none() && !iolVer.is_none() && !dsCfg.is_none();
    if (anyDs || !vid.is_none() || !did.is_none()) {
        // Without a new mode in the call, the current one is read from the master to decide
        // whether validation settings can apply.
        if (pinCQ.is_none()) pinCQ = self.attr("getPortMode")(port, nl);
        if (!modeActivated(pinCQ)) {
            warning("ifm " + kx::toStr(self.attr("address")) + " port " + kx::toStr(port) +
                    " is not active: some port config settings are ignored");
            // Pin and mode writes made above remain in effect, but neither _updatePortCfg nor the
            // inspection level cache is reached.
            return py::none();
        }
    }
    bool isCompat = false;
    auto writeIds = [&]() {
        if (!vid.is_none()) self.attr("_setTlgValue")(py::str(base + "validation_vendorid"), stat, vid, "noLock"_a = nl);
        if (!did.is_none()) self.attr("_setTlgValue")(py::str(base + "validation_deviceid"), stat, did, "noLock"_a = nl);
    };
    if (anyDs) {
        if (!allDs) {
            // The three settings share one data point, so those not given are filled in from the
            // master before writing. _getDsMode returns inspection level, version and data storage
            // in the order used by settings. If only dsCfg is given, entries 0 and 1 come from the
            // master.
            py::tuple current = kx::unpack(self.attr("_getDsMode")(port, py::str(base), stat, nl), 3);
            for (int i = 0; i < 3; ++i)
                if (settings[i].is_none()) settings[i] = current[i];
            inspLevel = settings[0];
            iolVer = settings[1];
            dsCfg = settings[2];
        }
        // The argument order here differs from settings: data storage comes before the version.
        py::tuple backup = kx::unpack(self.attr("_cfgToBackupMode")(inspLevel, dsCfg, iolVer), 2);
        isCompat = kx::truthy(backup[1]);
        // The second value of the backup tuple decides the order: when truthy the ids go out
        // before the mode, otherwise after it.
        if (isCompat) writeIds();
        self.attr("_setTlgValue")(py::str(base + "validation_datastorage_mode"), stat, backup[0], "noLock"_a = nl);
    }
    // Covers the cases not handled above, so the ids are written once whichever path was taken.
    if (!anyDs || !isCompat) writeIds();
    self.attr("_updatePortCfg")(port, pinCQ, pinDIO, lastPort, nl, true);
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    return py::none();
}

}  // namespace corvane::ifm::master
