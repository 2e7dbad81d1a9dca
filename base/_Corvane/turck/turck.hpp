/*
 * Declares the shared surface of the family in namespace corvane::turck: conversion, time and
 * lookup helpers, the functions that add operations to a ClassStatement, and the free functions in
 * master that carry out the master driver's operations. The functions in master work on Python
 * objects and mostly take the driver as self, so state lives on the Python instance and not in a
 * C++ object. The declarations hold no default values; a default belongs to the registration, and
 * a direct C++ caller has to pass every argument. Helpers that fetch module attributes do so on
 * each call, so a replaced class or function takes effect at once.
 */
#pragma once
// Turck over IP: what the class statements and the operation files of the family share.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/turck/frame.hh"
#include "common/held_lock.hpp"
#include "common/interned.hpp"

#include <string>
#include <utility>

namespace corvane::turck {
namespace f = ::turck::frame;
using kx::HeldLock;
using kx::name;  // name<"attr">(): an interned attribute name for the lookups of hot paths
// A hook that is still this module's own operation runs its C++ function at once
// (kx::callOp); one replaced on the instance or in a subclass is called as it is.

// --- shared helpers (support.cpp) ---
std::string bytesOf(py::handle data);           // kx::bytesLikeString: TypeError for a number, text or None
// The length is passed along with the pointer, so zero bytes survive: 09 00 3C comes out as three
// bytes, where a conversion that stops at the terminator would keep one. An empty input gives an
// empty bytes object.
py::bytes toBytes(const f::Bytes &data);
// The result holds its own copy, so the buffer behind the view may go away once the call has
// returned.
py::bytes toBytes(f::View data);
std::string reprOf(py::handle obj);             // repr() as text
py::str decodeUtf8(f::View data);               // strict UTF-8, the decoding error reaches the caller
// Calls time.time through the module at every use and converts the result to a double, so a
// replaced clock is followed. Since this is wall-clock time, a difference of two readings can jump
// when the system clock is set.
double now();
// Hands the time module to kx::pause together with the seconds, so that a replaced time.sleep is
// the one that runs.
void sleepFor(double seconds);
// Gives the attribute object itself and not a copy, so a change made through the result is seen by
// every other holder of that registry.
py::object registry();                          // IoddBaseDriver.commonDrivers
// One line through the API object's logger; nothing without an API object.
template <typename... Args>
void logApi(const char *level, const char *fmt, Args &&...args) {
    // The logger is fetched for each line, so nothing is cached here when the API object changes.
    // The None test comes before the arguments are turned into Python objects, which spares that
    // work when there is no logger.
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    // The format and its arguments go to the logger separately, so the text is put together there.
    // A Python error raised by the logger reaches the caller as an exception.
    logger.attr(level)(fmt, std::forward<Args>(args)...);
}
// a == b as the interpreter compares them.
inline bool eq(py::handle a, py::handle b) {
    // This call treats an object as equal to itself without asking its comparison method, so one
    // and the same NaN object compares equal here although NaN == NaN is false in Python.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    // A negative result means that the comparison raised; the Python error is already set and is
    // passed on instead of being read as true.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// The range is that of the platform's C long: 2147483648 raises OverflowError where long has 32
// bits, as on Windows, and is returned where it has 64.
long toLong(py::handle value);                  // int(); OverflowError when it does not fit a long
py::object baseClass();                         // TurckIpBaseDriver
py::object masterClass();                       // TurckIpMasterDriver
// The name is looked up as an attribute at run time, so a misspelt one compiles and fails with
// AttributeError when the call is made.
py::object masterEnum(const char *name);        // IoddMasterDriver.<name>

// GOM codes in use.
inline const char *const kGomIsdu = "\x09\x00\x3C";

// --- codec (codec.cpp): static operations of the base driver ---
void addCodecOps(ClassStatement &cls);         // _pdWrite ... _decodeIsduRead
void addCodecTailOps(ClassStatement &cls);     // _decodeIp ... _reflectbitorder
py::bytes reqTcp(py::object idx, py::object gom, py::object port, py::object data);
py::object decodeTcp(py::object idx, py::object data, py::object hasGom, py::object retString);
py::str decodeString(py::object data);
py::str decodeIp(py::object data);
py::tuple reflectTableTuple();

// --- base driver (base_driver.cpp, discovery.cpp) ---
void addBaseDriverOps(ClassStatement &cls);    // __init__ ... getMasterInfo
void addDiscoveryOps(ClassStatement &cls);     // discover, discoverHttp, discoverUdp
void addBaseOptionOps(ClassStatement &cls);    // refreshOptions ... _checkUpdateEvents
void addDiscoveryHooks(ClassStatement &cls);   // _processDiscoverRet, _checkAndStopStreaming, _processDiscoverData, _reqDiscover, _decodeDiscover

// --- device driver (device.cpp) ---
void addDeviceOps(ClassStatement &cls);

// --- master driver (master_classes.cpp builds the statement from these) ---
void defineCommands(ClassStatement &outer);
namespace master {
// connection.cpp
void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect);
// connect, disconnect and readPage1 are tied to the class that defines them (`cls`).
void connect(py::object cls, py::object self, py::object options, py::object check, py::object activatePorts);
// The class comes ahead of self in the parameter list, so a direct C++ caller has to supply both
// in that order.
void disconnect(py::object cls, py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                py::object check);
void startEventCallback(py::object self);
void stopEventCallback(py::object self, py::object disconnect);
void startConnRefresh(py::object self);
void stopConnRefresh(py::object self);
void checkRefreshConnection(py::object self);
py::str repr(py::object self);
// gom.cpp
py::object readGom(py::object self, py::object gom, py::object stat, py::object port, py::object retString,
                   py::object noLock);
// Unlike readGom, this takes no noLock flag and no retString; the arguments of the two calls
// cannot be swapped by position, because data stands here where readGom has stat.
py::object writeGom(py::object self, py::object gom, py::object data, py::object stat, py::object port);
py::object readIdx(py::object self, py::object idx, py::object stat, py::object retString);
// identity.cpp
py::object getMasterInfo(py::object self);
py::object readFirmwareVer(py::object self, py::object stat);
py::object readMasterTagName(py::object self, py::object stat);
py::object readMasterMac(py::object self, py::object stat);
py::object readNetCfg(py::object self, py::object stat);
py::object readGomString(py::object self, py::object gom, py::object stat);
py::object readGomInt(py::object self, py::object gom, py::object stat);
py::object readGomRevision(py::object self, py::object gom, py::object stat);
// isdu.cpp
py::object read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
                py::object iodd, py::object noLock);
py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd);
void setRead(py::object self, py::object gom, py::object port, py::object index, py::object subIdx, py::object iodd);
py::object readBack(py::object self, py::object gom, py::object port, py::object index, py::object subIdx,
                    py::object iodd, py::object errNone);
