// The one port of an IQ2 master: its mode from the port status, its activation through
// the framework, and its configuration (mode command and master parameters).
#include "_Corvane/iq2/iq2.hpp"
#include "common/number.hpp"

#include <array>

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

// Reads and sets the mode, activity and master parameters of the single port. Status queries
// reduce the master's status byte to a three-bit state, which is then mapped to a port mode or to
// a connection status. Configuration runs the other way: a mode command goes out first, its effect
// is polled through the same state, and the parameters are written after it. The Python object
// carries the shared state, per-port lists and a cached inspection level, and calls go through its
// attributes, so a Python override takes effect. The caller's noLock is handed down to each
// request.
constexpr int kSetPortMode = 0x21;
constexpr int kWriteParam = 0x11;
constexpr int kParamIolRev = 24, kParamInspLevel = 25, kParamVid = 26, kParamDid = 27;
constexpr int kParamDsActive = 60, kParamDsDownload = 61, kParamDsUpload = 62;
// Together with the pause below this bounds the wait for a mode change: 100 polls with 0.05 s
// between them are about 5 s, plus the time of the status requests themselves.
constexpr int kModePolls = 100;
constexpr double kModePollPause = 0.05;
constexpr double kInactivePause = 0.5;

// State field of the port status -> port mode.
py::object modeOfState(int state) {
    // States 1, 2, 3, 6 and 7 end up as UNKNOWN, so a caller waiting for a certain mode simply
    // sees no match while the port passes through them.
    switch (state) {
    case 0:
        return modeOf("INACTIVE");
    case 4:
        return modeOf("PREOPERATE");
    case 5:
        return modeOf("OPERATE");
    default:
        return modeOf("UNKNOWN");
    }
}

// Keeps the low three bits of the status byte and drops the flags above them: 0x25 gives 5, which
// is OPERATE. The result is therefore within 0 to 7.
int portState(py::object self, py::object port, py::object noLock) {
    return kx::toInt<int>(self.attr("_getStatusEx")(self.attr("_getStat")(port), noLock)) & 0x07;
}

// Asks the master afresh on each call instead of reading _portModes, which is why setPortConfig
// can poll it to see whether a mode has been reached.
py::object getPortMode(py::object self, py::object port, py::object noLock) {
    return modeOfState(portState(self, port, noLock));
}

// Builds the per-port lists anew, so a second call forgets the modes and activations recorded by
// setPortConfig. The lists indexed by port hold one entry, which makes 0 the index to use for the
// port; _status gets two zeros.
void getNumPorts(py::object self, py::object /*options*/) {
    self.attr("numPorts") = 1;
    py::list activated, modes, dio, status, insp;
    activated.append(false);
    modes.append(py::none());
    dio.append(py::none());
    status.append(0);
    status.append(0);
    insp.append(py::none());
    self.attr("_portsActivated") = activated;
    self.attr("_portModes") = modes;
    self.attr("_dioModes") = dio;
    self.attr("_status") = status;
    self.attr("_inspLevels") = insp;
}

// Sends no request and leaves _portModes as it is; getPortMode is the way to the live state.
void readPortModes(py::object /*self*/) {}

// Hands the work to the framework with the fixed argument "auto"; ports and options pass through
// unchanged, None included.
py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

// The port's status as a PortStatus: 4 (pre-operate) and 5 (operate) are the IO-Link
// states, everything else counts as not connected.
py::object getPortStatus(py::object self, py::object port, py::object noLock) {
    py::object ps = moduleAttr("Iq2CommDriver").attr("PortStatus");
    switch (portState(self, port, noLock)) {
    case 4:
        return ps.attr("PREOPERATE");
    case 5:
        return ps.attr("OPERATE");
    default:
        return ps.attr("NOT_CONNECTED");
    }
}

