// Turck over IP: the port configuration block (read whole, cut into port records,
// patched in the driver's cache and written whole), the port count, and the hooks of
// the common port activation.
#include "_Corvane/turck/port_record.hh"
#include "_Corvane/turck/turck.hpp"

#include <limits>
#include <optional>

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

namespace pr = ::turck::port_record;

// Selects the whole configuration block for _readGom and _writeGom. readPortData fetches the block
// and keeps it twice, as the editable _portCache and as _portBlockAtMaster for a rollback.
// getPortConfigs cuts it into records and decodes them, while setPortConfig patches the cache and
// writes the block back with the last port of a request.
const char kBlockGom[] = "\x39\x10\x44";
constexpr long kHeadPorts = 4;  // the block head has pin 2 bits for ports 0 to 3 only

py::object modeEnum() { return masterEnum("Mode"); }

// The position in the table is the record code, so the order must not change. The code has to be 0
// to 3, which the two-bit mask in pr::decode and the loop in dsCodeOf both keep to.
py::object dsMember(int code) {
    static const char *names[] = {"UPLOAD_DOWNLOAD", "DOWNLOAD", "UPLOAD", "DISABLED"};
    return masterEnum("DataStorageCfg").attr(names[code]);
}

// As in dsMember, the position is the record code. encodePortConfig runs the same table backwards
// to turn a level into its code.
py::object inspMember(int code) {
    static const char *names[] = {"NO_CHECK", "FAMILY_COMPATIBLE", "COMPATIBLE", "IDENTICAL"};
    return masterEnum("InspectionLevel").attr(names[code]);
}

const char *textOf(int code) {
    static const char *names[] = {"no", "information", "information + warning", "yes"};
    return names[code & 3];
}

const char *mappingOf(int code) {
    static const char *names[] = {"direct", "rotate 16 bit", "rotate 32 bit", "rotate all"};
    return names[code & 3];
}

// A mode that matches none of the three becomes Other rather than an error here, so that
// pr::encode refuses it in its fixed order of checks.
pr::CqMode cqOf(py::handle mode) {
    py::object m = modeEnum();
    if (eq(m.attr("OPERATE"), mode)) return pr::CqMode::Operate;
    if (eq(m.attr("SIO_INPUT"), mode)) return pr::CqMode::SioInput;
    if (eq(m.attr("SIO_PARAM_INPUT"), mode)) return pr::CqMode::SioParamInput;
    return pr::CqMode::Other;
}

// Searches by comparing with each member, so dsMember stays the single table for both directions.
// The -1 for a setting without a code makes pr::encode answer with EncodeError::DataStorage.
int dsCodeOf(py::handle ds) {
    for (int code = 0; code < 4; ++code)
        if (dsMember(code).equal(ds)) return code;
    return -1;
}

// A negative number has to be caught before the cast, which would otherwise turn -1 into the
// largest 64-bit value and hide the cause behind a range error.
std::uint64_t unsignedOf(py::handle v) {
    long n = toLong(v);
    if (n < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(n);
}

// The fallback may itself be None, which is why activateSetPortConfigs tests the result before
// logging.
py::object logTo(py::object logger) { return kx::truthy(logger) ? logger : kx::apiLogger(); }

}  // namespace

