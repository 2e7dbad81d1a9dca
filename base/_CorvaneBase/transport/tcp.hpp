#pragma once
// The request exchange of TcpMasterDriver (tcp_exchange.cpp); the connection side is
// in tcp_master.cpp.
#include <pybind11/pybind11.h>

namespace corvanebase::tcp {
namespace py = pybind11;

py::object writeRead(py::object self, py::object data, py::object num, bool noLock);
py::object writeReadLock(py::object self, py::object data, py::object num);
py::object writeReadNoLock(py::object self, py::object data, py::object num);
void writeNoLock(py::object self, py::object data);
py::object readNoLock(py::object self, py::object num);

// The master's socket; DriverException when it holds none.
py::object socketOf(py::object self);

}  // namespace corvanebase::tcp
