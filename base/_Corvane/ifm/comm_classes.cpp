// ifm: the class statements of the communication mixins and the base drivers.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane {

namespace {

// Runs IpCommDriver's __init__ directly on self instead of going through Python's method
// resolution order, where IfmCommDriver stands first among the bases.
void ipCommInit(py::object self) { moduleAttr("IpCommDriver").attr("__init__")(self); }

// Docstring of the nested Duration type; its three names have to stay in step with the members set
// below.
constexpr const char *kDurationDoc =
    "Value or notifiction duration.\n"
    "\n"
    "LIFETIME = Value remains valid even after restart of the device\n"
    "UPTIME   = Value is saved until the next restart of the device\n"
    "ONCE     = Notifiction only: send only one notification, user must\n"
    "           unsubscribe immediately";

}  // namespace

// Declares the layer that is not tied to one transport. All but _checkUpdateEvents are static: the
// caller hands in the address, the tree or the function that sends, so they can be called on the
// class without a driver instance, as commands.cpp does for the tree functions.
void defineIfmCommDriver(py::module_ &m) {
    using namespace ifm;
    ClassStatement cls(m, "IfmCommDriver", basesOf({}), "ifm communication driver.");
    {
        // Each nested type is completed by its own create() before the outer class is created at
        // the end of the function.
        ClassStatement nested(cls, "Duration", py::make_tuple(moduleAttr("DrvStrEnum")), kDurationDoc);
        nested.attr("LIFETIME", py::str("lifetime"));
        nested.attr("UPTIME", py::str("uptime"));
        nested.attr("ONCE", py::str("once"));
        nested.create();
    }
    {
        ClassStatement nested(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")), "Port status");
        nested.attr("NOT_CONNECTED", py::int_(0));
        nested.attr("PREOPERATE", py::int_(1));
        nested.attr("OPERATE", py::int_(2));
        nested.attr("COMM_ERROR", py::int_(3));
        nested.method("active", &portStatusActive);
        nested.create();
    }
    cls.method("_checkUpdateEvents", &checkUpdateEvents, "address"_a = py::none());
    cls.staticmethod("_getTagInfo", &getTagInfo, "address"_a, "tree"_a, "sendRcvFnc"_a, "stat"_a,
                     "noLock"_a = false);
    cls.staticmethod("_getMasterInfo", &getMasterInfo, "address"_a, "tree"_a, "options"_a, "sendRcvFnc"_a, "stat"_a,
                     "noLock"_a = false);
    // From here to _getTlg the arguments start with address, sendRcvFnc, adr (adrs for
    // _getTlgMulti) and stat. The two addresses differ: address is the device's communication
    // address, adr a path in its data tree such as firmware/reboot.
    cls.staticmethod("_getTlgValue", &getTlgValue, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a,
                     "data"_a = py::none(), "auth"_a = py::none(), "cid"_a = -1, "iodd"_a = py::none(),
                     "noLock"_a = false, "timeout"_a = 0);
    cls.staticmethod("_getTlgMulti", &getTlgMulti, "address"_a, "sendRcvFnc"_a, "adrs"_a, "stat"_a,
                     "auth"_a = py::none(), "cid"_a = -1, "base"_a = "", "strip"_a = py::none(),
                     "iodd"_a = py::none(), "noLock"_a = false);
    cls.staticmethod("_getTlgData", &getTlgData, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a,
                     "data"_a = py::none(), "auth"_a = py::none(), "cid"_a = -1, "iodd"_a = py::none(),
                     "noLock"_a = false, "timeout"_a = 0);
    cls.staticmethod("_setTlgValueStr", &setTlgValueStr, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "value"_a,
                     "auth"_a = py::none(), "cid"_a = -1, "duration"_a = py::none(), "iodd"_a = py::none(),
                     "noLock"_a = false);
    // asStr comes last, so that up to noLock the positions match _setTlgValueStr.
    cls.staticmethod("_setTlgValue", &setTlgValue, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "value"_a,
                     "auth"_a = py::none(), "cid"_a = -1, "duration"_a = py::none(), "iodd"_a = py::none(),
                     "noLock"_a = false, "asStr"_a = false);
    // The three subscription functions require a callback and offer no noLock. _unsubscribe takes
    // the same arguments as this one; only _subscribe adds datatosend and duration.
    cls.staticmethod("_getSubscriptionInfo", &getSubscriptionInfo, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a,
                     "callback"_a, "auth"_a = py::none(), "cid"_a = -1);
    cls.staticmethod("_subscribe", &subscribe, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "callback"_a,
                     "datatosend"_a, "auth"_a = py::none(), "cid"_a = -1, "duration"_a = py::none());
    cls.staticmethod("_unsubscribe", &unsubscribe, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "callback"_a,
                     "auth"_a = py::none(), "cid"_a = -1);
    // Takes the same arguments in the same order as _getTlgValue and _getTlgData, so a call can
    // move between the three without being rewritten.
    cls.staticmethod("_getTlg", &getTlg, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "data"_a = py::none(),
                     "auth"_a = py::none(), "cid"_a = -1, "iodd"_a = py::none(), "noLock"_a = false,
                     "timeout"_a = 0, "Request data and return result");
    // The functions from here on work on a tree the caller has already fetched and take no device
    // address. Keyword names matter: commands.cpp passes name, strip, stripGetSetData and
    // raiseException by name, so renaming one breaks those calls at run time, not at compile time.
    cls.staticmethod("_getTreeSub", &getTreeSub, "tree"_a, "sub"_a, "retData"_a = false, "name"_a = py::none(),
                     "raiseException"_a = true);
    cls.staticmethod("_getTreeValueList", &getTreeValueList, "tree"_a, "adr"_a, "name"_a = py::none(),
                     "raiseException"_a = true);
    cls.staticmethod("_getTreeType", &getTreeType, "tree"_a, "adr"_a, "name"_a = py::none(),
                     "raiseException"_a = true);
    // rawGetTree in commands.cpp reads item 1 of the result as the type, so that position must not
    // move.
    cls.staticmethod("_getTreeValueInfo", &getTreeValueInfo, "tree"_a, "adr"_a, "name"_a = py::none(),
                     "raiseException"_a = true);
    cls.staticmethod("_getServicesEnd", &getServicesEnd, "tree"_a, "sub"_a = py::none(), "ident"_a = py::none(),
                     "pre"_a = "", "name"_a = py::none());
    cls.staticmethod("_hasService", &hasService, "tree"_a, "sub"_a = py::none(), "ident"_a = py::none(),
                     "pre"_a = "");
    // Without strip, callers count on the entries starting with sub: getPortPowerControl in
    // commands.cpp cuts its length off each one.
    cls.staticmethod("_getServices", &getServices, "tree"_a, "sub"_a = "", "ident"_a = py::none(), "pre"_a = "",
                     "name"_a = py::none(), "stripGetSetData"_a = false, "strip"_a = py::none());
    cls.create();
}

void defineIfmBaseDriver(py::module_ &m) {
    using namespace ifm;
    ClassStatement cls(m, "IfmBaseDriver", basesOf({}), "ifm base driver.");
    cls.init(&baseInit);
    cls.method("_getTree", &baseGetTree, "address"_a, "sendRcv"_a, "stat"_a, "auth"_a = py::none(), "cid"_a = -1,
               "noLock"_a = false);
    cls.method("_getSubscribedPorts", &getSubscribedPorts, "address"_a);
    cls.create();
}

void defineIfmIpCommDriver(py::module_ &m) {
    // With IfmCommDriver listed first, its attributes win over those of the same name in
    // IpCommDriver.
    ClassStatement cls(m, "IfmIpCommDriver", basesOf({"IfmCommDriver", "IpCommDriver"}), "ifm IP comm driver.");
    cls.init(&ipCommInit);
    cls.create();
}

// Binds the generic layer to IP. Both ifm and ifm::ip are in reach here and share function names
// such as getTlgValue, so the ip:: prefix decides which signature is registered.
void defineIfmIpBaseDriver(py::module_ &m) {
    using namespace ifm;
    namespace ip = ifm::ip;
    const auto none = py::none();
    // The order sets attribute lookup: HttpBaseDriver comes first and IfmIpCommDriver, with the
    // functions inherited from IfmCommDriver, last. The bases have to exist by the time create()
    // runs.
    ClassStatement cls(m, "IfmIpBaseDriver",
                       basesOf({"HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver", "IfmIpCommDriver"}),
                       "ifm IP base driver.");
    cls.attr("_discoverTimeout", py::float_(5.0));
    // replyCodes() runs once, when the class is defined, and the instances share its result.
    cls.attr("_codes", replyCodes());
    cls.init(&ip::baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("getMaster", &ip::getMaster, "target"_a, "options"_a = none, "connect"_a = false);
    cls.method("getMasterInfo", &ip::getMasterInfo, "address"_a, "stat"_a, "noLock"_a = false);
    cls.method("discover", &ip::discover, "address"_a = none, "options"_a = none, "match"_a = none);
    cls.method("discoveryBlink", &ip::discoveryBlink, "target"_a);
    cls.method("refreshOptions", &ip::refreshOptions, "options"_a);
    cls.method("close", &ip::baseClose);
    // Three listener groups follow, each with start and stop calls. Smob takes ports and dtMs,
    // timers take tmr, adrs and dtMs, and events a single port without dtMs; the stop calls leave
    // dtMs out.
    cls.method("_getSmobListenerAddrPorts", &ip::getSmobListenerAddrPorts, "netAddr"_a);
    cls.method("_getSmobListenerDtMs", &ip::getSmobListenerDtMs, "address"_a);
    cls.method("_startSmobListener", &ip::startSmobListener, "address"_a, "ports"_a, "dtMs"_a, "netAddr"_a);
    cls.method("_stopSmobListener", &ip::stopSmobListener, "address"_a, "ports"_a, "netAddr"_a);
    cls.method("_getTimerListenerAddrAdrs", &ip::getTimerListenerAddrAdrs, "netAddr"_a);
    cls.method("_getTimerListenerDtMs", &ip::getTimerListenerDtMs, "tmr"_a, "address"_a);
    cls.method("_getTimerActiveIndexes", &ip::getTimerActiveIndexes, "address"_a);
    cls.method("_hasTimerSubscribedPort", &ip::hasTimerSubscribedPort, "address"_a, "port"_a);
    cls.method("_startTimerListener", &ip::startTimerListener, "address"_a, "tmr"_a, "adrs"_a, "dtMs"_a, "netAddr"_a);
    cls.method("_stopTimerListener", &ip::stopTimerListener, "address"_a, "tmr"_a, "adrs"_a, "netAddr"_a);
    cls.method("_getEventListenerAddrPorts", &ip::getEventListenerAddrPorts, "netAddr"_a);
    cls.method("_hasEventSubscribedPort", &ip::hasEventSubscribedPort, "address"_a, "port"_a);
    cls.method("_startEventListener", &ip::startEventListener, "address"_a, "port"_a, "netAddr"_a);
    cls.method("_stopEventListener", &ip::stopEventListener, "address"_a, "port"_a, "netAddr"_a);
    cls.method("_settleEventListener", &ip::settleEventListener, "netAddr"_a, "kind"_a);
    cls.staticmethod("_hasSubscribedPort", &ip::hasSubscribedPort, "address"_a, "port"_a, "portList"_a);
    cls.method("_eventListener", &ip::eventListener, "netAddr"_a, "sock"_a);
    cls.method("_processTimer", &ip::processTimer, "evnum"_a, "pload"_a, "addr"_a);
    cls.method("_timerPush", &ip::timerPush, "addr"_a, "evnum"_a, "tmr"_a, "counter"_a, "pdIn"_a, "data"_a, "logger"_a);
    // These replace the inherited static functions of the same name. There is no sendRcvFnc, so
    // adr moves up to the place after address, and iodd, timeout and asStr are not offered. Code
    // that needs the static form must go through IfmCommDriver itself.
    cls.method("_getTlgValue", &ip::getTlgValue, "address"_a, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none,
               "cid"_a = -1, "noLock"_a = false);
    cls.method("_getTlgMulti", &ip::getTlgMulti, "address"_a, "adrs"_a, "stat"_a, "auth"_a = none, "cid"_a = -1,
               "base"_a = "", "strip"_a = none, "noLock"_a = false);
    cls.method("_getTlgData", &ip::getTlgData, "address"_a, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none,
               "cid"_a = -1, "noLock"_a = false);
    cls.method("_setTlgValueStr", &ip::setTlgValueStr, "address"_a, "adr"_a, "stat"_a, "value"_a, "auth"_a = none,
               "cid"_a = -1, "duration"_a = none, "noLock"_a = false);
    cls.method("_setTlgValue", &ip::setTlgValue, "address"_a, "adr"_a, "stat"_a, "value"_a, "auth"_a = none,
               "cid"_a = -1, "duration"_a = none, "noLock"_a = false);
    cls.method("_getTlg", &ip::getTlg, "address"_a, "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none, "cid"_a = -1,
               "noLock"_a = false);
    // stat may be left out here, while the _getTlg and _setTlg methods above require it.
    cls.method("_sendRcv", &ip::sendRcv, "address"_a, "data"_a, "stat"_a = none, "auth"_a = none, "noLock"_a = false,
               "timeout"_a = 0, "wait"_a = 0);
    staticDriverName(cls, "ifm-IP");
    staticClassRef(cls, "getMasterDriverType", "IfmIpMasterDriver");
    cls.staticmethod("_getCodeText", &getCodeText, "code"_a);
    cls.staticmethod("_getError", &getError, "code"_a, "Get error text");
    cls.staticmethod("_getErrorDescription", &getErrorDescription, "code"_a, "Get error description");
    cls.create();
}

}  // namespace corvane