// The master cycle time of page 1 in seconds, None when page 1 cannot be read.
py::object getMasterCycleTime(py::object self, py::object port, py::object noLock) {
    // With noneIfException a failed read is expected to show as None entries and not as an
    // exception, so the test of entry 3 below covers it. A value of 20 ms is returned as 0.02.
    py::tuple page1(self.attr("readPage1")(port, py::none(), "noneIfException"_a = true, "noLock"_a = noLock));
    py::object ms = page1[3];
    if (ms.is_none()) return py::none();
    return py::float_(kx::toFloat(ms) / 1000.0);
}

// (active connection, vendor ID of page 1 or None, status name).
py::tuple isPortActive(py::object self, py::object port, py::object noLock) {
    // The status is asked for once, and both the active flag and the returned name come from that
    // one answer, so they cannot contradict each other.
    py::object status = self.attr("_getPortStatus")(port, noLock);
    bool active = truthy(status.attr("active")());
    py::object vid = py::none();
    // Page 1 is read only on an active port. If that read yields nothing, the vendor ID stays None
    // while the port is still reported as active.
    if (active) {
        py::tuple page1(self.attr("readPage1")(port, py::none(), "noneIfException"_a = true, "noLock"_a = noLock));
        if (truthy(page1[0])) vid = page1[0].attr("get")("Vendor ID");
    }
    return py::make_tuple(active, vid, status.attr("name"));
}

int checkAndReactivate(py::object self, py::object port, py::object /*portMode*/, py::object /*dsCfg*/,
                       py::object /*outBytes*/, py::object checkConn, py::object noLock) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        py::object status = self.attr("_getPortStatus")(port, noLock);
        py::object cycle = py::none();
        if (truthy(checkConn)) cycle = self.attr("_getMasterCycleTime")(port, noLock);
        // Without checkConn an active status is enough. With it the cycle time must have been read
        // as well, because None means that page 1 gave no answer even though the port state looks
        // active.
        if (truthy(status.attr("active")()) && (!truthy(checkConn) || !cycle.is_none())) return attempt;
    }
    return 0;
}

// ---- configuration ----------------------------------------------------------------------

py::object readParam(py::object self, int par, py::object stat, py::object noLock) {
    return self.attr("_readParam")(par, stat, noLock);
}

// For parameters that fit in one byte: further bytes of the reply are ignored, and an empty reply
// raises a driver error naming the parameter, so v[0] is not reached without data.
int firstByte(py::object self, int par, py::object stat, py::object noLock) {
    Bytes v = bytesOf(readParam(self, par, stat, noLock));
    if (v.empty()) driverError("IQ2 master parameter " + std::to_string(par) + ": empty value");
    return v[0];
}

// Reads the whole reply as one unsigned big-endian number, whatever its length: the bytes 01 36
// give 310. This mirrors the byte order that intBytes uses when setPortConfig writes the IDs.
py::object bigInt(py::object self, int par, py::object stat, py::object noLock) {
    py::object v = readParam(self, par, stat, noLock);
    return py::module_::import("builtins").attr("int").attr("from_bytes")(v, "big", "signed"_a = false);
}

// A master parameter write of the configuration. It goes through _writeParam, which
// takes the lock; a caller that holds the lock (a reconnect reconfiguring its ports)
// passes noLock, and the write follows it as the mode command does.
void writeParam(py::object self, int par, py::bytes value, py::object stat, py::object noLock) {
    if (!truthy(noLock)) {
        self.attr("_writeParam")(par, value, stat);
        return;
    }
    // The payload is the parameter number in one byte followed by the value. Parameter 26 with the
    // two-byte value 310 is sent as 1A 01 36.
    self.attr("_iolCmd")(kWriteParam, intBytes(py::int_(par), 1) + value, stat, noLock);
}

