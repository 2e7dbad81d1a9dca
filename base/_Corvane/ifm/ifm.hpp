#pragma once
// The ifm family: the operations that the class statements of ifm/ place, by file.
#include "common/class_builder.hpp"
#include "common/interned.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::ifm {
namespace py = pybind11;

// ---- exchange.cpp: one ifm JSON request and the value, multi-read and subscription
// statics of IfmCommDriver; the reply-code texts of IfmIpBaseDriver.
py::object getTlg(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                  py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout);
py::object getTlgData(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                      py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout);
py::object getTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                       py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout);
py::object setTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object value,
                       py::object auth, py::object cid, py::object duration, py::object iodd, py::object noLock,
                       py::object asStr);
py::object setTlgValueStr(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                          py::object value, py::object auth, py::object cid, py::object duration, py::object iodd,
                          py::object noLock);
py::object getTlgMulti(py::object address, py::object sendRcvFnc, py::object adrs, py::object stat, py::object auth,
                       py::object cid, py::object base, py::object strip, py::object iodd, py::object noLock);
py::object getSubscriptionInfo(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                               py::object callback, py::object auth, py::object cid);
py::object subscribe(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object callback,
                     py::object datatosend, py::object auth, py::object cid, py::object duration);
py::object unsubscribe(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                       py::object callback, py::object auth, py::object cid);
py::object checkUpdateEvents(py::object self, py::object address);
bool portStatusActive(py::object self);
py::dict replyCodes();  // IfmIpBaseDriver._codes
py::object getCodeText(py::object code);
py::object getError(py::object code);
py::object getErrorDescription(py::object code);

// ---- tree.cpp: the data-tree walkers and the IfmBaseDriver mixin.
py::object getTreeSub(py::object tree, py::object sub, py::object retData, py::object name, py::object raiseException);
bool hasService(py::object tree, py::object sub, py::object ident, py::object pre);
py::list getServices(py::object tree, py::object sub, py::object ident, py::object pre, py::object name,
                     py::object stripGetSetData, py::object strip);
py::list getServicesEnd(py::object tree, py::object sub, py::object ident, py::object pre, py::object name);
py::object getTreeValueList(py::object tree, py::object adr, py::object name, py::object raiseException);
py::object getTreeType(py::object tree, py::object adr, py::object name, py::object raiseException);
py::tuple getTreeValueInfo(py::object tree, py::object adr, py::object name, py::object raiseException);
void baseInit(py::object self);
py::object baseGetTree(py::object self, py::object address, py::object sendRcv, py::object stat, py::object auth,
                       py::object cid, py::object noLock);
py::object getSubscribedPorts(py::object self, py::object address);

// ---- master_info.cpp
py::object getTagInfo(py::object address, py::object tree, py::object sendRcvFnc, py::object stat, py::object noLock);
py::object getMasterInfo(py::object address, py::object tree, py::object options, py::object sendRcvFnc,
                         py::object stat, py::object noLock);

// ---- exchange.cpp: the take-back at the master of a start that a request to stop ended
// (Ctrl-C, SystemExit, a signal handler's exception): the subscription sent again without the
// start's entries, its SMOB ports switched off. It holds the script for a moment only, however
// late the master answers: for the span of a TakeBack, each ifm request of the calling thread
// waits for its reply until the take-back's deadline (kWait after its begin) at most, and one
// that would begin with less than kLeast left fails at once with DriverException. What it does
// not get done then stays at the master (the registrations are taken back locally already, so
// the next start subscribes again). Nested, the earlier deadline holds. Per thread: a signal
// handler's request made inside a take-back is bounded by it too.
class TakeBack {
public:
    static constexpr double kWait = 0.25;
    static constexpr double kLeast = 0.02;

    TakeBack();
    ~TakeBack();
    TakeBack(const TakeBack &) = delete;
    TakeBack &operator=(const TakeBack &) = delete;

