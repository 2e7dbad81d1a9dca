#pragma once
// pySerial as the USB serial drivers use it: the module (optional when the package
// loads), the host's port list and the opening of a master's port.
#include <pybind11/pybind11.h>

namespace corvanebase::usb {
namespace py = pybind11;

// Link settings of every USB master.
inline constexpr int kBaudRate = 115200;

// The pySerial package bound as `serial` in the module; a DriverException saying
// that pySerial is needed when it could not be imported.
py::object pyserial();

// True when `e` is pySerial's exception class `name` (or a subclass). False when
// pySerial is missing.
bool isSerialError(const py::error_already_set &e, const char *name);

// serial.tools.list_ports.comports().
py::object listSerialPorts();

// A master's port: created unopened at 115200 baud with read timeout `timeout`,
// RTS and DTR low before it opens (they cannot be changed on every device once
// open), then opened on `address`. Errors of pySerial pass unchanged.
py::object openMasterPort(py::handle address, py::handle timeout);

// Truth value of a Python object, and `a == b` as Python compares.
bool truthy(py::handle value);
bool equal(py::handle a, py::handle b);

// Holds a host lock (threading.Lock) for a scope; waiting for it releases the GIL.
class HeldLock {
public:
    explicit HeldLock(py::object lock);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
};

// time.time() and time.sleep(), looked up at each call.
double now();
void sleep(double seconds);

}  // namespace corvanebase::usb
