// Turck over IP: master driver construction, connect and disconnect, the connection
// refresh timer that keeps an idle connection open, and the driver's description.
#include "_Corvane/turck/turck.hpp"
#include "common/connect_undo.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

constexpr int kTcpPort = 58554;
constexpr int kRefreshInterval = 15;
constexpr double kRefreshIdle = 35.0;
const char kRefreshGom[] = "\x10\x00\x0F";

py::object next(py::object cls, py::object self) { return py::module_::import("builtins").attr("super")(cls, self); }

// One tick of the refresh timer. A failed refresh read is reported and the timer keeps
// ticking: the next tick tries again.
void refreshTick(py::object self) {
    try {
        self.attr("_checkRefreshConnection")();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        logApi("warning", "Turck-IP: %s: connection refresh failed: %s", self.attr("address"), e.value());
    }
}

}  // namespace

void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    moduleAttr("CommonMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    moduleAttr("TcpMasterDriver").attr("__init__")(self, baseDrv, address, kTcpPort, options, connect);
    self.attr("_portCache") = py::none();
    self.attr("_outputCache") = py::none();
    self.attr("commands") = masterClass().attr("TurckMasterCommands")(self);
    self.attr("_lastEvent") = py::dict();
    self.attr("_statusEvents") = py::dict();
    self.attr("lastConnTime") = now();
    self.attr("_refreshConnTimer") = py::none();
    self.attr("pdInLen") = py::none();
    // Locks of one step each (taken before `_threadLock`, never while holding it): the
    // port-block patch and write, the PD-out read-modify-write, one event poll.
    self.attr("_portConfigLock") = moduleAttr("threading").attr("Lock")();
    self.attr("_outputLock") = moduleAttr("threading").attr("Lock")();
    self.attr("_eventLock") = moduleAttr("threading").attr("Lock")();
    self.attr("_portBlockAtMaster") = py::none();
    bool stay = kx::truthy(connect);
    try {
        self.attr("connect")(options, "check"_a = !stay);
    } catch (py::error_already_set &) {
        if (!stay && kx::truthy(self.attr("_connected"))) {
            try {
                self.attr("disconnect")(options, "check"_a = true);
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                kx::anyFailure();
            }
        }
        throw;
    }
    if (!stay && kx::truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

// A full connect starts the event check or, with event collection off, the connection
// refresh timer in its place: at exit either is refused before anything is sent. A refresh
// timer that cannot start, or a close of the base driver that began during the connect,
// undoes the connect (the refresh timer stopped again).
void connect(py::object cls, py::object self, py::object options, py::object check, py::object activatePorts) {
    bool checkOnly = kx::truthy(check);
    if (!kx::truthy(self.attr("connected")())) kx::refuseConnectAtExit(self, checkOnly, "a connection refresh timer");
    next(cls, self).attr("connect")(options, check, activatePorts);
    if (checkOnly || !self.attr("_eventTimer").is_none()) return;
    try {
        self.attr("_startConnRefresh")();
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        kx::undoConnect(self, true, [&] {
            self.attr("_stopConnRefresh")();
            py::object sock = self.attr("sock");
            self.attr("sock") = py::none();
            if (!sock.is_none()) sock.attr("close")();
        });
        throw;
    }
}

void disconnect(py::object cls, py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                py::object check) {
    self.attr("_stopConnRefresh")();
    next(cls, self).attr("disconnect")(options, force, removeDriverOrigin, check);
}

void startEventCallback(py::object self) { self.attr("_stopConnRefresh")(); }

// With the event check stopped the refresh timer keeps the connection open, except after
// the exit stop: nothing then needs the connection kept open, and nothing could stop the
// timer.
void stopEventCallback(py::object self, py::object disconnect) {
    if (!kx::truthy(disconnect) && !kx::stopBegun()) self.attr("_startConnRefresh")();
}

void startConnRefresh(py::object self) {
    logApi("debug", "Start connection refresh timer: %s", self.attr("address"));
    py::cpp_function tick(&refreshTick, py::name("refreshTick"));
    py::object timer = kx::tarvosk().attr("RepeatTimer")("connection timer", kRefreshInterval, tick,
                                                         "args"_a = py::make_tuple(self));
    self.attr("_refreshConnTimer") = timer;
    try {
        timer.attr("start")();
    } catch (py::error_already_set &) {
        self.attr("_refreshConnTimer") = py::none();
        throw;
    }
}

void stopConnRefresh(py::object self) {
    py::object timer = self.attr("_refreshConnTimer");
    if (timer.is_none()) return;
    logApi("debug", "Stop connection refresh timer: %s", self.attr("address"));
    timer.attr("cancel")();
    self.attr("_refreshConnTimer") = py::none();
}

void checkRefreshConnection(py::object self) {
    double t0 = now();
    double dt = t0 - kx::toFloat(self.attr("lastConnTime"));
    if (dt < kRefreshIdle) return;
    logApi("debug", "Turck-IP: %s: sending connection refresh (%.1f s)", self.attr("address"), dt);
    self.attr("lastConnTime") = t0;
    if (!self.attr("sock").is_none())
        self.attr("_readGom")(py::bytes(kRefreshGom, 3), self.attr("_getStat")(-1));
}

py::str repr(py::object self) {
    bool locked = kx::truthy(self.attr("_threadLock").attr("locked")());
    py::object undef = kx::tarvosk().attr("undefIfNone");
    py::dict result;
    if (!kx::truthy(self.attr("isValid")())) {
        result["IoddMasterDriver"] = "invalid";
    } else {
        if (!locked && !kx::truthy(self.attr("_masterInfo"))) self.attr("getMasterInfo")();
        py::dict d;
        d["address"] = self.attr("address");
        d["driverInfo"] = undef(self.attr("getDriverInfo")());
        d["masterInfo"] = undef(self.attr("_masterInfo"));
        py::object modes = self.attr("_portModes");
        if (kx::truthy(modes)) {
            py::list texts;
            py::object modeClass = masterEnum("Mode");
            for (py::handle m : modes) {
                if (py::isinstance(m, modeClass)) {
                    texts.append(m.attr("name"));
                } else {
                    texts.append(py::str(m));
                }
            }
            d["portInfo"] = texts;
        } else {
            d["portInfo"] = undef(modes);
        }
        d["connected"] = self.attr("connected")();
        result["IoddMasterDriver"] = d;
    }
    return moduleAttr("json").attr("dumps")(result, "indent"_a = 4, "ensure_ascii"_a = false);
}

}  // namespace corvane::turck::master
