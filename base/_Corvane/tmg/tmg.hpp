#pragma once
// TMG protocol core: the operations of TmgMasterDriver that the class statement
// (core_classes.cpp) places, and the helpers that both TMG transports share (the reply
// check and the refusal rules of one exchange). Files by role: exchange.cpp,
// identification.cpp, events.cpp, streaming.cpp, modes.cpp, ports.cpp,
// process_data.cpp, multi_data.cpp, data_storage.cpp.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/tmg/names.hpp"
#include "_Corvane/tmg/telegram.hh"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::tmg {
namespace py = pybind11;

// ---- Shared helpers -----------------------------------------------------------------

// One line through the API object's logger as it is at the moment of the call
// (nothing while no API object is set).
template <typename... Args>
void logApi(const char *method, const char *fmt, Args &&...args) {
    py::object logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(method)(fmt, std::forward<Args>(args)...);
}

// a == b as the interpreter compares them.
inline bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// a < b as the interpreter compares them.
inline bool lt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// IoddMasterDriver.<name> (the nested enums) as the module sees it now.
py::object masterAttr(const char *name);
// True when `self` is a TmgIpMasterDriver (BalluffMasterDriver included).
bool isIpMaster(py::handle self);

[[noreturn]] void driverError(const std::string &text);
// ValueError when `value` is not an integer from 0 to `max`; returns it.
long long fieldValue(py::handle value, long long max, const char *what);

py::bytes toPy(const Bytes &data);
py::bytearray toPyArray(const Bytes &data);
// kx::bytesLike as a byte vector: TypeError for a number, text or None.
Bytes bytesOf(py::handle value);

// ---- Direct entry of a transport's exchange --------------------------------------------

// The C++ function behind a transport's `_processTMG` operation, with the operation's own
// default for `wait`. A request operation calls it directly when `self._processTMG` is
// that very operation (not overridden by a subclass, replaced on the class or set on the
// instance), which spares the keyword binding of the generic call; otherwise it calls
// the hook as usual. The transport's class statement registers it.
using ProcessTMGEntry = py::object (*)(py::object self, py::object data, py::object stat, py::object confCode,
                                       py::object wait, py::object raiseErr, py::object errStr, py::object iodd,
                                       py::object retPort, py::object noLock);
void registerProcessTMG(py::handle operation, ProcessTMGEntry entry, py::object defaultWait);

// ---- The reply check and refusal rules (both transports) ------------------------------

// The check and split of a received telegram (Tarvosk failures and the host's index
// error for a telegram too short for a byte that the check reads).
py::tuple processTMGmsg(py::handle ret, py::handle confCode, py::handle retPort);
// Raises the failure of a refused reply: `refusal` is the reply from offset 3 on.
[[noreturn]] void raiseRefusal(py::handle address, py::handle refusal, int requestPort, py::handle errStr,
                               py::handle iodd);
// Item 0 of an exchange result made with raiseErr false, or the refusal's failure.
py::object payloadOf(py::handle self, py::handle result, int requestPort);

// ---- Operations -------------------------------------------------------------------------

// Part: master driver frame, ISDU.
void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
          py::object numPorts);
py::object setWriteProcessDataValid(py::object self, py::object port, py::object pdValid);
py::object checkPortRet(py::object self, py::object port, py::object rport);
py::object setCommand(py::object self, py::object port, py::object cmd, py::object noLock);
py::object read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
                py::object iodd, py::object noLock);
py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd);

// Port count and identification.
py::object isWrongDevice(py::object self, py::object iodd);
py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger);
py::object getNumPorts(py::object self, py::object options);

// Events.
py::tuple processDioEvent(py::object self, py::object port, py::object event);
bool isMasterEventCode(py::object code);
py::object getMasterEventName(py::object code, py::object mode);
py::object getMasterEventDef();

// Streaming.
py::tuple getStreamingSpec(py::object self);
py::tuple streamProcessDataStartCmd(py::object self, py::object port, py::object sampleTimeMs,
                                    py::object timedSampling);
py::object parseStreamProcessDataCmd(py::object self, py::object data, py::object finish);