    // The seconds left of the calling thread's take-back; none outside one. Its requests'
    // time-outs keep within it (requestTimeout), and so does the wait of `_sendRcv` for the
    // master's request lock, which another thread's request to the same master may hold.
    static std::optional<double> left();

private:
    double outer_;  // the deadline it found (0: none)
};

// The time-out of an ifm request of the calling thread: `timeout` as given (0 or None: the
// driver's own), or inside a TakeBack the time left of it where that is less (see TakeBack).
// `address` names the master in the refusal.
py::object requestTimeout(py::object timeout, py::handle address);

// ---- helpers (exchange.cpp)
py::object commDriver();  // the class IfmCommDriver
py::object ipBaseDriver();  // the class IfmIpBaseDriver
py::object time();          // time.time()
// A module of the host as imported now: found in sys.modules by its (interned) name,
// imported when it is not there yet.
py::object loadedModule(py::handle name);
// The text form of a request value (23.101): text as a JSON string (or unchanged with
// quoted=false), integers in decimal, floats in their shortest form.
std::string valueJson(py::handle value, bool asStr);



// ---- IfmMasterDriver (master_*.cpp) --------------------------------------------------
namespace master {
using O = py::object;

// Helpers shared by the master files (master_requests.cpp).
O masterClass();                        // IfmMasterDriver
O coreMode(const char *member);         // IoddMasterDriver.Mode.<member>
O logger();                             // the API object's logger, or None
void logDebug(const std::string &msg);  // through the API logger, when there is one
bool isRequestError(py::error_already_set &e, long long code);  // RequestException with that code
bool modeActivated(py::handle mode);    // Mode.activated(); a plain code counts as not activated
bool modeInactive(py::handle mode);     // Mode.inactive(); a plain code counts as not inactive
O singleOrList(O self, py::list entries, O ports);  // isSinglePortRet shape
std::string hexText(O data);            // kx::bytesLike(data).hex(): TypeError for a number, text or None
O fromHex(O text, bool mutableArray);   // bytes/bytearray.fromhex(text)

// master_requests.cpp: construction, wrappers, addresses, tolerant requests
void init(O self, O baseDrv, O address, O options, O connect, O numPorts);
O getTlg(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock, O timeout);
O getTlgData(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock);
O getTlgValue(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock, O timeout);
O setTlgValue(O self, O adr, O stat, O value, O auth, O cid, O duration, O iodd, O noLock);
O setTlgValueStr(O self, O adr, O stat, O value, O auth, O cid, O duration, O iodd, O noLock);
O getTlgMulti(O self, O adrs, O stat, O auth, O cid, O base, O strip, O iodd, O noLock);
O getTlgValueWithNoneCode(O self, O adr, O stat, O noneCode, O data, O auth, O cid, O iodd, O noLock, O timeout);
O getTlgValueNotExist(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock);
O getTlgValueNotAvail(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock, O timeout);
O setTlgValueWithNoneCode(O self, O adr, O stat, O value, O noneCode, O auth, O cid, O duration, O iodd, O noLock);
O setTlgValueNotExist(O self, O adr, O stat, O value, O auth, O cid, O duration, O iodd, O noLock);
O getIolEventAdr(O port);
O getPortEventAdr(O port);
O getTimerIntervalAdr(O idx);
O getTimerCounterAdr(O idx);
O getTimerAdr(O idx);
O getSmobAdr();
O getIotSetupAdr();
O getPdInAdrs(O ports);
O getDevAdr(O port);
O getDsAdr(O port);
O getPortAdr(O port);
O parseAdrPort(O key, O prefixlen);

// master_ports.cpp
O isWrongDevice(O self, O iodd);
O getPortMode(O self, O port, O noLock);
O getPortConfig(O self, O port, O noLock);
O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer, O inspLevel, O vid,
                O did, O lastPort, O noLock, O check);
