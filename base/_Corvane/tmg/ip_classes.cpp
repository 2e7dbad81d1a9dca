// TMG over IP: the class statements of the communication mixin, base, master and device driver.
#include "_Corvane/tmg/ip.hpp"
#include "_Corvane/tmg/tmg.hpp"

using namespace pybind11::literals;

namespace corvane {
namespace {

// Builds the Python classes out of free C++ functions: each define function names the bases, adds
// methods with their argument names and defaults, and finishes with create(). The mixin must exist
// before the base driver, which lists it among its bases. Base, master and device classes refer to
// one another by name through static methods. Constant tables for the pin modes are attached to
// the base driver class, not to its instances.
py::str baseDriverName() { return py::str("TMG-IP"); }

// Runs both parent initialisers explicitly, the IP one first, although the class lists
// TmgCommDriver first. baseInit does not come through here; it calls the IpCommDriver initialiser
// itself.
void commInit(py::object self) {
    moduleAttr("IpCommDriver").attr("__init__")(self);
    moduleAttr("TmgCommDriver").attr("__init__")(self);
}

// The TMG pin-mode tables: a pin mode (or None) to its raw code, (code, detail) or
// (code, detail, "def") for the default entry of its code. Read by TmgMasterDriver
// for every TMG transport.
py::dict pinModeMap(const char *enumName, std::initializer_list<std::pair<const char *, py::object>> entries) {
    // The enum and its members are fetched by name, so a misspelled member raises AttributeError
    // while the class is being defined, not at the first lookup.
    py::object modes = moduleAttr("IoddMasterDriver").attr(enumName);
    py::dict map;
    // Both tables get this entry, so looking up None gives 15 instead of a KeyError.
    map[py::none()] = py::int_(15);
    for (const auto &[member, raw] : entries) map[modes.attr(member)] = raw;
    return map;
}

void addPinModeMaps(ClassStatement &cls) {
    py::str def("def");
    // Three input modes share code 3 and are told apart by the detail 0, 1 or 2; only SIO_INPUT
    // carries the default mark. The remaining codes occur once each and therefore stay plain
    // integers.
    cls.attr("_modeCQmap", pinModeMap("Mode", {{"INACTIVE", py::int_(0)},
                                               {"PREOPERATE", py::int_(1)},
                                               {"SIO_INPUT", py::make_tuple(3, 0, def)},
                                               {"SIO_DIAGNOSTIC_INPUT", py::make_tuple(3, 1)},
                                               {"SIO_INVERTED_INPUT", py::make_tuple(3, 2)},
                                               {"SIO_OUTPUT", py::int_(4)},
                                               {"PREOPERATE_FALLBACK", py::int_(10)},
                                               {"OPERATE_FALLBACK", py::int_(11)},
                                               {"OPERATE", py::int_(12)},
                                               {"FALLBACK", py::int_(13)}}));
    // Codes 0, 3 and 4 are used with the same details as in the table above. Codes 1 and 10 to 13
    // have no entry here.
    cls.attr("_modeDIOmap", pinModeMap("DioMode", {{"DISABLED", py::int_(0)},
                                                   {"INPUT", py::make_tuple(3, 0, def)},
                                                   {"DIAGNOSTIC_INPUT", py::make_tuple(3, 1)},
                                                   {"INVERTED_INPUT", py::make_tuple(3, 2)},
                                                   {"OUTPUT", py::int_(4)}}));
}

}  // namespace

void defineTmgIpCommDriver(py::module_ &m) {
    // The order of the bases decides name lookup: a method that both parents define is taken from
    // TmgCommDriver.
    ClassStatement cls(m, "TmgIpCommDriver", basesOf({"TmgCommDriver", "IpCommDriver"}));
    cls.init(&commInit);
    cls.create();
}

void defineTmgIpBaseDriver(py::module_ &m) {
    // Lookup goes through these bases from left to right, after the methods added below. The order
    // of initialisation is separate and is fixed in baseInit, where UDP comes before HTTP.
    ClassStatement cls(m, "TmgIpBaseDriver", basesOf({"HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"}),
                       "TMG IP base driver.");
    addPinModeMaps(cls);

    using namespace tmgip;
    py::object none = py::none();
    // None stands for "no options"; baseInit replaces it with a new dict, so no default dict is
    // shared between instances.
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("close", &baseClose);
    cls.method("setTimeout", &setTimeout, "Set timeout.", "secs"_a = none);
    cls.method("getMaster", &getMaster, "target"_a, "options"_a = none, "connect"_a = false);
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none);
    cls.method("_processDiscoverRet", &processDiscoverRet, "data"_a, "addr"_a);
    cls.method("_processDiscoverData", &processDiscoverData, "data"_a, "addr"_a, "options"_a = none);
    cls.method("discoveryBlink", &discoveryBlink, "target"_a);
    // `stat` has no default, so a caller without statistics passes None explicitly, as getMaster
    // does.
    cls.method("getMasterInfo", &getMasterInfo, "address"_a, "stat"_a);
    cls.method("readEvent", &baseReadEvent, "Get the last event out of the Event Buffer", "address"_a,
               "port"_a = none, "timeout"_a = 0);
    cls.method("getStatusEventAvailable", &baseStatusEventAvailable, "Returns event available of sensor status.",
               "address"_a, "port"_a = none, "numPorts"_a = 0);
    cls.method("refreshOptions", &refreshOptions, "options"_a);
    cls.method("_processStream", &processStream, "addr"_a, "data"_a);
    cls.method("_checkAndStopStreaming", &checkAndStopStreaming, "stat"_a);
    cls.method("_streamProcessDataStopCmd", &streamStopCmd, "addr"_a, "port"_a);
    cls.method("_sendTMG", &sendTMG, "address"_a, "bytesdata"_a, "stat"_a, "wait"_a = 0);
    cls.method("_sendTMGnoLock", &sendTMGnoLock, "address"_a, "bytesdata"_a, "stat"_a, "wait"_a = 0);
    cls.method("_sendTMGdata", &sendTMGdata, "address"_a, "data"_a, "wait"_a = 0);
    cls.method("_recvTMG", &recvTMG, "address"_a, "stat"_a, "readStream"_a = false);
    // With raiseErr false the result still comes back as a tuple: getMasterInfo takes the payload
    // from its first element and, if that is None, reports the second. The wait defaults to 0 here
    // but to 0.001 in the master's method of the same name.
    cls.method("_processTMG", &processTMG, "address"_a, "data"_a, "stat"_a, "confCode"_a = none, "wait"_a = 0,
               "raiseErr"_a = true, "errStr"_a = none, "iodd"_a = none, "retPort"_a = none, "noLock"_a = false);
    // Static here, since the check works on the reply, the expected code and the port option
    // alone; the master driver defines the same name as an instance method.
    cls.staticmethod("_processTMGmsg", &processTMGmsg, "ret"_a, "confCode"_a, "retPort"_a);
    cls.method("_checkUpdateEvents", &checkUpdateEvents, "address"_a = none);
    cls.staticmethod("driverName", &baseDriverName, "Returns driver name");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    // Static like the name query below, so event codes can be looked up without a driver instance
    // and thus without opening the socket.
    cls.staticmethod("isMasterEventCode", &isMasterEventCode, "code"_a);
    cls.staticmethod("getMasterEventName", &getMasterEventName, "code"_a, "mode"_a = none);
    // Only decodes a payload that has already arrived and sends nothing; getMasterInfo makes the
    // request and then calls this through the class. A payload under 15 bytes raises
    // MasterException.
    cls.staticmethod("_getMasterInfo", &decodeMasterInfo, "data"_a, "address"_a);
    cls.create();
}

