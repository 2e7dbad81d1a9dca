// TMG over USB serial: the base driver (identity, discovery by the USB vendor
// identifier), the event-store mixin, the master's command set and the device driver.
#include "_Corvane/tmg/usb.hpp"

namespace corvane::tmgusb {

namespace {
constexpr int kUsbVendorId = 0x2843;
constexpr int kAnyProduct = 0;
}  // namespace

void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    moduleAttr("SerialBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_version") = "1.6.13";
    self.attr("_build") = "0005";
    self.attr("_datum") = "2024/11/21";
    self.attr("_active") = true;
    // Registered last, so that the shared driver list receives an object whose parent part and
    // identity attributes are already set.
    moduleAttr("IoddBaseDriver").attr("commonDrivers").attr("addBaseDriver")(self);
}

py::object discover(py::object self, py::object address, py::object options, py::object match, py::object info,
                    py::object noLock) {
    // Goes through `self`, so a subclass that overrides _getSerialMasters changes the search.
    return self.attr("_getSerialMasters")(py::make_tuple(kUsbVendorId), kAnyProduct, address, options, match, info,
                                          noLock);
}

py::str driverName() { return py::str("TMG-USB"); }

void discoveryBlink(py::object /*self*/, py::object /*target*/) { kx::raiseTarvosk("NotSupportedError"); }

// Calls both parents' __init__ by class, since neither call here relies on the other to reach it.
// The order is the reverse of the base list in the class statement.
void commInit(py::object self) {
    moduleAttr("UsbCommDriver").attr("__init__")(self);
    moduleAttr("TmgCommDriver").attr("__init__")(self);
}

void commandsInit(py::object self, py::object master) {
    kx::tarvosk().attr("MasterCommands").attr("__init__")(self, master);
}

// Takes self and the eleven declared options so that a call with them binds, then raises without
// reading one.
void setTransparentMode(py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                        py::object, py::object, py::object, py::object, py::object) {
    kx::raiseTarvosk("DriverException", "Transparent-Mode yet not supported");
}

// The device keeps no valid flag here: the call goes to its master, with the device's own port
// added.
py::object deviceSetWriteProcessDataValid(py::object self, py::object pdValid) {
    return self.attr("master").attr("setWriteProcessDataValid")(self.attr("port"), pdValid);
}

}  // namespace corvane::tmgusb
