#pragma once
// The device driver Corvane: the parts that device_driver.cpp adds to its class statement.
#include "common/class_builder.hpp"

namespace corvanebase::device {
namespace py = pybind11;

void addPage1Codecs(kx::ClassStatement &cls);  // device_page1.cpp: the static page-1 codecs
void addForwardingOps(kx::ClassStatement &cls);  // device_forwarding.cpp: pins, stream, events

// The master driver of a device driver for a call passed on to it; NotConnectedException
// when the device driver has none.
py::object masterFor(py::object self);

}  // namespace corvanebase::device
