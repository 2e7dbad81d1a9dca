// RestIpMasterDriver: construction with the command set chosen by MAC prefix, connect and
// disconnect; the port count; the event read through the base driver's gateway poll.
#include "_Corvane/rest/master_ops.hpp"
#include "common/connect_undo.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/fork_child.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::rest {

// Runs the master side of a REST over IP connection. Construction picks a command set by MAC
// address, calls connect, as a mere check unless a connection was asked for, and then registers
// the driver. Connecting fills the port tables if needed, enters the address in the base driver's
// connected list and sets up event handling; disconnecting takes the address out again. Event
// reads go to the base driver's readGatewayEvent, which keeps its marker and waiting events per
// address, and the availability query looks into those same waiting events.
py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

py::object masterMode(const char *member) { return moduleAttr("IoddMasterDriver").attr("Mode").attr(member); }

namespace {

// With position 0, rfind can match only at the very start, so the rest of the string is not
// searched.
bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

void ipInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    moduleAttr("RestMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr") = self.attr("address");
    self.attr("_sendRcv") = baseDrv.attr("_sendRcv");
    // This is the base driver's own lock object, so masters built on the same baseDrv share it. It
    // is separate from the _threadLock that ipConnect takes.
    self.attr("_commThreadLock") = baseDrv.attr("_threadLock");
    self.attr("_netip") = py::none();
    self.attr("_netport") = py::none();
    bool wanted = kx::truthy(connect);
    // Before the master information is read for the command set: a connect refused at exit
    // sends nothing.
    kx::refuseConnectAtExit(self, !wanted);
    py::object info = baseDrv.attr("getMasterInfo")(address, py::none());
    std::string mac = str(info[py::str("Mac Address")]);
    py::object master = moduleAttr("RestMasterDriver");
    // The trailing colon makes the prefix three whole bytes. A MAC of 00:06:77:01:02:03 takes the
    // second command set; one that matches neither prefix, an empty string included, takes the
    // general one.
    const char *kind = startsWith(mac, "00:19:31:")   ? "BalluffRestMasterCommands"
                       : startsWith(mac, "00:06:77:") ? "SickRestMasterCommands"
                                                      : "RestMasterCommands";
    self.attr("commands") = master.attr(kind)(self);
    try {
        // Connect runs even when no connection is wanted, with check set: the master must then
        // answer, but port reading, activation and event setup are left out.
        self.attr("connect")(options, !wanted);
    } catch (py::error_already_set &) {
        // The check may have set _connected before it failed. The flag is tested first because
        // disconnect raises on a master that is not connected.
        if (!wanted && kx::truthy(self.attr("_connected"))) kx::callOverridable(self, "disconnect", options, "check"_a = true);
        throw;
    }
    // A successful check leaves _connected set, so it is closed again here and the new object
    // starts out disconnected.
    if (!wanted && kx::truthy(self.attr("_connected"))) kx::callOverridable(self, "disconnect", options, "check"_a = true);
    // Reached only when the steps above succeeded, so a failed construction does not get
    // registered here.
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

void ipConnect(py::object self, py::object options, py::object check, py::object activatePorts) {
    py::object address = self.attr("address");
    if (kx::truthy(self.attr("connected")()))
        kx::raiseTarvosk("DriverException", py::str("Master " + str(address) + " already connected."));
    bool isCheck = kx::truthy(check);
    kx::refuseConnectAtExit(self, isCheck);
    // Taken before the first request, so the time given to _connectStat includes the master
    // information, port reading and port activation.
    double t0 = wallClock();
    if (!kx::truthy(self.attr("getMasterInfo")()))
        kx::raiseTarvosk("DriverException", py::str("REST-IP master not found at " + str(address)));
    if (!isCheck) {
        // A count of 0 means the ports have not been read yet. A later connect of the same object
        // finds the count set and keeps its tables.
        if (kx::toInt<int>(kx::pyInt(self.attr("numPorts"))) == 0) self.attr("_getNumPorts")(options);
        if (kx::truthy(activatePorts)) self.attr("_activatePorts")(py::none(), options);
    }
    registry().attr("addActiveMasterDriver")(address, self);
    // Tells the undo step whether addConnected went through; after an earlier failure there is no
    // entry of this connect to remove.
    bool added = false;
    try {
        if (!isCheck) self.attr("_connectStat")(wallClock() - t0);
        self.attr("_connected") = true;
        self.attr("baseDrv").attr("addConnected")(address);
        added = true;
        if (!isCheck) {
            {
                // The inner block releases the lock before the gateway read below, so that request
                // does not run under _threadLock.
                kx::HeldLock held(self.attr("_threadLock"));
                self.attr("_setupEventTimer")();
            }
            py::object base = self.attr("baseDrv");
            // Without a timer, this read sets the starting marker. If the address has none and the
            // log's newest entry is E9, E9 becomes the marker and is not reported, and a later
            // read returns what came after it. Without this step the first readEvent would set the
            // marker itself and pass over events logged since the connect.
            if (self.attr("_eventTimer").is_none() && kx::toInt<int>(kx::pyInt(base.attr("_eventReadLastest"))) == 0)
                base.attr("readGatewayEvent")(address, self.attr("_sendRcv"), "parsePorts"_a = self.attr("_parsePorts"));
        }
        // Kept inside the try, so that a refusal at this point is undone like any other failure.
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        // So that a later connect or construction for the address starts clean.
        kx::undoConnect(self, true, [&] {
            py::object base = self.attr("baseDrv");
            if (added && kx::truthy(base.attr("isConnected")(address))) base.attr("removeConnected")(address);
        });
        throw;
    }
}

bool ipConnected(py::object self) { return kx::truthy(self.attr("_connected")); }

void ipDisconnect(py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                  py::object check) {
    if (!kx::disconnectBegins(self, true)) return;  // another thread's close disconnects it
    py::object address = self.attr("address");
    bool wasConnected = kx::truthy(self.attr("connected")());
    // Disconnecting twice is an error unless removeDriverOrigin is set; then the remaining steps
    // also run for a master that is not connected.
    if (!wasConnected && !kx::truthy(removeDriverOrigin))
        kx::raiseTarvosk("DriverException", py::str("Master " + str(address) + " already disconnected."));
    py::object iodd = moduleAttr("IoddMasterDriver");
    // Called with checkOnly before _connected and the base driver's list are touched, so an
    // exception here leaves both as they were. The call at the end does the actual work.
    iodd.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    if (kx::releasedInChild(self, removeDriverOrigin)) return;  // connected in the parent, in a forked child
    self.attr("_disconnectDefault")(py::none(), options, check);
    self.attr("_connected") = false;
    py::object base = self.attr("baseDrv");
    // A master that the registry removes while it is not connected is not in the list.
    if (kx::truthy(base.attr("isConnected")(address))) base.attr("removeConnected")(address);
    iodd.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
}

// Asks the base driver anew on each call. ipConnect also uses it to test reachability and takes an
// empty reply as "not found".
py::object ipGetMasterInfo(py::object self) {
    py::object info = self.attr("baseDrv").attr("getMasterInfo")(self.attr("address"), self.attr("_getStat")(-1));
    self.attr("_masterInfo") = info;
    return info;
}

py::object ipGetStatusEventAvailable(py::object self, py::object port) {
    // The base driver's buffer is never filled for REST masters: always read directly.
    return self.attr("_getStatusEventAvailableDirect")(port);
}

double minEventCheckPeriod() { return 1.0; }

void getNumPorts(py::object self, py::object /*options*/) {
    py::object reply = self.attr("_getTlg")(masterAdr(py::int_(1), py::none()) + py::str("capabilities"),
                                            self.attr("_getStat")(-1));
    py::object count = reply[py::str("numberOfPorts")];
    // A count of 0 or None is refused here, before any table is replaced.
    if (!kx::truthy(count)) kx::raiseTarvosk("MasterMalfunctionException", self);
    logLine("debug", str(self.attr("address")) + ": " + str(count) + " ports detected");
    int n = kx::toInt<int>(kx::pyInt(count));
    // With an unchanged count, say 8 and 8, these three tables keep their contents. The port modes
    // and the state caches below are rebuilt on each call.
    if (!count.equal(self.attr("numPorts"))) {
        self.attr("numPorts") = count;
        py::list status, insp, dio;
        for (int i = 0; i < n; ++i) {
            status.append(0);
            insp.append(py::none());
            dio.append(py::none());
        }
        self.attr("_status") = status;
        self.attr("_inspLevels") = insp;
        self.attr("_dioModes") = dio;
    }
    py::list modes, activated;
    for (int p = 0; p < n; ++p) {
        py::object mode = self.attr("getPortMode")(p);
        modes.append(mode);
        activated.append(mode.attr("activated")());
    }
    // Assigned after the loop has finished, so a half-filled list is never visible on the object.
    self.attr("_portModes") = modes;
    self.attr("_portsActivated") = activated;
    // Builds three separate lists of n None entries, for n = 4 three lists of four. It is called
    // once per attribute, so that writing an input state cannot change an output state.
    auto cache = [n]() {
        py::list outer;
        for (int k = 0; k < 3; ++k) {
            py::list inner;
            for (int i = 0; i < n; ++i) inner.append(py::none());
            outer.append(inner);
        }
        return outer;
    };
    self.attr("_cqIqInStates") = cache();
    self.attr("_cqIqOutStates") = cache();
}

py::object readEvent(py::object self, py::object port, py::object stat, py::object timeout, py::object store) {
    double t = timeout.is_none() ? 0.0 : kx::toFloat(timeout);
    // Raises short timeouts to 7.0: None and the default 0 become 7.0, while 10 stays 10.
    if (t < 7.0) t = 7.0;
    py::object timer = self.attr("_eventTimer");
    if (!timer.is_none() && moduleAttr("threading").attr("current_thread")().is(timer)) {
        // On the timer thread a poll never holds the timer (and disconnect) for long.
        double period = kx::toFloat(py::float_(self.attr("_eventCheckPeriod")));
        double http = kx::toFloat(py::float_(self.attr("baseDrv").attr("_httpTimeout")));
        // Replaces the 7.0 minimum by the smaller of check period and HTTP timeout: period 2 and
        // timeout 5 give 2, period 10 gives 5, and period 0 also gives 5. readGatewayEvent uses
        // the value both for its wait on the poll lock and for the request.
        t = std::min(period > 0 ? period : http, http);
    }
    // The timer is handed on so that readGatewayEvent looks into the event buffer first and can
    // tell whether it runs on the timer thread. With None it does neither.
    return self.attr("baseDrv").attr("readGatewayEvent")(self.attr("address"), self.attr("_sendRcv"), port,
                                                        self.attr("_getStat")(-1), t, store, timer,
                                                        self.attr("_parsePorts"));
}

// A list or None gives a list of results, None meaning every port; a single port gives one bool.
// Ports that are not activated report False without a request.
py::object statusEventAvailableDirect(py::object self, py::object port) {
    py::list ports;
    if (py::isinstance<py::list>(port))
        ports = kx::listCopy(port);
    else if (port.is_none())
        for (int p = 0; p < kx::toInt<int>(kx::pyInt(self.attr("numPorts"))); ++p) ports.append(p);
    else
        ports.append(port);
    py::object statusEvents = self.attr("baseDrv").attr("_statusEvents"), address = self.attr("address");
    py::list result;
    for (auto p : ports) {
        bool avail = false;
        if (kx::truthy(self.attr("_portModes")[p].attr("activated")())) {
            // Looked up for every port: the read of an earlier port may have put events aside.
            py::object waiting = statusEvents.attr("get")(address);
            // The key alone is enough, because readGatewayEvent removes a port's entry once its
            // last waiting event is taken.
            avail = !waiting.is_none() && waiting.contains(p);
            // With store set, the event found is also put aside, so this query does not use it up
            // and a later readEvent still returns it.
            if (!avail) avail = kx::truthy(self.attr("readEvent")(p, "store"_a = true)[py::int_(1)]);
        }
        result.append(avail);
    }
    if (!port.is_none() && !py::isinstance<py::list>(port)) return result[0];
    return result;
}

}  // namespace

void addIpMasterOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    // Since connect defaults to false, a plain construction only checks that the master answers.
    cls.init(&ipInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("connect", &ipConnect, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    cls.method("connected", &ipConnected);
    cls.method("disconnect", &ipDisconnect, "options"_a = none, "force"_a = false, "removeDriverOrigin"_a = false,
               "check"_a = false);
    cls.method("getMasterInfo", &ipGetMasterInfo);
    cls.method("getStatusEventAvailable", &ipGetStatusEventAvailable, "port"_a = none);
    cls.staticmethod("getMinEventCheckPeriod", &minEventCheckPeriod);
}

// ipConnect calls _getNumPorts by name on the instance, and addIpMasterOps does not bind it, so
// the class has to get it elsewhere, such as from a base class.
void addNumPortsOp(kx::ClassStatement &cls) { cls.method("_getNumPorts", &getNumPorts, "options"_a = py::none()); }

void addEventOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    // With store at its default, a returned event is not put aside and the caller holds the only
    // delivery of it.
    cls.method("readEvent", &readEvent, "port"_a = none, "stat"_a = none, "timeout"_a = 0, "store"_a = false);
}

void addEventTailOps(kx::ClassStatement &cls) {
    cls.method("_getStatusEventAvailableDirect", &statusEventAvailableDirect, "port"_a = py::none());
}

}  // namespace corvane::rest
