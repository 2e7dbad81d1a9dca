#pragma once
// The framework core of _CorvaneBase: the class statements that module.cpp runs in
// load order, the enums and class tables they build, and the module handle.
#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace corvanebase {
namespace py = pybind11;
using kx::ClassStatement;

// The module object, kept for the operations that look classes up by name.
void setModule(py::module_ m);
py::module_ module();
py::object moduleAttr(const char *name);  // e.g. moduleAttr("IoddBaseDriver")

// Module-level enums and constants (enums.cpp).
void defineSubAccMode(py::module_ &m);
void defineMultiDataFunc(py::module_ &m);
void defineDrvEnum(py::module_ &m);
void defineDrvStrEnum(py::module_ &m);
// Nested enums, created inside the body of their outer class (enums.cpp).
void defineMasterEnums(ClassStatement &master);  // MultiDataCapabilities ... InspectionLevel
void defineEventEnums(ClassStatement &device);   // EventInstance, EventType, EventMode, EventSource
void defineReqMode(ClassStatement &http);

// Class tables (tables.cpp).
py::dict isduErrorTables();    // IoddMasterDriver._isduErrors
py::tuple identNames();        // IoddMasterDriver._identNames
py::dict masterEventTables();  // CommonMasterDriver._masterEvents
void mergeTmgIntoIfmEvents();  // the "IFM" table takes in every "TMG" entry

// Class statements, in load order.
void defineIoddBaseDriver(py::module_ &m);     // base_driver.cpp
void defineIoddMasterBridge(py::module_ &m);   // master_bridge.cpp
void defineIoddMasterDriver(py::module_ &m);   // master_class.cpp
void defineCorvane(py::module_ &m);            // device_classes.cpp
void defineBaseMaster(py::module_ &m);         // base_master.cpp
void defineCommonMasterDriver(py::module_ &m); // master_class.cpp
void defineCommonDrv(py::module_ &m);          // device_classes.cpp
void defineTcpListenerBaseDriver(py::module_ &m);  // transport_classes.cpp
void defineEthBaseDriver(py::module_ &m);
void defineHttpBaseDriver(py::module_ &m);
void defineUdpBaseDriver(py::module_ &m);
void defineCommDriver(py::module_ &m);         // event_classes.cpp
void defineUsbCommDriver(py::module_ &m);
void defineIpCommDriver(py::module_ &m);
void defineIpMasterDriver(py::module_ &m);     // transport_classes.cpp
void defineTcpMasterDriver(py::module_ &m);
void defineSerialBaseDriver(py::module_ &m);
void defineUsbSerialMasterDriver(py::module_ &m);
void defineUsbSerial(py::module_ &m);          // device_classes.cpp

// One abstract operation of a class statement: name, Python parameter list and
// documentation text.
struct Abstract {
    const char *name;
    const char *params;
    bool isStatic = false;
    const char *doc = nullptr;
};
// Places the abstract operations in order; `names` are visible to their defaults.
void addAbstracts(ClassStatement &cls, std::initializer_list<Abstract> ops, py::dict names = py::dict());

// A class statement whose body is the operations of one contribution hook.
void classWithOps(py::module_ &m, const char *name, std::initializer_list<const char *> bases, const char *doc,
                  void (*addOps)(ClassStatement &));

// Orders the class body as the class defines it (class_order.cpp): class tables, nested
// classes and operations, whichever folder added them. Every class statement of core/
// calls it, except the enums that hold members only.
void orderAsDefined(ClassStatement &c);

// The bases of a class statement: classes of this module looked up by name.
py::tuple basesOf(py::module_ &m, std::initializer_list<const char *> names);

using kx::truthy;

// JSON text as the drivers print themselves: indentation 4, non-ASCII kept.
py::str jsonText(py::handle obj);

}  // namespace corvanebase
