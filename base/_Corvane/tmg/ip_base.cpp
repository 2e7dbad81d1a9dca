// TmgIpBaseDriver: construction with the shared UDP socket on local port 2000, options,
// time-out, close, the class-level queries and the opening of master drivers.
#include "_Corvane/tmg/ip.hpp"
#include "_CorvaneBase/transport/owed_reply.hpp"
#include "common/number.hpp"
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

// Keeps a driver's run state in Python attributes: construction fills the buffers and retry
// counts, runs the base initialisers, opens the socket and registers the driver last. `_active`
// follows these steps: false during set-up, true just before registration, false again if that
// fails. The time-out is stored in `_udpTimeout` and copied to the socket in `_udp`, which may be
// None, so each use tests for that. Opening a master first settles its vendor ID and then picks
// between a vendor's own driver and the general one.
constexpr int kMasterPort = 1999;
constexpr int kLocalPort = 2000;
constexpr int kBalluffVendorId = 888;

}  // namespace

void baseInit(Obj self, Obj driverPaths, Obj options, Obj portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active") = false;
    Obj drvman = registry();
    // The registry is asked with the object's own class, so a subclass passes its own type. The
    // test comes before the socket is opened, so a refused second driver holds nothing that needs
    // releasing.
    if (kx::truthy(drvman.attr("checkBaseDriverActive")(py::type::of(self))))
        driverError(kx::toStr(self.attr("driverName")()) + " already active.");
    self.attr("_readBuffer") = py::dict();
    self.attr("minEventcheckTime") = 1.0;
    self.attr("_lastEventCheckTime") = now();
    self.attr("_eventCheckDisabled") = 0;
    self.attr("_eventCheckLock") = moduleAttr("threading").attr("Lock")();
    self.attr("lastConnTime") = py::dict();
    self.attr("_pdStreamBuffer") = py::dict();
    self.attr("_pdUnknownStreams") = py::dict();
    self.attr("_discoverRetries") = 3;
    self.attr("_sendRetries") = 4;
    self.attr("_recvRetries") = 2;
    self.attr("_factoryResetPassword") = "kloba";
    // The base initialisers are called by name and in a fixed order. All attributes above are set
    // by then, and `options` is a dict, not None.
    moduleAttr("UdpBaseDriver").attr("__init__")(self, kMasterPort, driverPaths, options, portNumbering);
    moduleAttr("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_version") = "1.6.11";
    self.attr("_build") = "0008";
    self.attr("_datum") = "2024/03/14";
    moduleAttr("IpCommDriver").attr("__init__")(self);
    self.attr("initUdp")(kLocalPort);
    self.attr("_active") = true;
    // An error from either step, a rejected option or a failed registration, leads to the same
    // cleanup and then reaches the caller unchanged.
    try {
        self.attr("refreshOptions")(options);
        drvman.attr("addBaseDriver")(self);
    } catch (py::error_already_set &) {
        // A driver that is not registered must not keep local port 2000.
        self.attr("_active") = false;
        Obj sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("close")();
        self.attr("_udp") = py::none();
        throw;
    }
}

void baseClose(Obj self) {
    kx::BaseClose closing(self);
    // When the guard answers that closing comes later, both transports stay open and this call
    // does nothing more.
    if (closing.later()) return;
    moduleAttr("UdpBaseDriver").attr("close")(self);
    moduleAttr("HttpBaseDriver").attr("close")(self);
}

// A given value goes to the socket alone and is not stored. With `_udpTimeout` at 2, a call with 5
// sets 5 on the socket, and a later call without argument returns it to 2.
void setTimeout(Obj self, Obj secs) {
    if (secs.is_none()) secs = self.attr("_udpTimeout");
    Obj sock = self.attr("_udp");
    if (!sock.is_none()) sock.attr("settimeout")(secs);
}

void refreshOptions(Obj self, Obj options) {
    if (options.is_none()) options = py::dict();
    moduleAttr("IoddBaseDriver").attr("refreshOptions")(self, options);
    moduleAttr("EthBaseDriver").attr("refreshOptions")(self, options);
    if (options.contains("timeout")) {
        self.attr("_udpTimeout") = options["timeout"];
        // deviceUpdateTimeout changes the socket's time-out under this same lock, so the two
        // changes cannot interleave.
        kx::HeldLock held(self.attr("_threadLock"));
        Obj sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("settimeout")(self.attr("_udpTimeout"));
    }
    if (options.contains("httpTimeout")) self.attr("_httpTimeout") = options["httpTimeout"];
    if (options.contains("discoverRetries")) {
        py::int_ n = kx::pyInt(options["discoverRetries"]);
        // At least one attempt is kept: 0 or -3 becomes 1, while 5 stays 5.
        self.attr("_discoverRetries") = kx::toInt<long long>(n) < 1 ? py::int_(1) : n;
    }
    // The confirmation word of the factory reset: a setting, compared as given and never logged.
    if (options.contains("factoryResetPassword")) self.attr("_factoryResetPassword") = options["factoryResetPassword"];
}

Obj getMaster(Obj self, Obj target, Obj options, Obj connect) {
    Obj address = moduleAttr("IoddBaseDriver").attr("_targetToAddress")(target);
    if (options.is_none()) options = py::dict();
    Obj optionsTmgIp = self.attr("getOptions")(options);
    // With useBasicDriver set, the vendor ID is not needed, so no information request is sent from
    // here.
    if (!kx::truthy(optionsTmgIp.attr("get")("useBasicDriver", false))) {
        try {
            Obj vid;
            // A bridge object already carries the vendor ID; for other targets the master itself
            // has to be asked.
            if (py::isinstance(target, moduleAttr("IoddMasterBridge"))) {
                vid = target.attr("vendorId");
            } else {
                vid = self.attr("getMasterInfo")(address, py::none())["Vendor ID"];
            }
            if (vid.equal(py::int_(kBalluffVendorId))) {
                py::list names;
                names.append("TMG-IP");
                names.append("Balluff");
                // Looked up from the caller's own options, not from the TMG-IP result above. If
                // useBasicDriver is set here, control falls through to the general driver below.
                Obj optionsBalluff = moduleAttr("IoddBaseDriver").attr("getDriverOptions")(options, names);
                if (!kx::truthy(optionsBalluff.attr("get")("useBasicDriver", false)))
                    return moduleAttr("BalluffMasterDriver")(self, target, optionsBalluff, connect);
            }
        } catch (py::error_already_set &e) {
            // A TimeoutError that a signal handler raised is no failure to reach the master.
            if (!e.matches(PyExc_OSError) || (e.matches(PyExc_TimeoutError) && !corvanebase::wire::ownTimeout(e)))
                throw;
            kx::raiseTarvosk("CouldNotOpenMasterException",
                             kx::toStr(e.value()) + " (" + kx::toStr(address) + ")");
        }
    }
    // Narrower than the handler above: only the transport's own time-out is converted here, and
    // other OSErrors pass through unchanged.
    try {
        return moduleAttr("TmgIpMasterDriver")(self, target, optionsTmgIp, connect);
    } catch (py::error_already_set &e) {
        if (!corvanebase::wire::ownTimeout(e)) throw;  // a signal handler's TimeoutError goes on as it is
        kx::raiseTarvosk("CouldNotOpenMasterException", kx::toStr(e.value()));
    }
}

Obj isMasterEventCode(Obj code) { return moduleAttr("TmgMasterDriver").attr("isMasterEventCode")(code); }

Obj getMasterEventName(Obj code, Obj mode) {
    return moduleAttr("TmgMasterDriver").attr("getMasterEventName")(code, mode);
}

}  // namespace corvane::tmgip
