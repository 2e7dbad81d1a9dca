#pragma once
// Operations of the master driver core (IoddMasterDriver), by file. master_core.cpp
// places them in the class statement in the order of the class.
#include <pybind11/pybind11.h>

#include "common/held_lock.hpp"

#include <utility>

namespace corvanebase::master_core {
namespace py = pybind11;
using Obj = py::object;

// Small shared helpers (master_core.cpp).
py::object masterClass();                   // IoddMasterDriver
py::object eventEnum(const char *name);     // Corvane.EventMode, Corvane.EventSource, ...
py::object masterEnum(const char *name);    // IoddMasterDriver.Mode, ...
bool isPyList(py::handle obj);              // a list or list subclass (not a tuple)
// A negative port number names no port (counted from the end it would reach another
// port's slot): IndexError, before anything is read or changed.
void refuseNegativePort(py::handle port);
using HeldLock = kx::HeldLock;

// disconnect.cpp: whether the calling thread is inside an exchange with `master` or on a
// connection it shares (the exchange's kx::ExchangeMark): a clean-up called now runs in a
// signal handler that interrupted that exchange, and must neither wait for the exchange's
// lock nor use its connection. The exchange is marked cut: it then fails with
// DriverException.
bool exchangeInterrupted(Obj master);

// Writes one line through `logger` (a Logger or None) at `level` ("info", "debug", ...).
template <typename... Args>
void logTo(py::handle logger, const char *level, const char *fmt, Args &&...args) {
    if (logger.is_none()) return;
    logger.attr(level)(fmt, std::forward<Args>(args)...);
}

// construction.cpp: constructor, identity and the small operations the base answers.
void init(Obj self, Obj baseDrv, Obj address, Obj options, Obj connect);
Obj getDriverInfo(Obj self);
Obj getDriverVersion(Obj self);
Obj connected(Obj self);
Obj getCachedMasterInfo(Obj self);
Obj isValid(Obj self);
void refreshOptions(Obj self, Obj options);
bool isMasterEventCode(Obj self, Obj code);
void doNothing(Obj self);
void stopEventCallback(Obj self, Obj disconnect);
Obj getStat(Obj self, Obj port);
double defaultEventCheckPeriod();
double minEventCheckPeriod();
bool isSpeedSlow();

// ports.cpp: port selection, port modes, page 1 and the identification helpers.
Obj getPortModes(Obj self, Obj ports);
void setPortModes(Obj self, Obj ports, Obj pinCQ, Obj pinDIO, Obj dsCfg, Obj iolVer, Obj inspLevel, Obj vid, Obj did,
                  Obj inBytes, Obj outBytes);
Obj readPage1(Obj self, Obj port, Obj iodd, Obj noneIfException, Obj noLock);
py::list getPorts(Obj self, Obj onlyConnected);
py::list parsePorts(Obj self, Obj ports, Obj data);
int hasIolink(Obj mode);
Obj getIdentName(Obj index, Obj var);
void checkValidationCfg(Obj inspLevel, Obj vid, Obj did);
bool getBoolValue(Obj val);
bool isSinglePortRet(Obj ret, Obj ports);

// device_state.cpp: wrong-device and lost-device state, validation cache.
Obj checkWrongDevice(Obj self, Obj port, Obj vid, Obj did);
Obj getCachedInspectionLevel(Obj self, Obj port);
void setCachedInspLevel(Obj self, Obj port, Obj inspLevel, Obj vid, Obj did);
void processMasterStdEventsState(Obj mode, Obj code, Obj instance, Obj address, Obj port, Obj wrongDevice,
                                 Obj lostDevice);
void processMasterTmgEventsState(Obj mode, Obj code, Obj instance, Obj address, Obj port, Obj wrongDevice,
                                 Obj lostDevice);

// event_settings.cpp: period, collection sizes, callbacks, timer set-up, event order.
Obj getEventCallback(Obj self, Obj port);
void setEventCallback(Obj self, Obj port, Obj callback, Obj iodd);
Obj getEventCollectionSize(Obj self, Obj port);
Obj getEventCollectionSizeNoLock(Obj self, Obj port);
void setEventCollectionSize(Obj self, Obj port, Obj size);
void stopAllThreads(Obj self);
Obj getEventCheckPeriod(Obj self);
void setEventCheckPeriodProperty(Obj self, Obj value);
void setEventCallbackNoLock(Obj self, Obj port, Obj callback, Obj iodd);
void setEventCollectionSizeNoLock(Obj self, Obj port, Obj size);
Obj checkEventCheckPeriod(Obj self, Obj value);
void updateEventSettings(Obj self, Obj port, Obj period, Obj collectionSize, Obj callback, Obj iodd);
void addEventOrder(Obj self, Obj port);
Obj removeEventOrder(Obj self, Obj port);
void checkLock(Obj self);
bool isEventCollectionEnabled(Obj self);
void setupEventTimer(Obj self);

// event_timer.cpp: the event-check timer's callback and its stop.
void eventTimerCallback(Obj self);
void stopEventTimer(Obj self, Obj disconnect);

// event_collections.cpp: event log line and the per-port collections.
void logEvent(Obj self, Obj port, Obj event, Obj description, Obj logger);
py::tuple popEventFifo(Obj self, Obj port);
py::list getEventCollection(Obj self, Obj port);
void clearEventCollection(Obj self, Obj port);
// Keeps the raw pair (drvev, dioEvent) in the port's bounded collection (lock held).
void collectEvent(Obj self, Obj port, Obj drvev, Obj dioEvent, Obj size, Obj decoded);

// event_texts.cpp: decoding of events and master event names.
py::tuple parseEvent(Obj self, Obj drvev, Obj dioEvent, Obj iodd);
Obj getMasterEventNameEx(Obj events, Obj code, Obj mode);

// wait_events.cpp: wait events.
void registerWaitEvent(Obj self, Obj port, Obj eventcode, Obj drvmode, Obj drvsource, Obj command, Obj args,
                       Obj iodd);
Obj getWaitEvent(Obj self, Obj ports);
Obj popWaitEvent(Obj self, Obj ports);
Obj getWaitEventRet(Obj self, Obj ports);
py::tuple execWaitEventCommand(Obj self, Obj ports);
Obj getWaitEventNoLock(Obj self, Obj port);
Obj popWaitEventNoLock(Obj self, Obj port);
Obj processWaitEvent(Obj self, Obj port, Obj drvev, Obj dioEvent);

// disconnect.cpp: disconnect bookkeeping, reconnect, connect statistics.
void reconnect(Obj self, Obj options);
void connectStat(Obj self, Obj dt);
void disconnectDefault(Obj self, Obj ports, Obj options, Obj check, Obj iodd, Obj defMode);
void disconnectMaster(Obj self, Obj options, Obj force, Obj removeDriverOrigin, Obj checkOnly);

// vendor_table.cpp: the vendor-ID table cache, its copies and its download.
void clearVendorList();
void readVendorList();
py::tuple readVendorListEx(Obj file, Obj path);
void deleteUserVendorList();
bool updateVendorList(Obj checkOnly);

}  // namespace corvanebase::master_core
