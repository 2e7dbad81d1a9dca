// IQ2: the class statements of the communication mixins, base drivers, protocol master,
// master and device drivers over IP and USB serial. The operations are in the files
// named in iq2.hpp.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/iq2/iq2.hpp"

namespace corvane {

// Root of the IQ2 communication mixins: the IP and the USB variant both derive from it, so it has
// to be created before either of them.
void defineIq2CommDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2CommDriver", basesOf({}), "IQ2 communication driver.");
    {
        // The nested class is stated with cls as its owner and finished before cls.create(). Its
        // base is handed over as a class object in a tuple, where basesOf takes names.
        ClassStatement nested(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")), "Port status");
        iq2::addPortStatusOps(nested);
        nested.create();
    }
    iq2::addCommDriverOps(cls);
    cls.create();
}

// Adds no members of its own; it gives the IP and USB base drivers a common IQ2 ancestor.
void defineIq2BaseDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2BaseDriver", basesOf({}), "IQ2 base driver.");
    cls.create();
}

void defineIq2IpCommDriver(py::module_ &m) {
    // Iq2CommDriver comes before IpCommDriver, so its attribute wins where both define one. The
    // USB variant below has the protocol class second; swapping the bases changes which method is
    // found.
    ClassStatement cls(m, "Iq2IpCommDriver", basesOf({"Iq2CommDriver", "IpCommDriver"}), "IQ2 IP comm driver.");
    iq2::addIpCommDriverOps(cls);
    cls.create();
}

void defineIq2IpBaseDriver(py::module_ &m) {
    // The IP base driver carries the comm mixin itself, unlike the USB one. It stands last, so the
    // three driver classes are searched before it.
    ClassStatement cls(m, "Iq2IpBaseDriver", basesOf({"UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"}),
                       "IQ2 IP base driver.");
    iq2::addIpBaseDriverOps(cls);
    staticDriverName(cls, "IQ2-IP");
    staticClassRef(cls, "getMasterDriverType", "Iq2IpMasterDriver");
    // Comes after the adders and the two static helpers, because the list also names what those
    // put on the class, such as getMasterDriverType.
    cls.orderAs({"__init__", "getMaster", "getMasterInfo", "discover", "discoveryBlink", "refreshOptions",
                 "_processDiscoverRet", "_processDiscoverData", "_checkAndStopStreaming", "driverName",
                 "getMasterDriverType"});
    cls.create();
}

// The ISDU error table of IQ2 masters: the standard codes, then those of the IQ2 table.
py::dict iq2IsduErrors() {
    py::object tables = moduleAttr("CommonMasterDriver").attr("_isduErrors");
    py::object std_ = tables["STD"];
    // Gives the TypeError that Python raises for ** on None; without the check, dict(None) would
    // fail with a different message.
    if (std_.is_none()) throw py::type_error("argument after ** must be a mapping, not NoneType");
    // Either branch yields a new dict, so the update below never writes into the shared STD table.
    // A mapping that is not a dict is converted by Python's dict().
    py::dict out = py::isinstance<py::dict>(std_) ? py::dict(py::reinterpret_borrow<py::dict>(std_).attr("copy")())
                                                   : py::dict(py::module_::import("builtins").attr("dict")(std_));
    py::object iq2 = moduleAttr("CommonMasterDriver").attr("_isduErrors")["IQ2"];
    if (iq2.is_none()) throw py::type_error("argument after ** must be a mapping, not NoneType");
    // IQ2 entries win on a shared key: {a: 1, b: 2} updated with {b: 3, c: 4} gives {a: 1, b: 3,
    // c: 4}.
    out.attr("update")(iq2);
    return out;
}

void defineIq2MasterDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2MasterDriver", basesOf({"CommonMasterDriver"}), "IQ2 master communication driver.");
    // The tables are merged once, when this statement runs, so CommonMasterDriver must already
    // have _isduErrors with both entries; a key added there later does not reach this copy.
    cls.attr("isduErrorsDef", iq2IsduErrors());
    {
        // The base is itself nested in IoddMasterDriver, hence nestedBase in place of basesOf. The
        // IP and USB masters both inherit these commands from here.
        ClassStatement nested(cls, "Iq2MasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")),
                              "IQ2 master commands");
        iq2::addMasterCommands(nested);
        nested.create();
    }
    iq2::addMasterInit(cls);
    iq2::addIdentificationOps(cls);
    iq2::addStatusOps(cls);
    iq2::addPortOps(cls);
    iq2::addIsduOps(cls);
    iq2::addProcessDataOps(cls);
    iq2::addEventOps(cls);
    iq2::addDataStorageOps(cls);
    iq2::addExchangeOps(cls);
    // The list has _iq2sendRcv and _iq2sendRcvLock but not _iq2sendRcvNoLock or _iq2processEvent:
    // those two appear in the lists of the IP and USB masters, where the transport is known.
    cls.orderAs({"isduErrorsDef", "Iq2MasterCommands", "__init__", "getMasterInfo", "getStatusEventAvailable",
                 "getStatusPdInvalid", "isWrongDevice", "getPortMode", "getPortConfig", "setPortConfig",
                 "getDeviceInfo", "read", "prepareMultiData", "readMultiData", "write", "readEvent",
                 "readProcessData", "writeProcessData", "transferProcessData", "getWriteProcessData",
                 "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput", "readSioInput", "writeSioOutput",
                 "getWriteSioOutput", "getDataStorage", "setDataStorage", "dataStorageCommand", "getStreamingSpec",
                 "streamProcessDataStartCmd", "parseStreamProcessDataCmd", "streamProcessDataStopCmd",
                 "_readPortModes", "_getNumPorts", "_getStatusOd", "_getStatusPdOutSet", "_getStatus", "_getStatusEx",
                 "_getStatusPdIn", "_checkAndReactivateIolinkMode", "_activatePorts", "_getPortStatus",
                 "_getMasterCycleTime", "_isPortActive", "_readParam", "_writeParam", "_iolCmd", "_serviceModeCmd",
                 "_iq2comm", "_iq2sendRcv", "_iq2sendRcvLock", "_parseRawEvent", "_calc6bitChecksum", "__repr__",
                 "isMasterEventCode", "getMasterEventName", "getMasterEventDef", "multiDataCapabilities"});
    cls.create();
}

