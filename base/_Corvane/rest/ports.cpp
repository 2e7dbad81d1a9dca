// RestMasterDriver: port configuration (read and write), port mode and status, and the
// hooks of the common master's port activation.
#include "_Corvane/rest/master_ops.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// Translates between the driver's port settings and the JSON "configuration" and "status"
// resources of a REST master. Reads go through `_getModeVals`, whose tuple getPortConfig turns
// into a record; getPortMode and `_isPortActive` take their answers from that record.
// setPortConfig goes the other way: it fills omitted settings from `_getModeVals`, translates them
// with the same maps and posts the result. The functions reach each other through attributes of
// the Python object, so the names registered at the end of the file are part of how they work
// together.
py::object master() { return moduleAttr("IoddMasterDriver"); }

// The leaf is appended without a separator, so the port address must already end where the leaf
// begins.
py::str portPath(py::object port, const char *leaf) {
    return py::str(str(moduleAttr("RestMasterDriver").attr("_getPortAdr")(port)) + leaf);
}

// A status that is not text or not listed here is returned unchanged, so callers that compare with
// "ok" treat it as not ok.
py::object statusText(py::object statusInfo) {
    std::string s = isText(statusInfo) ? str(statusInfo) : std::string();
    if (s == "DEVICE_ONLINE") return py::str("ok");
    if (s == "NOT_AVAILABLE") return py::str("not connected");
    if (s == "COMMUNICATION_LOST") return py::str("error");
    return statusInfo;
}

py::object getPortStatus(py::object self, py::object port, py::object noLock) {
    return self.attr("_getTlg")(portPath(port, "status"), self.attr("_getStat")(port), "noLock"_a = noLock);
}

// The first six places of the returned tuple have the same order as the settings list in
// setPortConfig, which fills its gaps by index. Change both together.
py::tuple getModeVals(py::object self, py::object port, py::object noLock, py::object cqModeOnly) {
    py::object stat = self.attr("_getStat")(port);
    py::object reply = valueReply(self.attr("_commAddr"), self.attr("_getTlg")(portPath(port, "configuration"), stat));
    py::object mode = reply[py::str("mode")];
    py::object modeCQ = mode, dsCfg = py::none(), iolVer = py::none(), inspLevel = py::none();
    py::object cqMap = self.attr("_modeCQmap");
    // Looks the map up backwards, from the master's text to the driver's mode. A tuple entry means
    // that several texts stand for one mode. When nothing matches, modeCQ stays the raw text from
    // the reply.
    for (auto kv : cqMap.attr("items")()) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        if (py::isinstance<py::tuple>(value)) {
            if (value.contains(mode)) {
                modeCQ = key;
                // The last text of a tuple is the one setPortConfig sends when all settings have
                // their defaults. Such a port is therefore reported with those defaults, not with
                // values parsed from the reply.
                if (mode.equal(value[py::int_(-1)])) {
                    dsCfg = master().attr("DataStorageCfg").attr("DISABLED");
                    iolVer = master().attr("IolVersion").attr("IOL_11");
                    inspLevel = master().attr("InspectionLevel").attr("NO_CHECK");
                }
                break;
            }
        } else if (value.equal(mode)) {
            modeCQ = key;
            break;
        }
    }
    py::object status = py::str("ok");
    bool operate = modeCQ.equal(masterMode("OPERATE"));
    if (operate) {
        // With cqModeOnly the status request is saved and the status is None, which also makes
        // statusOk false below. Ports not in OPERATE keep "ok" without asking.
        status = kx::truthy(cqModeOnly) ? py::object(py::none())
                                        : statusText(self.attr("_getPortStatus")(port, noLock)[py::str("statusInfo")]);
    }
    // The ids may be absent and are then None, while "mode" and "iqConfiguration" are indexed and
    // must be present.
    py::object vid = reply.attr("get")("vendorId"), did = reply.attr("get")("deviceId");
    py::object modeDIO = reply[py::str("iqConfiguration")];
    for (auto kv : self.attr("_modeDIOmap").attr("items")()) {
        if (py::object(kv[py::int_(1)]).equal(modeDIO)) {
            modeDIO = kv[py::int_(0)];
            break;
        }
    }
    py::object vb = reply.attr("get")("validationAndBackup");
    // Unlike the DIO mode, which keeps its raw text when unmatched, an unknown or absent backup
    // mode leaves dsmode None, and the three settings derived from it stay None too.
    py::object dsmode = py::none();
    for (auto kv : self.attr("_dsmodeMap").attr("items")()) {
        if (py::object(kv[py::int_(1)]).equal(vb)) {
            dsmode = kv[py::int_(0)];
            break;
        }
    }
    if (inspLevel.is_none() && iolVer.is_none() && dsCfg.is_none() && !dsmode.is_none()) {
        bool statusOk = operate && status.equal(py::str("ok"));
        // `_parseDsMode` returns level, version, storage, while this function returns version,
        // storage, level. Mind the different order.
        py::tuple parsed = kx::unpack(self.attr("_parseDsMode")(dsmode, port, statusOk, py::none()), 3);
        inspLevel = parsed[0];
        iolVer = parsed[1];
        dsCfg = parsed[2];
    }
    return py::make_tuple(modeCQ, iolVer, dsCfg, inspLevel, vid, did, modeDIO, status);
}

