#pragma once
// Shared pieces of the simulated master: the module handle through which the
// operations reach the names bound in kestrix.base._Quellin, small helpers, and
// the groups of operations that each file of this folder contributes to the class
// statements (SimBaseDriver, SimMasterCommon, SimMasterCore, SimMasterDriver).
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "common/class_builder.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

namespace quellin {
namespace py = pybind11;
using kx::ClassStatement;
using kx::HeldLock;

// ---- names of the module ---------------------------------------------------------

// Keeps the module object for the look-ups below (called once by the module body).
void keepModule(py::module_ m);
// A name bound in kestrix.base._Quellin, looked up when the operation runs.
py::object modAttr(const char *name);
inline py::object masterBase() { return modAttr("IoddMasterDriver"); }
// IoddMasterDriver.<enumName>.<member>
py::object masterEnum(const char *enumName, const char *member);
// Corvane.<enumName>.<member>
py::object deviceEnum(const char *enumName, const char *member);

// ---- helpers -----------------------------------------------------------------------

using kx::truthy;

inline py::object dictGet(py::handle mapping, const char *key, py::handle dflt) {
    return mapping.attr("get")(key, dflt);
}

// One info line "format % arg..." through the API logger, only while the API object is set.
template <typename... Args>
void logInfo(const char *format, Args &&...args) {
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    logger.attr("info")(format, std::forward<Args>(args)...);
}

// Raises Tarvosk.<cls>(str(text)).
[[noreturn]] inline void fail(const char *cls, const std::string &text) { kx::raiseTarvosk(cls, py::str(text)); }

// str(value)
inline std::string text(py::handle value) { return kx::toStr(value); }

using kx::pyInt;

// bytearray(1): a new mutable buffer holding one zero byte.
inline py::object zeroByte() {
    PyObject *b = PyByteArray_FromStringAndSize("", 1);
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
}

// True when the caught exception is an instance of Tarvosk.<cls>.
bool caught(py::error_already_set &err, const char *cls);

// ---- shared state of the simulated master core ----------------------------------------

// The per-port lists of a simulated master core: append the entries of `count` new
// ports (each with its default), or remove the entries of the last `count` ports.
void appendCorePorts(py::handle core, Py_ssize_t count);
void dropCorePorts(py::handle core, Py_ssize_t count);

// Cancels the core's generator timer, waits for a sample in progress and queues the
// end marker (unless the generator already queued it); nothing when it is idle.
void stopStreamGenerator(py::handle core);

// ---- forwarding of the simulated master driver to its core ---------------------------

// The driver's communication check: MasterNotConnectedException while not connected,
// CommunicationFailedError while the simulated master is unplugged.
void checkComm(py::handle self);

// An operation of SimMasterDriver that returns the core's operation of the same name,
// called with the same arguments, after the communication check when `checked`.
template <typename... Params>
struct Forward {
    const char *name;
    bool checked;
    py::object operator()(py::object self, Params... args) const {
        if (checked) checkComm(self);
        return self.attr("core").attr(name)(args...);
    }
};
using Forward0 = Forward<>;
using Forward1 = Forward<py::object>;
using Forward2 = Forward<py::object, py::object>;
using Forward3 = Forward<py::object, py::object, py::object>;
using Forward5 = Forward<py::object, py::object, py::object, py::object, py::object>;
using Forward6 = Forward<py::object, py::object, py::object, py::object, py::object, py::object>;
using Forward8 = Forward<py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                         py::object>;

// ---- class statements, in the order of the module body ----------------------------------

void defineSimBaseDriver(py::module_ &m);
void defineSimMasterCommon(py::module_ &m);
void defineSimMasterCore(py::module_ &m);
void defineSimMasterDriver(py::module_ &m);

// Operation groups of SimBaseDriver.
void addUnpluggedDeviceOps(ClassStatement &c);  // simulated devices plugged into no master

// Operation groups of SimMasterCore.
void addCorePortOps(ClassStatement &c);     // device listing and port configuration
void addCoreSlotOps(ClassStatement &c);     // device slots, plug-in and unplug of the master
void addCoreAccessOps(ClassStatement &c);   // ISDU, events, data storage, process data, pins
void addCoreStreamOps(ClassStatement &c);   // process-data streaming

// Operation groups of SimMasterDriver.
void addDriverEventOps(ClassStatement &c);      // event queues and master events
void addDriverPortOps(ClassStatement &c);       // port configuration, device state, information
void addDriverDeviceOps(ClassStatement &c);     // simulated devices on the ports
void addDriverDataOps(ClassStatement &c);       // data access and data storage
void addDriverMultiDataOps(ClassStatement &c);  // multi-data read and write

}  // namespace quellin
