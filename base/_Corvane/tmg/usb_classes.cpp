// TMG over USB serial: the class statements of the base driver, communication mixin, master and device driver.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/tmg/usb.hpp"

using namespace pybind11::literals;

namespace corvane {

// The base class named here is the one whose __init__ baseInit calls by name, so the two must be
// changed together.
void defineTmgUsbSerialBaseDriver(py::module_ &m) {
    using namespace tmgusb;
    ClassStatement cls(m, "TmgUsbSerialBaseDriver", basesOf({"SerialBaseDriver"}), "TMG USB base driver.");
    py::object none = py::none();
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none, "info"_a = none,
               "noLock"_a = false);
    // `target` has no default, so a call without it fails in argument binding with a TypeError
    // before discoveryBlink can raise NotSupportedError.
    cls.method("discoveryBlink", &discoveryBlink, "target"_a);
    cls.staticmethod("driverName", &driverName, "Returns driver name");
    // The base and master driver classes refer to each other, so whichever is defined first has to
    // name the other before it exists. That is why the reference is given as text.
    staticClassRef(cls, "getMasterDriverType", "TmgUsbSerialMasterDriver");
    cls.create();
}

void defineTmgUsbCommDriver(py::module_ &m) {
    // Python looks attributes up in base order, so where both parents define a name,
    // TmgCommDriver's is found before UsbCommDriver's.
    ClassStatement cls(m, "TmgUsbCommDriver", basesOf({"TmgCommDriver", "UsbCommDriver"}), "TMG USB comm driver.");
    cls.init(&tmgusb::commInit);
    cls.create();
}