py::bytes rwIdent(py::object port, py::object index, py::object subIdx, py::object id);
py::object readIdent(py::object self, py::object port, py::object noLock);
py::object isPortActive(py::object self, py::object port, py::object noLock);
py::object checkAndReactivateIolinkMode(py::object self, py::object port, py::object portMode, py::object dsCfg,
                                        py::object outBytes, py::object checkConn, py::object noLock);
// CommonMasterDriver's getDevices calls the getDeviceInfo method with a port and the index range
// and leaves the logger out, so that argument needs a default at registration. It then uses get()
// on the result, which therefore has to behave like a dict; missing names are accepted.
py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger);
// diagnostics.cpp
py::object isWrongDevice(py::object self, py::object iodd);
py::object readDiagWrongDev(py::object self, py::object port, py::object stat);
py::object readDiag(py::object self, py::object port, py::object stat);
py::object readStatisticsStatusPreop(py::object self, py::object port, py::object stat);
py::object readStatisticsStatusDataLink(py::object self, py::object port, py::object stat);
py::object readStatistics(py::object self, py::object port, py::object stat);
// ports.cpp
py::object getPortMode(py::object self, py::object port, py::object noLock);
py::object getPortConfig(py::object self, py::object port, py::object noLock);
py::object getPortConfigs(py::object self, py::object noLock);
py::object setPortConfig(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object inBytes,
                         py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel, py::object vid,
                         py::object did, py::object lastPort, py::object noLock, py::object check);
