#pragma once
// The ifm family: the operations that the class statements of ifm/ place, by file.
#include <pybind11/pybind11.h>

#include <string>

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

// ---- helpers (exchange.cpp)
py::object commDriver();  // the class IfmCommDriver
py::object ipBaseDriver();  // the class IfmIpBaseDriver
py::object time();          // time.time()
// The text form of a request value (23.101): text as a JSON string (or unchanged with
// quoted=false), integers in decimal, floats in their shortest form.
std::string valueJson(py::handle value, bool asStr);

}  // namespace corvane::ifm