// Wraps pr::decode for Python: it checks the length first, because the codec indexes up to byte 12
// unchecked, and then turns codes into enum members and texts. prBits and oeBits must already be
// shifted so that the port's own pair is lowest; higher bits are ignored.
py::object decodePortConfig(py::object prBits, py::object oeBits, py::object data) {
    std::string r = bytesOf(data);
    if (r.size() < pr::kMinDecodeLen) throw py::index_error("port record too short: " + reprOf(data));
    pr::Decoded d = pr::decode(static_cast<unsigned>(toLong(prBits)), static_cast<unsigned>(toLong(oeBits)),
                               {reinterpret_cast<const std::uint8_t *>(r.data()), r.size()});
    py::object m = modeEnum();
    py::dict cfg;
    cfg["modeCQ"] = d.mode == pr::CqMode::SioInput        ? m.attr("SIO_INPUT")
                    : d.mode == pr::CqMode::SioParamInput ? m.attr("SIO_PARAM_INPUT")
                                                          : m.attr("OPERATE");
    cfg["modeDIO"] = masterEnum("DioMode").attr(d.dioOutput ? "OUTPUT" : "INPUT");
    cfg["iolRev"] = d.iol10 ? "1.0" : "1.1";
    cfg["DS"] = dsMember(d.dataStorage);
    cfg["inspLevel"] = inspMember(d.inspection);
    cfg["vid"] = py::int_(d.vid);
    cfg["did"] = py::int_(d.did);
    // The record gives no process data lengths, so both keys exist but hold None.
    cfg["inBytes"] = py::none();
    cfg["outBytes"] = py::none();
    py::dict special;
    special["manual output reset on overcurrent"] = d.manualReset;
    special["quickStartup"] = d.quickStartup;
    special["diag on PDin invalid"] = d.diagOnPdInvalid;
    special["diag deactivate"] = textOf(d.diagDeactivate);
    special["data mapping PDin"] = mappingOf(d.mapPdIn);
    special["data mapping PDout"] = mappingOf(d.mapPdOut);
    cfg["special"] = special;
    cfg["status"] = "ok";
    return std::move(cfg);
}

// Translates the Python settings into pr::Settings, lets pr::encode patch a copy of the record,
// and copies the result back into `data`, which must therefore be mutable, such as a bytearray. An
// argument of None leaves that setting alone. Returns the record and the pin 2 code, or None in
// its place when no pin 2 mode was given.
py::object encodePortConfig(py::object data, py::object pinCQ, py::object pinDIO, py::object dsCfg, py::object iolVer,
                            py::object inspLevel, py::object vid, py::object did) {
    std::string r = bytesOf(data);
    if (r.size() < pr::kRecordLen) throw py::index_error("port record too short: " + reprOf(data));
    std::span<std::uint8_t> rec(reinterpret_cast<std::uint8_t *>(r.data()), r.size());
    pr::Settings s;
    if (!pinCQ.is_none()) s.mode = cqOf(pinCQ);
    if (!dsCfg.is_none()) s.dataStorage = dsCodeOf(dsCfg);
    if (!pinDIO.is_none()) {
        py::object dio = masterEnum("DioMode");
        s.dio = eq(dio.attr("OUTPUT"), pinDIO)  ? pr::DioMode::Output
                : eq(dio.attr("INPUT"), pinDIO) ? pr::DioMode::Input
                                                : pr::DioMode::Other;
    }
    if (!iolVer.is_none()) s.iol10 = eq(masterEnum("IolVersion").attr("IOL_10"), iolVer);
    if (!inspLevel.is_none()) {
        // The level is stored only in OPERATE, so the mode that will be in force decides whether
        // an unknown level matters: the requested mode if there is one, otherwise the mode already
        // in the record.
        pr::CqMode effective = s.mode ? *s.mode : pr::decode(0, 0, rec).mode;
        for (int code = 0; code < 4; ++code)
            if (inspMember(code).equal(inspLevel)) s.inspection = code;
        // Raised before pr::encode runs, so the record is still untouched. In the SIO modes an
        // unknown level is ignored.
        if (!s.inspection && effective == pr::CqMode::Operate) throw py::key_error(reprOf(inspLevel));
    }
    // An ID that does not convert fails at its own step: the codec stops there (the value
    // lies beyond every field), the changes of the steps before it stay, and the
    // conversion's own error is raised once they are written back.
    std::optional<py::error_already_set> idError;
    auto idOf = [&idError](py::handle v, std::optional<std::uint64_t> &field) {
        // Once one ID has failed the next is not converted, so the first error is the one that is
        // kept.
        if (v.is_none() || idError) return;
        try {
            field = unsignedOf(v);
        } catch (py::error_already_set &err) {
            idError.emplace(std::move(err));
            // The largest 64-bit value exceeds both 0xFFFF and 0xFFFFFF, so pr::encode is sure to
            // stop at this field. With a good vid and a bad did, the vid bytes are still written.
            field = std::numeric_limits<std::uint64_t>::max();
        }
    };
    idOf(vid, s.vid);
    idOf(did, s.did);
    pr::Encoded e = pr::encode(rec, s);
    data[py::slice(0, static_cast<py::ssize_t>(r.size()), 1)] = py::bytes(r);  // changed in place, also on a refusal
    switch (e.error) {
    case pr::EncodeError::PinMode:
        kx::raiseTarvosk("NotSupportedError", "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode");
    case pr::EncodeError::DataStorage:
        kx::raiseTarvosk("NotSupportedError", "Turck does not support ENABLED data storage mode");
    case pr::EncodeError::DioMode:
        kx::raiseTarvosk("NotSupportedError", "Turck only supports DI/DO for DIO port mode");
    case pr::EncodeError::VidRange:
    case pr::EncodeError::DidRange:
        // Tells a value that could not be converted from one that was converted but is too large,
        // such as vid 0x10000; the latter gets the OverflowError below.
        if (idError) throw std::move(*idError);
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        throw py::error_already_set();
    case pr::EncodeError::None:
        break;
    }
    py::object oe = e.oe ? py::object(py::int_(*e.oe)) : py::object(py::none());
    return py::make_tuple(data, oe);
}

