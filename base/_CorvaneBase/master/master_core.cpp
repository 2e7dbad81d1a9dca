// Master driver core: construction, ports and modes, identification, events, vendor-ID table.
// This file places the operations of the core in the class statement of IoddMasterDriver;
// their bodies live in the files named in master_core.hpp.
#include "_CorvaneBase/master/master_core.hpp"

#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace master_core {

// Builds the Python face of the master driver: `addMasterCoreOps` binds C++ functions to the
// method names, argument names and defaults that Python callers see. The C++ bodies also reach one
// another through these names, by `self.attr(...)`, so a subclass can replace a step, and a
// renamed entry breaks calls that the C++ compiler cannot check. The small helpers before it look
// up classes and enums in the module at each call and hold checks shared by the bodies.
py::object masterClass() { return moduleAttr("IoddMasterDriver"); }

py::object eventEnum(const char *name) { return moduleAttr("Corvane").attr(name); }

py::object masterEnum(const char *name) { return masterClass().attr(name); }

// Tells a per-port list from a single shared value. Subclasses of list count as lists; a tuple
// does not.
bool isPyList(py::handle obj) { return PyList_Check(obj.ptr()) != 0; }

// Python would read index -1 as the last element, so a negative port would silently change the
// settings of the last one. None passes, as it stands for all ports, and a port that is too high
// is not caught here.
void refuseNegativePort(py::handle port) {
    if (PyLong_Check(port.ptr()) && py::reinterpret_borrow<py::object>(port) < py::int_(0))
        throw py::index_error("list index out of range");
}

}  // namespace master_core

