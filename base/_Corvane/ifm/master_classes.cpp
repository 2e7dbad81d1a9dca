// ifm: the class statement of the protocol master IfmMasterDriver.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane {

// Builds the Python class entry by entry on one class statement: class strings first, then the
// commands, methods and static methods, and create() at the end. Each entry ties a Python name to
// a C++ function of ifm::master and names its arguments. The functions in master_data.cpp call
// each other through these Python names, so a name, an argument name or a default changed here
// alters behaviour there without any compile error.
void defineIfmMasterDriver(py::module_ &m) {
    using namespace ifm::master;
    const auto none = py::none();
    // Fetched before the class statement because enum members of IoddMasterDriver serve as
    // argument defaults below. That class and its nested enums must therefore be in place when
    // this function runs, or the attribute lookup raises.
    O core = moduleAttr("IoddMasterDriver");
    // The base is given as a string, so a misspelled base name compiles and shows up only at run
    // time.
    ClassStatement cls(m, "IfmMasterDriver", basesOf({"CommonMasterDriver"}), "ifm master communication driver.");
    cls.attr("STR_IOT_SETUP", py::str("iotsetup"));
    // The slashes are part of the values: this one has them at both ends, the device string only
    // at its end, and the other three strings have none.
    cls.attr("STR_IOLINK_MASTER", py::str("/iolinkmaster/"));
    cls.attr("STR_IOLINK_EVENT", py::str("iolinkevent"));
    cls.attr("STR_IOLINK_DEVICE", py::str("iolinkdevice/"));
    cls.attr("STR_COUNTER", py::str("counter"));
    defineCommands(cls);

    // None of the arguments has a default, so a caller has to pass all five, even when a value is
    // None.
    cls.init(&init, "baseDrv"_a, "address"_a, "options"_a, "connect"_a, "numPorts"_a);
    cls.method("isWrongDevice", &isWrongDevice, "iodd"_a);
    // Argument names are matched to the C++ parameters by position after self, and nothing checks
    // that the two sides agree. Reordering parameters in the C++ function means reordering this
    // list too.
    cls.method("getPortMode", &getPortMode, "port"_a, "noLock"_a = false);
    cls.method("getPortConfig", &getPortConfig, "port"_a, "noLock"_a = false);
    // Looked up once and shared as the dsCfg default of setPortConfig and
    // _checkAndReactivateIolinkMode, so both start from the same data storage setting.
    O dsDisabled = core.attr("DataStorageCfg").attr("DISABLED");
    // Only port is required. The defaults are turned into Python objects when this statement runs,
    // so rebinding an enum member on IoddMasterDriver later does not change them.
    cls.method("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = none, "pinDIO"_a = none, "inBytes"_a = 32,
               "outBytes"_a = 32, "dsCfg"_a = dsDisabled, "iolVer"_a = core.attr("IolVersion").attr("IOL_11"),
               "inspLevel"_a = core.attr("InspectionLevel").attr("NO_CHECK"), "vid"_a = 0, "did"_a = 0,
               "lastPort"_a = true, "noLock"_a = false, "check"_a = true);
    // Python's range(16, 25) excludes its end, so the default covers indexes 16 to 24, nine in
    // all. The one object is shared by all calls and walked again for each port, which works
    // because a range is immutable and can be iterated repeatedly; a generator would be used up
    // after the first port. The type object is borrowed since this code does not own a reference
    // to it.
    O identRange = py::reinterpret_borrow<O>((PyObject *)&PyRange_Type)(16, 25);
    cls.method("getDeviceInfo", &getDeviceInfo, "ports"_a = none, "identIndexes"_a = identRange, "logger"_a = none);
    // The using directive makes the names of ifm::master visible as if declared in corvane, which
    // hides a global read or write from the system headers. The same holds for the write entry
    // below.
    cls.method("read", &read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = none, "iodd"_a = none,
               "noLock"_a = false);
    // Only two names are listed although the C++ function has a further py::args parameter:
    // additional positional arguments are collected there and passed on to the port selection.
    cls.method("prepareMultiData", &prepareMultiData, "func"_a, "globalColl"_a);
    cls.method("readMultiData", &readMultiData, "coll"_a, "globalColl"_a);
    // Unlike read, subIdx and stat have no default here. Passing None for stat is still accepted,
    // as the function then fetches one for the port.
    cls.method("write", &write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = none);
    cls.method("readEvent", &readEvent, "port"_a = none, "stat"_a = none, "timeout"_a = 0);
    cls.method("readProcessData", &readProcessData, "ports"_a, "stat"_a, "noLock"_a = false);
    cls.method("writeProcessData", &writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("transferProcessData", &transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("getWriteProcessData", &getWriteProcessData, "ports"_a, "stat"_a);
    cls.method("readDigitalInput", &readDigitalInput, "ports"_a, "stat"_a);
    cls.method("writeDigitalOutput", &writeDigitalOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteDigitalOutput", &getWriteDigitalOutput, "ports"_a, "stat"_a);
    cls.method("readSioInput", &readSioInput, "ports"_a, "stat"_a);
    cls.method("writeSioOutput", &writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteSioOutput", &getWriteSioOutput, "ports"_a, "stat"_a);
    cls.method("getDataStorage", &getDataStorage, "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &setDataStorage, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
               "ds0"_a, "iodd"_a = none);
    cls.method("dataStorageCommand", &dataStorageCommand, "port"_a, "cmd"_a, "iodd"_a = none);
    cls.method("getStreamingSpec", &getStreamingSpec);
    cls.method("streamProcessDataStartCmd", &streamProcessDataStartCmd, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = none);
    cls.method("parseStreamProcessDataCmd", &parseStreamProcessDataCmd, "data"_a, "finish"_a);
    cls.method("streamProcessDataStopCmd", &streamProcessDataStopCmd);
    // From here on most entries are internal ones, with a leading underscore in Python and none in
    // C++. Where the plain C++ name already belongs to a public method, the internal function has
    // the suffix Ports, as in readProcessDataPorts behind _readProcessData.
    cls.method("_readPortModes", &readPortModes);
    cls.method("_getEventPorts", &getEventPorts, "port"_a);
    cls.method("_getStatusEventAvailableDirect", &getStatusEventAvailableDirect, "port"_a = none);
    cls.method("_getNumPorts", &getNumPorts, "options"_a = none);
    cls.method("_getDsMode", &getDsMode, "port"_a, "base"_a, "stat"_a, "noLock"_a = false, "statusOk"_a = none);
    cls.method("_isPortActive", &isPortActive, "port"_a, "noLock"_a = false);
    cls.method("_getMasterCycleTime", &getMasterCycleTime, "port"_a, "noLock"_a = false);
    cls.method("_getPortStatus", &getPortStatus, "port"_a, "noLock"_a = false);
    // The outBytes default of 32 equals the one in setPortConfig; keep the two in step so that
    // both describe the same port setup when the argument is omitted.
    cls.method("_checkAndReactivateIolinkMode", &checkAndReactivateIolinkMode, "port"_a, "portMode"_a,
               "dsCfg"_a = dsDisabled, "outBytes"_a = 32, "checkConn"_a = false, "noLock"_a = false);
    cls.method("_readDsChunkSize", &readDsChunkSize, "port"_a, "base"_a, "stat"_a);
    cls.method("_readDataStorage", &readDataStorage, "port"_a, "iodd"_a = none);
    cls.method("_writeDataStorage", &writeDataStorage, "port"_a, "data"_a, "iodd"_a = none);
    cls.method("_activatePorts", &activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
    // readProcessData omits adr and so depends on the default "pdin"; changing it would change
    // what the public method reads. getWriteProcessData passes "pdout" explicitly.
    cls.method("_readProcessData", &readProcessDataPorts, "ports"_a, "stat"_a, "adr"_a = "pdin", "noLock"_a = false,
               "pdSel"_a = 1);
    cls.method("_writeProcessData", &writeProcessDataPorts, "ports"_a, "pdOut"_a, "stat"_a);
    // The default adr does two jobs: it is the last part of the address, and its "pin2" prefix
    // makes the function use the port address and take the value undecoded. readDigitalInput
    // relies on it.
    cls.method("_readDigitalInput", &readDigitalInputPorts, "ports"_a, "stat"_a, "adr"_a = "pin2in");
    // writeDigitalOutput relies on this default, while writeSioOutput passes "pdout" and thereby
    // gets the hex byte form instead of a plain number.
    cls.method("_writeDigitalOutput", &writeDigitalOutputPorts, "ports"_a, "value"_a, "stat"_a, "adr"_a = "pin2out");
    // The timer, smob and event subscription entries that follow share the same defaults for auth
    // and cid, None and -1.
    cls.method("_getTimerInterval", &getTimerInterval, "idx"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_setTimerInterval", &setTimerInterval, "idx"_a, "intervalMs"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1);
    cls.method("_getTimerSubscriptionInfo", &getTimerSubscriptionInfo, "idx"_a, "callbackAddr"_a, "stat"_a,
               "auth"_a = none, "cid"_a = -1);
    cls.method("_subscribeTimer", &subscribeTimer, "idx"_a, "callbackAddr"_a, "adrs"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1);
    cls.method("_unsubscribeTimer", &unsubscribeTimer, "idx"_a, "callbackAddr"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1, "check"_a = false);
    cls.method("_setSmobAddr", &setSmobAddr, "callbackAddr"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_setSmobInterval", &setSmobInterval, "intervalMs"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_enableSmobPort", &enableSmobPort, "port"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_disableSmobPort", &disableSmobPort, "port"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_setSmobSendData", &setSmobSendData, "port"_a, "value"_a, "stat"_a, "auth"_a = none, "cid"_a = -1);
    cls.method("_getIolEventsSubscriptionInfo", &getIolEventsSubscriptionInfo, "port"_a, "callbackAddr"_a, "stat"_a,
               "auth"_a = none, "cid"_a = -1);
    cls.method("_subscribeIolEvents", &subscribeIolEvents, "port"_a, "callbackAddr"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1);
    cls.method("_unsubscribeIolEvents", &unsubscribeIolEvents, "port"_a, "callbackAddr"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1);
    cls.method("_getTree", &getTree, "auth"_a = none, "cid"_a = -1);
    // The closing string has no _a suffix, so it is the help text of the method and not another
    // argument.
    cls.method("_getTlgValueNotAvail", &getTlgValueNotAvail, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none,
               "cid"_a = -1, "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0,
               "Return value or None if service not available");
    cls.method("_getTlgValueNotExist", &getTlgValueNotExist, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none,
               "cid"_a = -1, "iodd"_a = none, "noLock"_a = false, "Return value or None if service not existing");
    // noneCode is required and stands before data, so positional calls differ from _getTlgValue
    // from the third argument on.
    cls.method("_getTlgValueWithNoneCode", &getTlgValueWithNoneCode, "adr"_a, "stat"_a, "noneCode"_a,
               "data"_a = none, "auth"_a = none, "cid"_a = -1, "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0,
               "Return value or None if code is noneCode");
    cls.method("_getTlgTreeValue", &getTlgTreeValue, "name"_a, "adr"_a, "stat"_a, "auth"_a = none, "cid"_a = -1,
               "raw"_a = false, "check"_a = true);
    // read skips data, auth and cid and passes iodd and noLock by keyword. Renaming either of them
    // here makes that call fail at run time with a TypeError.
    cls.method("_getTlgValue", &getTlgValue, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none, "cid"_a = -1,
               "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0);
    cls.method("_getTlgMultiTreeValues", &getTlgMultiTreeValues, "name"_a, "adrs"_a, "stat"_a, "auth"_a = none,
               "cid"_a = -1, "base"_a = "", "strip"_a = none, "raw"_a = false);
    // readMultiData passes only adrs and stat and then looks up each value by the address it sent.
    // With the default base and strip, the result must therefore be keyed by the unchanged
    // addresses.
    cls.method("_getTlgMulti", &getTlgMulti, "adrs"_a, "stat"_a, "auth"_a = none, "cid"_a = -1, "base"_a = "",
               "strip"_a = none, "iodd"_a = none, "noLock"_a = false);
    cls.method("_getTlgData", &getTlgData, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none, "cid"_a = -1,
               "iodd"_a = none, "noLock"_a = false);
    cls.method("_setTlgValueNotExist", &setTlgValueNotExist, "adr"_a, "stat"_a, "value"_a, "auth"_a = none,
               "cid"_a = -1, "duration"_a = none, "iodd"_a = none, "noLock"_a = false);
    cls.method("_setTlgValueWithNoneCode", &setTlgValueWithNoneCode, "adr"_a, "stat"_a, "value"_a, "noneCode"_a,
               "auth"_a = none, "cid"_a = -1, "duration"_a = none, "iodd"_a = none, "noLock"_a = false,
               "Set new value and check if code is noneCode");
    // Called by the process data and SIO writers with text that is already hex, whereas the pin 2
    // writer hands a number to _setTlgValue.
    cls.method("_setTlgValueStr", &setTlgValueStr, "adr"_a, "stat"_a, "value"_a, "auth"_a = none, "cid"_a = -1,
               "duration"_a = none, "iodd"_a = none, "noLock"_a = false);
    cls.method("_setTlgTreeValue", &setTlgTreeValue, "name"_a, "adr"_a, "stat"_a, "value"_a, "auth"_a = none,
               "cid"_a = -1);
    cls.method("_setTlgValue", &setTlgValue, "adr"_a, "stat"_a, "value"_a, "auth"_a = none, "cid"_a = -1,
               "duration"_a = none, "iodd"_a = none, "noLock"_a = false);
    cls.method("_getTlg", &getTlg, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none, "cid"_a = -1, "iodd"_a = none,
               "noLock"_a = false, "timeout"_a = 0);
    cls.method("__repr__", &repr, "Returns the object data in JSON format");
    // Static entries receive no self, so their argument lists match the C++ parameters from the
    // first one on.
    cls.staticmethod("isMasterEventCode", &isMasterEventCode, "code"_a);
    cls.staticmethod("getMasterEventName", &getMasterEventName, "code"_a, "mode"_a = none);
    cls.staticmethod("getMasterEventDef", &getMasterEventDef);
    cls.staticmethod("multiDataCapabilities", &multiDataCapabilities);
    cls.staticmethod("_getIolEventAdr", &getIolEventAdr, "port"_a);
    cls.staticmethod("_getPortEventAdr", &getPortEventAdr, "port"_a);
    cls.staticmethod("_getTimerIntervalAdr", &getTimerIntervalAdr, "idx"_a);
    cls.staticmethod("_getTimerCounterAdr", &getTimerCounterAdr, "idx"_a);
    cls.staticmethod("_getTimerAdr", &getTimerAdr, "idx"_a);
    cls.staticmethod("_getSmobAdr", &getSmobAdr);
    cls.staticmethod("_getIotSetupAdr", &getIotSetupAdr);
    cls.staticmethod("_getPdInAdrs", &getPdInAdrs, "ports"_a);
    // Has to stay static, like _getPortAdr: the address helpers in master_data.cpp call both on
    // the class itself with nothing but the port.
    cls.staticmethod("_getDevAdr", &getDevAdr, "port"_a);
    cls.staticmethod("_getDsAdr", &getDsAdr, "port"_a);
    cls.staticmethod("_getPortAdr", &getPortAdr, "port"_a);
    cls.staticmethod("_parseAdrPort", &parseAdrPort, "key"_a, "prefixlen"_a);
    // Comes last, after every entry has been handed to cls; new entries belong above it.
    cls.create();
}

}  // namespace corvane
