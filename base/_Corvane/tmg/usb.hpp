#pragma once
// TMG over USB serial: the operations of the base driver, the master driver (request
// engine, reception, events, port configuration, streaming, data storage), the command
// set and the device driver, by file. The class statements are in usb_classes.cpp.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane::tmgusb {
namespace py = pybind11;

// ---- shared by the files below (usb_exchange.cpp) ---------------------------------
// Host clock (time.time) and pause (time.sleep), looked up when called.
double hostTime();
void hostSleep(double seconds);
// bytes.fromhex(text) for text, else kx::bytesLike (TypeError for a number).
py::bytes toTelegram(py::handle data);
// "TMG-USB <address>: <what> <data>" at the send/receive debug level.
void logWire(py::handle self, const char *what, py::handle data);

// ---- usb_base.cpp: base driver, event store, command set, device driver -----------
void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering);
py::object discover(py::object self, py::object address, py::object options, py::object match, py::object info,
                    py::object noLock);
void discoveryBlink(py::object self, py::object target);
py::str driverName();
void commInit(py::object self);
void commandsInit(py::object self, py::object master);
void setTransparentMode(py::object self, py::object tPowerDown1, py::object tRecover1, py::object initiateWakeup,
                        py::object tWakeup, py::object transmissionFlags, py::object baudrate, py::object tMinWait,
                        py::object tWaitReturn, py::object tPowerDown2, py::object startPattern,
                        py::object returnPattern);
py::object deviceSetWriteProcessDataValid(py::object self, py::object pdValid);

// ---- usb_master.cpp: construction, printing, streaming control, sensor status -----
void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect);
py::str masterRepr(py::object self);
void streamProcessDataStopCmd(py::object self);
void clearStreamBuffer(py::object self);
py::object getStreamBuffer(py::object self);
py::str sensorStatusRepr(py::object self);

// ---- usb_events.cpp: event poll, events, master information -----------------------
void checkUpdateEvents(py::object self, py::object address);
py::object readEvent(py::object self, py::object port, py::object timeout);
py::object getStatusEventAvailable(py::object self, py::object port);
py::object getLostDeviceInfo(py::object self, py::object port);
py::object getMasterInfo(py::object self, py::object noLock);

// ---- usb_ports.cpp: guarded port configuration, port activation --------------------
void setPortConfig(py::object definingClass, py::object self, py::object port, py::object pinCQ, py::object pinDIO,
                   py::object inBytes, py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel,
                   py::object vid, py::object did, py::object lastPort, py::object noLock, py::object check);
py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock);

// ---- usb_exchange.cpp: request engine and reception --------------------------------
py::object processTMG(py::object self, py::object data, py::object stat, py::object confCode, py::object wait,
                      py::object raiseErr, py::object errStr, py::object iodd, py::object retPort, py::object noLock);
py::object sendTMG(py::object self, py::object bytesdata, py::object stat, py::object wait);
py::object sendTMGnoLock(py::object self, py::object bytesdata, py::object stat, py::object wait);
void sendTMGdata(py::object self, py::object data, py::object wait);
// Before the first send of an exchange or a data-storage transfer (holding the line): a reply
// that the line owes from an exchange that ended without it is taken out of the way
// (serial_line::settleOwed).
void settleOwedReply(py::object self);
py::object processTMGmsg(py::object self, py::object ret, py::object confCode, py::object retPort);
py::object recvTMG(py::object self, py::object stat, py::object readStream);
py::tuple hasData(py::object self);

// ---- usb_data_storage.cpp -----------------------------------------------------------
py::object getDataStorage(py::object self, py::object port, py::object iodd);
void setDataStorage(py::object self, py::object port, py::object vid, py::object did, py::object chksum,
                    py::object indexList, py::object dsdata, py::object ds0, py::object iodd);
py::object setDataStorageChunk(py::object self, py::object port, py::object cnt, py::object data, py::object stat,
                               py::object iodd);

}  // namespace corvane::tmgusb
