// TMG over USB serial: the class statements of the base driver, communication mixin, master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineTmgUsbSerialBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgUsbSerialBaseDriver", basesOf({"SerialBaseDriver"}));
    staticDriverName(cls, "TMG-USB");
    staticClassRef(cls, "getMasterDriverType", "TmgUsbSerialMasterDriver");
    cls.create();
}

void defineTmgUsbCommDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgUsbCommDriver", basesOf({"TmgCommDriver", "UsbCommDriver"}));
    cls.create();
}

void defineTmgUsbSerialMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgUsbSerialMasterDriver", basesOf({"UsbSerialMasterDriver", "TmgMasterDriver", "TmgUsbCommDriver"}));
    {
        ClassStatement nested(cls, "TmgUsbMasterCommands", py::make_tuple(nestedBase(cls, "Tarvosk", "MasterCommands")));
        nested.create();
    }
    {
        ClassStatement nested(cls, "SensorStatus", py::make_tuple(moduleAttr("IntEnum")));
        // The bits of the TMG status byte (the protocol core reads SS_PDVALID).
        const std::pair<const char *, int> members[] = {{"SS_LOST", 0},        {"SS_CONNECTED", 1},
                                                        {"SS_PREOPERATE", 2},  {"SS_WRONGSENSOR", 16},
                                                        {"SS_MASK", 19},       {"SS_EVENTAVAILABLE", 4},
                                                        {"SS_PDVALID", 8}};
        for (const auto &[name, value] : members) nested.attr(name, py::int_(value));
        nested.create();
    }
    staticDriverNameOf(cls, "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getDriverType", "TmgUsbSerial");
    cls.create();
}

void defineTmgUsbSerial(py::module_ &m) {
    ClassStatement cls(m, "TmgUsbSerial", basesOf({"UsbSerial"}));
    staticClassRef(cls, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TmgUsbSerialMasterDriver");
    cls.create();
}

}  // namespace corvane