void defineIq2IpMasterDriver(py::module_ &m) {
    // The transport class precedes the protocol class, so TcpMasterDriver's attribute is found
    // first where both have one. The USB master follows the same rule.
    ClassStatement cls(m, "Iq2IpMasterDriver", basesOf({"TcpMasterDriver", "Iq2MasterDriver"}), "IQ2 IP master.");
    iq2::addIpMasterOps(cls);
    staticDriverNameOf(cls, "Iq2IpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "Iq2IpBaseDriver");
    staticClassRef(cls, "getDriverType", "Iq2Ip");
    cls.orderAs({"__init__", "disableEventChecking", "enableEventChecking", "_hasData", "clearStreamBuffer",
                 "getStreamBuffer", "_iq2sendRcvNoLock", "_iq2processEvent", "getMinEventCheckPeriod", "driverName",
                 "getBaseDriverType", "getDriverType"});
    cls.create();
}

void defineIq2Ip(py::module_ &m) {
    ClassStatement cls(m, "Iq2Ip", basesOf({"CommonDrv"}), "IQ2 IP driver.");
    iq2::addIpDeviceOps(cls);
    // The device class points to both its base driver and its master, which closes the IP set:
    // base to master, master to base and device.
    staticClassRef(cls, "getBaseDriverType", "Iq2IpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "Iq2IpMasterDriver");
    cls.create();
}

void defineIq2UsbSerialBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2UsbSerialBaseDriver", basesOf({"SerialBaseDriver", "Iq2BaseDriver"}), "IQ2 USB base driver.");
    iq2::addUsbBaseDriverOps(cls);
    staticDriverName(cls, "IQ2-USB");
    staticClassRef(cls, "getMasterDriverType", "Iq2UsbSerialMasterDriver");
    cls.create();
}

void defineIq2UsbCommDriver(py::module_ &m) {
    // Here the transport class leads, the reverse of Iq2IpCommDriver, so UsbCommDriver's attribute
    // hides one of the same name in Iq2CommDriver.
    ClassStatement cls(m, "Iq2UsbCommDriver", basesOf({"UsbCommDriver", "Iq2CommDriver"}), "IQ2 USB comm driver.");
    iq2::addUsbCommDriverOps(cls);
    cls.create();
}

void defineIq2UsbSerialMasterDriver(py::module_ &m) {
    // Iq2UsbCommDriver is last, so the two master classes are searched before the mixin. All three
    // must exist before create(), since Python needs its bases to make a class.
    ClassStatement cls(m, "Iq2UsbSerialMasterDriver",
                       basesOf({"UsbSerialMasterDriver", "Iq2MasterDriver", "Iq2UsbCommDriver"}), "IQ2 USB master driver.");
    iq2::addUsbMasterOps(cls);
    staticDriverNameOf(cls, "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "Iq2UsbSerial");
    // Both event check periods are listed here, while the IP master lists only
    // getMinEventCheckPeriod.
    cls.orderAs({"_errors", "__init__", "getLostDeviceInfo", "_iq2processEvent", "_iq2sendRcvNoLock",
                 "getDefaultEventCheckPeriod", "getMinEventCheckPeriod", "driverName", "getBaseDriverType",
                 "getDriverType"});
    cls.create();
}

void defineIq2UsbSerial(py::module_ &m) {
    // Differs from Iq2Ip in its base, UsbSerial for CommonDrv, and points to the USB base driver
    // and master; a new transport needs the same set of links.
    ClassStatement cls(m, "Iq2UsbSerial", basesOf({"UsbSerial"}), "IQ2 USB IO-Link driver.");
    iq2::addUsbDeviceOps(cls);
    staticClassRef(cls, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "Iq2UsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