py::dict getPortConfig(py::object self, py::object port, py::object noLock, py::object cqModeOnly) {
    py::tuple v = kx::unpack(self.attr("_getModeVals")(port, noLock, cqModeOnly), 8);
    py::object modeCQ = v[0], iolVer = v[1], dsCfg = v[2], inspLevel = v[3], vid = v[4], did = v[5], modeDIO = v[6],
               status = v[7];
    bool iol11 = iolVer.equal(master().attr("IolVersion").attr("IOL_11"));
    // modeCQ can be plain text when the map had no match, so the method is looked for before it is
    // called.
    bool activated = py::hasattr(modeCQ, "activated") && kx::truthy(modeCQ.attr("activated")());
    // Reading the configuration also refreshes the cached inspection level, but only for an
    // activated mode with a known level.
    if (activated && !inspLevel.is_none()) self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    py::dict rec;
    rec["modeCQ"] = modeCQ;
    rec["modeDIO"] = modeDIO;
    rec["iolRev"] = iol11 ? "1.1" : "1.0";
    rec["DS"] = dsCfg;
    rec["inspLevel"] = inspLevel;
    rec["vid"] = vid;
    rec["did"] = did;
    rec["inBytes"] = py::none();
    rec["outBytes"] = py::none();
    rec["status"] = status;
    return rec;
}

// Runs the whole getPortConfig, including its refresh of the cached inspection level, but without
// the status request.
py::object getPortMode(py::object self, py::object port, py::object noLock) {
    return self.attr("getPortConfig")(port, noLock, "cqModeOnly"_a = true)[py::str("modeCQ")];
}

std::string modeText(py::object v) {
    if (py::isinstance(v, moduleAttr("DrvEnum"))) return str(v.attr("name"));
    return str(v);
}

// Tells whether a setting was given and differs from its neutral value: with none0 = 0, a vid of
// None or 0 gives false and a vid of 5 gives true.
bool setOrNonzero(py::object v, py::object none0) { return !v.is_none() && !v.equal(none0); }

// None for a setting means "leave as it is". The master is asked for the current values only if
// some, but not all, of the six CQ settings are None.
void setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                   py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel, py::object vid,
                   py::object did, py::object lastPort, py::object noLock) {
    py::object stat = self.attr("_getStat")(port);
    py::dict body;
    py::list settings;
    for (auto s : {pinCQ, iolVer, dsCfg, inspLevel, vid, did}) settings.append(s);
    size_t nones = 0;
    for (auto s : settings) nones += s.is_none();
    // Only six Nones leave the CQ part out of the body. Since most defaults are not None,
    // setPortConfig(port, pinDIO=x) gives nones = 1, so the current mode is read and sent again
    // along with the new DIO mode.
    bool cqPart = nones < 6;
    if (cqPart && nones > 0) {
        py::tuple current = self.attr("_getModeVals")(port, noLock);
        for (size_t i = 0; i < 6; ++i)
            if (settings[i].is_none()) settings[i] = current[i];
    }
    pinCQ = settings[0];
    iolVer = settings[1];
    dsCfg = settings[2];
    inspLevel = settings[3];
    vid = settings[4];
    did = settings[5];
    py::object cqMap = self.attr("_modeCQmap");
    if (cqPart) {
        // A current mode that `_getModeVals` could not translate is raw text here, and it ends in
        // the same NotSupportedError as an unsupported argument when the map lacks it.
        py::object entry = cqMap.attr("get")(pinCQ);
        if (entry.is_none()) kx::raiseTarvosk("NotSupportedError", "name"_a = py::str("CQ mode " + modeText(pinCQ)));
        py::object text = entry;
        if (py::isinstance<py::tuple>(entry)) {
            // Any setting that differs from its default needs the manual text. DISABLED, NO_CHECK,
            // IOL_11, vid 0 and did 0 together select entry[1]; changing only vid to 5 selects
            // entry[0].
            bool manual = setOrNonzero(dsCfg, master().attr("DataStorageCfg").attr("DISABLED")) ||
                          setOrNonzero(inspLevel, master().attr("InspectionLevel").attr("NO_CHECK")) ||
                          setOrNonzero(vid, py::int_(0)) || setOrNonzero(did, py::int_(0)) ||
                          (!iolVer.is_none() && !iolVer.equal(master().attr("IolVersion").attr("IOL_11")));
            text = entry[py::int_(manual ? 0 : 1)];
        }
        body["mode"] = text;
        // Only the manual mode carries validation and backup settings. cfg[1] decides whether the
        // vendor and device ids go along.
        if (text.equal(py::str("IOLINK_MANUAL"))) {
            py::tuple cfg = kx::unpack(self.attr("_cfgToBackupMode")(inspLevel, dsCfg, iolVer), 2);
            body["validationAndBackup"] = self.attr("_dsmodeMap")[cfg[0]];
            if (kx::truthy(cfg[1])) {
                body["vendorId"] = vid;
                body["deviceId"] = did;
            }
        }
    }
    if (!pinDIO.is_none()) {
        py::object text = self.attr("_modeDIOmap").attr("get")(pinDIO);
        if (text.is_none()) kx::raiseTarvosk("NotSupportedError", "name"_a = py::str("DIO mode " + modeText(pinDIO)));
        body["iqConfiguration"] = text;
    }
    try {
        self.attr("_getTlg")(portPath(port, "configuration"), stat, body);  // "{}" too: always a POST
    } catch (py::error_already_set &e) {
        // Code 702 alone is turned into NotSupportedError; every other failure goes on unchanged.
        if (e.matches(kx::tarvosk().attr("RequestException")) && py::object(e.value().attr("code")).equal(py::int_(702)))
            kx::raiseTarvosk("NotSupportedError", "One or more settings are not appliccable");
        throw;
    }
    // Reached only after the post succeeded, so a refused configuration does not alter the
    // driver's own record. None as mode tells that the CQ part was not sent.
    self.attr("_updatePortCfg")(port, cqPart ? pinCQ : py::object(py::none()), pinDIO, lastPort, noLock);
    if (!inspLevel.is_none() && !vid.is_none() && !did.is_none())
        self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
}

