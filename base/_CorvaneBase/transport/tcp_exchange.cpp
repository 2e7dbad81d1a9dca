// The request exchange of a TCP master: one request written, one reply read, under the
// master's lock, with a reconnect after a broken pipe and repetition after a reset.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/owed_reply.hpp"
#include "_CorvaneBase/transport/tcp.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/exchange_mark.hpp"
#include "common/interned.hpp"


namespace corvanebase::tcp {
namespace {
using kx::name;

constexpr int kResetTries = 10;
constexpr double kResetPause = 0.2;
constexpr double kPollPause = 0.01;
constexpr int kDefaultRecvSize = 1024;
// The drain of stale bytes reads at most this much, for at most this long; past either
// budget the connection is made anew, which discards whatever is still on its way.
constexpr long kDrainByteBudget = 256 * 1024;
constexpr double kDrainTimeBudget = 0.05;
constexpr int kDrainChunk = 65536;
// An owed reply is taken as what arrives until the connection falls silent this long.
constexpr double kOwedQuiet = 0.02;
// How long a reply may still come on a socket without a time-out of its own.
constexpr double kOwedWithoutTimeout = 2.0;

// A step of the exchange that is still TcpMasterDriver's own operation runs its C++
// function at once (kx::callOp); one replaced on the instance or a subclass is called.
py::object tcpMasterClass() { return moduleAttr("TcpMasterDriver"); }

py::object callWriteReadNoLock(py::object self, py::object data, py::object num) {
    return kx::callOp<"_tcpWriteReadNoLock", tcpMasterClass>(self, writeReadNoLock, data, num);
}

py::object callWriteReadLock(py::object self, py::object data, py::object num) {
    return kx::callOp<"_tcpWriteReadLock", tcpMasterClass>(self, writeReadLock, data, num);
}

// Discards bytes that wait on the socket from an earlier exchange (a reply that came
// after its receive timed out, or the rest of a split reply), so that they are not taken
// as the reply to the next request. Stops at the end of the stream. A peer that keeps
// sending past the budget gets a new connection instead (`sock` is then the new socket).
void drainStale(py::object self, py::object &sock) {
    if (!net::socketPending(sock)) return;  // the usual case: nothing waits
    py::object saved = sock.attr("gettimeout")();
    sock.attr("settimeout")(0.0);
    long total = 0;
    bool spent = false;
    double deadline = net::now() + kDrainTimeBudget;
    try {
        for (;;) {
            if (total >= kDrainByteBudget || net::now() >= deadline) {
                spent = true;
                break;
            }
            py::bytes chunk = sock.attr("recv")(kDrainChunk);
            if (py::len(chunk) == 0) break;
            total += static_cast<long>(py::len(chunk));
        }
    } catch (py::error_already_set &e) {
        sock.attr("settimeout")(saved);
        if (!e.matches(PyExc_BlockingIOError)) throw;
    }
    sock.attr("settimeout")(saved);
    if (total > 0)
        net::log("debug", "%s %s: %s stale bytes discarded", net::driverName(self), self.attr("address"), total);
    if (spent) {
        net::log("warning", "%s %s: stale data without end - reconnect", net::driverName(self), self.attr("address"));
        self.attr("_reconnect")();
        sock = socketOf(self);
    }
}

// Takes the reply that the connection owes out of the way (an earlier exchange on it ended
// without its reply: interrupted, or timed out): waits for it at most until that exchange's
// deadline and drops it, with whatever follows it without a pause (the rest of its frame).
// A failure of the wait (a signal handler's exception) leaves the reply owed. Whether a reply
// was owed (the exchange may have waited for it).
bool settleOwed(py::object self, py::object sock) {
    wire::forgetOthers(self, sock);  // a connection made anew owes nothing
    wire::Owed owed = wire::takeOwed(self, sock);
    if (!owed.any()) return false;
    py::object saved = sock.attr("gettimeout")();
    long dropped = 0;
    try {
        for (;;) {
            double left = owed.deadline - wire::monotonic();
            double wait = dropped > 0 ? std::min(left, kOwedQuiet) : left;
            if (wait <= 0) break;
            sock.attr("settimeout")(wait);
            wire::Receive r;
            r.start(wait);
            py::bytes chunk;
            try {
                chunk = sock.attr(kx::name<"recv">())(kDrainChunk);
            } catch (py::error_already_set &e) {
                if (r.ownTimeout(e)) break;
                throw;
            }
            if (py::len(chunk) == 0) break;  // the master closed the connection
            dropped += static_cast<long>(py::len(chunk));
        }
    } catch (py::error_already_set &) {
        wire::putTimeoutBack(sock, saved);
        wire::noteOwed(self, sock, owed.deadline, owed.count);
        throw;
    }
    wire::putTimeoutBack(sock, saved);
    if (dropped > 0)
        net::log("debug", "%s %s: %s stale bytes discarded", net::driverName(self), self.attr("address"), dropped);
    return true;
}

}  // namespace

py::object socketOf(py::object self) {
    py::object sock = self.attr(kx::name<"sock">());
    if (sock.is_none()) net::driverError("Master " + net::str(self.attr("address")) + " not connected.");
    return sock;
}

py::object writeRead(py::object self, py::object data, py::object num, bool noLock) {
    bool logged = false;
    for (int attempt = 1;; ++attempt) {
        try {
            return noLock ? callWriteReadNoLock(self, data, num) : callWriteReadLock(self, data, num);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ConnectionResetError)) throw;
            if (!logged && !kx::apiLogger().is_none()) {
                net::log("warning", "%s %s connection reset - retry", net::driverName(self), self.attr("address"));
                logged = true;
            }
            net::sleep(kResetPause);
            if (attempt == kResetTries) throw;  // every try was reset: the last reset reaches the caller
        }
    }
}