void defineTmgIpMasterDriver(py::module_ &m) {
    using namespace tmgip;
    py::object none = py::none();
    ClassStatement cls(m, "TmgIpMasterDriver", basesOf({"IpMasterDriver", "TmgMasterDriver"}), "TMG IP master.");
    {
        // The nested class is completed in its own block before the outer create(). Its base is
        // the IpMasterCommands class nested in IoddMasterDriver, whose initialiser commandsInit
        // calls explicitly.
        ClassStatement nested(cls, "TmgIpMasterCommands",
                              py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")),
                              "TMG-IP master commands.");
        nested.init(&commandsInit, "master"_a);
        nested.method("factoryReset", &factoryReset, "password"_a);
        nested.method("setRTC", &setRTC, "Set real time clock to the current date and time.");
        nested.create();
    }
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("connect", &masterConnect, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    cls.method("connected", &masterConnected);
    cls.method("disconnect", &masterDisconnect, "options"_a = none, "force"_a = false,
               "removeDriverOrigin"_a = false, "check"_a = false);
    // Takes no address, unlike the base driver's method of the same name, because a master object
    // stands for one address.
    cls.method("getMasterInfo", &masterGetMasterInfo);
    cls.method("getDataStorage", &getDataStorage, "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &setDataStorage, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
               "ds0"_a, "iodd"_a = none);
    cls.method("readEvent", &masterReadEvent, "Read event.", "port"_a = none, "timeout"_a = 0);
    cls.method("getStatusEventAvailable", &masterStatusEventAvailable, "Returns event available of sensor status.",
               "port"_a = none);
    cls.method("disableEventChecking", &disableEventChecking);
    cls.method("enableEventChecking", &enableEventChecking);
    cls.method("getIoddMasterBridge", &getIoddMasterBridge);
    cls.method("streamProcessDataStopCmd", &masterStreamStopCmd);
    cls.method("clearStreamBuffer", &clearStreamBuffer, "Clear stream buffer.");
    cls.method("getStreamBuffer", &getStreamBuffer, "Get stream buffer.");
    cls.method("_activatePorts", &activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
    // Used inside a data-storage transfer that already holds the communication lock, which is why
    // its implementation passes noLock as true to `_processTMG`.
    cls.method("_setDataStorageChunk", &setDataStorageChunk, "port"_a, "cnt"_a, "data"_a, "stat"_a, "iodd"_a = none);
    cls.method("_hasData", &hasData);
    cls.method("_checkRefreshConnection", &checkRefreshConnection);
    cls.method("_sendConnectCmd", &sendConnectCmd);
    // The port option has a default here, while the base driver's static version requires it.
    cls.method("_processTMGmsg", &masterProcessTMGmsg, "Process received telegram", "ret"_a, "confCode"_a,
               "retPort"_a = none);
    cls.method("_processTMG", &masterProcessTMG, "Send, receive and process telegram", "data"_a, "stat"_a,
               "confCode"_a = none, "wait"_a = 0.001, "raiseErr"_a = true, "errStr"_a = none, "iodd"_a = none,
               "retPort"_a = none, "noLock"_a = false);
    // Reads the function object out of the class namespace, so it must come after the method()
    // call above. The 0.001 repeats the default wait declared there; change both together.
    tmg::registerProcessTMG(cls.ns()["_processTMG"], &masterProcessTMG, py::float_(0.001));
    cls.method("_sendTMGdata", &masterSendTMGdata, "Send telegram", "data"_a, "wait"_a = 0);
    cls.method("_recvTMG", &masterRecvTMG, "Receive next telegram", "stat"_a, "readStream"_a = false);
    cls.method("__repr__", &masterRepr, "Returns the object data in JSON format");
    // The name is taken from the base driver class, so the text "TMG-IP" is written in one place.
    staticDriverNameOf(cls, "TmgIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getDriverType", "TmgIp");
    cls.create();
}

void defineTmgIp(py::module_ &m) {
    using namespace tmgip;
    py::object none = py::none();
    ClassStatement cls(m, "TmgIp", basesOf({"CommonDrv"}), "TMG IP driver.");
    cls.init(&deviceInit, "master"_a, "port"_a, "iodd"_a);
    cls.method("connected", &deviceConnected);
    cls.method("disconnect", &deviceDisconnect, "options"_a = none, "iodd"_a = none);
    // `options` is accepted but not used by the implementation; only `iodd` has an effect.
    cls.method("connect", &deviceConnect, "options"_a = none, "iodd"_a = none);
    // The access check flag and `data` are accepted for the signature only: deviceRead ignores
    // both and passes index and subindex to the master.
    cls.method("read", &deviceRead, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = none);
    // Unlike read, the subindex must be given. The two simulation flags are ignored by
    // deviceWrite.
    cls.method("write", &deviceWrite, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
               "simWriteValueCheck"_a = true);
    cls.method("setWriteProcessDataValid", &deviceSetWriteProcessDataValid, "pdValid"_a);
    // Can only lengthen the time-out: a value not above the current one is dropped.
    cls.method("_updateTimeout", &deviceUpdateTimeout, "minTimeout"_a);
    cls.method("__repr__", &deviceRepr, "Returns the object data in JSON format");
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    cls.create();
}

}  // namespace corvane
