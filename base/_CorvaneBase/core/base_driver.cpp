// IoddBaseDriver: the abstract base of every driver family (one object per family):
// construction, driver information, connect, options refresh, close, printing and
// the statistics lookup. The class statement lists its operations in order.
#include "_CorvaneBase/core/base_driver.hpp"

#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace base_driver {
namespace {

// Fetches the class from the module on each call. Going through it, not through type(self), makes
// all driver families use the same registry, statistics and placeholder master.
py::object baseClass() { return moduleAttr("IoddBaseDriver"); }

// Driver paths and options are accepted but not read here; only portNumbering is kept.
void init(py::object self, py::object /*driverPaths*/, py::object /*options*/, py::object portNumbering) {
    self.attr("portNumbering") = portNumbering;
    // A threading.Lock is not reentrant: a thread that already holds it must not call code that
    // takes it again.
    self.attr("_threadLock") = py::module_::import("threading").attr("Lock")();
    self.attr("debugEventTimer") = py::int_(0);
}

// The driver class must supply _version, _build and _datum, or the lookup raises AttributeError.
// The last one is returned under the key "date".
py::dict getDriverInfo(py::object self) {
    py::dict info;
    info["name"] = self.attr("driverName")();
    info["version"] = self.attr("_version");
    info["build"] = self.attr("_build");
    info["date"] = self.attr("_datum");
    return info;
}

// Calls getDriverInfo through the Python object, so an override takes effect here too and must
// keep the "version" key.
py::object getDriverVersion(py::object self) { return self.attr("getDriverInfo")()["version"]; }

// Connecting is getMaster with connect set to true, so the implementation that the subclass gives
// for the abstract getMaster does the work.
py::object connect(py::object self, py::object target, py::object options) {
    return self.attr("getMaster")(target, options, "connect"_a = true);
}

void refreshOptions(py::object self, py::object options) {
    // None or empty options change nothing, but filled options without the key reset the timer:
    // {"debugEventTimer": 5} sets 5, while {"other": 1} sets 0.
    if (truthy(options)) self.attr("debugEventTimer") = options.attr("get")("debugEventTimer", 0);
}

py::object isValid(py::object self) { return self.attr("_active"); }

void close(py::object self) {
    kx::BaseClose closing(self);
    // When later() is true, this call leaves `_active` and the registry untouched.
    if (closing.later()) return;
    closing.run([&] {
        // Cleared before the registry is touched: should that step raise, __del__ finds a false
        // `_active` and does not close a second time.
        self.attr("_active") = false;
        py::object type = py::type::of(self);
        py::object registry = baseClass().attr("commonDrivers");
        // The registry keys base drivers by class: an older driver of the class that is
        // closed (or collected) late must not remove the registration of the current one.
        if (truthy(registry.attr("checkBaseDriverActive")(type)) && registry.attr("getBaseDriver")(type).is(self))
            registry.attr("removeBaseDriver")(type, "force"_a = true);
    });
}

// A missing port selects the statistics of the master, otherwise those of the device at the port.
// globalStat starts as None and must be set before the first call, since None has neither method.
// Note that the device call takes the port ahead of the address.
py::object getStat(py::object self, py::object address, py::object port) {
    py::object stat = baseClass().attr("globalStat");
    if (port.is_none()) return stat.attr("getMasterStatistics")(self, address);
    return stat.attr("getDevStatistics")(self, port, address);
}

void del(py::object self) {
    // A constructor that failed early may have left no `_active`.
    if (truthy(py::getattr(self, "_active", py::none()))) self.attr("close")();
}

// Driver name and information are read only while the driver is active. A closed one prints as
// {"IoddBaseDriver": "invalid"}, so printing it does not depend on those calls.
py::str repr(py::object self) {
    py::dict out;
    if (truthy(self.attr("_active"))) {
        py::dict data;
        data["libaryName"] = self.attr("driverName")();
        data["driverInfo"] = kx::tarvosk().attr("undefIfNone")(self.attr("getDriverInfo")());
        out["IoddBaseDriver"] = data;
    } else {
        out["IoddBaseDriver"] = py::str("invalid");
    }
    return jsonText(out);
}

// Builds the placeholder master on first use and stores it on the base class, so later calls from
// every driver family get the same object.
py::object getBaseMaster() {
    py::object cls = baseClass();
    if (!truthy(cls.attr("_basemaster"))) {
        py::object placeholder = moduleAttr("BaseMaster")();
        // Another thread may have stored one while this one was built: keep the first.
        if (!truthy(cls.attr("_basemaster"))) cls.attr("_basemaster") = placeholder;
    }
    return cls.attr("_basemaster");
}

py::object getModuleVersions() {
    py::module_ m = module();
    // The packages are read as attributes of this module, so each must be present there under
    // exactly this name, or the lookup raises.
    py::tuple mods = py::make_tuple(m.attr("psutil"), m.attr("bitstring"), m.attr("urllib3"), m.attr("getmac"),
                                    m.attr("icmplib"));
    return kx::tarvosk().attr("getModuleVersions")(mods);
}

}  // namespace
}  // namespace base_driver

