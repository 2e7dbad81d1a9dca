// Turck over IP: the master's identity objects, name, firmware, network settings and MAC.
#include "_Corvane/turck/turck.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

// Reads the master's identity objects and turns their raw bytes into text, numbers, versions and
// addresses. The generic readers fetch an object through the Python attribute `_readGom` and
// differ in how they decode it; the named readers supply a fixed three-byte object code.
// getMasterInfo collects them into one dict, calling them through `self` so that an overriding
// method takes effect, and leaves the result in `_masterInfo`.
f::View viewOf(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }
// The length is given because the codes contain a zero byte: read as a C string, 01 00 2D would
// end after its first byte.
py::bytes gomOf(const char *code) { return py::bytes(code, 3); }

}  // namespace

py::object readGomString(py::object self, py::object gom, py::object stat) {
    return self.attr("_readGom")(gom, stat, "retString"_a = true);
}

py::object readGomInt(py::object self, py::object gom, py::object stat) {
    py::object content = self.attr("_readGom")(gom, stat);
    // The first byte is the lowest: 34 12 gives 0x1234. Empty content gives 0, not an error.
    return py::module_::import("builtins").attr("int").attr("from_bytes")(content, "little");
}

py::object readGomRevision(py::object self, py::object gom, py::object stat) {
    return decodeIp(self.attr("_readGom")(gom, stat));
}

py::object readMasterTagName(py::object self, py::object stat) {
    return self.attr("_readGomString")(gomOf("\x01\x00\x2D"), stat);
}

py::object readFirmwareVer(py::object self, py::object stat) {
    return self.attr("_readGomRevision")(gomOf("\x01\x00\x42"), stat);
}

py::object readNetCfg(py::object self, py::object stat) {
    std::string d = bytesOf(self.attr("_readGom")(gomOf("\x18\x00\x0F"), stat));
    f::View v = viewOf(d);
    auto field = [&](std::size_t at) {
        // Guards subspan, which must not start past the end. An object of 6 bytes gives a full
        // address, a two-part mask and an empty gateway; the bytes 01 00 A8 C0 read as
        // 192.168.0.1.
        if (at >= v.size()) return std::string();
        return f::dottedReverse(v.subspan(at, std::min<std::size_t>(4, v.size() - at)));
    };
    py::dict cfg;
    cfg["address"] = field(0);
    cfg["mask"] = field(4);
    cfg["gateway"] = field(8);
    return std::move(cfg);
}

py::object readMasterMac(py::object self, py::object stat) {
    std::string d = bytesOf(self.attr("_readIdx")(37, stat));
    return py::str(f::macText(viewOf(d), true));
}

py::object getMasterInfo(py::object self) {
    py::object stat = self.attr("_getStat")(-1);
    // The MAC is fetched just while `mac` is absent or empty; later calls reuse the stored text.
    if (!kx::truthy(py::getattr(self, "mac", py::none()))) self.attr("mac") = self.attr("_readMasterMac")(stat);
    py::dict info;
    info["Address"] = self.attr("address");
    info["MAC Address"] = self.attr("mac");
    info["Vendor ID"] = py::none();
    info["Device ID"] = py::none();
    info["Serial Number"] = py::none();
    info["Vendor Name"] = "Turck";
    info["Product Name"] = self.attr("_readGomString")(gomOf("\x03\x00\x06"), stat);
    info["Product Code"] = self.attr("_readGomInt")(gomOf("\x16\x00\x42"), stat);
    info["Firmware Version"] = self.attr("readFirmwareVer")(stat);
    info["Stack Version"] = self.attr("_readGomInt")(gomOf("\x1E\x00\x42"), stat);
    info["Hardware-Revision"] = self.attr("_readGomInt")(gomOf("\x25\x00\x42"), stat);
    info["Bootloader-Revision"] = self.attr("_readGomRevision")(gomOf("\x02\x00\x1C"), stat);
    info["Application Tag"] = self.attr("_readMasterTagName")(stat);
    self.attr("_masterInfo") = info;
    return std::move(info);
}

}  // namespace corvane::turck::master
