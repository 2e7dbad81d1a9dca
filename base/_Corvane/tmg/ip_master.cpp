// TmgIpMasterDriver: construction, the session with the master (connect telegram,
// refresh of an idle session, disconnect telegram), master information, the discovery
// record, the transport hooks of the TMG protocol core and the JSON description.
#include "_Corvane/tmg/ip.hpp"
#include "common/connect_undo.hpp"
#include "common/fork_child.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

// Opens, refreshes and closes the session of one master driver, whose telegrams travel through the
// socket of its base driver. Construction connects once; unless the caller wants to stay
// connected, that is only a check and the session is closed again. The base driver's
// `lastConnTime`, keyed by address, records when the master last accepted the connect telegram.
// Each masterProcessTMG exchange consults it first and repeats that telegram when the entry is too
// old. Disconnect clears the driver's own state before it tells the master, so a silent master
// cannot keep the driver connected.
constexpr const char *kConnect = "1A00029900FF494F2D4C696E6B2D4465766963652D546F6F6C00";
constexpr const char *kDisconnect = "0500029A00";
constexpr double kRefreshAfter = 60.0;

constinit Name kAddress{"address"};
constinit Name kBaseDrv{"baseDrv"};
constinit Name kLastConnTime{"lastConnTime"};
constinit Name kGet{"get"};

}  // namespace

