#pragma once
// The IQ2 family: the operations that the class statements (classes.cpp) place, by file,
// and the small helpers they share (support.cpp).
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/iq2/telegram.hh"
#include "common/held_lock.hpp"
#include "common/interned.hpp"
#include "common/interop.hpp"

#include <string>
#include <utility>

namespace corvane::iq2 {
namespace py = pybind11;
using kx::pure::iq2::Bytes;
using kx::truthy;
using kx::name;  // name<"attr">(): an interned attribute name for the lookups of hot paths

// ---- support.cpp ----------------------------------------------------------------------
// One line through the API object's logger (`method` "debug", "debugSendRecv", "warning",
// ...); nothing without an API object.
template <typename... Args>
void log(const char *method, const char *fmt, Args &&...args) {
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    logger.attr(method)(fmt, std::forward<Args>(args)...);
}
// A send or receive line, made only for a logger that prints it.
template <typename... Args>
void logSendRecv(const char *fmt, Args &&...args) {
    py::object logger = kx::sendRecvLogger();
    if (!logger.is_none()) logger.attr(name<"debugSendRecv">())(fmt, std::forward<Args>(args)...);
}
double now();                      // time.time()
void sleep(double seconds);        // time.sleep, looked up at each call
[[noreturn]] void driverError(const std::string &msg);
Bytes bytesOf(py::handle value);   // kx::bytesLike as a byte vector: TypeError for a number, text or None
py::bytes toPy(const Bytes &data);
// `value` as `width` big-endian bytes; OverflowError when it does not fit.
py::bytes intBytes(py::handle value, int width);
// int(value) when it is 0-255, else -1.
int smallByte(py::handle value);
py::object masterAttr(const char *name);  // IoddMasterDriver.<name>
py::object modeOf(const char *name);      // IoddMasterDriver.Mode.<name>
py::object registry();                    // IoddBaseDriver.commonDrivers
py::object option(py::handle options, const char *key, py::object def = py::none());
// The JSON text of `obj` as the drivers print themselves (indent 4, non-ASCII kept).
py::object jsonText(py::handle obj);

// ---- calls of overridable operations ----------------------------------------------------
// A hook that is still this module's own operation runs its C++ function at once
// (kx::callOp); one replaced on the instance or in a subclass is called as it is.
py::object masterClass();    // Iq2MasterDriver (support.cpp)
py::object ipMasterClass();  // Iq2IpMasterDriver

// The hooks of the IQI exchange path, each called as described above.
py::object callIolCmd(py::object self, py::object cmd, py::object data, py::object stat, py::object noLock);
bool callStatusOd(py::object self, py::object stat, py::object noLock);          // status.cpp
py::object callSendRcvNoLock(py::object self, py::object data, py::object stat); // tcp_master.cpp

// ---- class statement parts --------------------------------------------------------------
void addExchangeOps(kx::ClassStatement &cls);      // exchange.cpp: telegram, command layer
void addIsduOps(kx::ClassStatement &cls);          // isdu.cpp
void addStatusOps(kx::ClassStatement &cls);        // status.cpp
void addEventOps(kx::ClassStatement &cls);         // events.cpp
void addPortOps(kx::ClassStatement &cls);          // ports.cpp: modes, activation, configuration
void addProcessDataOps(kx::ClassStatement &cls);   // process_data.cpp: PD, DIO, multi data
void addDataStorageOps(kx::ClassStatement &cls);   // process_data.cpp: data storage, streaming
void addIdentificationOps(kx::ClassStatement &cls);// identification.cpp
void addMasterCommands(kx::ClassStatement &cmds);  // commands.cpp
void addMasterInit(kx::ClassStatement &cls);       // exchange.cpp

void addCommDriverOps(kx::ClassStatement &cls);    // ip_base.cpp: Iq2CommDriver
void addPortStatusOps(kx::ClassStatement &cls);    // ip_base.cpp: Iq2CommDriver.PortStatus
void addIpCommDriverOps(kx::ClassStatement &cls);  // ip_base.cpp
void addIpBaseDriverOps(kx::ClassStatement &cls);  // ip_base.cpp
void addIpMasterOps(kx::ClassStatement &cls);      // tcp_master.cpp
void addIpDeviceOps(kx::ClassStatement &cls);      // ip_device.cpp
void addUsbBaseDriverOps(kx::ClassStatement &cls); // usb.cpp
void addUsbCommDriverOps(kx::ClassStatement &cls); // usb.cpp
void addUsbMasterOps(kx::ClassStatement &cls);     // usb.cpp
void addUsbDeviceOps(kx::ClassStatement &cls);     // usb.cpp

// Connect once while constructing a transport master driver (step 4-6 of both
// constructors): leaves the master connected only when `connect` is true, then
// registers it. tcp_master.cpp.
void connectOnConstruction(py::object self, py::object options, bool connect);

}  // namespace corvane::iq2
