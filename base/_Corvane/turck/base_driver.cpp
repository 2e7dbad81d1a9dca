// Turck over IP: the base driver's construction, options, master creation, master
// identity for the address scan, and the device-state hooks.
#include "_Corvane/turck/turck.hpp"
#include "common/exit_stop.hpp"
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvane::turck {
namespace {

// Sets up the base driver on top of three parent drivers, opens its discovery socket and hands out
// master drivers. Construction asks the registry for an active base driver first and enters itself
// there last, after the socket is bound and the options are applied. getMasterInfo goes through
// getMaster when the address has no registered driver. `_threadLock` guards the socket in `_udp`
// while it is opened and while refreshOptions changes its timeout.
constexpr int kDiscoveryPort = 58553;
constexpr int kLocalUdpPort = 51558;

// The discovery socket, bound to the fixed local port. No address reuse: a second process
// must not share the port and take part of the replies.
void openDiscoverySocket(py::object self, int bindPort) {
    // Held to the end of the function, so refreshOptions, which takes the same lock, cannot meet
    // the socket before it is bound and its buffer cleared.
    HeldLock held(self.attr("_threadLock"));
    py::object socketMod = moduleAttr("socket");
    py::object sock = socketMod.attr("socket")(socketMod.attr("AF_INET"), socketMod.attr("SOCK_DGRAM"),
                                               socketMod.attr("IPPROTO_UDP"));
    kx::endAtExit(sock, kx::ExitKind::Socket);
    try {
        sock.attr("settimeout")(0.1);
        sock.attr("bind")(py::make_tuple("", bindPort));
    } catch (py::error_already_set &e) {
        // The socket is closed on either way out. Only an OSError, such as a port already in use,
        // becomes a DriverException; other errors pass unchanged.
        sock.attr("close")();
        if (!e.matches(PyExc_OSError)) throw;
        kx::raiseTarvosk("DriverException", kx::toStr(self.attr("driverName")()) + ": cannot bind UDP port " +
                                                std::to_string(bindPort) + ": " + kx::toStr(e.value()));
    }
    self.attr("_udp") = sock;
    self.attr("_clearBuffer")();
    logApi("debug", "%s: Using UDP socket %s", self.attr("driverName")(), sock.attr("fileno")());
}

void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active") = false;
    // The refusal comes before a parent constructor runs or a socket is opened, so there is
    // nothing to undo.
    if (kx::truthy(registry().attr("checkBaseDriverActive")(baseClass())))
        kx::raiseTarvosk("DriverException", kx::toStr(self.attr("driverName")()) + " already active.");
    self.attr("_hasConnErr") = py::dict();
    self.attr("_masterThreadLocks") = py::dict();
    moduleAttr("UdpBaseDriver").attr("__init__")(self, kDiscoveryPort, driverPaths, options, portNumbering);
    moduleAttr("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version") = "1.7.0";
    self.attr("_build") = "0002";
    self.attr("_datum") = "2025/03/23";
    moduleAttr("IpCommDriver").attr("__init__")(self);
    self.attr("_lastEventCheckTime") = py::dict();
    // `_active` turns true only after this call: a failed bind leaves it false and the driver out
    // of the registry.
    openDiscoverySocket(self, kLocalUdpPort);
    self.attr("_active") = true;
    // These defaults must precede refreshOptions, which replaces them only for keys that are
    // present, and initHttp must follow it to get the final count. With maxConnections given as
    // "4", initHttp receives the integer 4.
    self.attr("_discoverRetries") = 3;
    self.attr("_maxConnections") = 10;
    self.attr("refreshOptions")(options);
    self.attr("initHttp")(self.attr("_maxConnections"));
    registry().attr("addBaseDriver")(self);
}

void baseClose(py::object self) {
    kx::BaseClose closing(self);
    // When later() is true, this call returns with both parents still open.
    if (closing.later()) return;
    moduleAttr("UdpBaseDriver").attr("close")(self);
    moduleAttr("HttpBaseDriver").attr("close")(self);
}

void discoveryBlink(py::object self, py::object target) {
    py::object address = self.attr("_targetToAddress")(target);
    self.attr("_getStat")(address, -1);
}

py::object getMaster(py::object self, py::object target, py::object options, py::object connect) {
    py::object drvoptions = self.attr("getOptions")(options);
    try {
        return masterClass()(self, target, drvoptions, connect);
    } catch (py::error_already_set &e) {
        // OSError covers refused connections and socket time-outs; other exceptions reach the
        // caller with their own type.
        if (!e.matches(PyExc_OSError)) throw;
        kx::raiseTarvosk("CouldNotOpenMasterException", py::str(e.value()));
    }
}

// The master information of the master at `address`: a registered master driver answers
// from its own; otherwise a probe is made, read and taken out of the registry again, so
// that a later getMaster or a retry of the scan finds the address free (it stays claimed).
py::object getMasterInfo(py::object self, py::object address, py::object /*stat*/, py::object /*noLock*/) {
    py::object drvman = registry();
    if (kx::truthy(drvman.attr("checkMasterDriver")(address)))
        return drvman.attr("getMasterDriver")(address).attr("getCachedMasterInfo")();
    // With `connect` left at false, the master's constructor still makes a check connection, drops
    // it again and registers the driver. That registry entry is the one removed below.
    py::object probe = self.attr("getMaster")(address);
    py::object info;
    try {
        self.attr("_registerMasterIp")(address);
        info = probe.attr("_masterInfo");
    } catch (py::error_already_set &) {
        // The same removal as on the normal path, so a failed read leaves no probe registered; the
        // bare throw then passes on the original exception.
        if (kx::truthy(drvman.attr("checkMasterDriver")(address))) drvman.attr("removeMasterDriver")(address, true);
        throw;
    }
    if (kx::truthy(drvman.attr("checkMasterDriver")(address))) drvman.attr("removeMasterDriver")(address, true);
    return info;
}

// Presence decides, not the value: udpTimeout given as None still reaches settimeout, where Python
// takes it as blocking without a limit.
bool present(py::handle options, const char *key) { return options.contains(py::str(key)); }

void refreshOptions(py::object self, py::object options) {
    if (options.is_none()) options = py::dict();
    moduleAttr("IoddBaseDriver").attr("refreshOptions")(self, options);
    moduleAttr("EthBaseDriver").attr("refreshOptions")(self, options);
    py::object builtins = py::module_::import("builtins");
    if (present(options, "udpTimeout")) {
        py::object timeout = options[py::str("udpTimeout")];
        self.attr("_udpTimeout") = timeout;
        // The lock covers both fetching `_udp` and using it. With no socket there, only the stored
        // timeout changes.
        HeldLock held(self.attr("_threadLock"));
        py::object sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("settimeout")(timeout);
    }
    if (present(options, "httpTimeout")) self.attr("_httpTimeout") = options[py::str("httpTimeout")];
    if (present(options, "maxConnections"))
        self.attr("_maxConnections") = builtins.attr("int")(options[py::str("maxConnections")]);
    if (present(options, "discoverRetries")) {
        py::object n = builtins.attr("int")(options[py::str("discoverRetries")]);
        // At least one try remains: 0 and -2 both give 1, while "5" gives 5.
        self.attr("_discoverRetries") = builtins.attr("max")(n, 1);
    }
}

void processMasterEventsState(py::object self, py::object mode, py::object code, py::object instance,
                              py::object address, py::object port) {
    py::object wrong = self.attr("_wrongDevice")[address];
    py::object lost = self.attr("_lostDevice")[address];
    // Called on the class, without a master instance, so the device state kept here per address
    // has to travel as arguments. Both lookups need an entry for the address.
    masterClass().attr("_processMasterEventsState")(mode, code, instance, address, port, wrong, lost);
}

void checkUpdateEvents(py::object /*self*/, py::object /*address*/) {}

}  // namespace

void addBaseDriverOps(ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("close", &baseClose);
    cls.method("discoveryBlink", &discoveryBlink, "target"_a);
    cls.method("getMaster", &getMaster, "target"_a, "options"_a = none, "connect"_a = false);
    cls.method("getMasterInfo", &getMasterInfo, "address"_a, "stat"_a, "noLock"_a = false);
}

void addBaseOptionOps(ClassStatement &cls) {
    cls.method("refreshOptions", &refreshOptions, "options"_a);
    cls.method("_processMasterEventsState", &processMasterEventsState, "mode"_a, "code"_a, "instance"_a, "address"_a,
               "port"_a);
    cls.method("_checkUpdateEvents", &checkUpdateEvents, "address"_a = py::none());
}

}  // namespace corvane::turck
