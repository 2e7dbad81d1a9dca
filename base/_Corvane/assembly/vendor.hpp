#pragma once
// The vendor module _Corvane: the module handle, small helpers shared by the class
// statements of every family, and the 43 top-level class statements in load order.
#include "common/class_builder.hpp"
#include "common/interop.hpp"

#include <initializer_list>

namespace corvane {
namespace py = pybind11;
using kx::ClassStatement;

// The module object while and after it loads (never destroyed).
void setModule(py::module_ m);
py::module_ module();
py::object moduleAttr(const char *name);  // e.g. moduleAttr("TmgIpBaseDriver")

// The bases of a class statement, each a module-level name looked up now.
py::tuple basesOf(std::initializer_list<const char *> names);
// The bases of a nested statement: `outerName` is looked up in the outer class body
// first, then among the module-level names; `attr` (optional) is an attribute of it.
py::object nestedBase(ClassStatement &outer, const char *outerName, const char *attr = nullptr);

// Driver triples: static operations that answer a class of this module looked up by
// name when called, and the fixed name of a base driver.
void staticClassRef(ClassStatement &cls, const char *op, const char *className);
void staticDriverName(ClassStatement &cls, const char *text);
// driverName() of a master driver: the driverName() of the named base driver class.
void staticDriverNameOf(ClassStatement &cls, const char *baseDriverClass);

// Class statements, in the order the module body runs them.
// TMG protocol core (tmg/core_classes.cpp)
void defineTmgMasterDriver(py::module_ &m);
void defineTmgCommDriver(py::module_ &m);
// TMG over IP (tmg/ip_classes.cpp) and Balluff (balluff/classes.cpp)
void defineTmgIpCommDriver(py::module_ &m);
void defineTmgIpBaseDriver(py::module_ &m);
void defineTmgIpMasterDriver(py::module_ &m);
void defineBalluffMasterDriver(py::module_ &m);
void defineTmgIp(py::module_ &m);
// REST (rest/comm_classes.cpp, rest/master_classes.cpp, rest/ip_classes.cpp)
void defineRestCommDriver(py::module_ &m);
void defineRestBaseDriver(py::module_ &m);
void defineRestIpCommDriver(py::module_ &m);
void defineRestIpBaseDriver(py::module_ &m);
void defineRestMasterDriver(py::module_ &m);
void defineRestIpMasterDriver(py::module_ &m);
void defineRestIp(py::module_ &m);
// ifm (ifm/comm_classes.cpp, ifm/master_classes.cpp, ifm/ip_classes.cpp)
void defineIfmCommDriver(py::module_ &m);
void defineIfmBaseDriver(py::module_ &m);
void defineIfmIpCommDriver(py::module_ &m);
void defineIfmIpBaseDriver(py::module_ &m);
void defineIfmMasterDriver(py::module_ &m);
void defineIfmIpMasterDriver(py::module_ &m);
void defineIfmIp(py::module_ &m);
// TMG over USB serial (tmg/usb_classes.cpp)
void defineTmgUsbSerialBaseDriver(py::module_ &m);
void defineTmgUsbCommDriver(py::module_ &m);
void defineTmgUsbSerialMasterDriver(py::module_ &m);
void defineTmgUsbSerial(py::module_ &m);
// ifm over USB serial (ifm/usb_classes.cpp)
void defineIfmUsbSerialBaseDriver(py::module_ &m);
void defineIfmUsbCommDriver(py::module_ &m);
void defineIfmUsbSerialMasterDriver(py::module_ &m);
void defineIfmUsbSerial(py::module_ &m);
// Turck (turck/base_classes.cpp, turck/master_classes.cpp)
void defineTurckIpBaseDriver(py::module_ &m);
void defineTurckIpMasterDriver(py::module_ &m);
void defineTurckIp(py::module_ &m);
// IQ2 (iq2/classes.cpp)
void defineIq2CommDriver(py::module_ &m);
void defineIq2BaseDriver(py::module_ &m);
void defineIq2IpCommDriver(py::module_ &m);
void defineIq2IpBaseDriver(py::module_ &m);
void defineIq2MasterDriver(py::module_ &m);
void defineIq2IpMasterDriver(py::module_ &m);
void defineIq2Ip(py::module_ &m);
void defineIq2UsbSerialBaseDriver(py::module_ &m);
void defineIq2UsbCommDriver(py::module_ &m);
void defineIq2UsbSerialMasterDriver(py::module_ &m);
void defineIq2UsbSerial(py::module_ &m);

}  // namespace corvane
