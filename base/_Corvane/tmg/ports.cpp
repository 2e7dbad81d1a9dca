// TMG port modes and configuration: reading (port mode 0x0E, port configuration 0x10)
// and writing (0x0F) with the revive by port commands and the reactivation check.
#include "_Corvane/tmg/tmg.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

namespace {
// Big-endian unsigned number of `data[from, to)` (bytes past the end are left out).
long long bigEndian(const Bytes &data, std::size_t from, std::size_t to) {
    // Each byte moves the earlier ones up by eight bits, so 01 2C gives 1 * 256 + 44 = 300. A
    // range cut short by the end of the data is not padded: 01 alone gives 1. An empty range gives
    // 0.
    long long v = 0;
    for (std::size_t i = from; i < to && i < data.size(); ++i) v = (v << 8) | data[i];
    return v;
}

// Big-endian unsigned number of every byte of `data` from `from` on, as wide as it comes.
py::object bigEndianTail(const Bytes &data, std::size_t from) {
    // This must come before the copy, because an iterator past the end of the data would be
    // invalid. The 0 also makes getPortConfig report an activated port as "failed".
    if (from >= data.size()) return py::int_(0);
    Bytes tail(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
    // Python's own int does the conversion, so a tail longer than eight bytes does not overflow.
    return py::int_(0).attr("from_bytes")(toPy(tail), "big");
}

// None is tested first because it has no activated method; a missing mode counts as not activated.
bool activated(py::handle mode) { return !mode.is_none() && kx::truthy(mode.attr("activated")()); }

// The port-mode or configuration request and its checked reply payload.
Bytes portRequest(py::object self, const char *head, py::object channel, py::object stat, py::object noLock) {
    long long c = fieldValue(channel, 255, "port");
    // The head holds the length in two bytes, low byte first, counting the whole telegram, then 02
    // and the code. Port 3 with code 0E becomes 05 00 02 0E 03, which is five bytes.
    py::tuple result = self.attr("_processTMG")(std::string(head) + hexByte(c), stat, "retPort"_a = true,
                                                "noLock"_a = noLock);
    // The port of the reply goes through its check before the payload is unpacked, so a failure
    // there stops the caller from decoding any byte.
    self.attr("_checkPortRet")(channel, result[2]);
    return bytesOf(payloadOf(self, result, static_cast<int>(c)));
}
}  // namespace

// Sends one request and decodes byte 1 as the mode, byte 2 as the cycle time, bytes 5 and 6 as the
// vendor ID and everything from byte 7 on as the device ID. Callers tell a working IO-Link port by
// ActualMode "io-link" and a MasterCycleTime other than "none".
py::dict getMode(py::object self, py::object port, py::object noLock) {
    Bytes payload = portRequest(self, "0500020E", port, self.attr("_getStat")(port), noLock);
    py::object cycle = py::str("none");
    py::object actual;
    py::object master = moduleAttr("TmgMasterDriver");
    // A payload too short for a byte read here, or a failing decode, gives "unknown".
    actual = py::str("unknown");
    if (payload.size() >= 2) {
        try {
            // This reply has no mode detail, so 0 stands in for it; getPortConfig passes the
            // detail it has read.
            py::object mode = master.attr("_cqFromRaw")(payload[1], 0, self.attr("address"), port);
            if (activated(mode)) {
                // An activated mode without a cycle time byte stays "unknown" with cycle "none",
                // so it never passes as "io-link".
                if (payload.size() >= 3) {
                    // The cycle time is decoded before the mode is set, so a failure in the
                    // decoding cannot leave "io-link" behind.
                    cycle = moduleAttr("Corvane").attr("parseCycleTime")(payload[2]);
                    actual = py::str("io-link");
                }
            } else {
                actual = py::str(py::str(mode.attr("name")).attr("lower")());
            }
        } catch (abi::__forced_unwind &) {
            // A forced unwind ends the thread and has to go on; if the handler below swallowed it,
            // the runtime would abort the process.
            throw;
        } catch (...) {
            kx::anyFailure();
            actual = py::str("unknown");
        }
    }
    // An inactive port reports 0 for both IDs, whatever bytes the reply carries in their place.
    const bool inactive = eq(actual, py::str("inactive"));
    py::dict out;
    out["DeviceID"] = inactive ? py::object(py::int_(0)) : bigEndianTail(payload, 7);
    out["VendorID"] = inactive ? 0 : bigEndian(payload, 5, 7);
    out["MasterCycleTime"] = cycle;
    out["ActualMode"] = actual;
    return out;
}

// Reads the configuration of the C/Q side, then that of the DIO channel, then the live mode for
// the status. With cqModeOnly just the first request is sent, and modeDIO and status stay None.
// The mode and inspection level caches are refreshed on the way, so a call has effects beyond its
// result.
py::dict getPortConfig(py::object self, py::object port, py::object noLock, py::object cqModeOnly) {
    py::object stat = self.attr("_getStat")(port);
    Bytes payload = portRequest(self, "05000210", port, stat, noLock);
    // The fixed offsets below reach up to byte 13 and the lengths sit in the last two bytes, so
    // this check has to precede every access.
    if (payload.size() < 32) driverError("Port not available");
    py::object master = moduleAttr("TmgMasterDriver");
    py::object address = self.attr("address");
    // Only the low four bits of byte 2 select the mode, so 0x13 is decoded as 3. Byte 1 is the
    // mode detail.
    py::object modeCQ = master.attr("_cqFromRaw")(payload[2] & 0x0F, payload[1], address, port);
    self.attr("_portModes")[port] = modeCQ;
    py::object modeDIO = py::none();
    const bool cqOnly = kx::truthy(cqModeOnly);
    if (!cqOnly) {
        // The DIO pin has a channel number of its own and answers the same request. Only bytes 1
        // and 2 of that reply are used, hence the smaller length check.
        py::object channel = self.attr("_getDioPort")(port);
        Bytes dio = portRequest(self, "05000210", channel, stat, noLock);
        if (dio.size() < 3) driverError("Port not available");
        modeDIO = master.attr("_dioFromRaw")(dio[2] & 0x0F, dio[1], address, port);
        self.attr("_dioModes")[port] = modeDIO;
    }
    py::object inspLevel = masterAttr("InspectionLevel")(payload[8]);
    long long vid = bigEndian(payload, 9, 11), did = bigEndian(payload, 11, 14);
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    py::object status = py::none();
    if (!cqOnly) {
        py::dict mode = self.attr("getMode")(port, noLock);
        if (activated(modeCQ)) {
            // An activated port is "ok" only with a device ID above 0 and a known cycle time. A
            // short or undecodable mode reply leaves the cycle at "none" and so gives "failed".
            bool ok = lt(py::int_(0), mode[py::str("DeviceID")]) &&
                      !eq(mode[py::str("MasterCycleTime")], py::str("none"));
            status = py::str(ok ? "ok" : "failed");
        } else {
            // A port that is not activated has no device to wait for, so its status does not
            // depend on the live mode.
            status = py::str("ok");
        }
    }
    std::string rev = hexByte(payload[3]);
    py::dict out;
    out["modeCQ"] = modeCQ;
    out["modeDIO"] = modeDIO;
    // The two hex digits are the major and minor revision: 0x11 becomes "11" and then "1.1".
    // setPortConfig turns this text back into the byte.
    out["iolRev"] = rev.substr(0, 1) + "." + rev.substr(1, 1);
    out["DS"] = masterAttr("DataStorageCfg")(payload[4]);
    out["inspLevel"] = inspLevel;
    out["vid"] = vid;
    out["did"] = did;
    // The lengths are taken from the end of the payload, so they stay right only while they are
    // its last two bytes.
    out["inBytes"] = payload[payload.size() - 2];
    out["outBytes"] = payload[payload.size() - 1];
    out["status"] = status;
    return out;
}

// Uses the short form of getPortConfig, so the DIO channel and the live mode are not queried.
py::object getPortMode(py::object self, py::object port, py::object noLock) {
    py::dict cfg = self.attr("getPortConfig")(port, noLock, "cqModeOnly"_a = true);
    return cfg["modeCQ"];
}

// Refreshes the cached modes of all ports and returns whether at least one is in OPERATE. The loop
// does not stop at the first hit, because each port needs its own entry in _portsActivated.
bool readPortModes(py::object self) {
    bool any = false;
    long long n = kx::toInt<long long>(py::int_(self.attr("numPorts")));
    py::object operate = masterAttr("Mode").attr("OPERATE");
    for (long long port = 0; port < n; ++port) {
        py::dict cfg = self.attr("getPortConfig")(port);
        self.attr("_portModes")[py::int_(port)] = cfg["modeCQ"];
        self.attr("_dioModes")[py::int_(port)] = cfg["modeDIO"];
        bool on = eq(cfg["modeCQ"], operate);
        self.attr("_portsActivated")[py::int_(port)] = py::bool_(on);
        any = any || on;
    }
    return any;
}

py::tuple isPortActive(py::object self, py::object port, py::object noLock) {
    py::dict mode = self.attr("getMode")(port, noLock);
    py::object actual = mode["ActualMode"];
    return py::make_tuple(eq(actual, py::str("io-link")), mode["DeviceID"], actual);
}

// Builds one 36-byte telegram (0x24): four head bytes, then 32 bytes laid out as getPortConfig
// reads them. Counted from the port byte, detail is at 1, mode at 2, revision at 3, data storage
// at 4, inspection level at 8, vendor ID at 9, device ID at 11 and the two lengths at 30 and 31. A
// change to this layout must be made in both methods.
py::object setPortConfigRaw(py::object self, py::object port, py::object stat, py::object noLock, py::object detail,
                            py::object mode, py::object iolRevID, py::object dsCfg, py::object inspLevel,
                            py::object vid, py::object did, py::object inBytes, py::object outBytes) {
    std::string request = "2400020F" + hexByte(fieldValue(port, 255, "port")) +
                          hexByte(fieldValue(detail, 255, "mode detail")) + hexByte(fieldValue(mode, 255, "mode")) +
                          hexByte(fieldValue(iolRevID, 255, "IO-Link revision")) +
                          hexByte(fieldValue(dsCfg, 255, "data storage configuration")) + "000000" +
                          hexByte(fieldValue(inspLevel, 255, "inspection level")) +
                          hexBe(fieldValue(vid, 0xFFFF, "vendor ID"), 2) +
                          hexBe(fieldValue(did, 0xFFFFFF, "device ID"), 3) + "00000000000000000000000000000000" +
                          hexByte(fieldValue(inBytes, 255, "process data in length")) +
                          hexByte(fieldValue(outBytes, 255, "process data out length"));
    py::tuple result = self.attr("_processTMG")(request, stat, "retPort"_a = true,
                                                "errStr"_a = "Failed to set port mode.", "noLock"_a = noLock);
    if (result[0].is_none()) driverError("Failed to set port mode.");
    self.attr("_checkPortRet")(port, result[2]);
    return py::none();
}

// Fills the arguments left as None from the present configuration, checks everything, writes the
// C/Q side and then the DIO side, and revives the port if IO-Link did not start. The caches are
// updated last, so a failed write does not reach them.
py::object setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                         py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel,
                         py::object vid, py::object did, py::object lastPort, py::object noLock, py::object check) {
    py::object cfg = py::none();
    // One None is enough to read the configuration, and it is read once for all. pinDIO is not in
    // the list: None there means that the DIO channel is not written.
    for (py::handle v : {pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did}) {
        if (v.is_none()) {
            cfg = self.attr("getPortConfig")(port, noLock);
            break;
        }
    }
    long long revision;
    if (iolVer.is_none()) {
        // iolVer is in the list above, so cfg has been read here. "1.1" loses its dot and is
        // parsed as hexadecimal: "11" gives 17, which is the byte 0x11.
        std::string rev = py::str(cfg["iolRev"]);
        std::string digits;
        for (char c : rev)
            if (c != '.') digits.push_back(c);
        revision = kx::toInt<long long>(py::int_(py::module_::import("builtins").attr("int")(digits, 16)));
    } else {
        revision = kx::toInt<long long>(py::int_(kx::pyInt(iolVer)));
    }
    auto fill = [&](py::object &v, const char *key) {
        if (v.is_none()) v = cfg[py::str(key)];
    };
    fill(pinCQ, "modeCQ");
    fill(inBytes, "inBytes");
    fill(outBytes, "outBytes");
    fill(dsCfg, "DS");
    fill(inspLevel, "inspLevel");
    fill(vid, "vid");
    fill(did, "did");
    py::object master = moduleAttr("IoddMasterDriver");
    master.attr("checkValidationCfg")(inspLevel, vid, did);
    py::tuple raw = moduleAttr("TmgMasterDriver").attr("_cqToRaw")(pinCQ);
    if (raw[0].is_none()) driverError("Port mode not supported by this master: " + kx::toStr(pinCQ));
    const bool on = activated(pinCQ);
    if (on) {
        // An activated port needs room for process data, so two zero lengths become 32 each. If
        // just one is zero, as with 0 in and 4 out, both stay as given.
        if (eq(kx::pyInt(inBytes), py::int_(0)) && eq(kx::pyInt(outBytes), py::int_(0))) {
            inBytes = py::int_(32);
            outBytes = py::int_(32);
        }
        if (revision == 0) revision = kx::toInt<long long>(py::int_(kx::pyInt(masterAttr("IolVersion").attr("IOL_11"))));
    }
    // Every field is checked before the first request goes out.
    fieldValue(port, 255, "port");
    fieldValue(inBytes, 255, "process data in length");
    fieldValue(outBytes, 255, "process data out length");
    fieldValue(py::int_(revision), 255, "IO-Link revision");
    fieldValue(dsCfg, 255, "data storage configuration");
    fieldValue(inspLevel, 255, "inspection level");
    fieldValue(vid, 0xFFFF, "vendor ID");
    fieldValue(did, 0xFFFFFF, "device ID");
    py::tuple dioRaw;
    // The DIO mode is translated before the C/Q side is written, so an unsupported one fails while
    // the port is still unchanged.
    if (!pinDIO.is_none()) {
        dioRaw = moduleAttr("TmgMasterDriver").attr("_dioToRaw")(pinDIO);
        if (dioRaw[0].is_none()) driverError("DIO mode not supported by this master: " + kx::toStr(pinDIO));
    }
    py::object stat = self.attr("_getStat")(port);
    // The raw pair holds the mode first and the detail second, while the telegram wants the detail
    // first, hence raw[1] before raw[0].
    self.attr("_setPortConfig")(port, stat, noLock, raw[1], raw[0], revision, kx::pyInt(dsCfg), kx::pyInt(inspLevel),
                                vid, did, inBytes, outBytes);
    if (!pinDIO.is_none()) {
        py::object channel = self.attr("_getDioPort")(port);
        self.attr("_setPortConfig")(channel, stat, noLock, dioRaw[1], dioRaw[0]);
    }
    if (on) {
        py::dict mode = self.attr("getMode")(port, noLock);
        if (!eq(mode["ActualMode"], py::str("io-link"))) {
            logApi("warning", "%s port %s IO-Link failed, try to revive", self.attr("address"), port);
            py::object commands = moduleAttr("TmgMasterDriver").attr("PortCommand");
            // The port goes to INACTIVE first and then back to IO_LINK, so that the second command
            // starts it anew.
            self.attr("_setCommand")(port, commands.attr("INACTIVE"), noLock);
            self.attr("_setCommand")(port, commands.attr("IO_LINK"), noLock);
        }
    }
    self.attr("_updatePortCfg")(port, pinCQ, pinDIO, lastPort, noLock, check);
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    return py::none();
}

