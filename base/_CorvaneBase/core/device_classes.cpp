// The class statements of the device drivers: the abstract Corvane with its event
// enums and contract, CommonDrv and UsbSerial. Their operations come from device/
// and transport/ (see contrib.hpp).
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {

// The body is collected in c and the Python class comes into being only at create(), so the steps
// in between can still add to it. defineEventEnums looks DrvEnum up in the module, which means
// defineDrvEnum has to run before this.
void defineCorvane(py::module_ &m) {
    ClassStatement c(m, "Corvane", py::tuple(), "Abstract IODD device class.");
    defineEventEnums(c);
    addAbstracts(c, {
                        {"connected", "self", false, "Retrieve connection state."},
                        {"hasIolink", "self, diag=False", false, "Get IO-Link mode."},
                        {"disconnect", "self, options=None, iodd=None", false, "Disconnect the current device."},
                        {"connect", "self, options=None, iodd=None", false, "Connect device."},
                        {"read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None"},
                        {"write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True"},
                        {"readProcessData", "self"},
                        {"writeProcessData", "self, pdOut"},
                        {"transferProcessData", "self, pdOut"},
                        {"getWriteProcessData", "self"},
                        {"setWriteProcessDataValid", "self, pdValid"},
                        {"_updateTimeout", "self, minTimeout", false, "Update master timeout."},
                        {"getBaseDriverType", "", true, "Returns base driver type."},
                        {"getMasterDriverType", "", true, "Returns master driver type."},
                    });
    // orderAsDefined can only sort what is already in the body, so it stays after the hook; an
    // operation added later would miss the ordering.
    addDeviceOps(c);
    orderAsDefined(c);
    c.create();
}

// The base is given by name and looked up in the module, so defineCorvane has to run first.
void defineCommonDrv(py::module_ &m) { classWithOps(m, "CommonDrv", {"Corvane"}, "Common driver.", &addCommonDrvOps); }

// Needs CommonDrv in the module, so Corvane, CommonDrv and UsbSerial have to be defined in that
// order.
void defineUsbSerial(py::module_ &m) {
    classWithOps(m, "UsbSerial", {"CommonDrv"}, "USB IO-Link driver.", &addUsbSerialOps);
}

}  // namespace corvanebase