// Replaces the cache with the master's state, so patches still waiting there for a last port are
// dropped. The bytearray is a separate copy, which keeps edits away from the block returned and
// kept for the rollback.
py::object readPortData(py::object self, py::object stat, py::object /*noLock*/) {
    py::object block = self.attr("_readGom")(py::bytes(kBlockGom, 3), stat);
    py::object bytearray = py::module_::import("builtins").attr("bytearray");
    self.attr("_portCache") = bytearray(block);
    self.attr("_portBlockAtMaster") = block;
    return block;
}

// Reads the block once and decodes a configuration for each port, refreshing the cached modes and
// inspection levels on the way. The first successful call also fixes the number of ports from the
// block's length; while numPorts is 0 or None, each call counts again.
py::object getPortConfigs(py::object self, py::object noLock) {
    py::object stat = self.attr("_getStat")(-1);
    std::string data = bytesOf(self.attr("_readPortData")(stat, noLock));
    if (!kx::truthy(self.attr("numPorts"))) {
        // A block shorter than its head holds no port.
        long n = data.size() < pr::kHeadLen ? 0 : static_cast<long>((data.size() - pr::kHeadLen) / pr::kRecordLen);
        // A block of 134 bytes gives (134 - 6) / 16 = 8 ports; an incomplete record at the end is
        // not counted. The three lists must get their length here because the loop below assigns
        // by index.
        self.attr("numPorts") = n;
        py::list a, b, c;
        for (long i = 0; i < n; ++i) {
            a.append(py::none());
            b.append(py::none());
            c.append(py::none());
        }
        self.attr("_portModes") = a;
        self.attr("_dioModes") = b;
        self.attr("_inspLevels") = c;
    }
    long n = toLong(self.attr("numPorts"));
    py::list result;
    for (long p = 0; p < n; ++p) result.append(py::none());
    py::object decode = masterClass().attr("_decodePortConfig");
    for (long p = 0; p < n; ++p) {
        if (data.size() < 5) throw py::index_error("port configuration block too short");
        // Each port owns two bits in head bytes 2 and 4, so port 1 needs a shift by 2. From port 4
        // on the shift reaches 8 and the bits count as 0, which decodes as INPUT and no manual
        // reset.
        unsigned shift = static_cast<unsigned>(2 * p);
        unsigned prBits = shift < 8 ? static_cast<std::uint8_t>(data[2]) >> shift : 0;
        unsigned oeBits = shift < 8 ? static_cast<std::uint8_t>(data[4]) >> shift : 0;
        std::size_t at = pr::kHeadLen + pr::kRecordLen * static_cast<std::size_t>(p);
        // A record past the end becomes an empty string, as substr would throw for a start beyond
        // the data. decodePortConfig then reports it as too short.
        std::string rec = at < data.size() ? data.substr(at, pr::kRecordLen) : std::string();
        py::dict cfg = decode(prBits, oeBits, py::bytes(rec));
        result[static_cast<std::size_t>(p)] = cfg;
        self.attr("_portModes")[py::int_(p)] = cfg["modeCQ"];
        self.attr("_dioModes")[py::int_(p)] = cfg["modeDIO"];
        self.attr("_setCachedInspLevel")(p, cfg["inspLevel"], cfg["vid"], cfg["did"]);
    }
    return std::move(result);
}