// Builds the Python class in steps: class attributes, constructor and operations, then their
// order, and create() last.
void defineIoddBaseDriver(py::module_ &m) {
    using namespace base_driver;
    ClassStatement c(m, "IoddBaseDriver", py::tuple(), "Abstract IODD base driver.");
    // Class attributes are evaluated once, when the class is defined. The manager and the address
    // dict are therefore shared by all driver objects, not created per object.
    c.attr("commonDrivers", kx::tarvosk().attr("CommonDriverManager")());
    c.attr("globalStat", py::none());
    c.attr("_basemaster", py::none());
    c.attr("_masterIps", py::dict());

    c.init(&init, "Constructor.", "driverPaths"_a = py::none(), "options"_a = py::none(), "portNumbering"_a = 0);
    c.method("getDriverInfo", &getDriverInfo, "Get driver information.");
    c.method("getDriverVersion", &getDriverVersion, "Get driver version.");
    // connect() passes the last argument by keyword, so an implementation must keep the parameter
    // name "connect".
    c.abstract("getMaster", "self, target, options=None, connect=False", {}, "Get master at the specified target.");
    c.method("connect", &connect, "Connect to the specified master.", "target"_a, "options"_a = py::none());
    c.abstract("discover", "self, address=None, options=None, match=None", {}, "Discover masters.");
    c.abstract("discoveryBlink", "self, target", {}, "Activate discovery blinking for the specified master.");
    c.method("refreshOptions", &refreshOptions, "Refresh driver options.", "options"_a);
    c.method("isValid", &isValid, "Return True, iff valid.");
    c.method("close", &close, "Close base driver.");
    c.method("getOptions", &getOptions, "Get driver options", "optionslist"_a, "drvs"_a = py::none());
    // With port left at None, getStat answers for the master as a whole.
    c.method("_getStat", &getStat, "Get statistics", "address"_a, "port"_a = py::none());
    c.method("_genMasterBridge", &genMasterBridge, "address"_a, "mac"_a, "vendorId"_a, "deviceId"_a, "name"_a,
             "vendor"_a, "productName"_a, "productCode"_a, "fwVersion"_a, "serialNumber"_a,
             "special"_a = py::none(), "masterDrv"_a = py::none());
    c.method("_registerMasterIp", &registerMasterIp, "address"_a);
    c.staticmethod("_hasMasterIp", &hasMasterIp, "address"_a, "ignoreDriver"_a = py::none());
    c.staticmethod("clearMasterIps", &clearMasterIps);
    c.method("__del__", &del);
    c.method("__repr__", &repr, "Returns the object data in JSON format");
    c.abstractStatic("driverName", "", {}, "Returns driver name");
    c.abstractStatic("getMasterDriverType");
    c.abstractStatic("exist", "searchPaths=None", {}, "Returns driver location path.");
    // Only "options" is named here; the function takes further keywords through its py::kwargs
    // parameter.
    c.staticmethod("optionsCopy", &optionsCopy, "Copy options", "options"_a);
    c.staticmethod("getDriverOptions", &getDriverOptions, "Get driver options (from multiple options).",
                   "optionslist"_a, "drvs"_a);
    c.staticmethod("getBaseMaster", &getBaseMaster);
    c.staticmethod("updateDriverOptions", &updateDriverOptions, "Update driver options.", "options"_a, "drv"_a,
                   "newoptions"_a);
    c.staticmethod("getModuleVersions", &getModuleVersions);
    c.staticmethod("isIpAddress", &isIpAddress, "addr"_a);
    c.staticmethod("_targetToAddress", &targetToAddress, "target"_a);
    c.staticmethod("_vidToStr", &vidToStr, "vid"_a, "default"_a = "");
    c.staticmethod("_getSetValue", &getSetValue, "values"_a, "value"_a = "?", "getStr"_a = false);
    // Must follow the last member and precede create(). A member added above also needs its place
    // in the IoddBaseDriver list of orderAsDefined.
    orderAsDefined(c);
    c.create();
}

}  // namespace corvanebase