// The stop of a stream, as both transports send it. The stop telegram goes out while the
// stream timer still runs, so a tick may read the master's reply to it: `sendStreamStop`
// marks the stop as pending (`_pdStopPending`, cleared by the next start) before it runs
// `send`, and a tick that meets the reply while the stop is pending leaves it in the stream
// queue, where the stop's finishing read takes it. A failure of the serial line in `send`
// or in the finishing read's wait for the reply reaches the caller as DriverException
// "<TMG-USB|TMG-IP> <address>: stream stop failed: <text>", the line's error as its cause.
void sendStreamStop(py::handle self, const std::function<void()> &send);
// Runs `step`, a look of the stream reading at the line (how much waits on it): in the
// stop's finishing read (a stop pending, on a thread other than the stream timer's) its
// failure is the stop's failure, as above; elsewhere it passes as it is.
py::object finishingStep(py::handle self, const std::function<py::object()> &step);
// True when `telegram` is the master's reply to a stream stop of `master` that is still
// pending: a receive that meets it hands it to the stop through the stream queue.
bool isPendingStopReply(py::handle master, std::string_view telegram);

// Pin modes.
py::int_ getDioPort(py::object self, py::object port);
py::tuple modeToRaw(py::object modeMap, py::object pinMode);
py::object modeFromRaw(py::object modeMap, py::object pinMode, py::object detail, py::object address, py::object port);
py::tuple cqToRaw(py::object pinCQ);
py::tuple dioToRaw(py::object pinDio);
py::object cqFromRaw(py::object cqMode, py::object detail, py::object address, py::object port);
py::object dioFromRaw(py::object dioMode, py::object detail, py::object address, py::object port);

// Port modes and configuration.
py::dict getMode(py::object self, py::object port, py::object noLock);
py::dict getPortConfig(py::object self, py::object port, py::object noLock, py::object cqModeOnly);
py::object getPortMode(py::object self, py::object port, py::object noLock);
bool readPortModes(py::object self);
py::tuple isPortActive(py::object self, py::object port, py::object noLock);
py::object setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                         py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel,
                         py::object vid, py::object did, py::object lastPort, py::object noLock, py::object check);
py::object setPortConfigRaw(py::object self, py::object port, py::object stat, py::object noLock, py::object detail,
                            py::object mode, py::object iolRevID, py::object dsCfg, py::object inspLevel,
                            py::object vid, py::object did, py::object inBytes, py::object outBytes);
py::int_ checkAndReactivateIolinkMode(py::object self, py::object port, py::object portMode, py::object dsCfg,
                                      py::object outBytes, py::object checkConn, py::object noLock);

// Process data and pins.
py::object readProcessData(py::object self, py::object ports, py::object stat, py::object noLock);
py::object getWriteProcessData(py::object self, py::object ports, py::object stat);
py::object readDigitalInput(py::object self, py::object ports, py::object stat);
py::object readSioInput(py::object self, py::object ports, py::object stat);
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat);
py::object getWriteSioOutput(py::object self, py::object ports, py::object stat);
py::object getStatusPdInvalid(py::object self, py::object port);
py::object readProcessDataRaw(py::object self, py::object ports, py::object stat, py::object code,
                              py::object pdSel, py::object noLock);
py::object parsePdPorts(py::object self, py::object ports, py::object pdSel);
py::object processPdIn(py::object self, py::object ret, py::object port, py::object code);
py::object processPDret(py::object ports, py::object retPD, py::object pdSel);
py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat);
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat);
py::object writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat);
py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat);
py::object writeProcessDataAll(py::object self, py::object portsPd, py::object pdOut, py::object portsDo,
                               py::object dOut, py::object stat, py::object code, py::object pdSel);
py::object writeProcessDataRaw(py::object self, py::object ports, py::object pdOut, py::object stat,
                               py::object code, py::object pdSel);

// Multi data.
py::tuple multiDataCapabilities();
py::tuple prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args);
py::dict readMultiData(py::object self, py::object coll, py::object globalColl);
py::list readAllPDin(py::object self, py::object stat, py::object pdPorts);
py::dict writeMultiData(py::object self, py::object coll, py::object globalColl, py::object values,
                        py::object mode);

// Data storage.
py::object processDataStorageData(py::object numChunks, py::object chunks, py::object isV3);
py::int_ crc16Xmodem(py::object data, py::object crc);
py::bytes genDataStorageData(py::object vid, py::object did, py::object chksum, py::object indexList,
                             py::object dsdata, py::object ds0, py::object isV3);
py::str genDataStorageChunk(py::object port, py::object cnt, py::object data);
py::object dataStorageCommand(py::object self, py::object port, py::object cmd, py::object iodd);
py::tuple readDataStorage(py::object self, py::object port, py::object iodd);
py::tuple readDataStorageChunk(py::object self, py::object stat, py::object iodd);
py::object writeDataStorage(py::object self, py::object port, py::object data, py::object iodd);

}  // namespace corvane::tmg
