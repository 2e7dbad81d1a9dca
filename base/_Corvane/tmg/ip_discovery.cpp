// TMG over IP: discovery of masters by UDP, the master-information request and its
// decoder (shared with the TMG USB master), and the blink command.
#include "_Corvane/tmg/ip.hpp"
#include "_Corvane/tmg/ip_codec.hh"

#include <stdexcept>

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

tmgudp::Bytes span(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

Obj asBytes(const std::vector<std::uint8_t> &v) {
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
}

// The characters of the UTF-8 text of `raw`, joined by "." ("1.2.3").
Obj versionText(const std::vector<std::uint8_t> &raw) {
    return py::str(".").attr("join")(asBytes(raw).attr("decode")("utf-8"));
}

}  // namespace

Obj discover(Obj self, Obj address, Obj options, Obj match) {
    std::vector<std::uint8_t> req = tmgudp::discoveryRequest();
    return self.attr("_udpDiscover")(asBytes(req), address, options, match);
}

py::tuple processDiscoverRet(Obj self, Obj data, Obj addr) {
    std::string raw = py::bytes(toBytes(data)).cast<std::string>();
    switch (tmgudp::classify(span(raw))) {
    case tmgudp::Kind::Event:
        // Discovery knows no awaited master: events of unknown senders are dropped.
        fileEvent(self, data, addr, py::none());
        return py::make_tuple(data, false);
    case tmgudp::Kind::Stream:
        // Only this telegram is delivered; what follows it on the socket is read by the
        // discovery itself and so keeps its own sender.
        deliverStream(self, data, addr, py::none());
        return py::make_tuple(py::none(), false);
    case tmgudp::Kind::Short:
        log("debug", "TMG-IP: short datagram from %s during discovery skipped: 0x%s", addr, lowerHex(data));
        return py::make_tuple(py::none(), false);
    default: return py::make_tuple(data, true);
    }
}

Obj processDiscoverData(Obj /*self*/, Obj data, Obj addr, Obj /*options*/) {
    std::string raw = py::bytes(toBytes(data)).cast<std::string>();
    Obj mac, fw, vid, did, name;
    try {
        tmgudp::DiscoveryFields f = tmgudp::decodeDiscovery(span(raw));
        mac = py::str(f.mac);
        fw = versionText(f.firmware);
        vid = py::int_(f.vendorId);
        did = py::int_(f.deviceId);
        name = asBytes(f.name).attr("decode")("utf-8");
    } catch (const std::invalid_argument &e) {
        log("warning", "TMG-IP: undecodable discovery answer from %s skipped (%s): 0x%s", addr, e.what(),
            lowerHex(data));
        return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        log("warning", "TMG-IP: undecodable discovery answer from %s skipped (%s): 0x%s", addr, e.value(),
            lowerHex(data));
        return py::none();
    }
    Obj vendor = moduleAttr("IoddBaseDriver").attr("_vidToStr")(vid, "unknown");
    py::tuple prodCode = kx::unpack(moduleAttr("CommonMasterDriver").attr("_didToNameCode")(vid, did), 2);
    return py::make_tuple(mac, fw, vid, did, name, vendor, prodCode[0], prodCode[1]);
}

void discoveryBlink(Obj self, Obj target) {
    Obj address = moduleAttr("IoddBaseDriver").attr("_targetToAddress")(target);
    Obj stat = self.attr("_getStat")(address, -1);
    self.attr("_processTMG")(address, "0500029800", stat, "raiseErr"_a = false);
}

Obj getMasterInfo(Obj self, Obj address, Obj stat) {
    py::tuple ret = self.attr("_processTMG")(address, "0500026700", stat, "raiseErr"_a = false);
    Obj payload = ret[0];
    // A refused request leaves no payload: the master's answer is reported as it came.
    if (payload.is_none()) kx::raiseTarvosk("MasterException", address, ret[1]);
    Obj info = moduleAttr("TmgIpBaseDriver").attr("_getMasterInfo")(payload, address);
    self.attr("_registerMasterIp")(address);
    return info;
}

Obj decodeMasterInfo(Obj data, Obj address) {
    std::string raw = data.is_none() ? std::string() : py::bytes(toBytes(data)).cast<std::string>();
    tmgudp::MasterInfoFields f;
    try {
        f = tmgudp::decodeMasterInfo(span(raw));
    } catch (const std::length_error &) {
        kx::raiseTarvosk("MasterException", address, data.is_none() ? Obj(py::bytes()) : data);
    }
    Obj vid = py::int_(f.vendorId);
    Obj did = py::int_(f.deviceId);
    Obj fw = versionText(f.firmware);
    Obj stack = versionText(f.stack);
    Obj vendor = moduleAttr("IoddBaseDriver").attr("_vidToStr")(vid, "unknown");
    py::tuple prodCode = kx::unpack(moduleAttr("CommonMasterDriver").attr("_didToNameCode")(vid, did), 2);
    py::dict info;
    info["Address"] = address;
    info["Vendor ID"] = vid;
    info["Device ID"] = did;
    info["Vendor Name"] = vendor;
    info["Product Name"] = prodCode[0];
    info["Product Code"] = prodCode[1];
    info["Firmware Version"] = fw;
    info["Stack Version"] = stack;
    return std::move(info);
}

}  // namespace corvane::tmgip
