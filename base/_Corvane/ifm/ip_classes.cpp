// ifm over IP: the class statements of the master and device driver.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane {

namespace {
double ipMinEventCheckPeriod() { return 1.0; }
}  // namespace

// Binds the ifm::ip functions to the names that Python callers and the rest of this driver use.
// Other code reaches these methods by attribute name, as deviceConnect does with
// _addEventListener, so a name changed here has to change at those lookups too.
void defineIfmIpMasterDriver(py::module_ &m) {
    namespace ip = ifm::ip;
    const auto none = py::none();
    ClassStatement cls(m, "IfmIpMasterDriver", basesOf({"IpMasterDriver", "IfmMasterDriver"}), "ifm IP master.");
    // getMaster passes base driver, target, options and connect by position, so this argument
    // order has to stay.
    cls.init(&ip::masterInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("connect", &ip::connect, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    // A method, not a flag: deviceInit and deviceConnect call it and raise
    // MasterNotConnectedException when the result is false.
    cls.method("connected", &ip::connected);
    cls.method("disconnect", &ip::disconnect, "options"_a = none, "force"_a = false, "removeDriverOrigin"_a = false,
               "check"_a = false);
    cls.method("getMasterInfo", &ip::masterGetMasterInfo);
    cls.method("getStatusEventAvailable", &ip::getStatusEventAvailable, "port"_a = none);
    cls.method("getStatusPdInvalid", &ip::notSupported, "port"_a);
    cls.method("streamProcessDataStartCmd", &ip::streamStart, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = none);
    cls.method("parseStreamProcessDataCmd", &ip::parseStream, "data"_a, "finish"_a);
    cls.method("streamProcessDataStopCmd", &ip::streamStop);
    cls.method("disableEventChecking", &ip::disableEventChecking);
    cls.method("enableEventChecking", &ip::enableEventChecking);
    cls.method("_hasData", &ip::hasData);
    cls.method("clearStreamBuffer", &ip::clearStreamBuffer);
    cls.method("getStreamBuffer", &ip::getStreamBuffer);
    cls.method("_checkMasterComm", &ip::checkMasterComm, "stat"_a);
    cls.method("_processEvent", &ip::processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "processMasterEvents"_a = none, "store"_a = true);
    cls.method("_getSubscriptionCallback", &ip::getSubscriptionCallback, "callbackAddr"_a);
    cls.method("_initEventCallbackIp", &ip::initEventCallbackIp);
    // The result is the key of the base driver's listener registries, with the host at index 0 and
    // the port at index 1. Releasing a registration needs the same key that it was made under.
    cls.method("_getEventCallbackAddr", &ip::getEventCallbackAddr);
    cls.method("_startEventCallback", &ip::startEventCallback);
    cls.method("_stopEventCallback", &ip::stopEventCallback, "disconnect"_a = false);
    cls.method("_hasEventListener", &ip::hasEventListener, "port"_a);
    // deviceConnect calls this with the master's _threadLock held, and deviceDisconnect does the
    // same for the removal. The disconnect first waits for a running event-timer callback, because
    // that callback needs the same lock.
    cls.method("_addEventListener", &ip::addEventListener, "port"_a);
    cls.method("_removeEventListener", &ip::removeEventListener, "port"_a);
    cls.method("_startPdListener", &ip::startPdListener, "ports"_a, "dtMs"_a);
    cls.method("_disableSmobAll", &ip::disableSmobAll, "stat"_a);
    cls.method("_unsubscribeTimers", &ip::unsubscribeTimers);
    cls.method("_unsubscribeSmobTimer", &ip::unsubscribeSmobTimer);
    cls.method("_stopPdListener", &ip::stopPdListener, "ports"_a);
    cls.method("_hasTimerListener", &ip::hasTimerListener, "idx"_a);
    cls.method("_addTimerListener", &ip::addTimerListener, "idx"_a, "adrs"_a, "dtMs"_a, "netAddr"_a);
    cls.method("_removeTimerListener", &ip::removeTimerListener, "idx"_a, "adrs"_a, "netAddr"_a);
    cls.method("_resubscribeTimer", &ip::resubscribeTimer, "idx"_a, "netAddr"_a, "add"_a = none, "remove"_a = none);
    cls.staticmethod("getMinEventCheckPeriod", &ipMinEventCheckPeriod);
    staticDriverNameOf(cls, "IfmIpBaseDriver");
    // This class and IfmIp refer to each other, so both references are given as names: whichever
    // is defined first names a class that does not exist yet.
    staticClassRef(cls, "getBaseDriverType", "IfmIpBaseDriver");
    staticClassRef(cls, "getDriverType", "IfmIp");
    cls.create();
}

void defineIfmIp(py::module_ &m) {
    namespace ip = ifm::ip;
    const auto none = py::none();
    ClassStatement cls(m, "IfmIp", basesOf({"CommonDrv"}), "ifm IP driver.");
    // The master has to be connected already, otherwise deviceInit raises
    // MasterNotConnectedException before the base initialiser runs.
    cls.init(&ip::deviceInit, "master"_a, "port"_a, "iodd"_a);
    // Reports the flag that connect sets as its last step and disconnect clears; read and write
    // raise NotConnectedException while it is false.
    cls.method("connected", &ip::deviceConnected);
    cls.method("disconnect", &ip::deviceDisconnect, "options"_a = none, "iodd"_a = none);
    cls.method("connect", &ip::deviceConnect, "options"_a = none, "iodd"_a = none);
    cls.method("read", &ip::deviceRead, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = none);
    // Unlike in read, where subIdx falls back to 0, the caller has to give it here.
    cls.method("write", &ip::deviceWrite, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("setWriteProcessDataValid", &ip::notSupported, "pdValid"_a);
    // Only ever raises the base driver's HTTP time-out: with 10 in force, a minTimeout of 15
    // stores 15 and swaps the connection pool, while 5 changes nothing. The time-out belongs to
    // the base driver, so the change reaches its other masters as well.
    cls.method("_updateTimeout", &ip::updateTimeout, "minTimeout"_a);
    cls.method("__repr__", &ip::deviceRepr, "Returns the object data in JSON format");
    staticClassRef(cls, "getBaseDriverType", "IfmIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "IfmIpMasterDriver");
    cls.create();
}

}  // namespace corvane
