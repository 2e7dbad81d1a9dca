#pragma once
// The simulated device: the device model SimCore, the device driver Sim, their
// common base SimCommon and the block-data view SimData. The module body calls
// defineSimDevice after the simulated master's classes; sim_device.cpp holds the
// class statements, the other files of this folder the operations they list.
#include <chrono>

#include "_Quellin/master/sim_master.hpp"

namespace quellin {

// Defines SimData, SimCommon, SimCore (with SimCore.ParamState) and Sim, in this order.
void defineSimDevice(py::module_ &m);

namespace device {
using Clock = std::chrono::steady_clock;

// ---- shared helpers (sim_device.cpp) ------------------------------------------------
py::object identIndexes();                      // range(16, 25)
long long enumValue(py::handle value);          // an enum member's value, or an integer
py::bytes toBytes(py::handle value);            // bytes(value)
py::object byteArray(py::handle source);        // bytearray(source): a copy, or zeros for a length
py::object bitArray(py::handle octets);         // bitstring.BitArray(bytes=octets)
py::bytes encodedOctets(py::handle result);     // bytes(result[0].bytes) of an encoder result
py::object paramState(const char *member);      // SimCore.ParamState.<member>
bool equals(py::handle a, py::handle b);        // a == b
using kx::unpack;  // `a, b = value` for n items, with the interpreter's errors
[[noreturn]] void isduError(py::handle self, const char *text);  // IOLinkException(text, iodd)
// Adds the seconds since `start` to `stat.<name>` while holding the base driver's lock.
void addDuration(py::handle self, const char *name, Clock::time_point start);

// ---- SimCore: state, identity and lifecycle (core_state.cpp) --------------------------
void coreInit(py::object self, py::object master, py::object port, py::object iodd, py::object baseDrv,
              py::object content);
py::object coreIsValid(py::object self);
py::object corePluggedin(py::object self);
py::object coreConnected(py::object self);
int coreHasIolink(py::object self, py::object diag);
void coreTriggerEvent(py::object self, py::object event, py::object evtype, py::object mode, py::object source);
py::object coreIsSimDevice(py::object self);
void coreCheckValid(py::object self);
void coreCheckActiveConnection(py::object self, py::object force);
void coreCheckPluggedIn(py::object self);

// ---- SimCore: parameter store and reset, process-data lengths (core_reset.cpp) ---------
void coreReset(py::object self);
void coreResetPdValues(py::object self);
void coreSetPdLen(py::object self, py::object pdDef);

// ---- SimCore: ISDU read and checksum, SimData (core_read.cpp) ---------------------------
py::object coreRead(py::object self, py::object index, py::object subIdx, py::object simAccessRightsCheck,
                    py::object data);
void coreUpdateDSchecksum(py::object self);
void simDataInit(py::object self, py::object simdrv, py::object blockdata);
py::object simDataRead(py::object self, py::object var, py::object subIdx);
py::object simDataReadRaw(py::object self, py::object index, py::object subIdx);
py::object simDataHelp(py::object self, py::object name, py::object subIdx, py::object doPrint);

// ---- SimCore: ISDU write (core_write.cpp) -----------------------------------------------
int coreWrite(py::object self, py::object index, py::object subIdx, py::object data,
              py::object simAccessRightsCheck, py::object simWriteValueCheck);

// ---- SimCore: commands, Data Storage, block parameterisation (core_commands.cpp) ---------
void coreSetBlockParamWriteCheckDataCallback(py::object self, py::object callback);
void coreSetWriteCallback(py::object self, py::object index, py::object subIdx, py::object callback);
void coreExecSysCmd(py::object self, py::object cmd);
void coreExecDsCmd(py::object self, py::object cmd);
void coreBlockParamWriteCheckInactive(py::object self);
void coreBlockParamWriteCheckData(py::object self);
void coreUploadRequest(py::object self);

// ---- SimCore and SimCommon: process data and pin inputs (core_pd.cpp) ---------------------
py::object coreReadProcessData(py::object self);
int coreWriteProcessData(py::object self, py::object pdOut);
py::object coreTransferProcessData(py::object self, py::object pdOut);
int coreSetWriteProcessDataValid(py::object self, py::object pdValid);
py::object coreReadSioInput(py::object self);
py::object coreReadDigitalInput(py::object self);
void coreSetReadProcessData(py::object self, py::object pdIn, py::object invalid);
void coreSetReadDigitalInput(py::object self, py::object value);
void coreSetReadSioInput(py::object self, py::object value);
py::object coreGetWriteProcessData(py::object self);
py::object coreGetStatusEventAvailable(py::object self);
py::object coreGetStatusPdInvalid(py::object self);
py::tuple coreSetReadInput(py::object self, py::object value, py::object conv);
py::object coreReadDigitalInputEx(py::object self, py::object stat, py::object sio);
py::object convertPdInRaw(py::object pdIn);

// ---- SimCore: identification, identifier match, printing (core_info.cpp) -----------------
py::object coreGetDeviceInfo(py::object self, py::object identIndexes, py::object data);
bool coreMatchIdentifier(py::object self, py::object text, py::object identIndexes);
py::str coreGetInfo(py::object self, py::object name);
py::str coreRepr(py::object self);

// ---- Sim: construction, plug-in and unplug (sim_plug.cpp) ---------------------------------
void simInit(py::object self, py::object master, py::object port, py::object iodd, py::object baseDrv,
             py::object content);
void simPlugin(py::object self, py::object address, py::object port);
void simUnplug(py::object self, py::object force);
void simCheckValid(py::object self);
py::object simHasIolinkPort(py::object self, py::object diag);

// ---- Sim: connection, checks and forwarding (sim_connect.cpp) ------------------------------
void addSimStateOps(ClassStatement &c);    // isValid, pluggedin
void addSimConnectOps(ClassStatement &c);  // disconnect ... __repr__, in the order of the class
}  // namespace device

}  // namespace quellin