O readPortModes(O self);
O getNumPorts(O self, O options);
O getDsMode(O self, O port, O base, O stat, O noLock, O statusOk);
O isPortActive(O self, O port, O noLock);
O getMasterCycleTime(O self, O port, O noLock);
O getPortStatus(O self, O port, O noLock);
O checkAndReactivateIolinkMode(O self, O port, O portMode, O dsCfg, O outBytes, O checkConn, O noLock);
O activatePorts(O self, O ports, O options, O noLock);

// master_data.cpp: ISDU, device information, process data, pins, multi data
O getDeviceInfo(O self, O ports, O identIndexes, O logger);
O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock);
O write(O self, O port, O index, O subIdx, O data, O stat, O iodd);
O prepareMultiData(O self, O func, O globalColl, py::args args);
O readMultiData(O self, O coll, O globalColl);
O readProcessData(O self, O ports, O stat, O noLock);
O writeProcessData(O self, O ports, O pdOut, O stat);
O transferProcessData(O self, O ports, O pdOut, O stat);
O getWriteProcessData(O self, O ports, O stat);
O readDigitalInput(O self, O ports, O stat);
O writeDigitalOutput(O self, O ports, O value, O stat);
O getWriteDigitalOutput(O self, O ports, O stat);
O readSioInput(O self, O ports, O stat);
O writeSioOutput(O self, O ports, O value, O stat);
O getWriteSioOutput(O self, O ports, O stat);
O readProcessDataPorts(O self, O ports, O stat, O adr, O noLock, O pdSel);
O writeProcessDataPorts(O self, O ports, O pdOut, O stat);
O readDigitalInputPorts(O self, O ports, O stat, O adr);
O writeDigitalOutputPorts(O self, O ports, O value, O stat, O adr);

// master_events.cpp
O readEvent(O self, O port, O stat, O timeout);
O getEventPorts(O self, O port);
O getStatusEventAvailableDirect(O self, O port);
O getIolEventsSubscriptionInfo(O self, O port, O callbackAddr, O stat, O auth, O cid);
O subscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid);
O unsubscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid);
O isMasterEventCode(O code);
O getMasterEventName(O code, O mode);
O getMasterEventDef();
O multiDataCapabilities();

// master_storage.cpp
O getDataStorage(O self, O port, O iodd);
O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd);
O dataStorageCommand(O self, O port, O cmd, O iodd);
O readDsChunkSize(O self, O port, O base, O stat);
O readDataStorage(O self, O port, O iodd);
O writeDataStorage(O self, O port, O data, O iodd);

// master_tree.cpp: tree and tree values, timers and SMOB, streaming, description
O getTree(O self, O auth, O cid);
O getTlgTreeValue(O self, O name, O adr, O stat, O auth, O cid, O raw, O check);
O getTlgMultiTreeValues(O self, O name, O adrs, O stat, O auth, O cid, O base, O strip, O raw);
O setTlgTreeValue(O self, O name, O adr, O stat, O value, O auth, O cid);
O getTimerInterval(O self, O idx, O stat, O auth, O cid);
O setTimerInterval(O self, O idx, O intervalMs, O stat, O auth, O cid);
O getTimerSubscriptionInfo(O self, O idx, O callbackAddr, O stat, O auth, O cid);
O subscribeTimer(O self, O idx, O callbackAddr, O adrs, O stat, O auth, O cid);
O unsubscribeTimer(O self, O idx, O callbackAddr, O stat, O auth, O cid, O check);
O setSmobAddr(O self, O callbackAddr, O stat, O auth, O cid);
O setSmobInterval(O self, O intervalMs, O stat, O auth, O cid);
O enableSmobPort(O self, O port, O stat, O auth, O cid);
O disableSmobPort(O self, O port, O stat, O auth, O cid);
O setSmobSendData(O self, O port, O value, O stat, O auth, O cid);
O getStreamingSpec(O self);
O streamProcessDataStartCmd(O self, O port, O sampleTimeMs, O timedSampling);
O parseStreamProcessDataCmd(O self, O data, O finish);
O streamProcessDataStopCmd(O self);
O repr(O self);

