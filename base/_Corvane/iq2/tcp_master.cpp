// Iq2IpMasterDriver: one IQ2 master over TCP port 10001. The framework's TCP master owns
// the socket; this adds the IQI exchange on it (length byte, then the rest of the
// telegram), the connection-error flag of the master's address, the event hand-over to
// the base driver's store and the stream buffer of the address.
#include "_Corvane/iq2/iq2.hpp"
#include "common/exchange_mark.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/owed_reply.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {
namespace wire = corvanebase::wire;

constexpr int kIqiPort = 10001;
constexpr double kPollPause = 0.01;

py::object socketTimeout() { return py::module_::import("socket").attr("timeout"); }

[[noreturn]] void timedOut() { kx::raiseClass(socketTimeout(), "timed out"); }

void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    py::object opts = options.is_none() ? py::object(py::dict()) : options;
    moduleAttr("Iq2MasterDriver").attr("__init__")(self, baseDrv, address, opts, connect, 0);
    moduleAttr("TcpMasterDriver").attr("__init__")(self, baseDrv, address, kIqiPort, options, connect);
    self.attr("commands") = moduleAttr("Iq2MasterDriver").attr("Iq2MasterCommands")(self);
    connectOnConstruction(self, options, truthy(connect));
}

// The base driver's table of connection-error flags by master address.
py::object connErrTable(py::handle self) { return self.attr(name<"baseDrv">()).attr(name<"_hasConnErr">()); }

bool connErr(py::handle table, py::handle address) { return truthy(table.attr(name<"get">())(address)); }

void setConnErr(py::object self) {
    py::object table = connErrTable(self);
    py::object address = self.attr(name<"address">());
    if (!connErr(table, address)) log("debug", "IQ2-IP %s: connection error", address);
    table[address] = true;
}

void clearConnErr(py::handle table, py::handle address) {
    if (connErr(table, address)) log("debug", "IQ2-IP %s: connection back again", address);
    table[address] = false;
}

// One receive of up to n bytes on the master's socket (`_tcpReadNoLock`).
Bytes receive(py::object self, py::handle sock, int n, wire::Receive &r) {
    r.start(sock);
    return bytesOf(self.attr(name<"_tcpReadNoLock">())(n));
}

// The rest of a telegram: reads until its n bytes are in, within tcpTimeout. Empty when
// the peer has closed the connection before sending any of it.
Bytes readRest(py::object self, py::handle sock, int n, wire::Receive &r) {
    Bytes rest;
    double deadline = now() + kx::toFloat(self.attr(name<"tcpTimeout">()));
    while (static_cast<int>(rest.size()) < n) {
        if (!rest.empty() && now() > deadline) wire::raiseOwnTimeout();
        Bytes chunk = receive(self, sock, n - static_cast<int>(rest.size()), r);
        if (chunk.empty()) break;  // closed: what arrived is judged by the telegram checks
        rest.insert(rest.end(), chunk.begin(), chunk.end());
    }
    return rest;
}