py::dict getPortConfig(py::object self, py::object port, py::object noLock) {
    py::object stat = self.attr("_getStat")(port);
    // Only 0x11 is reported as "1.1"; any other byte reads as "1.0".
    std::string iolRev = firstByte(self, kParamIolRev, stat, noLock) == 0x11 ? "1.1" : "1.0";
    py::object inspLevel = masterAttr("InspectionLevel")(firstByte(self, kParamInspLevel, stat, noLock));
    py::object vid = bigInt(self, kParamVid, stat, noLock);
    py::object did = bigInt(self, kParamDid, stat, noLock);
    int active = firstByte(self, kParamDsActive, stat, noLock);
    int download = firstByte(self, kParamDsDownload, stat, noLock);
    int upload = firstByte(self, kParamDsUpload, stat, noLock);
    py::object ds = masterAttr("DataStorageCfg");
    // The order of the tests matters. A first parameter of 1 means DISABLED whatever the other two
    // say, and both flags must be tested before either one alone. For example 0, download 1,
    // upload 0 gives DOWNLOAD, and 0, 0, 0 gives ENABLED. dsBytes is the reverse mapping, so the
    // two must be changed together.
    py::object dsCfg = active == 1                ? ds.attr("DISABLED")
                       : (upload && download)     ? ds.attr("UPLOAD_DOWNLOAD")
                       : upload                   ? ds.attr("UPLOAD")
                       : download                 ? ds.attr("DOWNLOAD")
                                                  : ds.attr("ENABLED");
    py::object modeCQ = self.attr("getPortMode")(port, noLock);
    // Refreshes the cache with what the master itself reports, whereas setPortConfig stores the
    // values it was asked to set.
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    py::dict out;
    out["modeCQ"] = modeCQ;
    out["modeDIO"] = py::none();
    out["iolRev"] = py::str(iolRev);
    out["DS"] = dsCfg;
    out["inspLevel"] = inspLevel;
    out["vid"] = vid;
    out["did"] = did;
    out["inBytes"] = py::none();
    out["outBytes"] = py::none();
    out["status"] = py::str("ok");
    return out;
}

// Parameters 60, 61, 62 for a data-storage configuration.
std::array<int, 3> dsBytes(py::object dsCfg) {
    py::object ds = masterAttr("DataStorageCfg");
    if (dsCfg.equal(ds.attr("DISABLED"))) return {1, 0, 0};
    if (dsCfg.equal(ds.attr("UPLOAD_DOWNLOAD"))) return {0, 1, 1};
    if (dsCfg.equal(ds.attr("UPLOAD"))) return {0, 0, 1};
    if (dsCfg.equal(ds.attr("DOWNLOAD"))) return {0, 1, 0};
    // ENABLED ends here, and so does a value that equals none of the four above; both clear all
    // three parameters.
    return {0, 0, 0};
}