// Each call reads and decodes the whole block, so a caller that needs several ports should use
// getPortConfigs once.
py::object getPortConfig(py::object self, py::object port, py::object noLock) {
    return self.attr("getPortConfigs")(noLock)[port];
}

py::object getPortMode(py::object self, py::object port, py::object noLock) {
    return self.attr("getPortConfig")(port, noLock)[py::str("modeCQ")];
}

// Patches the port's share of the cached block and, for the last port of a request,
// writes the block. One step per master under `_portConfigLock`: concurrent calls do not
// lose each other's patches, and a failed write leaves the cache as the master has it.
py::object setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object /*inBytes*/,
                         py::object /*outBytes*/, py::object dsCfg, py::object iolVer, py::object inspLevel,
                         py::object vid, py::object did, py::object lastPort, py::object noLock, py::object check) {
    long p = toLong(port);
    {
        HeldLock held(self.attr("_portConfigLock"));
        py::object data = self.attr("_portCache");
        // The cache is filled by readPortData, so the block must have been read once before a port
        // can be set.
        if (data.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        // Only OUTPUT is refused on these ports. INPUT may pass, because it leaves the head byte
        // as it is.
        if (p >= kHeadPorts && !pinDIO.is_none() && eq(masterEnum("DioMode").attr("OUTPUT"), pinDIO))
            kx::raiseTarvosk("NotSupportedError", "Turck: pin 2 output not supported on port " + std::to_string(p));
        py::object bytearray = py::module_::import("builtins").attr("bytearray");
        long idx = 16 * p + 6;
        // A copy, since encodePortConfig changes its argument even when it refuses a setting. The
        // exception then leaves the cache without the partial changes.
        py::object record = bytearray(data[py::slice(idx, idx + 16, 1)]);
        // Python slices do not fail outside the block: they come back short, and a negative port
        // would count from the end. Both cases are stopped here before anything is patched.
        if (p < 0 || py::len(record) < pr::kRecordLen) throw py::index_error("bytearray index out of range");
        py::tuple enc = masterClass().attr("_encodePortConfig")(record, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid,
                                                                 did);
        py::object block = bytearray(data);
        block[py::slice(idx, idx + 16, 1)] = enc[0];
        py::object oe = enc[1];
        if (!oe.is_none()) {
            long head = toLong(block[py::int_(4)]);
            // Clears the port's output bit and sets it anew. For port 1 and OUTPUT the mask is 255
            // - 8 = 0xF7 and the new bit is 2 << 2 = 8. From port 4 on the low eight bits of the
            // mask are all ones, so INPUT changes nothing.
            head = (head & (255 - (2L << (2 * p)))) | (toLong(oe) << (2 * p));
            block[py::int_(4)] = head;
        }
        // Earlier ports of a request only change the cache, so the whole request goes out as one
        // write. Without a last port the patches stay in the cache unsent.
        if (kx::truthy(lastPort)) {
            try {
                self.attr("_writeGom")(py::bytes(kBlockGom, 3), py::bytes(bytesOf(block)), self.attr("_getStat")(-1));
            } catch (py::error_already_set &) {
                py::object atMaster = py::getattr(self, "_portBlockAtMaster", py::none());
                // Drops the patches of the whole request, not just this port's, because none of
                // them reached the master in a completed write.
                if (!atMaster.is_none()) self.attr("_portCache") = bytearray(atMaster);
                throw;
            }
            self.attr("_portBlockAtMaster") = py::bytes(bytesOf(block));
        }
        // Stored only after the write has succeeded, or at once when no write is due, so that the
        // next port of the request builds on this patch.
        self.attr("_portCache") = block;
    }
    // Runs after the lock is released, and is not reached when the encoding or the write throws,
    // so these cached values follow accepted settings only.
    self.attr("_updatePortCfg")(port, pinCQ, pinDIO, lastPort, noLock, check);
    self.attr("_setCachedInspLevel")(port, inspLevel, vid, did);
    return py::none();
}

py::object activateReadPortModes(py::object self, py::object noLock) {
    py::list cfgs = self.attr("getPortConfigs")(noLock);
    long n = toLong(self.attr("numPorts"));
    for (long i = 0; i < n; ++i) self.attr("_portModes")[py::int_(i)] = cfgs[static_cast<std::size_t>(i)]["modeCQ"];
    return py::none();
}

// Sets the mode on all ports, reads the block back and compares, with one repeat of the whole list
// if a port differs. A second mismatch is only logged as a warning; the caller gets None either
// way and has to look at the port modes to learn the outcome.
py::object activateSetPortConfigs(py::object self, py::object ports, py::object portMode, py::object dscfg,
                                  py::object logger, py::object noLock) {
    py::list list = kx::listCopy(ports);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Compared by value, not by position: in the list 1, 2, 1 the first entry also counts
            // as last and triggers a write of its own.
            bool last = eq(list[i], list[list.size() - 1]);
            // Pin 2 is passed as None and so keeps its mode. The two 32s are byte counts that
            // setPortConfig ignores.
            self.attr("setPortConfig")(list[i], portMode, py::none(), 32, 32, dscfg, "lastPort"_a = last,
                                       "noLock"_a = noLock, "check"_a = false);
        }
        py::list cfgs = self.attr("getPortConfigs")(noLock);
        py::object failing = py::none();
        // Looks only for the first port that differs, so the log names one port even if several
        // failed.
        for (py::handle port : list) {
            if (!eq(cfgs[port][py::str("modeCQ")], portMode)) {
                failing = py::reinterpret_borrow<py::object>(port);
                break;
            }
        }
        if (failing.is_none()) return py::none();
        py::object log = logTo(logger);
        if (attempt == 1) {
            if (!log.is_none()) log.attr("debug")("%s, port %s: repeat port mode setting", self.attr("address"), failing);
        } else if (!log.is_none()) {
            log.attr("warning")("%s, port %s: failed setting port mode", self.attr("address"), failing);
        }
    }
    return py::none();
}