void readPortModes(py::object) {}

// The first result tells only that the port is set to OPERATE, not that a device answers. An
// unplugged device gives (True, None, "not connected"), and the identification is requested only
// when the status is "ok".
py::tuple isPortActive(py::object self, py::object port, py::object noLock) {
    py::object cfg = self.attr("getPortConfig")(port, noLock);
    bool operate = py::object(cfg[py::str("modeCQ")]).equal(masterMode("OPERATE"));
    py::object status = cfg[py::str("status")];
    py::object devId = py::none();
    if (operate && status.equal(py::str("ok"))) {
        py::object ident = self.attr("_getTlg")(
            py::str(str(moduleAttr("RestMasterDriver").attr("_getDevAdr")(port)) + "identification"),
            self.attr("_getStat")(port), "noLock"_a = noLock);
        devId = isMapping(ident) ? py::object(ident.attr("get")("deviceId")) : py::object(py::none());
    }
    return py::make_tuple(operate, devId, status);
}

void masterCycleTime(py::object, py::object, py::object) {
    // The Python error must be set before error_already_set is constructed, because the
    // constructor fetches it from the interpreter.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Reports 0 for any arguments without contacting the master.
int checkAndReactivate(py::object, py::object, py::object, py::object, py::object, py::object, py::object) {
    return 0;
}

py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

}  // namespace

void addPortModeOps(kx::ClassStatement &cls) {
    cls.method("getPortMode", &getPortMode, "port"_a, "noLock"_a = false);
    cls.method("getPortConfig", &getPortConfig, "port"_a, "noLock"_a = false, "cqModeOnly"_a = false);
}

void addSetPortConfigOp(kx::ClassStatement &cls) {
    // The defaults are taken from IoddMasterDriver while the class is being built, so that class
    // and its enums must exist before this call.
    py::object m = master();
    cls.method("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = py::none(), "pinDIO"_a = py::none(),
               "inBytes"_a = 32, "outBytes"_a = 32, "dsCfg"_a = m.attr("DataStorageCfg").attr("DISABLED"),
               "iolVer"_a = m.attr("IolVersion").attr("IOL_11"),
               "inspLevel"_a = m.attr("InspectionLevel").attr("NO_CHECK"), "vid"_a = 0, "did"_a = 0,
               "lastPort"_a = true, "noLock"_a = false);
}

void addModeValsOps(kx::ClassStatement &cls) {
    // setPortConfig passes only port and noLock, so it relies on cqModeOnly being false by
    // default.
    cls.method("_getModeVals", &getModeVals, "port"_a, "noLock"_a = false, "cqModeOnly"_a = false);
    cls.method("_readPortModes", &readPortModes);
}

void addPortCheckOps(kx::ClassStatement &cls) {
    cls.method("_isPortActive", &isPortActive, "port"_a, "noLock"_a = false);
    cls.method("_getMasterCycleTime", &masterCycleTime, "port"_a, "noLock"_a = false);
    cls.method("_getPortStatus", &getPortStatus, "port"_a, "noLock"_a = false);
    cls.method("_checkAndReactivateIolinkMode", &checkAndReactivate, "port"_a, "portMode"_a,
               "dsCfg"_a = master().attr("DataStorageCfg").attr("DISABLED"), "outBytes"_a = 32, "checkConn"_a = false,
               "noLock"_a = false);
}

void addActivatePortsOp(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("_activatePorts", &activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
}

}  // namespace corvane::rest
