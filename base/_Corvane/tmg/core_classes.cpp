// TMG protocol core: the class statements of TmgMasterDriver and TmgCommDriver.
#include "_Corvane/tmg/tmg.hpp"

namespace corvane {
namespace {
using namespace pybind11::literals;
namespace t = tmg;

// Builds two Python classes through ClassStatement: a statement is opened with its bases, filled
// with attributes and methods, and finished by create(). The master driver gets a nested IntEnum
// of port commands, C++ functions of the tmg namespace bound under Python names, and abstract
// methods that have only a signature. Its default arguments are read from IoddMasterDriver while
// the statement runs, so that class must already be available in the module. The communication
// driver gets nothing but its docstring.
void definePortCommand(ClassStatement &outer) {
    ClassStatement nested(outer, "PortCommand", py::make_tuple(moduleAttr("IntEnum")),
                          "Commands which are used to switch the actual state of a port via the\n"
                          "        function SM_SetCommand.\n"
                          "        Note that not all state changes are allowed at any time");
    // The numbers are written out because the sequence has a gap: 2 is unused, so SIO_INPUT is 3
    // and PortCommand(2) raises ValueError. As IntEnum members they compare equal to plain
    // integers, for example OPERATE == 8.
    const std::pair<const char *, int> members[] = {{"INACTIVE", 0},     {"IO_LINK", 1},        {"SIO_INPUT", 3},
                                                    {"SIO_OUTPUT", 4},   {"FALLBACK", 5},       {"PD_OUT_VALID", 6},
                                                    {"PD_OUT_INVALID", 7}, {"OPERATE", 8},      {"RESTART", 9}};
    // The members have to be set before create(), since an Enum collects its members from the
    // class body; attributes added afterwards would not become members.
    for (const auto &[name, value] : members) nested.attr(name, py::int_(value));
    nested.create();
}

}  // namespace

void defineTmgMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgMasterDriver", basesOf({"CommonMasterDriver"}), "TMG master communication driver.");
    definePortCommand(cls);

    // Defaults evaluated once, when the statement runs.
    py::object master = moduleAttr("IoddMasterDriver");
    // These enum members become default arguments further down. dsDisabled is used twice, in
    // setPortConfig and in _checkAndReactivateIolinkMode, so the two stay in step.
    py::object dsDisabled = master.attr("DataStorageCfg").attr("DISABLED");
    py::object iol11 = master.attr("IolVersion").attr("IOL_11");
    py::object noCheck = master.attr("InspectionLevel").attr("NO_CHECK");
    // The end of a range is exclusive, so this covers the nine indexes 16 to 24. A range cannot be
    // modified, which lets all calls share this one object as a default.
    py::object identRange = py::module_::import("builtins").attr("range")(16, 25);
    py::none none;
    // Stays empty and is handed to every abstract() call below; their signatures use only literal
    // defaults such as None, True and 0.001.
    py::dict names;

