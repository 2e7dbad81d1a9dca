#pragma once
// TMG over IP: the operations of TmgIpBaseDriver, TmgIpMasterDriver (with its command
// set) and TmgIp that the class statements in ip_classes.cpp place, and the helpers the
// files of the family share.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/tmg/names.hpp"
#include "common/held_lock.hpp"

#include <string>
#include <utility>

namespace corvane::tmgip {
using Obj = py::object;

using tmg::Name;

// ---- shared helpers (ip_support.cpp)
// The logger of the API object as it is now (CommonDriverManager.iodd._logger), or None.
Obj apiLogger();
// One line through the API object's logger (`method` "debug", "debugSendRecv", "info",
// "warning"); nothing without an API object.
template <typename... Args>
void log(const char *method, const char *fmt, Args &&...args) {
    py::object logger = apiLogger();
    if (logger.is_none()) return;
    logger.attr(method)(fmt, std::forward<Args>(args)...);
}
// The same for the lines of every exchange, with the method's name and the format made once.
template <typename... Args>
void log(const Name &method, const Name &fmt, Args &&...args) {
    py::object logger = apiLogger();
    if (logger.is_none()) return;
    tmg::call(logger, method, py::handle(fmt.ptr()), std::forward<Args>(args)...);
}
inline constinit Name kDebugSendRecv{"debugSendRecv"};
inline constinit Name kSendLine{"TMG-IP %s: send %s"};
inline constinit Name kRecvLine{"TMG-IP %s: recv %s"};
// time.time() (looked up on the time module at each call, so a replaced clock is seen).
double now();
[[noreturn]] void driverError(const std::string &msg);
Obj registry();  // IoddBaseDriver.commonDrivers
Obj toBytes(Obj data);  // hex text to bytes; else kx::bytesLike (TypeError for a number)
std::string dottedHex(Obj data);  // "05.00.02"
std::string lowerHex(Obj data);   // "050002"
// True when the host error is the socket's time-out (TimeoutError).
bool isTimeout(py::error_already_set &e);
// Raises the socket's time-out exception ("timed out").
[[noreturn]] void raiseTimeout();
// True when a datagram from `sender` may be taken: the awaited master, or a master this
// base driver knows (a session time stamp or an address of the family).
bool knownSender(Obj self, Obj sender, Obj awaited);

// ---- base driver (ip_base.cpp)
void baseInit(Obj self, Obj driverPaths, Obj options, Obj portNumbering);
void baseClose(Obj self);
void setTimeout(Obj self, Obj secs);
void refreshOptions(Obj self, Obj options);
Obj getMaster(Obj self, Obj target, Obj options, Obj connect);
Obj isMasterEventCode(Obj code);
Obj getMasterEventName(Obj code, Obj mode);

// ---- discovery and master information (ip_discovery.cpp)
Obj discover(Obj self, Obj address, Obj options, Obj match);
py::tuple processDiscoverRet(Obj self, Obj data, Obj addr);
Obj processDiscoverData(Obj self, Obj data, Obj addr, Obj options);
void discoveryBlink(Obj self, Obj target);
Obj getMasterInfo(Obj self, Obj address, Obj stat);
Obj decodeMasterInfo(Obj data, Obj address);  // static _getMasterInfo

// ---- exchange engine and reception (ip_exchange.cpp)
Obj processTMG(Obj self, Obj address, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr,
               Obj iodd, Obj retPort, Obj noLock);
// The exchange itself; `splitPort` false leaves the port byte at the head of the payload,
// as the protocol core's hooks ask when they do not want the port.
Obj exchangeTMG(Obj self, Obj address, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr,
                Obj iodd, bool splitPort, Obj noLock);
Obj sendTMG(Obj self, Obj address, Obj bytesdata, Obj stat, Obj wait);
Obj sendTMGnoLock(Obj self, Obj address, Obj bytesdata, Obj stat, Obj wait);
void sendTMGdata(Obj self, Obj address, Obj data, Obj wait);
py::tuple recvTMG(Obj self, Obj address, Obj stat, Obj readStream);
py::tuple processTMGmsg(Obj ret, Obj confCode, Obj retPort);  // static
// Files an event telegram, delivers a stream telegram or parks a reply of `sender`
// (the receivers' rules); unknown senders are dropped with a debug line.
void fileEvent(Obj self, Obj telegram, Obj sender, Obj awaited);
void deliverStream(Obj self, Obj telegram, Obj sender, Obj awaited);
void parkReply(Obj self, Obj telegram, Obj sender);
// Hands the reply to a pending stream stop of `sender`'s master to that stop (through the
// master's stream queue, where its finishing read takes it) and returns true; any other
// datagram is left to the caller (false). A request that meets the reply skips it.
bool handToPendingStop(Obj self, Obj telegram, Obj sender);
// Refuses a datagram too short to be sorted (DriverException "Telegram too short: …"):
// a receiver never takes it as a reply.
void refuseShortDatagram(const std::string &raw);

// ---- events (ip_events.cpp)
Obj baseReadEvent(Obj self, Obj address, Obj port, Obj timeout);
Obj baseStatusEventAvailable(Obj self, Obj address, Obj port, Obj numPorts);
void checkUpdateEvents(Obj self, Obj address);
Obj masterReadEvent(Obj self, Obj port, Obj timeout);
Obj masterStatusEventAvailable(Obj self, Obj port);
void disableEventChecking(Obj self);
void enableEventChecking(Obj self);
// Event polling switched off for a scope (disable now, enable when the scope ends).
class EventCheckOff {
public:
    explicit EventCheckOff(Obj master);
    ~EventCheckOff();
    EventCheckOff(const EventCheckOff &) = delete;
    EventCheckOff &operator=(const EventCheckOff &) = delete;

private:
    Obj master_;
};

// ---- streams (ip_streaming.cpp)
py::tuple processStream(Obj self, Obj addr, Obj data);
void checkAndStopStreaming(Obj self, Obj stat);
void streamStopCmd(Obj self, Obj addr, Obj port);
void masterStreamStopCmd(Obj self);
void clearStreamBuffer(Obj self);
Obj getStreamBuffer(Obj self);
py::tuple hasData(Obj self);

// ---- master driver session (ip_master.cpp)
void masterInit(Obj self, Obj baseDrv, Obj address, Obj options, Obj connect);
void masterConnect(Obj self, Obj options, Obj check, Obj activatePorts);
Obj masterConnected(Obj self);
void masterDisconnect(Obj self, Obj options, Obj force, Obj removeDriverOrigin, Obj check);
Obj masterGetMasterInfo(Obj self);
Obj getIoddMasterBridge(Obj self);
Obj activatePorts(Obj self, Obj ports, Obj options, Obj noLock);
void checkRefreshConnection(Obj self);
Obj sendConnectCmd(Obj self);
// The same, for a caller that may already hold the wire lock (`lockHeld`): the refresh
// is then sent without taking it again.
void refreshIfDue(Obj self, bool lockHeld);
bool connectTelegram(Obj self, bool lockHeld);
Obj masterProcessTMGmsg(Obj self, Obj ret, Obj confCode, Obj retPort);
Obj masterProcessTMG(Obj self, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr, Obj iodd,
                     Obj retPort, Obj noLock);
void masterSendTMGdata(Obj self, Obj data, Obj wait);
Obj masterRecvTMG(Obj self, Obj stat, Obj readStream);
py::str masterRepr(Obj self);
// JSON text with indent 4 and characters outside ASCII as they are.
py::str jsonText(Obj value);

// ---- data storage (ip_data_storage.cpp)
Obj getDataStorage(Obj self, Obj port, Obj iodd);
void setDataStorage(Obj self, Obj port, Obj vid, Obj did, Obj chksum, Obj indexList, Obj dsdata, Obj ds0, Obj iodd);
Obj setDataStorageChunk(Obj self, Obj port, Obj cnt, Obj data, Obj stat, Obj iodd);

// ---- command set (ip_commands.cpp)
void commandsInit(Obj self, Obj master);
void factoryReset(Obj self, Obj password);
void setRTC(Obj self);

// ---- device driver (ip_device.cpp)
void deviceInit(Obj self, Obj master, Obj port, Obj iodd);
Obj deviceConnected(Obj self);
void deviceDisconnect(Obj self, Obj options, Obj iodd);
Obj deviceConnect(Obj self, Obj options, Obj iodd);
// The connect of the device drivers of network masters (TmgIp, RestIp, TurckIp, Iq2Ip,
// IfmIp): master connected, page 1 read, port registered, `_connectediodd` set, then
// `afterRegister` (IfmIp subscribes the port's events there; null for the others), the
// duration fed under the master's lock, connected. Returns `_connected`.
Obj ipDeviceConnect(Obj self, Obj iodd, void (*afterRegister)(Obj self));
Obj deviceRead(Obj self, Obj index, Obj subIdx, Obj simAccessRightsCheck, Obj data);
Obj deviceWrite(Obj self, Obj index, Obj subIdx, Obj data, Obj simAccessRightsCheck, Obj simWriteValueCheck);
Obj deviceSetWriteProcessDataValid(Obj self, Obj pdValid);
void deviceUpdateTimeout(Obj self, Obj minTimeout);
py::str deviceRepr(Obj self);

}  // namespace corvane::tmgip
