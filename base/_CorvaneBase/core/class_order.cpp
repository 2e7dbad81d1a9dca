// The order of definition of each class body of the framework. The operations of a
// class come together from several folders (see contrib.hpp), each adding its own in
// turn; the class lists its class tables, nested classes and operations in this order.
// Enum members are not listed: they keep the order in which enums.cpp places them.
#include "_CorvaneBase/core/core.hpp"

#include <stdexcept>
#include <string>

namespace corvanebase {

// Picks the list of names that belongs to the class under construction and hands it to orderAs.
// The class definitions call it after adding their last member and before create(). Exactly one
// branch is taken, and a class without a branch ends in the exception at the bottom. Whoever adds,
// renames or removes a member has to update the list here as well, because the names are plain
// strings that the compiler cannot check against the registrations.
void orderAsDefined(ClassStatement &c) {
    // The qualified name includes the outer class, so a nested class is matched as
    // "IoddMasterDriver.Mode" and not as "Mode". The comparisons cover the whole string.
    const std::string &q = c.qualname();
    if (q == "MultiDataFunc") {
        // This list holds constants only and no operation.
        c.orderAs({"MASTER", "DEVICE", "RAW", "READ", "WRITE", "PROCESS_DATA", "READ_PROCESS_DATA",
                   "WRITE_PROCESS_DATA", "DIGITAL_IO", "READ_DIGITAL_INPUT", "WRITE_DIGITAL_OUTPUT", "RW_MASK"});
    } else if (q == "DrvEnum") {
        // Two conversions from text are listed here, while DrvStrEnum below has just __str__.
        c.orderAs({"__str__", "fromStr", "_fromStr"});
    } else if (q == "DrvStrEnum") {
        c.orderAs({"__str__"});
    } else if (q == "IoddBaseDriver") {
        // Follows the sequence in which defineIoddBaseDriver adds its members: the four class
        // attributes, the constructor, then the operations up to _getSetValue. Members that come
        // from driver_options.cpp, master_registry.cpp and value_lookup.cpp are placed among the
        // others, since the list goes by class and not by source file.
        c.orderAs({"commonDrivers", "globalStat", "_basemaster", "_masterIps", "__init__", "getDriverInfo",
                   "getDriverVersion", "getMaster", "connect", "discover", "discoveryBlink", "refreshOptions",
                   "isValid", "close", "getOptions", "_getStat", "_genMasterBridge", "_registerMasterIp",
                   "_hasMasterIp", "clearMasterIps", "__del__", "__repr__", "driverName", "getMasterDriverType",
                   "exist", "optionsCopy", "getDriverOptions", "getBaseMaster", "updateDriverOptions",
                   "getModuleVersions", "isIpAddress", "_targetToAddress", "_vidToStr", "_getSetValue"});
    } else if (q == "IoddMasterBridge") {
        // The eleven names between __init__ and __repr__ match in number the None values that
        // BaseMaster passes when it builds an empty bridge.
        c.orderAs({"__init__", "address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
                   "fwVersion", "serial", "special", "__repr__"});
    } else if (q == "IoddMasterDriver") {
        // The longest list. Tables and nested classes stand before __init__, so the nested names
        // are placed ahead of the operations. Of the nested classes, IpMasterCommands, Mode,
        // DataStorageCfg and IolVersion have a branch of their own below. The others, such as
        // BaudRate or DioMode, have none, and calling this function for one of them would throw.
        c.orderAs({"_isduErrors", "isduErrorsDef", "_identNames", "_userDir", "_vendorUrl", "_vendors",
                   "_vendorsVersion", "_emptyCommands", "IpMasterCommands", "MultiDataCapabilities",
                   "MultiDataWriteMode", "BaudRate", "Mode", "DioMode", "DataStorageCfg", "DataStorageCmd",
                   "IolVersion", "InspectionLevel", "__init__", "readEvent", "logEvent", "getStatusEventAvailable",
                   "getStatusPdInvalid", "disableEventChecking", "enableEventChecking", "getEventCallback",
                   "setEventCallback", "getEventCollectionSize", "_getEventCollectionSize", "setEventCollectionSize",
                   "popEventFifo", "getEventCollection", "clearEventCollection", "registerWaitEvent", "getWaitEvent",
                   "popWaitEvent", "getWaitEventRet", "execWaitEventCommand", "getDriverInfo", "getDriverVersion",
                   "connected", "isStreamingActive", "checkWrongDevice", "getLostDeviceInfo",
                   "getCachedInspectionLevel", "hasConnectionError", "isWrongDevice", "getPortMode", "getPortConfig",
                   "setPortConfig", "getPortModes", "setPortModes", "getDeviceInfo", "getDevices", "connect",
                   "disconnect", "reconnect", "readPage1", "read", "prepareMultiData", "readMultiData",
                   "writeMultiData", "write", "readProcessData", "writeProcessData", "transferProcessData",
                   "getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
                   "readSioInput", "writeSioOutput", "getWriteSioOutput", "getStreamingSpec",
                   "streamProcessDataGetNumErrors", "streamProcessDataStart", "getStreamTable",
                   "streamProcessDataEstimatedTime", "streamProcessDataStop", "readStreamProcessData",
                   "streamProcessDataStartCmd", "parseStreamProcessDataCmd", "streamProcessDataStopCmd",
                   "stopAllThreads", "getCachedMasterInfo", "getMasterInfo", "isValid", "refreshOptions",
                   "dataStorageCommand", "getDataStorage", "setDataStorage", "isMasterEventCode", "getMasterEventDef",
                   "getMasterEventName", "getIoddMasterBridge", "eventCheckPeriod", "_streamProcessDataStopTime",
                   "_setEventCallback", "_setEventCollectionSize", "_setEventCheckPeriod", "updateEventSettings",
                   "_hasData", "_checkRefreshConnection", "_getWrongDeviceInfo", "_connectStat", "_setCachedInspLevel",
                   "_getWaitEvent", "_popWaitEvent", "_addEventOrder", "_removeEventOrder", "_eventTimerCallback",
                   "_pdStreamTimerCallback", "_parseEvent", "_processWaitEvent", "_checkLock", "_stopEventTimer",
                   "_isEventCollectionEnabled", "_setupEventTimer", "_startEventCallback", "_stopEventCallback",
                   "_checkStreamSetup", "_stopPdStreamTimer", "_preparePdStream", "_disconnectDefault",
                   "_disconnectMaster", "_getPorts", "_isMultiPorts", "_parsePorts", "_getStat", "driverName",
                   "getBaseDriverType", "getDriverType", "getDefaultEventCheckPeriod", "getMinEventCheckPeriod",
                   "multiDataCapabilities", "isSpeedSlow", "getMasterEventNameEx", "_hasIolink", "_isMultiPortVar",
                   "getIdentName", "checkValidationCfg", "_decodeDS", "_encodeDS", "getBoolValue", "_getMultiDataPort",
                   "_processMasterStdEventsState", "_processMasterTmgEventsState", "clearVendorList", "_readVendorList",
                   "isSinglePortRet", "_readVendorListEx", "deleteUserVendorList", "_updateVendorList"});
    } else if (q == "IoddMasterDriver.IpMasterCommands") {
        // The same operation name stands in the IoddBaseDriver list. The two do not affect each
        // other, as each list applies to one class.
        c.orderAs({"discoveryBlink"});
    } else if (q == "IoddMasterDriver.Mode") {
        // Only the added operations are named for this nested class; its members keep their own
        // order, as the note at the top says.
        c.orderAs({"activated", "inactive"});
    } else if (q == "IoddMasterDriver.DataStorageCfg") {
        // As with Mode, these are the operations alone, without the members they work on.
        c.orderAs({"hasUpload", "hasUpOrDownload"});
    } else if (q == "IoddMasterDriver.IolVersion") {
        c.orderAs({"fromStr"});
    } else if (q == "Corvane") {
        // Four nested classes lead the list. EventType, EventMode and EventSource get their own
        // branches below, EventInstance does not. Many operation names recur from
        // IoddMasterDriver, for example read, write and connect, but in another sequence, so a
        // list cannot be copied from one class to the other.
        c.orderAs({"EventInstance", "EventType", "EventMode", "EventSource", "__init__", "encodePdLength",
                   "parsePdLength", "parseCycleTime", "parseCycleTimeMs", "parseIolRev", "toStr",
                   "parseDirectParameterPage", "connected", "isStreamingActive", "hasIolink", "disconnect", "connect",
                   "isValid", "getDeviceInfo", "getCachedDevIdent", "getCachedPage1", "getMasterInfo", "read", "write",
                   "readProcessData", "writeProcessData", "transferProcessData", "getWriteProcessData",
                   "setWriteProcessDataValid", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
                   "readSioInput", "writeSioOutput", "getWriteSioOutput", "streamProcessDataGetNumErrors",
                   "streamProcessDataStart", "getStreamTable", "streamProcessDataEstimatedTime",
                   "streamProcessDataStop", "readEvent", "getStatusEventAvailable", "getStatusPdInvalid",
                   "getEventCollectionSize", "setEventCollectionSize", "getEventCollection", "clearEventCollection",
                   "getEventCallback", "setEventCallback", "hasIsduSupport", "_connectReadPage1", "_updateTimeout",
                   "driverName", "getBaseDriverType", "getMasterDriverType"});
    } else if (q == "Corvane.EventType") {
        // EventType and EventMode have equal lists but separate branches, so one can gain an
        // operation without changing the other.
        c.orderAs({"fromStr"});
    } else if (q == "Corvane.EventMode") {
        c.orderAs({"fromStr"});
    } else if (q == "Corvane.EventSource") {
        // Unlike its two siblings this class has no fromStr; its conversion is called fromSimple.
        c.orderAs({"fromSimple", "isMaster", "hasPort"});
    } else if (q == "BaseMaster") {
        // Names just the members that defineBaseMaster adds itself, in the same sequence.
        // Inherited operations such as isValid are left out, because they belong to the list of
        // IoddMasterDriver. An operation that BaseMaster newly replaces has to be entered here
        // too.
        c.orderAs({"__init__", "connect", "disconnect", "getEventCallback", "setEventCallback",
                   "getEventCollectionSize", "setEventCollectionSize", "getEventCollection", "clearEventCollection",
                   "registerWaitEvent", "getWaitEvent", "popWaitEvent", "getWaitEventRet", "execWaitEventCommand",
                   "eventCheckPeriod", "multiDataCapabilities", "driverName", "getIoddMasterBridge", "__repr__"});
    } else if (q == "CommonMasterDriver") {
        // The class table _masterEvents comes ahead of the constructor. _activateSetPortConfigs,
        // _activateDeactivatePorts and _updatePortCfg belong to the functions in port_config.cpp
        // and stand apart here, although that file keeps them together.
        c.orderAs({"_masterEvents", "__init__", "_didToNameCode", "getDevices", "getIoddMasterBridge",
                   "_activateReadPortModes", "_activateSetPortConfigs", "_activateDeactivatePorts", "_activatePorts",
                   "_isPortActive", "_cfgToBackupMode", "_parseDsMode", "_updatePortCfg", "_activatePortsEx",
                   "_checkAndReactivateIolinkMode", "_evModeFromRaw", "_evTypeFromRaw"});
    } else if (q == "CommonDrv") {
        // No constructor is listed. All five names also occur in the Corvane list, where their
        // place is set separately.
        c.orderAs({"hasIolink", "readProcessData", "writeProcessData", "transferProcessData", "getWriteProcessData"});
    } else if (q == "TcpListenerBaseDriver") {
        // Start and stop of the listener are placed side by side, after the constructor.
        c.orderAs({"__init__", "_startListener", "_stopListener", "_initCallbackIp"});
    } else if (q == "EthBaseDriver") {
        // exist and refreshOptions are also named for IoddBaseDriver; a class lists such a name
        // again when it has its own version.
        c.orderAs({"__init__", "exist", "refreshOptions"});
    } else if (q == "HttpBaseDriver") {
        // ReqMode is placed before the constructor, like the nested classes of IoddMasterDriver,
        // and has no branch of its own here.
        c.orderAs({"ReqMode", "__init__", "close", "isConnected", "addConnected", "removeConnected", "discover",
                   "initHttp", "getHttp", "postHttp", "deleteHttp", "_reqHttp", "_sendRcv", "_getBroadcastIP",
                   "_checkMacs", "_macThreadId", "_getMac", "_checkPing", "_pingThreadId"});
    } else if (q == "UdpBaseDriver") {
        // The discovery steps keep together: _udpDiscover first, then the two operations for its
        // results.
        c.orderAs({"__init__", "close", "initUdp", "_udpDiscover", "_processDiscoverRet", "_processDiscoverData",
                   "_clearBuffer"});
    } else if (q == "CommDriver") {
        // _processEvent is listed here and again for UsbCommDriver and IpCommDriver, so a rename
        // has to reach all three lists.
        c.orderAs({"__init__", "_processEventTmg", "_processEvent", "_processMasterEventsState", "_checkUpdateEvents",
                   "_processEventEx", "_parseTmgRawEvent", "_parseRestEvent"});
    } else if (q == "UsbCommDriver") {
        // These are the four operations that addUsbCommDriverOpsImpl registers, in the same
        // sequence. The list has no __init__.
        c.orderAs({"_processEvent", "_processUsbMasterTmgEventsState", "_processUsbMasterStdEventsState",
                   "_getStatusEventAvailableFromBuffer"});
    } else if (q == "IpCommDriver") {
        // The first four names are the same as the whole list of IpMasterDriver below; the event
        // operations follow after them.
        c.orderAs({"__init__", "hasConnectionError", "getLostDeviceInfo", "_getWrongDeviceInfo", "_readEventBuffer",
                   "_processEvent", "_processIpMasterTmgEventsState", "_processIpMasterStdEventsState",
                   "_getStatusEventAvailableFromBuffer", "_tryGetFwVer"});
    } else if (q == "IpMasterDriver") {
        c.orderAs({"__init__", "hasConnectionError", "getLostDeviceInfo", "_getWrongDeviceInfo"});
    } else if (q == "TcpMasterDriver") {
        // The variants with Lock and NoLock in their names are separate entries, so each needs its
        // own place.
        c.orderAs({"__init__", "connect", "tcpReconnect", "connected", "disconnect", "refreshOptions", "_tcpWriteRead",
                   "_tcpWriteReadLock", "_tcpWriteReadNoLock", "_tcpWriteNoLock", "_tcpReadNoLock", "_reconnect",
                   "_connect"});
    } else if (q == "SerialBaseDriver") {
        // getMasterInfo and _getMasterInfo are two different members; the leading underscore
        // counts in the match.
        c.orderAs({"__init__", "close", "getMaster", "getMasterInfo", "_getMasterInfo", "_getSerialMasters", "exist",
                   "_usbToNameCode"});
    } else if (q == "UsbSerialMasterDriver") {
        // Shares its first letters with UsbSerial below. This does no harm, because the names are
        // compared as a whole and not by prefix.
        c.orderAs({"__init__", "connect", "connected", "disconnect", "reconnect", "refreshOptions", "getUsbMasterInfo",
                   "disableEventChecking", "enableEventChecking", "hasConnectionError", "_reconfigurePorts",
                   "_getWrongDeviceInfo", "_readEventBuffer"});
    } else if (q == "UsbSerial") {
        // Lists connected and disconnect ahead of connect, whereas UsbSerialMasterDriver starts
        // with connect.
        c.orderAs({"__init__", "connected", "disconnect", "connect", "read", "write", "_updateTimeout", "__repr__"});
    } else {
        // A class without a list stops its own definition here, before create() is reached,
        // instead of getting an arbitrary order. For a class named Foo the message reads "no order
        // of definition for class Foo".
        throw std::logic_error("no order of definition for class " + q);
    }
}

}  // namespace corvanebase