// One request and its reply on the master's socket (sendRcvNoLock).
py::bytes exchangeOnSocket(py::object self, py::object data, py::object stat) {
    double t0 = now();
    // The send and the wait for the reply, on the master's socket (as the framework's TCP
    // exchange marks them): a clean-up that a signal handler of this thread runs meanwhile
    // ends the connection, and in a forked child the parent's connection is refused at once.
    kx::ExchangeMark mark(self, self.attr(name<"sock">()));
    auto what = [&] { return "IQ2-IP " + kx::toStr(self.attr(name<"address">())); };
    try {
        self.attr(name<"_tcpWriteNoLock">())(data);
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, what());
        throw;
    }
    py::object sock = self.attr(name<"sock">());  // the connection the request went out on
    int retries = kx::toInt<int>(self.attr(name<"_recvRetries">()));
    int n = 2;
    bool sawLength = false, good = false;
    int repeats = 0;
    Bytes rest;
    wire::Receive r;
    try {
        for (int attempt = 0; attempt < retries; ++attempt) {
            // The receive waits for the length byte itself (up to tcpTimeout): a reply that
            // is there is taken at once. Only the passes after an empty one are spaced.
            if (attempt > 0) sleep(kPollPause);
            Bytes len = receive(self, sock, 1, r);
            if (len.empty()) continue;
            sawLength = true;
            n = len[0];
            if (n == 0) continue;
            rest = readRest(self, sock, n, r);
            if (!rest.empty()) {
                good = true;
                repeats = attempt;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, what());
        wire::failIfDisconnected(e, self, sock);
        // The reply (or the rest of it) is still owed: after the socket's own time-out it
        // may come for one more time-out; after an interruption, until the receive's deadline.
        bool own = wire::ownTimeout(e) || r.ownTimeout(e);
        if (!sock.is_none() && !wire::closedSocket(sock))
            wire::noteOwed(self, sock, r.owedUntil(own, kx::toFloat(self.attr(name<"tcpTimeout">()))));
        if (own) {
            wire::markOwnTimeout(e);
            setConnErr(self);
        }
        throw;
    }
    if (!good && !(sawLength && n < 2)) {
        // Every receive came back empty: the peer has closed the connection.
        setConnErr(self);
        timedOut();
    }
    py::object address = self.attr(name<"address">());
    clearConnErr(connErrTable(self), address);
    if (n < 2) driverError("Invalid message size");
    Bytes reply;
    reply.push_back(static_cast<std::uint8_t>(n));
    reply.insert(reply.end(), rest.begin(), rest.end());
    py::bytes out = toPy(reply);
    py::object logger = kx::sendRecvLogger();
    if (!logger.is_none()) logger.attr(name<"debugSendRecv">())("IQ2-IP %s: recv %s", address, out);
    if (!stat.is_none()) {
        stat.attr(name<"receiveDuration">()).attr(name<"add">())(now() - t0);
        stat.attr(name<"receiveRepeats">()).attr(name<"add">())(repeats);
    }
    return out;
}

py::bytes sendRcvNoLock(py::object self, py::object data, py::object stat) {
    // The send and the wait for the reply: a clean-up that ends the connection meanwhile (a
    // signal handler's on this thread, a nested close of the base driver on another one)
    // marks the exchange cut.
    kx::ExchangeMark mark(self, self.attr(name<"sock">()));
    try {
        return exchangeOnSocket(self, data, stat);
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, "IQ2-IP " + kx::toStr(self.attr(name<"address">())));
        throw;
    }
}

py::object processEvent(py::object self, py::object port, py::object ret, py::object address, py::object parseRawEvent,
                        py::object store) {
    py::object base = self.attr("baseDrv");
    return base.attr("_processEvent")(port, ret, address, parseRawEvent, base.attr("_processIpMasterStdEventsState"),
                                      store);
}

py::object getStreamBuffer(py::object self) {
    return self.attr("baseDrv").attr("_pdStreamBuffer")[self.attr("address")];
}

void clearStreamBuffer(py::object self) {
    self.attr("baseDrv").attr("_pdStreamBuffer")[self.attr("address")] = py::module_::import("queue").attr("Queue")();
}

py::tuple hasData(py::object self) {
    py::object q = self.attr("getStreamBuffer")();
    if (truthy(q.attr("empty")())) return py::make_tuple(0, py::bytes(""));
    py::object item = q.attr("get_nowait")();
    return py::make_tuple(py::len(item), item);
}

void noOp(py::object) {}

double minEventCheckPeriod() { return 1.0; }

}  // namespace

py::object callSendRcvNoLock(py::object self, py::object data, py::object stat) {
    return kx::callOp<"_iq2sendRcvNoLock", ipMasterClass>(self, sendRcvNoLock, data, stat);
}

void connectOnConstruction(py::object self, py::object options, bool connect) {
    try {
        self.attr("connect")(options, !connect);
    } catch (py::error_already_set &) {
        if (!connect && truthy(self.attr("_connected"))) {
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
    if (!connect && truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

void addIpMasterOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&init, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("disableEventChecking", &noOp);
    cls.method("enableEventChecking", &noOp);
    cls.method("_hasData", &hasData);
    cls.method("clearStreamBuffer", &clearStreamBuffer);
    cls.method("getStreamBuffer", &getStreamBuffer);
    cls.method("_iq2sendRcvNoLock", &sendRcvNoLock, "data"_a, "stat"_a);
    cls.method("_iq2processEvent", &processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "store"_a = true);
    cls.staticmethod("getMinEventCheckPeriod", &minEventCheckPeriod);
}

}  // namespace corvane::iq2
