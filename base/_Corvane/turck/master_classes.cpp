// Turck over IP: the class statement of TurckIpMasterDriver and its command set.
#include "_Corvane/turck/turck.hpp"

using namespace pybind11::literals;

namespace corvane {

namespace {

// Builds the Python class TurckIpMasterDriver by binding the functions of turck::master to their
// Python names, with argument names and defaults, and creating the class at the end. The default
// objects are made once, while the class is being defined, and shared by later calls. The
// underscore names matter as much as the public ones: the C++ code calls many of its own
// operations through `self` by these strings, so a renamed entry fails only when it is called. The
// event tables are attached as a class attribute.
py::tuple turckMasterEvents() {
    py::dict codes;
    codes[py::int_(0xFFE1)] = "Address increment error";
    codes[py::int_(0xFFE2)] = "Access outside PD length";
    codes[py::int_(0xFFE3)] = "Incomplete PD length";
    codes[py::int_(0xFFE4)] = "Read at input length 0";
    codes[py::int_(0xFFE5)] = "Write at output length 0";
    codes[py::int_(0xFF21)] = "Device (re-)connected, perhaps port configuration changed";
    codes[py::int_(0xFF22)] = "Device communication lost - connect device";
    codes[py::int_(0xFF23)] = "Data storage identification mismatch - Device exchange";
    codes[py::int_(0xFF24)] = "Data storage buffer overflow - Device exchange";
    codes[py::int_(0xFF25)] = "Data storage parameter access denied - Unlock Data storage lock";
    codes[py::int_(0xFF31)] = "Incorrect event signalling";
    codes[py::int_(0xFF91)] = "Data storage upload request";
    py::dict masked;
    // The key pairs a value with a mask: 0xC010 & 0xF000 is 0xC000, so a whole range of codes
    // shares one text, with %s left open for the index. The exact codes above all begin with 0xFF
    // and fall into neither range.
    masked[py::make_tuple(0xC000, 0xF000)] = "ISDU write error with index %s";
    masked[py::make_tuple(0xD000, 0xF000)] = "ISDU read error with index %s";
    return py::make_tuple(codes, masked);
}

}  // namespace

void defineTurckIpMasterDriver(py::module_ &m) {
    namespace t = turck::master;
    // The order of the bases counts: Python looks in TcpMasterDriver before CommonMasterDriver for
    // a name that this class does not define.
    ClassStatement cls(m, "TurckIpMasterDriver", basesOf({"TcpMasterDriver", "CommonMasterDriver"}),
                       "Turck IP master.");
    cls.attr("_masterEventsOwn", turckMasterEvents());
    turck::defineCommands(cls);
    py::object none = py::none();
    cls.init(&t::init, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.tiedMethod("connect", &t::connect, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    cls.tiedMethod("disconnect", &t::disconnect, "options"_a = none, "force"_a = false, "removeDriverOrigin"_a = false,
               "check"_a = false);
    // Calls `readFirmwareVer`, `_readGomString`, `_readGomInt`, `_readGomRevision`,
    // `_readMasterTagName` and `_readMasterMac` by the names bound here.
    cls.method("getMasterInfo", &t::getMasterInfo);
    // `stat` has no default, so a caller without statistics has to pass None.
    cls.method("readFirmwareVer", &t::readFirmwareVer, "stat"_a);
    cls.method("isWrongDevice", &t::isWrongDevice, "iodd"_a);
    cls.method("getPortMode", &t::getPortMode, "port"_a, "noLock"_a = false);
    cls.method("getPortConfig", &t::getPortConfig, "port"_a, "noLock"_a = false);
    cls.method("getPortConfigs", &t::getPortConfigs, "noLock"_a = false);
    // These defaults are looked up while the class is being defined, so the three enumerations
    // must already exist at that point.
    py::object dsDisabled = moduleAttr("IoddMasterDriver").attr("DataStorageCfg").attr("DISABLED");
    py::object iol11 = moduleAttr("IoddMasterDriver").attr("IolVersion").attr("IOL_11");
    py::object noCheck = moduleAttr("IoddMasterDriver").attr("InspectionLevel").attr("NO_CHECK");
    // Called with a port alone, this asks for 32 bytes in each direction, data storage disabled,
    // IO-Link 1.1 and no device check, with vendor and device id 0.
    cls.method("setPortConfig", &t::setPortConfig, "port"_a, "pinCQ"_a = none, "pinDIO"_a = none, "inBytes"_a = 32,
               "outBytes"_a = 32, "dsCfg"_a = dsDisabled, "iolVer"_a = iol11, "inspLevel"_a = noCheck, "vid"_a = 0,
               "did"_a = 0, "lastPort"_a = true, "noLock"_a = false, "check"_a = true);
    // The end is exclusive, so this covers 16 to 24, including 0x10 and 0x12, whose failure ends
    // the reading of a port. A range can be iterated again on each call, which a generator as a
    // shared default could not.
    py::object identRange = py::module_::import("builtins").attr("range")(16, 25);
    cls.method("getDeviceInfo", &t::getDeviceInfo, "ports"_a = none, "identIndexes"_a = identRange,
               "logger"_a = none);
    // With `stat` left at None no duration is recorded. `iodd` is handed on to the exceptions
    // raised for device errors.
    cls.method("read", &t::read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = none, "iodd"_a = none,
               "noLock"_a = false);
    // Unlike read, `subIdx` and `stat` must be given: a write has no implied subindex, and None
    // has to be passed to skip the statistics.
    cls.method("write", &t::write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = none);
    // The index default is a one-byte bytes object, 0x37, which is 55 and not the decimal 37 that
    // readMasterMac passes as a number.
    cls.method("readAllPDin", &t::readAllPDin, "ports"_a, "stat"_a, "pdPorts"_a = none, "idx"_a = py::bytes("\x37", 1));
    // isPortActive and checkAndReactivateIolinkMode pass just the port and rely on the default of
    // `noLock`; read passes both.
    cls.method("readIdent", &t::readIdent, "port"_a, "noLock"_a = false);
    cls.tiedMethod("readPage1", &t::readPage1, "port"_a, "iodd"_a = none, "noneIfException"_a = false,
               "noLock"_a = false);
    // As for readAllPDin, the index is a bytes object of length one, here 0x07.
    cls.method("readProcessData", &t::readProcessData, "ports"_a, "stat"_a, "noLock"_a = false,
               "idx"_a = py::bytes("\x07", 1));
    cls.method("writeProcessData", &t::writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("transferProcessData", &t::transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("getWriteProcessData", &t::getWriteProcessData, "ports"_a, "stat"_a);
    cls.method("readDigitalInput", &t::readDigitalInput, "ports"_a, "stat"_a);
    cls.method("readSioInput", &t::readSioInput, "ports"_a, "stat"_a);
    cls.method("writeDigitalOutput", &t::writeDigitalOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("writeSioOutput", &t::writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteDigitalOutput", &t::getWriteDigitalOutput, "ports"_a, "stat"_a);
    cls.method("getWriteSioOutput", &t::getWriteSioOutput, "ports"_a, "stat"_a);
    cls.method("writeAllPDout", &t::writeAllPDout, "portsPd"_a, "pdOut"_a, "portsDo"_a, "sout"_a, "dout"_a,
               "stat"_a);
    t::addDataRefusals(cls);
    cls.method("prepareMultiData", &t::prepareMultiData, "func"_a, "globalColl"_a);
    cls.method("readMultiData", &t::readMultiData, "coll"_a, "globalColl"_a);
    cls.method("writeMultiData", &t::writeMultiData, "coll"_a, "globalColl"_a, "values"_a, "mode"_a);
    cls.method("getStreamingSpec", &t::getStreamingSpec);
    cls.method("streamProcessDataStartCmd", &t::streamProcessDataStartCmd, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = none);
    t::addStreamRefusals(cls);
    cls.method("getStatusEventAvailable", &t::getStatusEventAvailable, "port"_a = none);
    cls.method("readEvent", &t::readEvent, "port"_a = none, "stat"_a = none, "timeout"_a = 0, "store"_a = false);
    cls.method("isMasterEventCode", &t::isMasterEventCode, "code"_a);
    cls.method("getMasterEventName", &t::getMasterEventName, "code"_a, "mode"_a = none);
    // Both names are bound to the same function, so switching event checking off and on makes no
    // difference for this master.
    cls.method("disableEventChecking", &t::eventCheckingNoop);
    cls.method("enableEventChecking", &t::eventCheckingNoop);
    cls.method("_activateReadPortModes", &t::activateReadPortModes, "noLock"_a);
    cls.method("_activateSetPortConfigs", &t::activateSetPortConfigs, "ports"_a, "portMode"_a, "dscfg"_a, "logger"_a,
               "noLock"_a);
    cls.method("_activateDeactivatePorts", &t::activateDeactivatePorts, "ports"_a, "noLock"_a);
    // The result is a tuple of active flag, device id and text. A caller testing the tuple itself
    // would find it true for an inactive port too.
    cls.method("_isPortActive", &t::isPortActive, "port"_a, "noLock"_a = false);
    // The arguments after `port` keep the call signature; the bound function uses the port alone.
    cls.method("_checkAndReactivateIolinkMode", &t::checkAndReactivateIolinkMode, "port"_a, "portMode"_a,
               "dsCfg"_a = dsDisabled, "outBytes"_a = 32, "checkConn"_a = false, "noLock"_a = false);
    // read reaches this function and `_readBack` through these names, passing the arguments by
    // position, so their order has to stay the same in both places.
    cls.method("_setRead", &t::setRead, "gom"_a, "port"_a, "index"_a, "subIdx"_a, "iodd"_a);
    // readBackAsCalled passes false for `errNone` itself; a changed default here must be changed
    // there too. With true, a missing or failed result gives None instead of an exception.
    cls.method("_readBack", &t::readBack, "gom"_a, "port"_a, "index"_a, "subIdx"_a, "iodd"_a, "errNone"_a = false);
    cls.method("_readAllPdData", &t::readAllPdData, "idx"_a);
    cls.method("_checkPdInLen", &t::checkPdInLen, "ports"_a);
    cls.method("_startEventCallback", &t::startEventCallback);
    cls.method("_stopEventCallback", &t::stopEventCallback, "disconnect"_a = false);
    cls.method("_startConnRefresh", &t::startConnRefresh);
    cls.method("_stopConnRefresh", &t::stopConnRefresh);
    cls.method("_readEventFromHistory", &t::readEventFromHistory, "port"_a, "stat"_a, "store"_a = false);
    cls.method("_getStatusEventAvailableDirect", &t::getStatusEventAvailableDirect, "port"_a = none);
    cls.staticmethod("multiDataCapabilities", &t::multiDataCapabilities);
    cls.staticmethod("_processMasterEventsState", &t::processMasterEventsState, "mode"_a, "code"_a, "instance"_a,
                     "address"_a, "port"_a, "wrongDevice"_a, "lostDevice"_a);
    cls.method("_checkRefreshConnection", &t::checkRefreshConnection);
    cls.method("_readEventHist", &t::readEventHist);
    // The parsers are static: they work on the values handed in and need no connected master.
    cls.staticmethod("_parseEventHist", &t::parseEventHist, "now"_a, "t"_a, "r"_a);
    cls.staticmethod("_parseRawEvent", &t::parseRawEvent, "data"_a, "port"_a, "address"_a, "eventCounters"_a);
    cls.method("_readEventsActive", &t::readEventsActive);
    cls.method("_activatePorts", &t::activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
    cls.method("_readPortData", &t::readPortData, "stat"_a = none, "noLock"_a = false);
    cls.method("_readMasterTagName", &t::readMasterTagName, "stat"_a);
    cls.method("_getNumPorts", &t::getNumPorts, "options"_a = none);
    // Without `stat` the MAC is read but not counted; getMasterInfo passes the statistics object
    // for port -1.
    cls.method("_readMasterMac", &t::readMasterMac, "stat"_a = none);
    cls.method("_readNetCfg", &t::readNetCfg, "stat"_a = none);
    cls.method("_readDiagWrongDev", &t::readDiagWrongDev, "port"_a, "stat"_a = none);
    cls.method("_readDiag", &t::readDiag, "port"_a, "stat"_a = none);
    cls.method("_readStatisticsStatusPreop", &t::readStatisticsStatusPreop, "port"_a, "stat"_a = none);
    cls.method("_readStatisticsStatusDataLink", &t::readStatisticsStatusDataLink, "port"_a, "stat"_a = none);
    cls.method("_readStatistics", &t::readStatistics, "port"_a, "stat"_a = none);
    // The three readers hand `stat` on to `_readGom`, where None means that no duration is added.
    cls.method("_readGomString", &t::readGomString, "gom"_a, "stat"_a = none);
    cls.method("_readGomInt", &t::readGomInt, "gom"_a, "stat"_a = none);
    cls.method("_readGomRevision", &t::readGomRevision, "gom"_a, "stat"_a = none);
    // readGomAsCalled repeats these defaults in C++ for the ISDU polling, so the two must be
    // changed together. With `noLock` true the caller has to hold `_threadLock` already.
    cls.method("_readGom", &t::readGom, "gom"_a, "stat"_a = none, "port"_a = 0, "retString"_a = false,
               "noLock"_a = false);
    // The defaults of `stat` and `port` are repeated in writeGomAsCalled. There is no `noLock`
    // here: a write takes `_threadLock` itself, so a caller must not hold it unless the lock is
    // reentrant.
    cls.method("_writeGom", &t::writeGom, "gom"_a, "data"_a, "stat"_a = none, "port"_a = 0);
    // Sends the short request without object code, port or data; `idx` is a number here.
    cls.method("_readIdx", &t::readIdx, "idx"_a, "stat"_a = none, "retString"_a = false);
    staticDriverNameOf(cls, "TurckIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TurckIpBaseDriver");
    staticClassRef(cls, "getDriverType", "TurckIp");
    cls.staticmethod("getMasterEventDef", &t::getMasterEventDef);
    cls.staticmethod("_decodePortConfig", &t::decodePortConfig, "pr"_a, "oe"_a, "data"_a);
    cls.staticmethod("_encodePortConfig", &t::encodePortConfig, "data"_a, "pinCQ"_a, "pinDIO"_a, "dsCfg"_a,
                     "iolVer"_a, "inspLevel"_a, "vid"_a, "did"_a);
    // Static, since building a request block needs no connection. `id` is a bytes object: 03 for a
    // read, 02 for a write.
    cls.staticmethod("_rwIdent", &t::rwIdent, "port"_a, "index"_a, "subIdx"_a, "id"_a);
    cls.method("__repr__", &t::repr, "Returns the object data in JSON format");
    // Has to stay last: the calls above only collect the class's contents, and this one creates
    // the class from them.
    cls.create();
}

}  // namespace corvane
