// Common device driver: the IO-Link state of the port and the process-data operations,
// checked against the connection and the lengths from page 1, then passed to the master.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

// -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate (from the master's cached port mode).
py::object hasIolink(py::object self, py::object diag) {
    (void)diag;
    if (!truthy(self.attr("_connected"))) return py::int_(-1);
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    py::object mode = master.attr("_portModes")[port];
    if (mode.is_none()) mode = master.attr("getPortMode")(port);
    return moduleAttr("IoddMasterDriver").attr("_hasIolink")(mode);
}

void checkConnected(py::object self) {
    if (!truthy(self.attr("connected")())) kx::raiseTarvosk("NotConnectedException");
}

bool lengthMissing(py::object self, const char *attr) { return py::object(self.attr(attr)) <= py::int_(0); }

// On an IO-Link port the device must have process data of the direction asked for.
void checkIolinkLength(py::object self, const char *attr, const char *message) {
    if (py::object(self.attr("hasIolink")()) > py::int_(0) && lengthMissing(self, attr)) kx::raiseTarvosk("DriverException", message);
}

py::object readProcessData(py::object self) {
    checkConnected(self);
    checkIolinkLength(self, "pdInByteLength", "Process data in is not available.");
    return self.attr("master").attr("readProcessData")(self.attr("port"), self.attr("stat"));
}

py::object writeProcessData(py::object self, py::object pdOut) {
    checkConnected(self);
    checkIolinkLength(self, "pdOutByteLength", "Process data out is not available.");
    return self.attr("master").attr("writeProcessData")(self.attr("port"), pdOut, self.attr("stat"));
}

py::object transferProcessData(py::object self, py::object pdOut) {
    checkConnected(self);
    if (lengthMissing(self, "pdInByteLength") || lengthMissing(self, "pdOutByteLength")) {
        kx::raiseTarvosk("DriverException", "Process data in/out is not available.");
    }
    return self.attr("master").attr("transferProcessData")(self.attr("port"), pdOut, self.attr("stat"));
}

py::object getWriteProcessData(py::object self) {
    checkConnected(self);
    checkIolinkLength(self, "pdOutByteLength", "Process data out is not available.");
    return self.attr("master").attr("getWriteProcessData")(self.attr("port"), self.attr("stat"));
}

}  // namespace

// CommonDrv: the process-data operations passed to the master.
void addCommonDrvOps(kx::ClassStatement &cls) {
    cls.method("hasIolink", &hasIolink, "Get IO-Link mode.", "diag"_a = false);
    cls.method("readProcessData", &readProcessData, "Read process data in.");
    cls.method("writeProcessData", &writeProcessData, "Write Process data out.", "pdOut"_a);
    cls.method("transferProcessData", &transferProcessData, "Transfer (read/write) process data in/out.", "pdOut"_a);
    cls.method("getWriteProcessData", &getWriteProcessData, "Get the written process data.");
}

}  // namespace corvanebase