// Checks the port, sets it up again once if the check fails, and deactivates it if the second
// check fails too. The result is 1 when the retry brought the port up, and 0 otherwise.
py::int_ checkAndReactivateIolinkMode(py::object self, py::object port, py::object portMode, py::object dsCfg,
                                      py::object outBytes, py::object checkConn, py::object noLock) {
    const bool conn = kx::truthy(checkConn);
    py::object inactive = masterAttr("Mode").attr("INACTIVE");
    for (int check = 0; check < 2; ++check) {
        py::dict mode = self.attr("getMode")(port, noLock);
        // With checkConn the port must also report a cycle time; without it the mode "io-link" is
        // enough.
        bool pass = eq(mode["ActualMode"], py::str("io-link")) &&
                    (!conn || !eq(mode["MasterCycleTime"], py::str("none")));
        if (pass) return py::int_(check);
        if (check == 0) {
            logApi("warning", "%s, port %s: set port mode failed. Retrying...", self.attr("address"), port);
            // The port is switched off before the wanted mode is set again, so the retry starts
            // from an inactive port.
            self.attr("setPortConfig")(port, inactive, "lastPort"_a = false, "noLock"_a = noLock);
            self.attr("setPortConfig")(port, portMode, "dsCfg"_a = dsCfg, "outBytes"_a = outBytes, "lastPort"_a = false,
                                       "noLock"_a = noLock);
        }
    }
    logApi("warning", "%s, port %s: port activation failed. Deactivating it.", self.attr("address"), port);
    self.attr("setPortConfig")(port, inactive, "lastPort"_a = false, "noLock"_a = noLock);
    py::object dioPorts = self.attr("_dioPorts");
    // The port joins _dioPorts only when no connection was asked for, and the test keeps it from
    // being listed twice.
    if (!conn && !dioPorts.contains(port)) dioPorts.attr("append")(port);
    return py::int_(0);
}

}  // namespace corvane::tmg
