// TCP master driver: the master's one TCP connection, its connect and disconnect
// sequences and its options. The exchange over it is in tcp_exchange.cpp.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/connect_undo.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/fork_child.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "_CorvaneBase/transport/tcp.hpp"
#include "_CorvaneBase/transport/transport.hpp"

#include <algorithm>

using namespace pybind11::literals;

namespace corvanebase {
namespace {

// Keeps a master's one socket in `sock`, where None means not connected, and binds the steps
// around it to the Python class. A connect opens the socket, asks for the master's info, enters
// the driver among the active ones and sets up the event timer; a Python error after the opening
// undoes this. A disconnect runs the default actions while the socket is still open, then closes
// it. A new time-out reopens a live connection under `_threadLock`.
py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

void tcpInit(py::object self, py::object baseDrv, py::object address, py::object port, py::object options,
             py::object connect, py::object defTimeout, py::object defRecvRetries) {
    moduleAttr("IoddMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    moduleAttr("IpMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("sock") = py::none();
    self.attr("port") = port;
    self.attr("tcpTimeout") = defTimeout;
    self.attr("_recvRetries") = defRecvRetries;
    // Comes last: it reads `sock`, which must exist by then, and its values replace the defaults
    // set above, so a `tcpTimeout` of 5 wins over a `defTimeout` of 2.0.
    self.attr("refreshOptions")(options);
}

// A new connection to the master; a socket that cannot connect is closed again.
void openSocket(py::object self) {
    py::object socketMod = moduleAttr("socket");
    py::object sock = socketMod.attr("socket")(socketMod.attr("AF_INET"), socketMod.attr("SOCK_STREAM"));
    // Handed over before the connect, which may block, so that interpreter exit covers an attempt
    // still under way.
    kx::endAtExit(sock, kx::ExitKind::Socket);
    try {
        sock.attr("setsockopt")(socketMod.attr("SOL_SOCKET"), socketMod.attr("SO_REUSEADDR"), 1);
        sock.attr("settimeout")(self.attr("tcpTimeout"));
        sock.attr("connect")(py::make_tuple(self.attr("address"), self.attr("port")));
    } catch (py::error_already_set &) {
        sock.attr("close")();
        throw;
    }
    // Stored only after the connect succeeded: a failed first attempt leaves None, and connected()
    // stays false.
    self.attr("sock") = sock;
}

// Takes no lock itself; tcpRefreshOptions calls it with `_threadLock` held.
void reconnect(py::object self) {
    py::object sock = self.attr("sock");
    if (!sock.is_none()) sock.attr("close")();
    self.attr("_connect")();
}

// Judged by the field alone, with nothing sent: a master that has gone silent still counts as
// connected.
bool tcpConnected(py::object self) { return !self.attr("sock").is_none(); }

// The master's connection closed and forgotten.
void dropSocket(py::object self) {
    py::object sock = self.attr("sock");
    // Cleared before the close, so that the master counts as disconnected even if the close
    // raises.
    self.attr("sock") = py::none();
    if (!sock.is_none()) sock.attr("close")();
}

void tcpConnect(py::object self, py::object options, bool check, bool activatePorts) {
    py::object address = self.attr("address");
    // Stands before the try: a second connect must fail without the undo dropping the connection
    // in use.
    if (net::truthy(self.attr("connected")())) net::driverError("Master " + net::str(address) + " already connected.");
    kx::refuseConnectAtExit(self, check);
    double t0 = net::now();
    // Also outside the try, since openSocket closes its own socket when it fails.
    self.attr("_connect")();
    bool registered = false;
    try {
        if (!net::truthy(self.attr("getMasterInfo")()))
            net::driverError(net::driverName(self) + " master not found at " + net::str(address));
        if (!check) {
            // Asked only while the count is 0; a driver that already knows its 4 ports skips this
            // on a later connect.
            if (kx::toInt<long>(self.attr("numPorts")) == 0) self.attr("_getNumPorts")(options);
            if (activatePorts) self.attr("_activatePorts")(py::none(), options);
        }
        registry().attr("addActiveMasterDriver")(address, self);
        // Tells the undo whether there is a registry entry to take back; it stays false if the
        // registration itself throws.
        registered = true;
        if (!check) self.attr("_connectStat")(net::now() - t0);
        self.attr("_connected") = true;
        if (!check) {
            net::HeldLock held(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
        // Inside the try, so that a refusal this late is undone like any earlier failure.
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        kx::undoConnect(self, registered, [&] { dropSocket(self); });
        throw;
    }
}

void tcpDisconnect(py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                   py::object check) {
    if (!kx::disconnectBegins(self, true)) return;  // another thread's close disconnects it
    py::object master = moduleAttr("IoddMasterDriver");
    // With `removeDriverOrigin` set, a master that is not connected passes, and the removal goes
    // on.
    if (!net::truthy(self.attr("connected")()) && !net::truthy(removeDriverOrigin))
        net::driverError("Master " + net::str(self.attr("address")) + " already disconnected.");
    // The check runs before anything is changed: if it throws, the socket is still in place.
    master.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    if (kx::releasedInChild(self, removeDriverOrigin)) return;  // the parent's connection, in a forked child
    py::object sock = self.attr("sock");
    // A signal handler on the thread of an exchange with this master: its connection is
    // ended first (the exchange fails at once); the default actions then say nothing on it.
    if (!sock.is_none() && master_core::exchangeInterrupted(self)) kx::endNow(sock, kx::ExitKind::Socket);
    self.attr("_disconnectDefault")(py::none(), options, check);
    // Read again, because the default actions work on the same object and may have replaced or
    // cleared the field.
    sock = self.attr("sock");
    if (!sock.is_none()) sock.attr("close")();
    self.attr("sock") = py::none();
    master.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
}

void tcpRefreshOptions(py::object self, py::object options) {
    if (options.is_none()) options = py::dict();
    // The class is named to super() because a C++ function has no class body from which Python
    // could infer it.
    py::module_::import("builtins").attr("super")(moduleAttr("TcpMasterDriver"), self).attr("refreshOptions")(options);
    py::object retries = net::option(options, "receiveRetries");
    if (!retries.is_none()) {
        long n = kx::toInt<long>(py::int_(retries));
        // At least one: 0 and -3 both become 1, while 10 stays 10.
        self.attr("_recvRetries") = std::max(1L, n);
    }
    py::object timeout = net::option(options, "tcpTimeout");
    if (!timeout.is_none()) {
        self.attr("tcpTimeout") = timeout;
        // openSocket applies the time-out to a socket, so a live one is replaced; without one, the
        // next connect picks up the stored value.
        if (!self.attr("sock").is_none()) {
            net::HeldLock held(self.attr("_threadLock"));
            self.attr("_reconnect")();
        }
    }
}

}  // namespace

// TcpMasterDriver: connect, reconnect, locked write and read.
void addTcpMasterOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&tcpInit, "baseDrv"_a, "address"_a, "port"_a, "options"_a = none, "connect"_a = false,
             "defTimeout"_a = 2.0, "defRecvRetries"_a = 30);
    cls.method("connect", &tcpConnect, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    cls.method("tcpReconnect", &reconnect, "Reconnect TCP socket");
    cls.method("connected", &tcpConnected);
    cls.method("disconnect", &tcpDisconnect, "options"_a = none, "force"_a = false, "removeDriverOrigin"_a = false,
               "check"_a = false);
    cls.method("refreshOptions", &tcpRefreshOptions, "options"_a);
    cls.method("_tcpWriteRead", &tcp::writeRead, "data"_a, "num"_a = none, "noLock"_a = false);
    cls.method("_tcpWriteReadLock", &tcp::writeReadLock, "data"_a, "num"_a = none);
    cls.method("_tcpWriteReadNoLock", &tcp::writeReadNoLock, "data"_a, "num"_a = none);
    cls.method("_tcpWriteNoLock", &tcp::writeNoLock, "data"_a);
    cls.method("_tcpReadNoLock", &tcp::readNoLock, "num"_a);
    cls.method("_reconnect", &reconnect);
    // tcpConnect and reconnect reach openSocket through this attribute, so a subclass that
    // overrides it changes both.
    cls.method("_connect", &openSocket);
}

}  // namespace corvanebase