void masterInit(Obj self, Obj baseDrv, Obj address, Obj options, Obj connect) {
    moduleAttr("TmgMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    moduleAttr("IpMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    // The entry has to exist before the first exchange: knownSender accepts an address listed
    // here, and refreshIfDue reads a missing entry as time 0.0, which is always due.
    baseDrv.attr("lastConnTime")[self.attr("address")] = now();
    Obj cls = moduleAttr("TmgIpMasterDriver");
    // An exact type test: an instance of a subclass gets neither attribute here.
    if (py::type::of(self).is(cls)) {
        self.attr("webVersion") = 2.0;
        self.attr("commands") = cls.attr("TmgIpMasterCommands")(self);
    }
    bool stayConnected = kx::truthy(connect);
    try {
        // The second argument is `check`. A check connect skips reading the ports, activating
        // them, the connect statistics and the event timer.
        self.attr("connect")(options, !stayConnected);
    } catch (py::error_already_set &) {
        // A failed connect that still reports a connection is closed before the error goes on to
        // the caller.
        if (!stayConnected && kx::truthy(self.attr("connected")())) self.attr("disconnect")(options, "check"_a = true);
        throw;
    }
    if (!stayConnected && kx::truthy(self.attr("connected")())) self.attr("disconnect")(options, "check"_a = true);
    // Registered last, so a driver whose first connect threw never enters the registry.
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

// Every step that talks to the master comes before `_connected` is set, so an error up to there
// leaves the driver unconnected. Connecting twice raises instead of being ignored.
void masterConnect(Obj self, Obj options, Obj check, Obj activatePorts) {
    Obj address = self.attr("address");
    if (kx::truthy(self.attr("connected")())) driverError("Master " + kx::toStr(address) + " already connected.");
    bool checkOnly = kx::truthy(check);
    kx::refuseConnectAtExit(self, checkOnly);
    double t0 = now();
    Obj base = self.attr("baseDrv");
    // Drops what is still buffered for this address, so that the new session does not start on
    // leftovers of an earlier one.
    base.attr("_readBuffer").attr("pop")(address, py::none());
    if (!kx::truthy(self.attr("_sendConnectCmd")())) driverError("Failed to connect");
    if (!kx::truthy(self.attr("getMasterInfo")())) driverError("Balluff master not found at " + kx::toStr(address));
    if (!checkOnly) {
        // Zero means the port count is not known yet. A later reconnect of the same driver keeps
        // the count and skips both reads.
        if (kx::toInt<long long>(self.attr("numPorts")) == 0) {
            self.attr("_getNumPorts")(options);
            self.attr("_readPortModes")();
        }
        if (kx::truthy(activatePorts)) self.attr("_activatePorts")(py::none(), options);
    }
    registry().attr("addActiveMasterDriver")(address, self);
    try {
        // The time covers everything since t0, including the port reads and the activation.
        if (!checkOnly) self.attr("_connectStat")(now() - t0);
        self.attr("_connected") = true;
        if (!checkOnly) {
            kx::HeldLock held(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
        // Comes after `_connected` is set and the timer is started, inside the try, so a refusal
        // here is rolled back by the catch below.
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        // The master keeps the session it accepted; the driver is left as before the connect.
        kx::undoConnect(self, true);
        throw;
    }
}

// Reports the stored flag without asking the master: one that has gone silent still counts as
// connected.
Obj masterConnected(Obj self) { return self.attr("_connected"); }

void masterDisconnect(Obj self, Obj options, Obj force, Obj removeDriverOrigin, Obj check) {
    if (!kx::disconnectBegins(self, true)) return;  // another thread's close disconnects it
    Obj address = self.attr("address");
    bool conn = kx::truthy(self.attr("connected")());
    // With removeDriverOrigin set, an unconnected driver passes, so it can still be removed; no
    // telegram is sent for it further down.
    if (!conn && !kx::truthy(removeDriverOrigin))
        driverError("Master " + kx::toStr(address) + " already disconnected.");
    Obj core = moduleAttr("IoddMasterDriver");
    // The first call only checks, while nothing has been changed yet; the call without checkOnly
    // follows once the state is cleared.
    core.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    if (kx::releasedInChild(self, removeDriverOrigin)) return;  // connected in the parent, in a forked child
    self.attr("_disconnectDefault")(py::none(), options, check);
    Obj base = self.attr("baseDrv");
    // Inside an exchange of this thread with the master or on the socket it shares (a
    // signal handler): nothing is sent to the master, and the exchange's lock is not waited for.
    bool interrupted = kx::cutMasterExchangesHere(self);
    {
        kx::CleanupLock held(self.attr("_threadLock"), interrupted);
        base.attr("_pdStreamBuffer").attr("pop")(address, py::none());
    }
    self.attr("_connected") = false;
    core.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
    if (!conn || interrupted) return;
    try {
        // The driver already counts as disconnected here, so a failure is logged and not raised.
        base.attr("_processTMG")(address, kDisconnect, self.attr("_getStat")(-1), "raiseErr"_a = false);
    } catch (abi::__forced_unwind &) {
        // glibc unwinds a cancelled or exiting thread with this exception; a handler that
        // swallowed it would abort the process.
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        log("debug", "TMG-IP: failed to disconnect (error %s)", e.value());
    }
}

Obj masterGetMasterInfo(Obj self) {
    // Kept on the driver because masterRepr prints the stored value and asks the master only when
    // there is none.
    self.attr("_masterInfo") =
        self.attr("baseDrv").attr("getMasterInfo")(self.attr("address"), self.attr("_getStat")(-1));
    return self.attr("_masterInfo");
}

Obj getIoddMasterBridge(Obj self) {
    Obj address = self.attr("address");
    long long attempts = kx::toInt<long long>(self.attr("_retries"));
    // At least one attempt is made: with `_retries` at 0, discover runs once and the error text
    // reports 1.
    if (attempts < 1) attempts = 1;
    for (long long i = 0; i < attempts; ++i) {
        Obj bridge = self.attr("baseDrv").attr("discover")(address);
        if (kx::truthy(bridge)) return bridge;
    }
    driverError("Failed to get master for " + kx::toStr(address) +
                ". Please increase connectRetries parameter (actual: " + std::to_string(attempts) + ")");
}

Obj activatePorts(Obj self, Obj ports, Obj options, Obj noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

bool connectTelegram(Obj self, bool lockHeld) {
    Obj base = self.attr("baseDrv");
    Obj address = self.attr("address");
    // Goes straight to the base driver. The master's own `_processTMG` hook would check the
    // refresh again and end up back here.
    py::tuple ret = base.attr("_processTMG")(address, kConnect, self.attr("_getStat")(-1), "raiseErr"_a = false,
                                             "noLock"_a = lockHeld);
    Obj payload = ret[0];
    // Accepted means a non-empty payload whose first byte is 0; no payload, an empty one or
    // another first byte counts as refused.
    bool valid = !payload.is_none() && py::len(payload) > 0 && kx::toInt<int>(payload[py::int_(0)]) == 0;
    if (valid) {
        // The time moves only on acceptance, so after a refused refresh the next exchange tries
        // again. A caller that passes lockHeld already has `_commThreadLock`, which must not be
        // taken a second time.
        if (lockHeld) {
            base.attr("lastConnTime")[address] = now();
        } else {
            kx::HeldLock held(self.attr("_commThreadLock"));
            base.attr("lastConnTime")[address] = now();
        }
    }
    return valid;
}

Obj sendConnectCmd(Obj self) { return py::bool_(connectTelegram(self, false)); }

void refreshIfDue(Obj self, bool lockHeld) {
    Obj address = tmg::getAttr(self, kAddress);
    Obj last = tmg::call(tmg::getAttr(tmg::getAttr(self, kBaseDrv), kLastConnTime), kGet, address, 0.0);
    double dt = now() - kx::toFloat(last);
    // With a last time of 100.0, a call at 159.9 sends nothing and a call at 160.0 sends the
    // refresh.
    if (dt < kRefreshAfter) return;
    log("debug", "TMG-IP: %s: sending connection refresh (%.1f s)", address, dt);
    // The result is ignored: the caller's exchange goes ahead even if the refresh was refused.
    connectTelegram(self, lockHeld);
}

void checkRefreshConnection(Obj self) { refreshIfDue(self, false); }

Obj masterProcessTMGmsg(Obj /*self*/, Obj ret, Obj confCode, Obj retPort) {
    return processTMGmsg(ret, confCode, py::bool_(kx::truthy(retPort)));
}

Obj masterProcessTMG(Obj self, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr, Obj iodd,
                     Obj retPort, Obj noLock) {
    // noLock tells that the caller holds the exchange lock, so the refresh must not wait for it
    // either.
    refreshIfDue(self, kx::truthy(noLock));
    return exchangeTMG(tmg::getAttr(self, kBaseDrv), tmg::getAttr(self, kAddress), data, stat, confCode, wait, raiseErr,
                       errStr, iodd, kx::truthy(retPort), noLock);
}

void masterSendTMGdata(Obj self, Obj data, Obj wait) {
    self.attr("baseDrv").attr("_sendTMGdata")(self.attr("address"), data, wait);
}

Obj masterRecvTMG(Obj self, Obj stat, Obj readStream) {
    py::tuple got = self.attr("baseDrv").attr("_recvTMG")(self.attr("address"), stat, readStream);
    // Only the first element, the data, is handed on.
    return got[0];
}

py::str jsonText(Obj value) {
    return moduleAttr("json").attr("dumps")(value, "indent"_a = 4, "ensure_ascii"_a = false);
}

py::str masterRepr(Obj self) {
    bool locked = kx::truthy(self.attr("_threadLock").attr("locked")());
    py::dict out;
    if (!kx::truthy(self.attr("isValid")())) {
        out["IoddMasterDriver"] = "invalid";
        return jsonText(out);
    }
    // While another holder has `_threadLock`, the master is not asked, so printing a busy driver
    // shows just the stored information.
    if (!locked && !kx::truthy(self.attr("_masterInfo"))) self.attr("getMasterInfo")();
    Obj modes = py::getattr(self, "_portModes", py::none());
    if (kx::truthy(modes)) {
        py::list texts;
        // Mode objects are turned into text because the JSON encoder takes only basic types.
        for (py::handle m : modes) texts.append(py::str(m));
        modes = texts;
    }
    Obj undef = kx::tarvosk().attr("undefIfNone");
    py::dict inner;
    inner["address"] = self.attr("address");
    inner["driverInfo"] = undef(self.attr("getDriverInfo")());
    inner["masterInfo"] = undef(self.attr("_masterInfo"));
    inner["portInfo"] = undef(modes);
    inner["connected"] = self.attr("connected")();
    out["IoddMasterDriver"] = inner;
    return jsonText(out);
}

}  // namespace corvane::tmgip