// Puts the ports into SIO_INPUT and leaves data storage, pin 2 and the IDs alone. Unlike
// activateSetPortConfigs it does not read the modes back.
void activateDeactivatePorts(py::object self, py::object ports, py::object noLock) {
    py::list list = kx::listCopy(ports);
    py::object sio = modeEnum().attr("SIO_INPUT");
    py::object none = py::none();
    for (std::size_t i = 0; i < list.size(); ++i) {
        bool last = eq(list[i], list[list.size() - 1]);
        self.attr("setPortConfig")(list[i], sio, none, 32, 32, none, none, none, none, none, last, noLock,
                                   "check"_a = false);
    }
}

py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

// getPortConfigs must run first, as it sets numPorts and fills _portModes, from which the
// activation flags are taken. A count of 0 is treated as a malfunction of the master. The lengths
// in pdInLen start as None, meaning not yet known, and readPage1 fills them in.
void getNumPorts(py::object self, py::object /*options*/) {
    self.attr("getPortConfigs")();
    py::object n = self.attr("numPorts");
    logApi("debug", "%s: %s ports detected", self.attr("address"), n);
    if (!kx::truthy(n)) kx::raiseTarvosk("MasterMalfunctionException", self);
    long count = toLong(n);
    py::list pdInLen, activated, status;
    for (long i = 0; i < count; ++i) pdInLen.append(py::none());
    for (py::handle m : self.attr("_portModes")) activated.append(m.attr("activated")());
    // Two entries per port, so 8 ports give a list of 16 zeros.
    for (long i = 0; i < 2 * count; ++i) status.append(0);
    self.attr("pdInLen") = pdInLen;
    self.attr("_portsActivated") = activated;
    self.attr("_status") = status;
}

}  // namespace corvane::turck::master