py::object activateReadPortModes(py::object self, py::object noLock);
py::object activateSetPortConfigs(py::object self, py::object ports, py::object portMode, py::object dscfg,
                                  py::object logger, py::object noLock);
void activateDeactivatePorts(py::object self, py::object ports, py::object noLock);
// The listing in CommonMasterDriver calls _activatePorts with ports and options alone and iterates
// over what comes back as port numbers. A hook used there needs a default for noLock and an
// iterable result.
py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock);
py::object readPortData(py::object self, py::object stat, py::object noLock);
void getNumPorts(py::object self, py::object options);
py::object decodePortConfig(py::object pr, py::object oe, py::object data);
py::object encodePortConfig(py::object data, py::object pinCQ, py::object pinDIO, py::object dsCfg, py::object iolVer,
                            py::object inspLevel, py::object vid, py::object did);
// events.cpp
py::object getStatusEventAvailable(py::object self, py::object port);
py::object readEvent(py::object self, py::object port, py::object stat, py::object timeout, py::object store);
py::object isMasterEventCode(py::object self, py::object code);
py::object getMasterEventName(py::object self, py::object code, py::object mode);
void eventCheckingNoop(py::object self);
py::object readEventFromHistory(py::object self, py::object port, py::object stat, py::object store);
py::object getStatusEventAvailableDirect(py::object self, py::object port);
// Neither an instance is passed in nor a value returned, so a caller sees a change of wrongDevice
// or lostDevice only if it passes mutable objects.
void processMasterEventsState(py::object mode, py::object code, py::object instance, py::object address,
                              py::object port, py::object wrongDevice, py::object lostDevice);
py::object readEventHist(py::object self);
py::object parseEventHist(py::object now, py::object t, py::object r);
// The parameters stand in the same order as in parseTmgRawEvent and parseRestEvent: the raw event,
// the port, the address, then the counters.
py::object parseRawEvent(py::object data, py::object port, py::object address, py::object eventCounters);
py::object readEventsActive(py::object self);
py::object getMasterEventDef();
// process_data.cpp
py::object readAllPDin(py::object self, py::object ports, py::object stat, py::object pdPorts, py::object idx);
// CommonMasterDriver's callers take item 0 of what the readPage1 method returns and accept None or
// an empty value there as a failed read, so the result has to stay indexable even without data.
py::object readPage1(py::object cls, py::object self, py::object port, py::object iodd, py::object noneIfException,
                     py::object noLock);
py::object readProcessData(py::object self, py::object ports, py::object stat, py::object noLock, py::object idx);
py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat);
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat);
py::object getWriteProcessData(py::object self, py::object ports, py::object stat);
py::object readDigitalInput(py::object self, py::object ports, py::object stat);
py::object readSioInput(py::object self, py::object ports, py::object stat);
py::object writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat);
py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat);
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat);
py::object getWriteSioOutput(py::object self, py::object ports, py::object stat);
py::object writeAllPDout(py::object self, py::object portsPd, py::object pdOut, py::object portsDo, py::object sout,
                         py::object dout, py::object stat);
// Positional arguments after globalColl are gathered in args when Python calls this; a C++ caller
// builds that tuple itself.
py::object prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args);
py::object readMultiData(py::object self, py::object coll, py::object globalColl);
py::object writeMultiData(py::object self, py::object coll, py::object globalColl, py::object values, py::object mode);
py::object readAllPdData(py::object self, py::object idx);
void checkPdInLen(py::object self, py::object ports);
py::tuple multiDataCapabilities();
// refusals.cpp
[[noreturn]] void notSupported();
void addDataRefusals(ClassStatement &cls);    // getStatusPdInvalid ... dataStorageCommand
void addStreamRefusals(ClassStatement &cls);  // parseStreamProcessDataCmd, streamProcessDataStopCmd
// The result is (2147483647, 1, -1, 50) on Windows and ends in 1 elsewhere.
// streamProcessDataStartCmd unpacks it by position, so both have to change together.
py::object getStreamingSpec(py::object self);
// Returns a pair for timed sampling and raises NotSupportedError for any other mode; the port is
// not used.
py::object streamProcessDataStartCmd(py::object self, py::object port, py::object sampleTimeMs,
                                     py::object timedSampling);
}  // namespace master

}  // namespace corvane::turck