// A None argument leaves its setting untouched, with nothing sent for it. The steps run in a fixed
// order: mode, revision, inspection level, vendor ID, device ID, data storage, then the
// framework's records. An exception stops the sequence, and the steps already done stay in effect.
void setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object /*inBytes*/,
                   py::object /*outBytes*/, py::object dsCfg, py::object iolVer, py::object inspLevel, py::object vid,
                   py::object did, py::object lastPort, py::object noLock, py::object /*check*/) {
    py::object stat = self.attr("_getStat")(port);
    // Refused before the first command, so a call with a DIO mode changes nothing on the master.
    if (!pinDIO.is_none()) kx::raiseTarvosk("NotSupportedError", "IQ2 does not support DIO mode");
    if (!pinCQ.is_none()) {
        int code;
        if (pinCQ.equal(modeOf("INACTIVE")))
            code = 0;
        else if (pinCQ.equal(modeOf("PREOPERATE")))
            code = 4;
        else if (pinCQ.equal(modeOf("OPERATE")))
            code = 5;
        else
            kx::raiseTarvosk("NotSupportedError",
                             "IQ2 not supporting this port mode: " + kx::toStr(py::getattr(pinCQ, "name", pinCQ)));
        // The codes 0, 4 and 5 are the same numbers that modeOfState reads back, which is what
        // lets the poll below compare the reported mode with pinCQ directly.
        self.attr("_iolCmd")(kSetPortMode, intBytes(py::int_(code), 1), stat, noLock);
        // Recorded once the command has returned, so a command that throws leaves the old entries;
        // the wait below has not yet confirmed the mode.
        self.attr("_portModes")[port] = pinCQ;
        self.attr("_portsActivated")[port] = pinCQ.attr("activated")();
        if (code == 0) {
            // Deactivation is not polled: it gets one fixed pause of half a second.
            sleep(kInactivePause);
        } else {
            bool taken = false;
            for (int i = 0; i < kModePolls && !taken; ++i) {
                taken = self.attr("getPortMode")(port, noLock).equal(pinCQ);
                if (!taken) sleep(kModePollPause);
            }
            // A mode that is not reached in time is logged and does not raise, and the parameter
            // writes below still follow.
            if (!taken)
                log("warning", "%s, port %s: port mode %s not taken by the master", self.attr("address"), port,
                    pinCQ);
        }
    }
    if (!iolVer.is_none()) writeParam(self, kParamIolRev, intBytes(iolVer, 1), stat, noLock);
    if (!inspLevel.is_none()) {
        // Levels 0, 1 and 2 pass. A negative level passes this test too, but intBytes then raises
        // before the write.
        if (kx::toInt<long>(kx::pyInt(inspLevel)) >= 3)
            kx::raiseTarvosk("NotSupportedError",
                             "IQ2 not supporting this inspection level: " +
                                 kx::toStr(py::getattr(inspLevel, "name", inspLevel)));
        writeParam(self, kParamInspLevel, intBytes(inspLevel, 1), stat, noLock);
    }
    if (!vid.is_none()) writeParam(self, kParamVid, intBytes(vid, 2), stat, noLock);
    // The device ID takes three bytes and the vendor ID two, so the largest values are 16777215
    // and 65535. A larger one raises in intBytes before its own write is sent.
    if (!did.is_none()) writeParam(self, kParamDid, intBytes(did, 3), stat, noLock);
    if (!dsCfg.is_none()) {
        std::array<int, 3> b = dsBytes(dsCfg);
        writeParam(self, kParamDsActive, intBytes(py::int_(b[0]), 1), stat, noLock);
        writeParam(self, kParamDsDownload, intBytes(py::int_(b[1]), 1), stat, noLock);
        writeParam(self, kParamDsUpload, intBytes(py::int_(b[2]), 1), stat, noLock);
    }
    self.attr("_updatePortCfg")(port, pinCQ, pinDIO, lastPort, noLock, true);
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
}

}  // namespace

// The enum defaults are looked up here, at registration, so IoddMasterDriver must already be
// available when this runs.
void addPortOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    py::object disabled = masterAttr("DataStorageCfg").attr("DISABLED");
    cls.method("getPortMode", &getPortMode, "port"_a, "noLock"_a = false);
    cls.method("getPortConfig", &getPortConfig, "port"_a, "noLock"_a = false);
    // With only a port given, pinCQ is None and no mode command is sent, but the other defaults
    // are real values: revision, inspection level, zero IDs and disabled data storage are all
    // written.
    cls.method("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = none, "pinDIO"_a = none, "inBytes"_a = 32,
               "outBytes"_a = 32, "dsCfg"_a = disabled, "iolVer"_a = masterAttr("IolVersion").attr("IOL_11"),
               "inspLevel"_a = masterAttr("InspectionLevel").attr("NO_CHECK"), "vid"_a = 0, "did"_a = 0,
               "lastPort"_a = true, "noLock"_a = false, "check"_a = true);
    cls.method("_readPortModes", &readPortModes);
    cls.method("_getNumPorts", &getNumPorts, "options"_a = none);
    cls.method("_checkAndReactivateIolinkMode", &checkAndReactivate, "port"_a, "portMode"_a, "dsCfg"_a = disabled,
               "outBytes"_a = 32, "checkConn"_a = false, "noLock"_a = false);
    cls.method("_activatePorts", &activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
    cls.method("_getPortStatus", &getPortStatus, "port"_a, "noLock"_a = false);
    cls.method("_getMasterCycleTime", &getMasterCycleTime, "port"_a, "noLock"_a = false);
    cls.method("_isPortActive", &isPortActive, "port"_a, "noLock"_a = false);
}

}  // namespace corvane::iq2
