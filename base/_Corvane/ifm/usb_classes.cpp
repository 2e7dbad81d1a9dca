// ifm over USB serial: the class statements of the base driver, communication mixin, master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineIfmUsbSerialBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbSerialBaseDriver", basesOf({"SerialBaseDriver", "IfmBaseDriver"}));
    staticDriverName(cls, "ifm-USB");
    staticClassRef(cls, "getMasterDriverType", "IfmUsbSerialMasterDriver");
    cls.create();
}

void defineIfmUsbCommDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbCommDriver", basesOf({"UsbCommDriver", "IfmCommDriver"}));
    cls.create();
}

void defineIfmUsbSerialMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbSerialMasterDriver", basesOf({"UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"}));
    staticDriverNameOf(cls, "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "IfmUsbSerial");
    cls.create();
}

void defineIfmUsbSerial(py::module_ &m) {
    ClassStatement cls(m, "IfmUsbSerial", basesOf({"UsbSerial"}));
    staticClassRef(cls, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "IfmUsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
