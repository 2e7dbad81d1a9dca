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

// The process-wide driver registry (IoddBaseDriver.commonDrivers).
py::object registry();

// `a == b` as Python compares.
bool equal(py::handle a, py::handle b);

}  // namespace corvanebase::usb
