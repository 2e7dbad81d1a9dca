#pragma once
// Operations of the event mixins CommDriver, UsbCommDriver and IpCommDriver, grouped
// by file; comm_drivers.cpp places them in the classes in their definition order.
#include "common/class_builder.hpp"

namespace corvanebase::comm_drivers {
namespace py = pybind11;

// event_parsers.cpp: the raw-event parsers. Both return
// (DriverEvent, instance, sourceIsMaster, port) and count the event in `eventCounters`.
py::tuple parseTmgRawEvent(py::object ret, py::object port, py::object address, py::object eventCounters);
py::tuple parseRestEvent(py::object ret, py::object port, py::object address, py::object eventCounters);

// The bytes of a raw event or telegram: bytes as they are, any other buffer or
// sequence of byte values converted (text is refused with TypeError).
py::bytes asBytes(py::handle data);

// event_store.cpp: the store step shared by both stores. With `dioChannels` the store
// also keeps the events of the DIO channels numPorts .. 2*numPorts-1, which the TMG
// masters report as the DIO pins of the ports 0 .. numPorts-1.
py::object processEventEx(py::object port, py::object ret, py::object address, py::object events,
                          py::object eventOrder, py::object eventCounters, py::object eventBufferSize,
                          py::object parseRawEvent, py::object processMasterEventsState, py::object store,
                          py::object numPorts, bool dioChannels = false);

// Shared by both stores: whether a port queue holds events; the list of those flags
// for the ports 0 .. numPorts-1 of an event-queue mapping.
bool hasEvents(py::handle queue);
py::list portsWithEvents(py::handle events, py::handle numPorts);

// The state hooks of the stores: the wrong-device and lost-device rule `Rule` of
// IoddMasterDriver applied to the store's flags, those of the event's master address
// in a per-address store.
inline constexpr char kTmgEventsRule[] = "_processMasterTmgEventsState";
inline constexpr char kStdEventsRule[] = "_processMasterStdEventsState";
void applyMasterEventRule(const char *rule, bool perAddress, py::object self, py::object mode, py::object code,
                          py::object instance, py::object address, py::object port);
template <const char *Rule, bool PerAddress>
void masterEventsState(py::object self, py::object mode, py::object code, py::object instance, py::object address,
                       py::object port) {
    applyMasterEventRule(Rule, PerAddress, self, mode, code, instance, address, port);
}

// Placement of each class's operations, called by the hooks in comm_drivers.cpp.
void addCommDriverOpsImpl(kx::ClassStatement &cls);     // event_store.cpp
void addUsbCommDriverOpsImpl(kx::ClassStatement &cls);  // usb_comm_driver.cpp
void addIpCommDriverOpsImpl(kx::ClassStatement &cls);   // ip_comm_driver.cpp

}  // namespace corvanebase::comm_drivers