    // The quoted names are the keywords callers may use, and they must follow the order of the C++
    // parameters. Renaming one breaks keyword calls, such as those the data storage code makes
    // with iodd and retPort.
    cls.init(&t::init, "baseDrv"_a, "address"_a, "options"_a, "connect"_a, "numPorts"_a);
    cls.method("isWrongDevice", &t::isWrongDevice, "iodd"_a);
    cls.method("getPortMode", &t::getPortMode, "port"_a, "noLock"_a = false);
    cls.method("getPortConfig", &t::getPortConfig, "port"_a, "noLock"_a = false, "cqModeOnly"_a = false);
    // A call with only a port leaves both pins at None, takes 32 bytes in each direction and uses
    // NO_CHECK with vid and did at 0.
    cls.method("setPortConfig", &t::setPortConfig, "port"_a, "pinCQ"_a = none, "pinDIO"_a = none, "inBytes"_a = 32,
               "outBytes"_a = 32, "dsCfg"_a = dsDisabled, "iolVer"_a = iol11, "inspLevel"_a = noCheck, "vid"_a = 0,
               "did"_a = 0, "lastPort"_a = true, "noLock"_a = false, "check"_a = true);
    cls.method("getMode", &t::getMode, "port"_a, "noLock"_a = false);
    cls.method("getDeviceInfo", &t::getDeviceInfo, "ports"_a = none, "identIndexes"_a = identRange,
               "logger"_a = none);
    cls.method("read", &t::read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = none, "iodd"_a = none,
               "noLock"_a = false);
    // Stricter than read: subIdx and stat have no default here, and there is no noLock argument.
    cls.method("write", &t::write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = none);
    cls.method("readProcessData", &t::readProcessData, "ports"_a, "stat"_a, "noLock"_a = false);
    cls.method("writeProcessData", &t::writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("transferProcessData", &t::transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("getWriteProcessData", &t::getWriteProcessData, "ports"_a, "stat"_a,
               py::doc("Get process data out written value."));
    cls.method("readDigitalInput", &t::readDigitalInput, "ports"_a, "stat"_a);
    cls.method("writeDigitalOutput", &t::writeDigitalOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteDigitalOutput", &t::getWriteDigitalOutput, "ports"_a, "stat"_a);
    cls.method("readSioInput", &t::readSioInput, "ports"_a, "stat"_a);
    cls.method("writeSioOutput", &t::writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteSioOutput", &t::getWriteSioOutput, "ports"_a, "stat"_a);
    cls.method("prepareMultiData", &t::prepareMultiData, "func"_a, "globalColl"_a);
    cls.method("readMultiData", &t::readMultiData, "coll"_a, "globalColl"_a);
    cls.method("readAllPDin", &t::readAllPDin, "stat"_a, "pdPorts"_a);
    cls.method("writeMultiData", &t::writeMultiData, "coll"_a, "globalColl"_a, "values"_a, "mode"_a);
    cls.method("getStreamingSpec", &t::getStreamingSpec);
    cls.method("streamProcessDataStartCmd", &t::streamProcessDataStartCmd, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = none);
    cls.method("parseStreamProcessDataCmd", &t::parseStreamProcessDataCmd, "data"_a, "finish"_a);
    // An abstract entry has no C++ function behind it, so a derived driver has to supply the
    // method. Its parameters are given as Python source text, which is why self is spelled out
    // here but not for the bound methods.
    cls.abstract("clearStreamBuffer", "self", names, "Clear stream buffer.");
    cls.abstract("getStreamBuffer", "self", names, "Get stream buffer.");
    cls.method("getStatusPdInvalid", &t::getStatusPdInvalid, "port"_a,
               py::doc("Returns PD invalid of sensor status."));
    cls.method("dataStorageCommand", &t::dataStorageCommand, "port"_a, "cmd"_a, "iodd"_a = none);
    cls.abstract("getDataStorage", "self, port, iodd=None", names);
    // The parameters from vid to ds0 line up with the six items that _processDataStorageData
    // returns, and also with the arguments of _genDataStorageData.
    cls.abstract("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", names);
    cls.method("setWriteProcessDataValid", &t::setWriteProcessDataValid, "port"_a, "pdValid"_a);
    cls.method("_isPortActive", &t::isPortActive, "port"_a, "noLock"_a = false);
    cls.method("_getDioPort", &t::getDioPort, "port"_a);
    cls.method("_checkPortRet", &t::checkPortRet, "port"_a, "rport"_a);
    cls.method("_checkAndReactivateIolinkMode", &t::checkAndReactivateIolinkMode, "port"_a, "portMode"_a,
               "dsCfg"_a = dsDisabled, "outBytes"_a = 32, "checkConn"_a = false, "noLock"_a = false);
    // Bound to setPortConfigRaw, not to the function behind the public setPortConfig. The defaults
    // are plain zeros instead of enum members, and stat, noLock, detail and mode must be given.
    cls.method("_setPortConfig", &t::setPortConfigRaw, "port"_a, "stat"_a, "noLock"_a, "detail"_a, "mode"_a,
               "iolRevID"_a = 0, "dsCfg"_a = 0, "inspLevel"_a = 0, "vid"_a = 0, "did"_a = 0, "inBytes"_a = 0,
               "outBytes"_a = 0);
    cls.method("_readPortModes", &t::readPortModes);
    cls.method("_getNumPorts", &t::getNumPorts, "options"_a = none);
    cls.method("_readProcessData", &t::readProcessDataRaw, "ports"_a, "stat"_a, "code"_a, "pdSel"_a = 1,
               "noLock"_a = false, py::doc("port = 255 to read all ports"));
    // Both write helpers default code to the text "0B", whereas _readProcessData requires its
    // caller to name the code.
    cls.method("_writeProcessDataAll", &t::writeProcessDataAll, "portsPd"_a, "pdOut"_a, "portsDo"_a, "dOut"_a,
               "stat"_a, "code"_a = "0B", "pdSel"_a = 1);
    cls.method("_writeProcessData", &t::writeProcessDataRaw, "ports"_a, "pdOut"_a, "stat"_a, "code"_a = "0B",
               "pdSel"_a = 1);
    cls.method("_processPdIn", &t::processPdIn, "ret"_a, "port"_a, "code"_a);
    // The data storage functions find one another by these Python names: readDataStorage calls
    // _readDataStorageChunk through self. A changed name here has to be changed there too.
    cls.method("_readDataStorage", &t::readDataStorage, "port"_a, "iodd"_a = none);
    cls.method("_readDataStorageChunk", &t::readDataStorageChunk, "stat"_a, "iodd"_a = none);
    cls.method("_writeDataStorage", &t::writeDataStorage, "port"_a, "data"_a, "iodd"_a = none);
    // writeDataStorage calls this once per chunk with the chunk index as cnt, and adds 0x80 to it
    // for the last chunk. An implementation must accept both forms.
    cls.abstract("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", names);
    cls.method("_setCommand", &t::setCommand, "port"_a, "cmd"_a, "noLock"_a = false);
    // With retPort=True the result must be indexable: readDataStorageChunk takes item 0 as the
    // payload, treats None there as failure, and prints item 1 as bytes in the error.
    cls.abstract("_processTMGmsg", "self, ret, confCode, retPort=None", names, "Process received telegram");
    // writeDataStorage calls this with retPort=True and passes item 2 of the result to
    // _checkPortRet, so an implementation has to return at least three items in that case.
    cls.abstract("_processTMG",
                 "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
                 "retPort=None, noLock=False",
                 names, "Send, receive and process telegram");
    cls.abstract("_sendTMGdata", "self, data, wait=0", names, "Send telegram");
    // The upload calls this with stat alone and so depends on readStream defaulting to False.
    cls.abstract("_recvTMG", "self, stat, readStream=False", names, "Receive next telegram");
    cls.method("_processDioEvent", &t::processDioEvent, "port"_a, "event"_a);
    cls.method("_parsePdPorts", &t::parsePdPorts, "ports"_a, "pdSel"_a = 1);
    // The static methods receive no self, so the C++ parameters begin with the first name listed.
    cls.staticmethod("isMasterEventCode", &t::isMasterEventCode, "code"_a);
    cls.staticmethod("getMasterEventName", &t::getMasterEventName, "code"_a, "mode"_a = none);
    cls.staticmethod("getMasterEventDef", &t::getMasterEventDef);
    cls.staticmethod("multiDataCapabilities", &t::multiDataCapabilities);
    cls.staticmethod("_processPDret", &t::processPDret, "ports"_a, "retPD"_a, "pdSel"_a);
    cls.staticmethod("_cqToRaw", &t::cqToRaw, "pinCQ"_a);
    cls.staticmethod("_dioToRaw", &t::dioToRaw, "pinDio"_a);
    cls.staticmethod("_modeToRaw", &t::modeToRaw, "modeMap"_a, "pinMode"_a);
    cls.staticmethod("_cqFromRaw", &t::cqFromRaw, "cqMode"_a, "detail"_a, "address"_a, "port"_a);
    cls.staticmethod("_dioFromRaw", &t::dioFromRaw, "dioMode"_a, "detail"_a, "address"_a, "port"_a);
    cls.staticmethod("_modeFromRaw", &t::modeFromRaw, "modeMap"_a, "pinMode"_a, "detail"_a, "address"_a, "port"_a);
    // isV3 selects the byte order, big-endian when true and little-endian when false. An image
    // must be read with the same setting it was built with, so this default and the one of
    // _genDataStorageData belong together.
    cls.staticmethod("_processDataStorageData", &t::processDataStorageData, "numChunks"_a, "chunks"_a,
                     "isV3"_a = false);
    // 65535 is 0xFFFF, a start value with all 16 bits set. crc16Xmodem keeps just the low 16 bits
    // of whatever is passed.
    cls.staticmethod("_crc16Xmodem", &t::crc16Xmodem, "data"_a, "crc"_a = 65535);
    cls.staticmethod("_genDataStorageData", &t::genDataStorageData, "vid"_a, "did"_a, "chksum"_a, "indexList"_a,
                     "dsdata"_a, "ds0"_a, "isV3"_a = false);
    cls.staticmethod("_genDataStorageChunk", &t::genDataStorageChunk, "port"_a, "cnt"_a, "data"_a);
    // Comes last, after the nested enum and all methods have been added to the statement.
    cls.create();
}

void defineTmgCommDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgCommDriver", basesOf({}), "TMG communication driver.");
    cls.create();
}

}  // namespace corvane
