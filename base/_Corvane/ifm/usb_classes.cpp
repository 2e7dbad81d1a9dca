// ifm over USB serial: the class statements of the base driver, communication mixin, master and device driver.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane {

namespace {
double defaultEventCheckPeriod() { return 0.25; }
double minEventCheckPeriod() { return 0.15; }
}  // namespace

void defineIfmUsbSerialBaseDriver(py::module_ &m) {
    using namespace ifm::usb;
    const auto none = py::none();
    // SerialBaseDriver stands first, so Python finds its attribute before IfmBaseDriver's where
    // both have one; baseInit runs the two __init__ in the same order.
    ClassStatement cls(m, "IfmUsbSerialBaseDriver", basesOf({"SerialBaseDriver", "IfmBaseDriver"}),
                       "ifm USB base driver.");
    // Making an instance has a side effect: baseInit ends by adding it to the commonDrivers
    // registry.
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none, "info"_a = none,
               "noLock"_a = false);
    // notSupported takes self and exactly one argument and always raises, so it fits only methods
    // with a single parameter.
    cls.method("discoveryBlink", &notSupported, "target"_a);
    staticDriverName(cls, "ifm-USB");
    // The master driver refers back to this class, so one of the two cannot exist yet when the
    // other is stated; hence a name in text.
    staticClassRef(cls, "getMasterDriverType", "IfmUsbSerialMasterDriver");
    cls.create();
}

void defineIfmUsbCommDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbCommDriver", basesOf({"UsbCommDriver", "IfmCommDriver"}), "ifm USB comm driver.");
    cls.init(&ifm::usb::commInit);
    cls.create();
}

void defineIfmUsbSerialMasterDriver(py::module_ &m) {
    using namespace ifm::usb;
    const auto none = py::none();
    ClassStatement cls(m, "IfmUsbSerialMasterDriver",
                       basesOf({"UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"}),
                       "ifm USB master driver.");
    // With connect=False masterInit still connects once and disconnects again before it registers
    // the master; if connecting fails, the error goes on and nothing is registered.
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("getMasterInfo", &getMasterInfo, "noLock"_a = false);
    cls.method("getStatusEventAvailable", &getStatusEventAvailable, "port"_a = none);
    cls.method("getLostDeviceInfo", &getLostDeviceInfo, "port"_a);
    cls.method("getStatusPdInvalid", &notSupported, "port"_a);
    // An exchange resets _lastEventCheckTime, so this sends a request only after at least
    // minEventcheckTime without one, and only while _eventCheckDisabled is 0.
    cls.method("_checkMasterComm", &checkMasterComm, "stat"_a);
    cls.method("_sendRcv", &sendRcv, "address"_a, "data"_a, "stat"_a, "auth"_a = none, "noLock"_a = false,
               "timeout"_a = 0, "wait"_a = 0.0001);
    cls.method("_sendRcvLock", &sendRcvLock, "address"_a, "data"_a, "stat"_a, "wait"_a = 0.0001);
    // For callers that already hold _threadLock; _sendRcvLock takes it and then calls this one.
    // The line's own lock is taken inside in both cases.
    cls.method("_sendRcvNoLock", &sendRcvNoLock, "address"_a, "data"_a, "stat"_a, "wait"_a = 0.0001);
    cls.staticmethod("getDefaultEventCheckPeriod", &defaultEventCheckPeriod);
    cls.staticmethod("getMinEventCheckPeriod", &minEventCheckPeriod);
    staticDriverNameOf(cls, "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "IfmUsbSerial");
    cls.create();
}

void defineIfmUsbSerial(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbSerial", basesOf({"UsbSerial"}), "ifm USB IO-Link driver.");
    cls.method("setWriteProcessDataValid", &ifm::usb::notSupported, "pdValid"_a);
    staticClassRef(cls, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "IfmUsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
