#pragma once
// The REST family: the request step, the base driver, the gateway event poll, the
// command sets with their OpenAPI browsing, and the protocol master driver.
#include "_Corvane/assembly/vendor.hpp"
#include "common/interned.hpp"

#include <string>

namespace corvane::rest {
namespace py = pybind11;

// ---- small helpers (rest_support.cpp) ----
std::string str(py::handle value);
bool isText(py::handle value);
bool isMapping(py::handle value);
// One line through the API object's logger (`method` "error", "debug", ...), if there is one.
void logLine(const char *method, const std::string &text);
// A new host lock (threading.Lock()).
py::object newLock();
// The class RestMasterDriver and its nested command sets.
py::object restMaster();
py::object restCommands();
double wallClock();
// The "value" of a reply as bytes (a bytearray with `mutableArray`): a JSON list of byte
// values. Anything else (a number, text, null, a list holding an entry that is no byte value)
// fails as an entry outside 0 to 255 does, with the type's ValueError "... must be in range(0, 256)".
py::object replyBytes(py::handle value, bool mutableArray = false);

// ---- request step (exchange.cpp) ----
// The decoded reply of a read that takes a value from it; a reply without content (None)
// raises RequestException "Request failed for <address>: Invalid JSON data" (code 0).
py::object valueReply(py::object address, py::object reply);
void commInit(py::object self);
void checkUpdateEvents(py::object self, py::object address);
void readJsonCodes();
py::object getMasterInfo(py::object address, py::object options, py::object sendRcvFnc, py::object stat,
                         py::object noLock);
py::object setTlgValueStr(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                          py::object value, py::object auth, py::object iodd, py::object noLock);
py::object setTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                       py::object value, py::object auth, py::object iodd, py::object noLock, py::object asStr);
py::object getTlgWithNoneCode(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                              py::object noneCode, py::object data, py::object auth, py::object iodd,
                              py::object noLock, py::object timeout);
py::object getTlg(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                  py::object auth, py::object iodd, py::object noLock, py::object timeout, py::object req);
bool portStatusActive(py::object self);

// ---- base driver (base_driver.cpp) ----
void restBaseInit(py::object self);
void restIpCommInit(py::object self);
void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering);
py::object getMaster(py::object self, py::object target, py::object options, py::object connect);
py::object baseGetMasterInfo(py::object self, py::object address, py::object stat, py::object noLock);
void discoveryBlink(py::object self, py::object target);
py::str driverName();
void refreshOptions(py::object self, py::object options);

// ---- gateway event poll (gateway_events.cpp) ----
py::object readGatewayEvent(py::object self, py::object address, py::object sendRcvFnc, py::object port,
                            py::object stat, py::object timeout, py::object store, py::object evtTmr,
                            py::object parsePorts);

// ---- resource addresses (addresses.cpp) ----
void addAddressOps(kx::ClassStatement &cls);
py::str baseAdr(py::object base);
py::str masterAdr(py::object masterNumber, py::object base);
py::str portAdr(py::object port, py::object masterNumber, py::object base);
py::str devsAdr(py::object base);
py::str devAdr(py::object alias, py::object base);
py::str gatewayAdr();
py::str gatewayEventAdr();

// ---- master driver object and request wrappers (master_driver.cpp) ----
void addMasterCoreOps(kx::ClassStatement &cls);    // __init__
void addMasterWrapperOps(kx::ClassStatement &cls); // wrappers and __repr__

// ---- command sets (commands.cpp, tree.cpp, help.cpp, vendor_commands.cpp) ----
void addCommandOps(kx::ClassStatement &cls);
void addSickOps(kx::ClassStatement &cls);
void addBalluffOps(kx::ClassStatement &cls);
py::str getAdr(py::object port, py::object masterNumber, py::object device, py::object adr, py::object base);
py::str getHelpAdr(py::object adr, py::object port, py::object masterNumber, py::object device);
py::tuple isAdrSpec(py::object adr);

}  // namespace corvane::rest