// commands.cpp: IfmMasterDriver.IfmMasterCommands
void defineCommands(kx::ClassStatement &outer);
}  // namespace master

// ---- usb_transport.cpp: the ifm USB drivers
namespace usb {
using O = py::object;
void baseInit(O self, O driverPaths, O options, O portNumbering);
O discover(O self, O address, O options, O match, O info, O noLock);
O notSupported(O self, O arg);
void commInit(O self);
void masterInit(O self, O baseDrv, O address, O options, O connect);
O getMasterInfo(O self, O noLock);
O getStatusEventAvailable(O self, O port);
O getLostDeviceInfo(O self, O port);
O checkMasterComm(O self, O stat);
O sendRcv(O self, O address, O data, O stat, O auth, O noLock, O timeout, O wait);
O sendRcvLock(O self, O address, O data, O stat, O wait);
O sendRcvNoLock(O self, O address, O data, O stat, O wait);
}  // namespace usb


}  // namespace corvane::ifm

namespace corvane::ifm::ip {
using O = py::object;
// ip_base.cpp
void baseInit(O self, O driverPaths, O options, O portNumbering);
O refreshOptions(O self, O options);
// The close: the masters are disconnected (HttpBaseDriver's close), then the listeners end
// (endListeners), also after a failure of the first step.
void baseClose(O self);
void swapPool(O self);  // a new HTTP pool with the current size and time-out
O getMaster(O self, O target, O options, O connect);
O getMasterInfo(O self, O address, O stat, O noLock);
O discover(O self, O address, O options, O match);
O discoveryBlink(O self, O target);
O sendRcv(O self, O address, O data, O stat, O auth, O noLock, O timeout, O wait);
O getTlgValue(O self, O address, O adr, O stat, O data, O auth, O cid, O noLock);
O getTlgMulti(O self, O address, O adrs, O stat, O auth, O cid, O base, O strip, O noLock);
O getTlgData(O self, O address, O adr, O stat, O data, O auth, O cid, O noLock);
O setTlgValueStr(O self, O address, O adr, O stat, O value, O auth, O cid, O duration, O noLock);
O setTlgValue(O self, O address, O adr, O stat, O value, O auth, O cid, O duration, O noLock);
O getTlg(O self, O address, O adr, O stat, O data, O auth, O cid, O noLock);
// ip_listener.cpp: listener registries and the listener thread body
O getEventListenerAddrPorts(O self, O netAddr);
O hasEventSubscribedPort(O self, O address, O port);
O startEventListener(O self, O address, O port, O netAddr);
O stopEventListener(O self, O address, O port, O netAddr);
// The listener at `netAddr` settled under the registry's lock (TcpListenerBaseDriver's
// _settleListener): whether one runs there.
O settleEventListener(O self, O netAddr, O kind);
O hasSubscribedPort(O address, O port, O portList);
O eventListener(O self, O netAddr, O sock);
// Whether the calling thread is a callback listener that has been stopped (it ends at once).
bool listenerStopped();
// The registrations of `master` still at its callback listener (IO-Link events, SMOB ports,
// timer addresses): dropped without a word to the master, the listener ended once nothing of
// any kind is left at its address.
void releaseListenerEntries(O master);
// The close's end of the listeners: every listener thread that the base driver started ends,
// whatever is registered at it, its port free (TcpListenerBaseDriver's _endListeners), and the
// registries are emptied (under the registry's lock; from inside a registry operation of this
// thread the threads end and the registries stay for that operation).
void endListeners(O self);
// ip_master.cpp
void masterInit(O self, O baseDrv, O address, O options, O connect);
O connect(O self, O options, O check, O activatePorts);
O connected(O self);
O disconnect(O self, O options, O force, O removeDriverOrigin, O check);
O masterGetMasterInfo(O self);
O getStatusEventAvailable(O self, O port);
O notSupported(O self, O port);
O disableEventChecking(O self);
O enableEventChecking(O self);
O checkMasterComm(O self, O stat);
O processEvent(O self, O port, O ret, O address, O parseRawEvent, O processMasterEvents, O store);
O getSubscriptionCallback(O self, O callbackAddr);
O initEventCallbackIp(O self);
O getEventCallbackAddr(O self);
O startEventCallback(O self);
O stopEventCallback(O self, O disconnect);
O hasEventListener(O self, O port);
O addEventListener(O self, O port);
O removeEventListener(O self, O port);
O unsubscribeTimers(O self);
O unsubscribeSmobTimer(O self);
// ip_device.cpp
void deviceInit(O self, O master, O port, O iodd);
O deviceConnected(O self);
O deviceConnect(O self, O options, O iodd);
O deviceDisconnect(O self, O options, O iodd);
O deviceRead(O self, O index, O subIdx, O simAccessRightsCheck, O data);
O deviceWrite(O self, O index, O subIdx, O data, O simAccessRightsCheck, O simWriteValueCheck);
O updateTimeout(O self, O minTimeout);
O deviceRepr(O self);
}  // namespace corvane::ifm::ip

