// IQ2: the class statements of the communication mixins, base drivers, protocol master, master and device drivers over IP and USB serial.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineIq2CommDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2CommDriver", basesOf({}));
    {
        ClassStatement nested(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")));
        nested.create();
    }
    cls.create();
}

void defineIq2BaseDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2BaseDriver", basesOf({}));
    cls.create();
}

void defineIq2IpCommDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2IpCommDriver", basesOf({"Iq2CommDriver", "IpCommDriver"}));
    cls.create();
}

void defineIq2IpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2IpBaseDriver", basesOf({"UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"}));
    staticDriverName(cls, "IQ2-IP");
    staticClassRef(cls, "getMasterDriverType", "Iq2IpMasterDriver");
    cls.create();
}

void defineIq2MasterDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2MasterDriver", basesOf({"CommonMasterDriver"}));
    {
        ClassStatement nested(cls, "Iq2MasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    cls.create();
}

void defineIq2IpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2IpMasterDriver", basesOf({"TcpMasterDriver", "Iq2MasterDriver"}));
    staticDriverNameOf(cls, "Iq2IpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "Iq2IpBaseDriver");
    staticClassRef(cls, "getDriverType", "Iq2Ip");
    cls.create();
}

void defineIq2Ip(py::module_ &m) {
    ClassStatement cls(m, "Iq2Ip", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "Iq2IpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "Iq2IpMasterDriver");
    cls.create();
}

void defineIq2UsbSerialBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2UsbSerialBaseDriver", basesOf({"SerialBaseDriver", "Iq2BaseDriver"}));
    staticDriverName(cls, "IQ2-USB");
    staticClassRef(cls, "getMasterDriverType", "Iq2UsbSerialMasterDriver");
    cls.create();
}

void defineIq2UsbCommDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2UsbCommDriver", basesOf({"UsbCommDriver", "Iq2CommDriver"}));
    cls.create();
}

void defineIq2UsbSerialMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "Iq2UsbSerialMasterDriver", basesOf({"UsbSerialMasterDriver", "Iq2MasterDriver", "Iq2UsbCommDriver"}));
    staticDriverNameOf(cls, "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "Iq2UsbSerial");
    cls.create();
}

void defineIq2UsbSerial(py::module_ &m) {
    ClassStatement cls(m, "Iq2UsbSerial", basesOf({"UsbSerial"}));
    staticClassRef(cls, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "Iq2UsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
