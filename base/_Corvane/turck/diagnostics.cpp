// Turck over IP: port diagnostics and statistics objects, the wrong-device and
// preoperate tests built on them, and the master's command set TurckMasterCommands.
#include "_Corvane/turck/turck.hpp"

#include <cstdio>

using namespace pybind11::literals;

namespace corvane::turck {
namespace {

// Both flag readers, getDiagnostics and readDiagWrongDev, index bytes 0 and 1 and nothing beyond,
// so a longer object passes the length check and its tail is ignored.
constexpr std::size_t kDiagLen = 2;
// Shared by getStatistics and readStatisticsStatusDataLink, so that both report the same state
// byte.
constexpr std::size_t kDataLinkAt = 64;
constexpr std::size_t kDataStorageAt = 68;

// The ids hold a zero byte in the middle. Pass the length 3 explicitly wherever they become Python
// bytes, because a conversion as a C string would stop after the first byte.
const char kDiagGom[] = "\x13\x00\x3C";
const char kStatGom[] = "\x0D\x00\x3C";
const char kNameGom[] = "\x01\x00\x2D";

// Guards the fixed-offset reads that follow it: byteAt and le32 do no range check of their own.
// The port serves the error message and nothing else.
std::string readAtLeast(py::object content, std::size_t need, const char *what, py::object port) {
    std::string x = bytesOf(content);
    if (x.size() < need)
        kx::raiseTarvosk("DriverException", std::string(what) + " of port " + kx::toStr(port) + " too short: " +
                                                std::to_string(x.size()) + " bytes");
    return x;
}

// The cast drops the sign. Where char is signed, a byte of 0xFF would otherwise widen to -1 and
// fill the upper bits of the OR in le32.
std::uint8_t byteAt(const std::string &x, std::size_t i) { return static_cast<std::uint8_t>(x[i]); }

std::uint32_t le32(const std::string &x, std::size_t at) {
    // The lowest offset is the least significant byte: 10 27 00 00 (hex) gives 10000. The top byte
    // is made unsigned before the shift, since 0x80 or more shifted by 24 does not fit a signed
    // int. The caller must ensure that at + 3 lies inside x.
    return byteAt(x, at) | (byteAt(x, at + 1) << 8) | (byteAt(x, at + 2) << 16) |
           (static_cast<std::uint32_t>(byteAt(x, at + 3)) << 24);
}

// --- TurckMasterCommands ---

void commandsInit(py::object self, py::object master) {
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, master);
    self.attr("_stat") = master.attr("_getStat")(-1);
}

// Any falsy name selects the read: None, but also an empty string or an empty dict, so passing ""
// returns the current name and writes nothing.
py::object configNames(py::object self, py::object name) {
    py::object master = self.attr("_master");
    py::bytes gom(kNameGom, 3);
    if (!kx::truthy(name)) {
        py::dict out;
        out["Name"] = master.attr("_readGomString")(gom);
        return std::move(out);
    }
    // The test for keys admits mapping types that are not dict subclasses. Whatever fails both
    // tests is taken as the name itself and must have an encode method.
    if (py::isinstance<py::dict>(name) || py::hasattr(name, "keys")) {
        // The key "name" in any letter case; the last such key wins, as in a
        // case-insensitive mapping made from this one.
        py::object found;
        for (py::handle key : name.attr("keys")()) {
            // The type check comes first so that a key such as 1 is skipped instead of failing on
            // lower().
            if (PyUnicode_Check(key.ptr()) && py::str(key.attr("lower")()).cast<std::string>() == "name")
                found = name[key];
        }
        // Reached by a non-empty mapping without a name key, such as {"Tag": "x"}; an empty one
        // has already taken the read branch.
        if (!found) throw py::key_error("name");
        name = found;
    }
    std::string data = py::bytes(name.attr("encode")("utf-8"));
    // The terminator is part of the written data: "ab" goes out as 61 62 00.
    data.push_back('\0');
    master.attr("_writeGom")(gom, py::bytes(data));
    return py::none();
}

// With the data link names, 3 gives "preop (0x03)", while 9 has no name and gives "(0x09)". An
// unknown code is thus still shown and does not raise.
py::str statusValue(py::object vals, py::object val) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "(0x%02lX)", static_cast<unsigned long>(toLong(val)));
    if (!vals.contains(val)) return py::str(hex);
    return py::str(kx::toStr(vals[val]) + " " + hex);
}

// The position in the array is the code sent by the master. readStatisticsStatusPreop compares
// with 3, which is "preop" here, so entries must not be reordered.
py::dict dataLinkNames() {
    py::dict d;
    const char *names[] = {"idle", "establish", "startup", "preop", "operate"};
    for (int i = 0; i < 5; ++i) d[py::int_(i)] = names[i];
    return d;
}

py::dict dataStorageNames() {
    py::dict d;
    const char *names[] = {"idle", "upload", "download", "locked", "ready", "fault", "check"};
    for (int i = 0; i < 7; ++i) d[py::int_(i)] = names[i];
    return d;
}

// The data storage state is the last byte read, at offset 68, so 69 bytes cover it and the
// counters too, the last of which ends at offset 51.
constexpr std::size_t kStatisticsLen = kDataStorageAt + 1;

