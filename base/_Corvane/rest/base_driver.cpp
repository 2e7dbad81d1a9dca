// RestIpBaseDriver: the one REST base driver of the process: options, master information,
// creation of the master drivers.
#include "_Corvane/rest/rest.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::rest {

void restBaseInit(py::object) {}

void restIpCommInit(py::object self) {
    moduleAttr("IpCommDriver").attr("__init__")(self);
    moduleAttr("RestCommDriver").attr("__init__")(self);
}

// The order matters: the check for an active driver precedes the HTTP set-up, the defaults precede
// refreshOptions, which may replace them, and registration comes last, so a construction that
// fails never reaches the driver registry.
void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active") = false;
    // Event marker and put-aside events are kept per master address.
    self.attr("_lastEvent") = py::dict();
    self.attr("_statusEvents") = py::dict();
    self.attr("_eventPollLocks") = py::dict();
    moduleAttr("RestBaseDriver").attr("__init__")(self);
    py::object drivers = moduleAttr("IoddBaseDriver").attr("commonDrivers");
    // The check is given the class, not this instance, so a second driver of the same type can be
    // refused before it sets up HTTP.
    if (kx::truthy(drivers.attr("checkBaseDriverActive")(py::type::of(self))))
        kx::raiseTarvosk("DriverException", py::str(str(self.attr("driverName")()) + " already active."));
    self.attr("_hasConnErr") = py::dict();
    self.attr("_lastEventCheckTime") = py::dict();
    self.attr("_masterThreadLocks") = py::dict();
    moduleAttr("RestIpCommDriver").attr("__init__")(self);
    moduleAttr("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version") = "1.7.0";
    self.attr("_build") = "0002";
    self.attr("_datum") = "2025/03/23";
    self.attr("_active") = true;
    self.attr("_discoverRetries") = 3;
    self.attr("_maxConnections") = 10;
    self.attr("_eventReadLastest") = 0;
    try {
        // Looked up on the instance, so a Python subclass's override is the one that runs.
        self.attr("refreshOptions")(options);
    } catch (abi::__forced_unwind &) {
        // The forced unwind that ends a thread passes straight on, without the attribute write
        // below, which would run Python code in a thread being torn down.
        throw;
    } catch (...) {
        self.attr("_active") = false;  // nothing registered: teardown closes nothing
        throw;
    }
    // Has to follow refreshOptions: with the option maxConnections at 4, maxsize is 4 rather than
    // the default 10.
    self.attr("initHttp")("maxsize"_a = self.attr("_maxConnections"));
    drivers.attr("addBaseDriver")(self);
}

py::object getMaster(py::object self, py::object target, py::object options, py::object connect) {
    py::object address = moduleAttr("IoddBaseDriver").attr("_targetToAddress")(target);
    py::object opts = self.attr("getOptions")(options);
    py::object exc = moduleAttr("urllib3").attr("exceptions");
    try {
        return moduleAttr("RestIpMasterDriver")(self, address, opts, connect);
    } catch (py::error_already_set &e) {
        // Both classes are urllib3's own, and matching includes subclasses such as its connect and
        // read time-outs. The original text is kept as the message; other Python errors leave
        // unchanged.
        if (e.matches(exc.attr("TimeoutError")) || e.matches(exc.attr("LocationValueError")))
            kx::raiseTarvosk("CouldNotOpenMasterException", py::str(e.value()));
        throw;
    }
}

py::object baseGetMasterInfo(py::object self, py::object address, py::object stat, py::object noLock) {
    py::object info = moduleAttr("RestCommDriver")
                          .attr("_getMasterInfo")(address, py::none(), self.attr("_sendRcv"), stat, noLock);
    // Comes after the query, so an address whose query raises is not registered.
    self.attr("_registerMasterIp")(address);
    return info;
}

py::str driverName() { return py::str("REST-IP"); }

void discoveryBlink(py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }

// Only keys that are present change anything; a missing key keeps the earlier value, so this can
// be called again with a partial dictionary.
void refreshOptions(py::object self, py::object options) {
    if (options.is_none()) options = py::dict();
    moduleAttr("IoddBaseDriver").attr("refreshOptions")(self, options);
    moduleAttr("EthBaseDriver").attr("refreshOptions")(self, options);
    if (options.contains("timeout")) self.attr("_httpTimeout") = options[py::str("timeout")];
    if (options.contains("maxConnections"))
        self.attr("_maxConnections") = kx::pyInt(options[py::str("maxConnections")]);
    // Stored on the class rather than on self, so it outlives this instance and is seen by later
    // ones.
    if (options.contains("discoverTimeout"))
        moduleAttr("RestIpBaseDriver").attr("_discoverTimeout") = options[py::str("discoverTimeout")];
    // The option and the attribute are spelled differently; the attribute must keep the spelling
    // that baseInit uses for its default of 0.
    if (options.contains("eventReadLatest"))
        self.attr("_eventReadLastest") = kx::pyInt(options[py::str("eventReadLatest")]);
}

}  // namespace corvane::rest
