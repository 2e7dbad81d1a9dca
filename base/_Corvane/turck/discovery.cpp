// Turck over IP: discovery by the Turck UDP frame (broadcast or directed to one MAC
// address), the hooks of the UDP exchange, and the HTTP address scan.
#include "_Corvane/turck/turck.hpp"
#include "common/failure.hpp"

using namespace pybind11::literals;

namespace corvane::turck {
namespace {

// 45 is 0x2D, the byte discoveryDirected places at offset 141 for a six-byte MAC, which is also
// where decodeDiscovery reads the rid of a reply. The two values must change together.
constexpr int kDirectedRid = 45;

// The view borrows the string's memory, so the string must outlive each use of the view.
f::View viewOf(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

// Without an address one broadcast frame is sent and the options pass through unchanged. With an
// address the frame is directed, which needs a MAC: the given one, or else one looked up from the
// address.
py::object discoverUdp(py::object self, py::object address, py::object options, py::object match, py::object mac) {
    f::Bytes request;
    if (!kx::truthy(address)) {
        request = f::discoveryBroadcast();
    } else {
        bool addrCheck = true;
        if (kx::truthy(options)) addrCheck = kx::truthy(options.attr("get")("addrCheck", true));
        // Something that is not an IP address yields an empty result before any lookup or sending.
        // Setting addrCheck to False in the options skips this test.
        if (addrCheck && !kx::truthy(moduleAttr("IoddBaseDriver").attr("isIpAddress")(address))) return py::list();
        if (!kx::truthy(mac)) {
            mac = moduleAttr("HttpBaseDriver").attr("_getMac")(address);
            if (!kx::truthy(mac)) return py::list();
        }
        // "00:07:46:01:02:03" becomes 000746010203 and then six bytes. Colons are the one
        // separator removed, so a MAC written with dashes makes fromhex raise.
        py::object hex = mac.attr("replace")(":", "");
        std::string macBytes = py::bytes(py::module_::import("builtins").attr("bytes").attr("fromhex")(hex));
        request = f::discoveryDirected(viewOf(macBytes));
        // Carries the rid into the options, where processDiscoverData compares it with the rid of
        // each reply it is given.
        options = moduleAttr("IoddBaseDriver").attr("optionsCopy")(options, "rid"_a = kDirectedRid);
    }
    return self.attr("_udpDiscover")(toBytes(request), address, options, match);
}

py::object discover(py::object self, py::object address, py::object options, py::object match) {
    py::object mac = py::none();
    if (kx::truthy(match)) mac = match.attr("get")("mac");
    return self.attr("discoverUdp")(address, options, match, mac);
}

py::object discoverHttp(py::object cls, py::object self, py::object address, py::object options, py::object match) {
    // A C++ function has no implicit class for super(), so the class comes in as an argument. The
    // lookup starts after cls and therefore does not end in this class's own discover.
    py::object next = py::module_::import("builtins").attr("super")(cls, self);
    return next.attr("discover")(address, options, match, "00:07:46:");
}

py::tuple processDiscoverRet(py::object /*self*/, py::object data, py::object /*addr*/) {
    return py::make_tuple(data, true);
}

void checkAndStopStreaming(py::object /*self*/, py::object /*stat*/) {}

// processDiscoverData relies on the order of this tuple: 1 is the MAC, 2 and 3 are the names, 4 is
// the rid.
py::tuple decodeDiscover(py::object data) {
    std::string d = bytesOf(data);
    f::Discovery r = f::decodeDiscovery(viewOf(d));
    if (r.error == f::DiscoveryError::Length)
        kx::raiseTarvosk("RequestException", "Invalid data length: " + reprOf(data));
    if (r.error == f::DiscoveryError::Head) kx::raiseTarvosk("RequestException", "Invalid data: " + reprOf(data));
    return py::make_tuple(r.ip, r.mac, decodeUtf8(r.masterName), decodeUtf8(r.stationName), py::int_(r.rid));
}

// A discovery entry for a reply, or None for a datagram to drop. The firmware version is
// read from the datagram's sender, the address the record is listed under: the address
// inside the reply never chooses where the driver connects.
py::object processDiscoverData(py::object self, py::object data, py::object addr, py::object options) {
    py::tuple decoded;
    try {
        decoded = decodeDiscover(data);
        if (kx::truthy(options)) {
            py::object rid = options.attr("get")("rid");
            // A missing rid accepts any reply. With rid 45, a reply carrying 44 is dropped.
            if (!rid.is_none() && !rid.equal(decoded[4])) return py::none();
        }
    } catch (abi::__forced_unwind &) {
        // glibc unwinds a cancelled thread with this exception and aborts the process if a handler
        // swallows it, so it must pass before the catch-all below.
        throw;
    } catch (...) {
        kx::anyFailure();
        return py::none();
    }
    // Stands outside the try block, so an exception raised here reaches the caller and does not
    // turn into a dropped datagram.
    py::object fw = self.attr("_tryGetFwVer")(addr);
    py::object masterName = decoded[2];
    return py::make_tuple(decoded[1], fw, 317, 0, decoded[3], "Turck", masterName, masterName);
}

py::bytes reqDiscover() { return toBytes(f::discoveryBroadcast()); }

}  // namespace

void addDiscoveryOps(ClassStatement &cls) {
    py::object none = py::none();
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none);
    // Registered with tiedMethod because discoverHttp takes the class ahead of self.
    cls.tiedMethod("discoverHttp", &discoverHttp, "address"_a = none, "options"_a = none, "match"_a = none);
    cls.method("discoverUdp", &discoverUdp, "address"_a = none, "options"_a = none, "match"_a = none,
               "mac"_a = none);
}

void addDiscoveryHooks(ClassStatement &cls) {
    cls.method("_processDiscoverRet", &processDiscoverRet, "data"_a, "addr"_a);
    cls.method("_checkAndStopStreaming", &checkAndStopStreaming, "stat"_a);
    cls.method("_processDiscoverData", &processDiscoverData, "data"_a, "addr"_a, "options"_a = py::none());
    cls.staticmethod("_reqDiscover", &reqDiscover);
    cls.staticmethod("_decodeDiscover", &decodeDiscover, "data"_a);
}

}  // namespace corvane::turck