void defineTmgUsbSerialMasterDriver(py::module_ &m) {
    using namespace tmgusb;
    // The order of the bases decides which inherited method is used: UsbSerialMasterDriver comes
    // before TmgMasterDriver, so its version of a shared name wins. A method added below hides the
    // inherited ones of that name in all three.
    ClassStatement cls(m, "TmgUsbSerialMasterDriver",
                       basesOf({"UsbSerialMasterDriver", "TmgMasterDriver", "TmgUsbCommDriver"}),
                       "TMG USB master driver.");
    {
        // The nested classes are created before the outer class is, each in its own block so that
        // the name `nested` can be used again.
        ClassStatement nested(cls, "TmgUsbMasterCommands",
                              py::make_tuple(nestedBase(cls, "Tarvosk", "MasterCommands")), "TMG-USB master commands.");
        nested.init(&commandsInit, "master"_a);
        // With a default for each option, a call without arguments binds too, and ends in the same
        // DriverException.
        nested.method("setTransparentMode", &setTransparentMode,
                      "Activates the transparent mode. (not supported yet)\n\n"
                      "Switches the USB master into transparent mode and returns at the end of the starting\n"
                      "sequence. Afterwards no other operation can be called: the master and all its active\n"
                      "devices used for the communication are disconnected, and another program connects to\n"
                      "the master's virtual serial port as usual.",
                      "tPowerDown1"_a = 0, "tRecover1"_a = 0, "initiateWakeup"_a = false, "tWakeup"_a = 0,
                      "transmissionFlags"_a = 1, "baudrate"_a = 38400, "tMinWait"_a = 1000, "tWaitReturn"_a = 0,
                      "tPowerDown2"_a = 0, "startPattern"_a = "", "returnPattern"_a = "");
        nested.create();
    }
    {
        ClassStatement nested(cls, "SensorStatus", py::make_tuple(moduleAttr("IntEnum")), "Sensor Status");
        // The bits of the TMG status byte (the protocol core reads SS_PDVALID).
        const std::pair<const char *, int> members[] = {{"SS_LOST", 0},        {"SS_CONNECTED", 1},
                                                        {"SS_PREOPERATE", 2},  {"SS_WRONGSENSOR", 16},
                                                        {"SS_MASK", 19},       {"SS_EVENTAVAILABLE", 4},
                                                        {"SS_PDVALID", 8}};
        // SS_LOST is the absence of bits, and SS_MASK is 16 + 2 + 1, the connection bits without
        // SS_EVENTAVAILABLE and SS_PDVALID. A status of 11 (8 + 2 + 1) masked with 19 leaves 3,
        // connected and in preoperate.
        for (const auto &[name, value] : members) nested.attr(name, py::int_(value));
        nested.method("__repr__", &sensorStatusRepr, "returns the sensor status as string");
        // An IntEnum turns its attributes into members while the class is being created, so the
        // values have to be added before this call.
        nested.create();
    }
    py::object none = py::none();
    // The enum defaults below are read from this class once, while the statement runs.
    // IoddMasterDriver must therefore already be in the module, and replacing its enums later does
    // not change these defaults.
    py::object core = moduleAttr("IoddMasterDriver");
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    // The C++ function takes the defining class ahead of self, unlike the other operations here,
    // hence tiedMethod. The names listed start with the third parameter, and must keep the order
    // of the C++ signature because they are matched by position.
    cls.tiedMethod("setPortConfig", &setPortConfig, "port"_a, "pinCQ"_a = none, "pinDIO"_a = none, "inBytes"_a = 32,
                   "outBytes"_a = 32, "dsCfg"_a = core.attr("DataStorageCfg").attr("DISABLED"),
                   "iolVer"_a = core.attr("IolVersion").attr("IOL_11"),
                   "inspLevel"_a = core.attr("InspectionLevel").attr("NO_CHECK"), "vid"_a = 0, "did"_a = 0,
                   "lastPort"_a = true, "noLock"_a = false, "check"_a = true);
    cls.method("readEvent", &readEvent, "Read event.", "port"_a = none, "timeout"_a = 0);
    cls.method("getStatusEventAvailable", &getStatusEventAvailable, "Returns event available of sensor status.",
               "port"_a = none);
    cls.method("getMasterInfo", &getMasterInfo, "noLock"_a = false);
    cls.method("getDataStorage", &getDataStorage, "Read data storage buffer of master.", "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &setDataStorage, "Write to data storage buffer of master.", "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
               "ds0"_a, "iodd"_a = none);
    cls.method("streamProcessDataStopCmd", &streamProcessDataStopCmd, "Execute stop process data streaming.");
    cls.method("clearStreamBuffer", &clearStreamBuffer, "Clear stream buffer.");
    cls.method("getStreamBuffer", &getStreamBuffer, "Get stream buffer.");
    cls.method("getLostDeviceInfo", &getLostDeviceInfo, "port"_a);
    cls.method("_activatePorts", &activatePorts, "ports"_a = none, "options"_a = none, "noLock"_a = false);
    cls.method("_setDataStorageChunk", &setDataStorageChunk, "port"_a, "cnt"_a, "data"_a, "stat"_a, "iodd"_a = none);
    cls.method("_sendTMG", &sendTMG, "bytesdata"_a, "stat"_a, "wait"_a = 0.0001);
    // The default wait is 0 here but 0.0001 in _sendTMG and _sendTMGdata, so exchanging one call
    // for another changes the wait unless the caller passes it.
    cls.method("_sendTMGnoLock", &sendTMGnoLock, "bytesdata"_a, "stat"_a, "wait"_a = 0);
    cls.method("_sendTMGdata", &sendTMGdata, "Send telegram", "data"_a, "wait"_a = 0.0001);
    cls.method("_hasData", &hasData, "Has receive data?");
    cls.method("_recvTMG", &recvTMG, "Receive next telegram", "stat"_a, "readStream"_a = false);
    cls.method("_processTMGmsg", &processTMGmsg, "Process received telegram", "ret"_a, "confCode"_a, "retPort"_a = none);
    // A request operation may call processTMG directly, without this argument binding, and then
    // uses the default wait handed to registerProcessTMG. That value and the one here must agree,
    // or the same request would wait differently depending on the path.
    cls.method("_processTMG", &processTMG, "Send, receive and process telegram", "data"_a, "stat"_a, "confCode"_a = none, "wait"_a = 0.0001,
               "raiseErr"_a = true, "errStr"_a = none, "iodd"_a = none, "retPort"_a = none, "noLock"_a = false);
    cls.method("_checkUpdateEvents", &checkUpdateEvents, "address"_a = none);
    cls.method("__repr__", &masterRepr, "Returns the object data in JSON format");
    // Refers to the base driver class, where driverName supplies the text, so the name is not
    // written a second time here.
    staticDriverNameOf(cls, "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "TmgUsbSerial");
    cls.create();
}

void defineTmgUsbSerial(py::module_ &m) {
    ClassStatement cls(m, "TmgUsbSerial", basesOf({"UsbSerial"}), "TMG USB IO-Link driver.");
    // Takes the flag alone, because the forwarding function reads master and port from the device
    // object.
    cls.method("setWriteProcessDataValid", &tmgusb::deviceSetWriteProcessDataValid, "pdValid"_a);
    staticClassRef(cls, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TmgUsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