py::object writeReadLock(py::object self, py::object data, py::object num) {
    net::HeldLock held(self.attr(kx::name<"_threadLock">()));
    return callWriteReadNoLock(self, data, num);
}

py::object writeReadNoLock(py::object self, py::object data, py::object num) {
    using kx::name;
    if (num.is_none()) num = py::int_(kDefaultRecvSize);
    py::object address = self.attr(name<"address">());
    // The send and the wait for the reply: a clean-up that a signal handler of this thread
    // runs meanwhile ends the connection and marks the exchange cut.
    kx::ExchangeMark mark(self, self.attr(name<"sock">()));
    py::object connErr = self.attr(name<"baseDrv">()).attr(name<"_hasConnErr">());
    py::object reply = py::bytes();
    py::object sock = self.attr(name<"sock">());
    bool sent = false;
    wire::Receive r;  // the receive in progress
    try {
        kx::callOp<"_tcpWriteNoLock", tcpMasterClass>(self, writeNoLock, data);
        sock = self.attr(name<"sock">());  // a broken pipe's reconnect may have made it anew
        sent = true;
        int passes = kx::toInt<int>(self.attr(name<"_recvRetries">()));
        for (int i = 0; i < passes; ++i) {
            // The receive itself waits for the reply (up to tcpTimeout), so a reply that is
            // there is taken at once; only the empty receives of a closed connection are spaced.
            if (i > 0) net::sleep(kPollPause);
            r.start(sock.is_none() ? 0.0 : wire::timeoutOf(sock));
            reply = kx::callOp<"_tcpReadNoLock", tcpMasterClass>(self, readNoLock, num);
            if (net::truthy(reply)) break;
            mark.raiseIfCut(net::driverName(self) + " " + net::str(address));
        }
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, net::driverName(self) + " " + net::str(address));
        // A disconnect or a close (of a signal handler on this thread, of another thread)
        // ended the connection under the exchange: it fails as one with a master that is gone.
        if (self.attr(name<"sock">()).is_none() && e.matches(PyExc_OSError) && !e.matches(PyExc_TimeoutError))
            wire::raiseGone(e, "Master " + net::str(address) + " disconnected during the exchange.");
        wire::failIfDisconnected(e, self, sock);
        bool own = r.ownTimeout(e);
        // The reply is still owed: after the socket's own time-out it may come for one more
        // time-out; after an interruption, until the receive's own deadline.
        if (sent && !sock.is_none()) wire::noteOwed(self, sock, r.owedUntil(own, kOwedWithoutTimeout));
        if (own) {
            wire::markOwnTimeout(e);
            if (!net::truthy(connErr.attr(name<"get">())(address)))
                net::log("debug", "%s %s: connection error", net::driverName(self), address);
            connErr[address] = true;
        }
        throw;
    }
    if (net::truthy(connErr.attr(name<"get">())(address)))
        net::log("debug", "%s %s: connection back again", net::driverName(self), address);
    connErr[address] = false;
    return reply;
}

void writeNoLock(py::object self, py::object data) {
    py::object sock = socketOf(self);
    try {
        // A reply that an earlier exchange left owing comes out of the way first. A close of
        // the base driver that began meanwhile (a tick waited for the reply that a read which
        // timed out left owing) cuts the exchange off before it sends: the close waits for no
        // new time-out of it.
        if (settleOwed(self, sock)) kx::refuseIfClosedMeanwhile(self);
        // The pause before the send comes first, so that bytes still on their way (the rest
        // of an earlier reply, a flood) have arrived when the stale bytes are drained.
        net::sleep(kPollPause);
        drainStale(self, sock);
    } catch (py::error_already_set &e) {
        wire::failIfDisconnected(e, self, sock);
        throw;
    }
    try {
        sock.attr(kx::name<"send">())(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_BrokenPipeError) || self.attr("sock").is_none()) {
            wire::failIfDisconnected(e, self, sock);
            throw;
        }
        net::log("warning", "%s %s broken pipe - reconnect", net::driverName(self), self.attr("address"));
        self.attr("_reconnect")();
        socketOf(self).attr("send")(data);
    }
}

py::object readNoLock(py::object self, py::object num) { return socketOf(self).attr(kx::name<"recv">())(num); }

}  // namespace corvanebase::tcp