// IoddMasterDriver: the operations of the master driver core, in the order of the class.
void addMasterCoreOps(kx::ClassStatement &c) {
    namespace mc = master_core;
    py::object none = py::none();
    // The namespace of the class still being built. The enums used as defaults below are read from
    // it, so they must have been added before this function runs.
    py::object ns = c.ns();

    c.init(&mc::init,
           "Constructor.\n\n"
           "Args:\n"
           "    baseDrv (IoddBaseDriver): base driver\n"
           "    address (str or IoddMasterBridge): the IP address, or an explicit driver path and name;\n"
           "        None: the driver is searched for in the driver paths\n"
           "    options (dict): driver options\n"
           "    connect (bool): if True, establish connection to the master\n",
           "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    c.method("logEvent", &mc::logEvent, "port"_a, "event"_a, "description"_a = none, "logger"_a = none);
    c.method("getEventCallback", &mc::getEventCallback, "port"_a = none);
    // With no arguments at all this clears the callback for all ports, since both the port and the
    // callback are then None.
    c.method("setEventCallback", &mc::setEventCallback, "port"_a = none, "callback"_a = none, "iodd"_a = none);
    c.method("getEventCollectionSize", &mc::getEventCollectionSize, "port"_a = none);
    // The same query without the lock, for code that already holds `_threadLock`, such as
    // `handleEvent` and the size setter.
    c.method("_getEventCollectionSize", &mc::getEventCollectionSizeNoLock, "port"_a = none);
    // The port has no default here, unlike in the getter: to set the size for all ports a caller
    // must pass None explicitly.
    c.method("setEventCollectionSize", &mc::setEventCollectionSize, "port"_a, "size"_a);
    c.method("popEventFifo", &mc::popEventFifo, "port"_a = none);
    c.method("getEventCollection", &mc::getEventCollection, "port"_a = none);
    c.method("clearEventCollection", &mc::clearEventCollection, "port"_a = none);
    c.method("registerWaitEvent", &mc::registerWaitEvent, "port"_a, "eventcode"_a = none, "drvmode"_a = none,
             "drvsource"_a = none, "command"_a = none, "args"_a = none, "iodd"_a = none);
    c.method("getWaitEvent", &mc::getWaitEvent, "ports"_a);
    c.method("popWaitEvent", &mc::popWaitEvent, "ports"_a);
    c.method("getWaitEventRet", &mc::getWaitEventRet, "ports"_a);
    c.method("execWaitEventCommand", &mc::execWaitEventCommand, "ports"_a);
    c.method("getDriverInfo", &mc::getDriverInfo);
    c.method("getDriverVersion", &mc::getDriverVersion);
    c.method("connected", &mc::connected);
    c.method("checkWrongDevice", &mc::checkWrongDevice, "port"_a, "vid"_a, "did"_a);
    c.method("getCachedInspectionLevel", &mc::getCachedInspectionLevel, "port"_a);
    c.method("getPortModes", &mc::getPortModes, "ports"_a = none);
    // These defaults are evaluated once, at registration, and the same enum members then serve
    // every call.
    c.method("setPortModes", &mc::setPortModes, "Set port(s) mode.", "ports"_a, "pinCQ"_a = none, "pinDIO"_a = none,
             "dsCfg"_a = ns["DataStorageCfg"].attr("DISABLED"), "iolVer"_a = ns["IolVersion"].attr("IOL_11"),
             "inspLevel"_a = ns["InspectionLevel"].attr("NO_CHECK"), "vid"_a = 0, "did"_a = 0, "inBytes"_a = 32,
             "outBytes"_a = 32);
    c.method("reconnect", &mc::reconnect, "options"_a = none);
    c.method("readPage1", &mc::readPage1, "port"_a, "iodd"_a = none, "noneIfException"_a = false,
             "noLock"_a = false);
    c.method("stopAllThreads", &mc::stopAllThreads);
    c.method("getCachedMasterInfo", &mc::getCachedMasterInfo);
    c.method("isValid", &mc::isValid);
    c.method("refreshOptions", &mc::refreshOptions, "options"_a);
    c.method("isMasterEventCode", &mc::isMasterEventCode, "code"_a);
    // Assigning this property takes the lock and replaces the timer. Code already under the lock
    // writes `_eventCheckPeriod` instead, as `updateEventSettings` does.
    c.property("eventCheckPeriod", &mc::getEventCheckPeriod, &mc::setEventCheckPeriodProperty);
    c.method("_setEventCallback", &mc::setEventCallbackNoLock, "port"_a = none, "callback"_a = none,
             "iodd"_a = none);
    c.method("_setEventCollectionSize", &mc::setEventCollectionSizeNoLock, "port"_a, "size"_a);
    // Despite its name this stores nothing: it answers the period to use, raised to the minimum if
    // needed, and the caller must store the result.
    c.method("_setEventCheckPeriod", &mc::checkEventCheckPeriod, "value"_a);
    c.method("updateEventSettings", &mc::updateEventSettings, "port"_a, "period"_a, "collectionSize"_a,
             "callback"_a, "iodd"_a);
    c.method("_checkRefreshConnection", &mc::doNothing);
    c.method("_connectStat", &mc::connectStat, "dt"_a);
    c.method("_setCachedInspLevel", &mc::setCachedInspLevel, "port"_a, "inspLevel"_a, "vid"_a, "did"_a);
    c.method("_getWaitEvent", &mc::getWaitEventNoLock, "port"_a);
    c.method("_popWaitEvent", &mc::popWaitEventNoLock, "port"_a);
    c.method("_addEventOrder", &mc::addEventOrder, "port"_a);
    // Without a port it takes the oldest entry and answers its port; on an empty order that
    // raises.
    c.method("_removeEventOrder", &mc::removeEventOrder, "port"_a = none);
    // Must be reachable by name: `setupEventTimer` passes the bound method to the timer, and with
    // `debugEventTimer` a test calls it directly.
    c.method("_eventTimerCallback", &mc::eventTimerCallback, "Event timer callback");
    // Answers a pair: the seven display fields and a description. Without an `iodd`, a device
    // event gets an empty name and description, as its texts come only from there.
    c.method("_parseEvent", &mc::parseEvent, "drvev"_a, "dioEvent"_a, "iodd"_a = none);
    c.method("_processWaitEvent", &mc::processWaitEvent, "port"_a, "drvev"_a, "dioEvent"_a);
    c.method("_checkLock", &mc::checkLock);
    // `disconnect` is only handed on to `_stopEventCallback`. `setupEventTimer` and the period
    // setters leave it False, which marks a stop while the master stays in use.
    c.method("_stopEventTimer", &mc::stopEventTimer, "Stop event timer", "disconnect"_a = false);
    c.method("_isEventCollectionEnabled", &mc::isEventCollectionEnabled);
    c.method("_setupEventTimer", &mc::setupEventTimer);
    // `setupEventTimer` calls this through `self` after making a timer, so a driver subclass can
    // add its own start step by overriding it.
    c.method("_startEventCallback", &mc::doNothing);
    c.method("_stopEventCallback", &mc::stopEventCallback, "disconnect"_a = false);
    c.method("_disconnectDefault", &mc::disconnectDefault,
             "Default disconnect actions to be called within disconnect.", "ports"_a, "options"_a = none, "check"_a = false,
             "iodd"_a = none, "defMode"_a = none);
    c.method("_disconnectMaster", &mc::disconnectMaster, "options"_a = none, "force"_a = false,
             "removeDriverOrigin"_a = false, "checkOnly"_a = false);
    c.method("_getPorts", &mc::getPorts, "onlyConnected"_a = none);
    c.method("_parsePorts", &mc::parsePorts, "ports"_a, "data"_a = none);
    c.method("_getStat", &mc::getStat, "port"_a);

    c.staticmethod("getDefaultEventCheckPeriod", &mc::defaultEventCheckPeriod, "Return default event check period (secs)");
    // Static, yet asked through `self`, so a subclass can set its own limit. A false value such as
    // 0 means that the master has no events, and setting a period then raises.
    c.staticmethod("getMinEventCheckPeriod", &mc::minEventCheckPeriod, "Return min. event check period (secs)");
    // When this is true, `nextRead` stops after the first event, so a tick handles one event at
    // most and the rest wait for later ticks.
    c.staticmethod("isSpeedSlow", &mc::isSpeedSlow, "Return True if master communication is slow.");
    // `events` is a plain table or a (plain, masked) pair. A masked key (0x1800, 0xFF00) matches
    // code 0x1805, and a "%s" in its text receives the remaining bits, 5. The plain table is asked
    // only when no masked entry gave a name; an unknown code gives "".
    c.staticmethod("getMasterEventNameEx", &mc::getMasterEventNameEx, "events"_a, "code"_a, "mode"_a = none);
    c.staticmethod("_hasIolink", &mc::hasIolink, "mode"_a);
    c.staticmethod("getIdentName", &mc::getIdentName, "index"_a, "var"_a = none);
    c.staticmethod("checkValidationCfg", &mc::checkValidationCfg, "inspLevel"_a, "vid"_a, "did"_a);
    c.staticmethod("getBoolValue", &mc::getBoolValue, "val"_a);
    c.staticmethod("_processMasterStdEventsState", &mc::processMasterStdEventsState, "mode"_a, "code"_a,
                   "instance"_a, "address"_a, "port"_a, "wrongDevice"_a, "lostDevice"_a);
    c.staticmethod("_processMasterTmgEventsState", &mc::processMasterTmgEventsState, "mode"_a, "code"_a,
                   "instance"_a, "address"_a, "port"_a, "wrongDevice"_a, "lostDevice"_a);
    // The vendor table operations from here on take no `self`, so they can be called on the class
    // without a master object.
    c.staticmethod("clearVendorList", &mc::clearVendorList);
    c.staticmethod("_readVendorList", &mc::readVendorList);
    c.staticmethod("isSinglePortRet", &mc::isSinglePortRet, "ret"_a, "ports"_a);
    c.staticmethod("_readVendorListEx", &mc::readVendorListEx, "file"_a = none, "path"_a = none);
    c.staticmethod("deleteUserVendorList", &mc::deleteUserVendorList);
    c.staticmethod("_updateVendorList", &mc::updateVendorList, "checkOnly"_a = false);
}

}  // namespace corvanebase
