#pragma once
// Operations of UsbSerialMasterDriver, by file: usb_serial_master.cpp (construction,
// connect, disconnect, reconnect, master information) and usb_master_events.cpp
// (options, event-check pause, event buffer, error state).
#include <pybind11/pybind11.h>

namespace corvanebase::usb_master {
namespace py = pybind11;

// usb_master_events.cpp
void refreshOptions(py::object self, py::object options);
void disableEventChecking(py::object self);
void enableEventChecking(py::object self);
py::object hasConnectionError(py::object self);
py::object getWrongDeviceInfo(py::object self, py::object port);
py::tuple readEventBuffer(py::object self, py::object port);

}  // namespace corvanebase::usb_master
