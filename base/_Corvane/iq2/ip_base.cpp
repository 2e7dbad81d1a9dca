// The IQ2 mixins (Iq2CommDriver with its PortStatus, Iq2IpCommDriver) and the base
// driver of IQ2 masters on Ethernet: UDP discovery on port 30718, master creation and
// the per-address state its master drivers share.
#include "_Corvane/iq2/iq2.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;
namespace pure = kx::pure::iq2;

namespace corvane::iq2 {
namespace {

constexpr int kDiscoveryPort = 30718;
// In seconds; the "timeout" option replaces it.
constexpr double kDefaultTimeout = 2.0;

// ---- Iq2CommDriver and its PortStatus ----------------------------------------------------

void checkUpdateEvents(py::object, py::object) {}

bool portStatusActive(py::object self) {
    long v = kx::toInt<long>(kx::pyInt(self));
    // 1 and 2 are PREOPERATE and OPERATE; NOT_CONNECTED (0) and COMM_ERROR (3) are not active.
    return v == 1 || v == 2;
}

void ipCommInit(py::object self) {
    moduleAttr("IpCommDriver").attr("__init__")(self);
    // Iq2CommDriver has no constructor of its own: nothing more to set up.
}

// ---- Iq2IpBaseDriver ------------------------------------------------------------------------

void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    if (options.is_none()) options = py::dict();
    // Stays false until the UDP side is set up, so a constructor that fails earlier leaves the
    // driver marked as inactive.
    self.attr("_active") = false;
    moduleAttr("IoddBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    // Asked by class and before the UDP setup, so a second driver of the same class is refused
    // before it can compete for the discovery port.
    if (truthy(registry().attr("checkBaseDriverActive")(py::type::of(self))))
        driverError(kx::toStr(self.attr("driverName")()) + " already active.");
    self.attr("_hasConnErr") = py::dict();
    self.attr("_pdStreamBuffer") = py::dict();
    moduleAttr("Iq2IpCommDriver").attr("__init__")(self);
    moduleAttr("UdpBaseDriver").attr("__init__")(self, kDiscoveryPort, driverPaths, options, portNumbering);
    self.attr("_version") = "1.7.1";
    self.attr("_build") = "0001";
    self.attr("_datum") = "2025/05/05";
    // A device driver compares its timeout need with this value while it connects.
    self.attr("_httpTimeout") = kDefaultTimeout;
    self.attr("initUdp")(kDiscoveryPort);
    // From here on a failure must close the UDP socket again, or the port would stay bound by a
    // driver that never came up. Registration is the last step, so a driver whose options were
    // rejected does not get into the registry.
    try {
        self.attr("_active") = true;
        self.attr("_discoverRetries") = 3;
        self.attr("refreshOptions")(options);
        registry().attr("addBaseDriver")(self);
    } catch (py::error_already_set &) {
        self.attr("_active") = false;
        py::object udp = self.attr("_udp");
        // _udp can be None, in which case there is nothing to close.
        if (!udp.is_none()) udp.attr("close")();
        throw;
    }
}

py::object getMaster(py::object self, py::object target, py::object options, py::object connect) {
    py::object drvoptions = self.attr("getOptions")(options);
    try {
        return moduleAttr("Iq2IpMasterDriver")(self, target, drvoptions, connect);
    } catch (py::error_already_set &e) {
        py::module_ socket = py::module_::import("socket");
        // A timeout, a host name that does not resolve and an unreadable JSON text all become
        // CouldNotOpenMasterException with the original message. Other errors pass through
        // unchanged.
        if (e.matches(socket.attr("timeout")) || e.matches(socket.attr("gaierror")) ||
            e.matches(py::module_::import("json").attr("decoder").attr("JSONDecodeError")))
            kx::raiseTarvosk("CouldNotOpenMasterException", kx::toStr(e.value()));
        throw;
    }
}

// The information of the master at `address`. A master driver registered for the address
// answers from its cache (reading it when it has none); otherwise a probe master driver
// reads it and is removed from the registry again, so that the address stays free.
py::object getMasterInfo(py::object self, py::object address, py::object /*stat*/, py::object /*noLock*/) {
    py::object reg = registry();
    if (truthy(reg.attr("checkMasterDriver")(address))) {
        py::object drv = reg.attr("getMasterDriver")(address);
        self.attr("_registerMasterIp")(address);
        py::object info = drv.attr("_masterInfo");
        if (!info.is_none() && truthy(info)) return info;
        // With an empty cache the line is used only if the driver is connected; otherwise the
        // empty value is returned as it is.
        if (truthy(drv.attr("connected")())) return drv.attr("getMasterInfo")();
        return info;
    }
    // getMaster is called without `connect`, so the probe is not left connected. Its constructor
    // registers it, which is why it has to be removed below.
    py::object probe = self.attr("getMaster")(address);
    // Reached only once the probe has been created, so an address that could not be opened is not
    // recorded.
    self.attr("_registerMasterIp")(address);
    py::object info = probe.attr("_masterInfo");
    reg.attr("removeMasterDriver")(probe.attr("address"));
    return info;
}

py::object discover(py::object self, py::object address, py::object options, py::object match) {
    // The cast is needed because 0xF6 does not fit a signed char, and braces forbid narrowing.
    const char request[] = {0x00, 0x01, 0x00, static_cast<char>(0xF6)};
    // The length is given explicitly: the request starts with a zero byte, so as a C string it
    // would be empty.
    return self.attr("_udpDiscover")(py::bytes(request, 4), address, options, match);
}

void discoveryBlink(py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }

void refreshOptions(py::object self, py::object options) {
    moduleAttr("EthBaseDriver").attr("refreshOptions")(self, options);
    // Options without "timeout" leave the current value alone, including one that a device has
    // raised through _updateTimeout.
    if (!options.is_none() && options.contains("timeout")) self.attr("_httpTimeout") = options["timeout"];
}

py::tuple processDiscoverRet(py::object, py::object data, py::object /*addr*/) {
    // The datagram is returned unchanged together with a flag that says whether it is long enough
    // to be a discovery reply.
    return py::make_tuple(data, py::len(data) >= pure::kDiscoveryReplyMinSize);
}

py::object processDiscoverData(py::object, py::object data, py::object /*addr*/, py::object /*options*/) {
    std::string mac;
    // A datagram that cannot be parsed gives None instead of an exception, so one stray reply does
    // not break off the whole discovery.
    try {
        mac = pure::discoveryMac(bytesOf(data));
    } catch (abi::__forced_unwind &) {
        // Forced thread unwinding must not end in the catch-all below.
        throw;
    } catch (...) {
        kx::anyFailure();
        return py::none();
    }
    if (mac.empty()) return py::none();
    py::object none = py::none();
    // Only the MAC address comes from the reply; the other items are fixed. The tuple is read by
    // position, so its order and length must stay.
    return py::make_tuple(mac, none, 576, 0, none, "IQ2", "iqInterface", none);
}

void checkAndStopStreaming(py::object, py::object) {}

}  // namespace

void addPortStatusOps(kx::ClassStatement &cls) {
    // These numbers are tied to portStatusActive, which compares with 1 and 2 directly; change
    // them together.
    for (auto [name, value] : {std::pair{"NOT_CONNECTED", 0}, {"PREOPERATE", 1}, {"OPERATE", 2}, {"COMM_ERROR", 3}})
        cls.attr(name, py::int_(value));
    cls.method("active", &portStatusActive);
}

void addCommDriverOps(kx::ClassStatement &cls) {
    cls.method("_checkUpdateEvents", &checkUpdateEvents, "address"_a = py::none());
}

void addIpCommDriverOps(kx::ClassStatement &cls) { cls.init(&ipCommInit); }

void addIpBaseDriverOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("getMaster", &getMaster, "target"_a, "options"_a = none, "connect"_a = false);
    cls.method("getMasterInfo", &getMasterInfo, "address"_a, "stat"_a, "noLock"_a = false);
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none);
    cls.method("discoveryBlink", &discoveryBlink, "target"_a);
    cls.method("refreshOptions", &refreshOptions, "options"_a);
    cls.method("_processDiscoverRet", &processDiscoverRet, "data"_a, "addr"_a);
    cls.method("_processDiscoverData", &processDiscoverData, "data"_a, "addr"_a, "options"_a = none);
    cls.method("_checkAndStopStreaming", &checkAndStopStreaming, "stat"_a);
}

}  // namespace corvane::iq2