namespace corvane::ifm::ip {
// ip_stream.cpp: timer and SMOB listener registries, stream samples, hardware streaming
// A listener start of the base driver at `netAddr` (`kind`: "event", "smob", "timer"), under
// the registry's lock (ip_listener.cpp): settles the listener there, runs `registers` (the
// start's `_startListener` calls) and, where no listener ran, waits for the new one to listen.
// The registry `entries` that the start changes ({table, key}) are noted first: whatever ends
// the start before it is done (a failure; Ctrl-C or SystemExit; a signal handler's exception,
// in the wait for the listener too) puts them back as they were and gives up a listener that
// the start opened (it ends at once, its port free), and goes on to the caller. So a start
// registers all of its entries or none, and leaves no listener that nothing keeps.
void startAt(O self, O netAddr, const char *kind, const std::vector<std::pair<O, O>> &entries,
             const std::function<void()> &registers);
O getSmobListenerAddrPorts(O self, O netAddr);
O getSmobListenerDtMs(O self, O address);
O startSmobListener(O self, O address, O ports, O dtMs, O netAddr);
O stopSmobListener(O self, O address, O ports, O netAddr);
O getTimerListenerAddrAdrs(O self, O netAddr);
O getTimerListenerDtMs(O self, O tmr, O address);
O getTimerActiveIndexes(O self, O address);
O hasTimerSubscribedPort(O self, O address, O port);
O startTimerListener(O self, O address, O tmr, O adrs, O dtMs, O netAddr);
O stopTimerListener(O self, O address, O tmr, O adrs, O netAddr);
O processTimer(O self, O evnum, O pload, O addr);
O timerPush(O self, O addr, O evnum, O tmr, O counter, O pdIn, O data, O logger);
O streamStart(O self, O port, O sampleTimeMs, O timedSampling);
O parseStream(O self, O data, O finish);
O streamStop(O self);
O hasData(O self);
O clearStreamBuffer(O self);
O getStreamBuffer(O self);
O startPdListener(O self, O ports, O dtMs);
O disableSmobAll(O self, O stat);
O stopPdListener(O self, O ports);
O hasTimerListener(O self, O idx);
O addTimerListener(O self, O idx, O adrs, O dtMs, O netAddr);
O removeTimerListener(O self, O idx, O adrs, O netAddr);
O resubscribeTimer(O self, O idx, O netAddr, O add, O remove);
void updatePeers(O self, O netAddr);
py::list sharedRegistries(O self);
}  // namespace corvane::ifm::ip