py::object getStatistics(py::object self, py::object port) {
    py::object master = self.attr("_master");
    if (port.is_none()) {
        py::list all;
        long n = toLong(master.attr("numPorts"));
        // Each port is read by a call through the Python attribute, so an override of
        // getStatistics in a subclass also takes effect for the list of all ports.
        for (long p = 0; p < n; ++p) all.append(self.attr("getStatistics")(p));
        return std::move(all);
    }
    py::object content = master.attr("_readStatistics")(port);
    std::string x = readAtLeast(content, kStatisticsLen, "Statistics object", port);
    // Each offset starts a four-byte little-endian counter. The offsets are not contiguous (20 is
    // followed by 32), and the texts are the keys callers look up, so both must stay as they are.
    static const std::pair<const char *, std::size_t> counters[] = {
        {"Number of sent frames", 0},
        {"Number of reaceived valid frames", 4},
        {"Number of timeouts", 8},
        {"Number of frame errors", 12},
        {"Number of frame checksum errors", 16},
        {"Number of sent Wakeup-Signals", 20},
        {"Number of sent Wakeup-Sequences", 32},
        {"Number of successful connections", 36},
        {"Seconds since power reset", 40},
        {"Number of ISDU requests", 44},
        {"Number of ISDU requests pos.", 48},
    };
    py::dict out;
    for (const auto &[key, at] : counters) out[key] = py::int_(le32(x, at));
    out["Status DataLink"] = statusValue(dataLinkNames(), py::int_(byteAt(x, kDataLinkAt)));
    out["Status DataStorage"] = statusValue(dataStorageNames(), py::int_(byteAt(x, kDataStorageAt)));
    return std::move(out);
}

py::object getDiagnostics(py::object self, py::object port) {
    py::object master = self.attr("_master");
    if (port.is_none()) {
        py::list all;
        long n = toLong(master.attr("numPorts"));
        for (long p = 0; p < n; ++p) all.append(self.attr("getDiagnostics")(p));
        return std::move(all);
    }
    std::string x = readAtLeast(master.attr("_readDiag")(port), kDiagLen, "Diagnostics object", port);
    py::dict out;
    // Each flag is one masked bit, turned into a real bool. With byte 1 at 0x60, both "No device"
    // and "Wrong device" are True and "Invalid PD in" is False.
    out["No device"] = py::bool_(byteAt(x, 1) & 0x20);
    out["Invalid PD in"] = py::bool_(byteAt(x, 1) & 0x01);
    out["Error DS"] = py::bool_(byteAt(x, 0) & 0x08);
    out["Wrong cycle time"] = py::bool_(byteAt(x, 0) & 0x40);
    // readDiagWrongDev tests the same bit of the same byte; change the two together.
    out["Wrong device"] = py::bool_(byteAt(x, 1) & 0x40);
    return std::move(out);
}

const char kConfigNamesDoc[] = R"(Configure master description.

:param name: set name (None = no change)
:type name: str or dict
:returns: the configured names as dict when no name is given, None when a new name is given

Examples::

    configNames()
    configNames("my tag")
    configNames({"Name": "my tag"})
)";

const char kStatisticsDoc[] = R"(Get port statistics

:param port: port id (0..numPorts-1), None = all ports
:type port: None or int
)";

const char kDiagnosticsDoc[] = R"(Get port diagnostics

:param port: port id (0..numPorts-1), None = all ports
:type port: None or int
)";

}  // namespace

void defineCommands(ClassStatement &outer) {
    ClassStatement cls(outer, "TurckMasterCommands",
                       py::make_tuple(nestedBase(outer, "IoddMasterDriver", "IpMasterCommands")),
                       "Turck master commands.\n\n.. versionadded:: 1.7.0");
    py::object none = py::none();
    cls.init(&commandsInit, "master"_a);
    // The None defaults make the call without arguments the reading form here, and the all-ports
    // form in the two methods below.
    cls.method("configNames", &configNames, kConfigNamesDoc, "name"_a = none);
    cls.method("getStatistics", &getStatistics, kStatisticsDoc, "port"_a = none);
    cls.method("getDiagnostics", &getDiagnostics, kDiagnosticsDoc, "port"_a = none);
    cls.staticmethod("_statusValue", &statusValue, "vals"_a, "val"_a);
    cls.create();
}

namespace master {

py::object readDiag(py::object self, py::object port, py::object stat) {
    return self.attr("_readGom")(py::bytes(kDiagGom, 3), stat, port);
}

py::object readDiagWrongDev(py::object self, py::object port, py::object stat) {
    std::string x = readAtLeast(self.attr("_readDiag")(port, stat), kDiagLen, "Diagnostics object", port);
    return py::bool_(byteAt(x, 1) & 0x40);
}

py::object isWrongDevice(py::object self, py::object iodd) {
    // Element 1 of the port attribute is what gets passed on as the port. No stat is given, so the
    // registered method has to supply a default for it.
    return self.attr("_readDiagWrongDev")(iodd.attr("port")[py::int_(1)]);
}

py::object readStatistics(py::object self, py::object port, py::object stat) {
    return self.attr("_readGom")(py::bytes(kStatGom, 3), stat, port);
}

py::object readStatisticsStatusDataLink(py::object self, py::object port, py::object stat) {
    // Needs 65 bytes where getStatistics needs 69, so an object that ends after the data link
    // state is still accepted here.
    std::string x = readAtLeast(self.attr("_readStatistics")(port, stat), kDataLinkAt + 1, "Statistics object", port);
    return py::int_(byteAt(x, kDataLinkAt));
}

py::object readStatisticsStatusPreop(py::object self, py::object port, py::object stat) {
    // 3 is the code dataLinkNames lists as "preop".
    return py::bool_(self.attr("_readStatisticsStatusDataLink")(port, stat).equal(py::int_(3)));
}

}  // namespace master
}  // namespace corvane::turck
