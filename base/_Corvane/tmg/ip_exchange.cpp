// TMG over IP: the exchange engine (one request and its reply on the shared socket, with
// repeats after time-outs), the receiver that sorts every datagram, and the reply check
// that both TMG transports share.
#include "_Corvane/tmg/ip.hpp"
#include "_Corvane/tmg/tmg.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/fork_child.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/ip_codec.hh"
#include "_CorvaneBase/transport/owed_reply.hpp"

#include <poll.h>

#include <string>
#include <string_view>

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {
namespace wire = corvanebase::wire;

using tmg::call;
using tmg::getAttr;

constexpr int kRecvSize = 1024;
constexpr const char *kClosedDuringExchange = "TMG-IP: base driver closed during the exchange";
// After an owed reply, what else its master sends without a pause belongs to it too (the
// further chunks of a data-storage upload).
constexpr double kOwedQuiet = 0.05;
// How long a reply may still come on a socket without a time-out of its own.
constexpr double kOwedWithoutTimeout = 2.3;

// The request that this thread's exchange sends again just now (`_sendTMGdata` of a repeat):
// the earlier sends' replies are owed meanwhile, and that send must not wait for them.
thread_local const PyObject *resentRequest = nullptr;

constinit Name kUdp{"_udp"};
constinit Name kUdpport{"_udpport"};
constinit Name kReadBuffer{"_readBuffer"};
constinit Name kPop{"pop"};
constinit Name kAdd{"add"};
constinit Name kGettimeout{"gettimeout"};
constinit Name kSettimeout{"settimeout"};
constinit Name kRecvfrom{"recvfrom"};
constinit Name kSendto{"sendto"};
constinit Name kFileno{"fileno"};
constinit Name kThreadLock{"_threadLock"};
constinit Name kSendRetries{"_sendRetries"};
constinit Name kRecvRetries{"_recvRetries"};
constinit Name kHasConnErr{"_hasConnErr"};
constinit Name kLastEventCheckTime{"_lastEventCheckTime"};
constinit Name kSendTMG{"_sendTMG"};
constinit Name kSendTMGnoLock{"_sendTMGnoLock"};
constinit Name kSendTMGdata{"_sendTMGdata"};
constinit Name kRecvTMG{"_recvTMG"};
constinit Name kCheckAndStopStreaming{"_checkAndStopStreaming"};
constinit Name kSendReceiveDuration{"sendReceiveDuration"};
constinit Name kSendRepeats{"sendRepeats"};
constinit Name kReceiveDuration{"receiveDuration"};
constinit Name kReceiveRepeats{"receiveRepeats"};

std::string bytesOf(Obj data) { return PyBytes_Check(data.ptr()) ? data.cast<std::string>() : toBytes(data).cast<std::string>(); }

tmgudp::Bytes span(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

int expectedCode(Obj request, Obj confCode) {
    if (confCode.is_none()) return py::bytes(request).cast<std::string>().at(3) & 0xFF;
    if (py::isinstance<py::str>(confCode)) {
        std::string b = toBytes(confCode).cast<std::string>();
        if (b.empty()) throw py::value_error("empty confirmation code");
        return b[0] & 0xFF;
    }
    return kx::toInt<int>(kx::pyInt(confCode));
}

// Socket time-out set for a bounded wait and put back when the scope ends.
class TimeoutWindow {
public:
    TimeoutWindow(Obj sock, Obj original) : sock_(std::move(sock)), original_(std::move(original)) {}
    void narrow(double secs) {
        call(sock_, kSettimeout, secs);
        changed_ = true;
    }
    ~TimeoutWindow() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (!changed_ || !kx::hasThreadState() || wire::closedSocket(sock_)) return;
        PyObject *r = PyObject_CallMethodOneArg(sock_.ptr(), kSettimeout.ptr(), original_.ptr());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(sock_.ptr());
        }
    }

private:
    Obj sock_;
    Obj original_;
    bool changed_ = false;
};

// False when the socket's descriptor shows nothing to read, so that the non-blocking read
// below would only find the socket empty; true when something waits or the socket cannot
// tell (no descriptor): the read then decides.
bool mayHoldData(Obj sock) {
    PyObject *fdObj = PyObject_CallMethodNoArgs(sock.ptr(), kFileno.ptr());
    if (!fdObj) {
        PyErr_Clear();
        return true;
    }
    long fd = PyLong_AsLong(fdObj);
    Py_DECREF(fdObj);
    if (fd == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    if (fd < 0) return true;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Whether `raw` has the shape of a stream stop's reply (a pending stop may be waiting for it).
bool stopReplyShape(std::string_view raw) {
    return raw.size() >= 4 && (raw[2] & 0xFF) == 0x02 && (raw[3] & 0xFF) == 0x1E;
}

// Files a datagram that came while no exchange of `address` waits for it: events and streams
// are filed, replies of other known masters parked, a reply of `address` dropped (true); a
// datagram of a master too short to sort is refused.
bool sortStale(Obj self, Obj data, Obj sender, Obj address) {
    log(kDebugSendRecv, kRecvLine, address, data);
    std::string raw = data.cast<std::string>();
    switch (tmgudp::classify(span(raw))) {
    case tmgudp::Kind::Event: fileEvent(self, data, sender, address); break;
    case tmgudp::Kind::Stream: deliverStream(self, data, sender, address); break;
    default:
        if (sender.equal(address) || knownSender(self, sender, py::none())) refuseShortDatagram(raw);
        if (handToPendingStop(self, data, sender)) {
            // the reply to a pending stream stop: that stop takes it
        } else if (sender.equal(address)) {
            log("debug", "TMG-IP %s: stale reply dropped: 0x%s", address, lowerHex(data));
            return true;
        } else if (knownSender(self, sender, py::none())) {
            parkReply(self, data, sender);
        } else {
            log("debug", "TMG-IP: datagram of unknown sender %s dropped: 0x%s", sender, lowerHex(data));
        }
    }
    return false;
}

// A failure of a step on `sock` that comes from the socket closed under the exchange (the
// base driver's close on another thread) fails with DriverException, its cause the socket's
// error; otherwise returns.
void failIfClosed(Obj self, Obj sock, const py::error_already_set &e) {
    if (wire::gone(e, sock, getAttr(self, kUdp))) wire::raiseGone(e, kClosedDuringExchange);
}

// Reads what already waits on the socket without waiting (sortStale).
void drainStale(Obj self, Obj sock, Obj address) {
    if (!mayHoldData(sock)) return;
    Obj original = call(sock, kGettimeout);
    TimeoutWindow window(sock, original);
    window.narrow(0.0);
    for (int i = 0; i < 1024; ++i) {
        py::tuple got;
        try {
            got = call(sock, kRecvfrom, kRecvSize);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError) || e.matches(PyExc_TimeoutError)) return;
            failIfClosed(self, sock, e);
            throw;
        }
        sortStale(self, got[0], py::tuple(got[1])[0], address);
    }
}

// Takes the replies that `address` owes on the shared socket out of the way (an earlier
// exchange with it ended without its reply: interrupted, or timed out): a reply parked for
// it counts as one; the others are waited for, at most until the ended exchange's deadline,
// and dropped, with what the master sends right after them. Meanwhile every other datagram
// is sorted as the drain sorts it. A failure of the wait (a signal handler's exception)
// leaves the replies owed. The caller holds the wire's lock.
void settleOwed(Obj self, Obj sock, Obj address) {
    wire::Owed owed = wire::takeOwed(self, address);
    if (!owed.any()) return;
    long left = owed.count;
    if (!call(getAttr(self, kReadBuffer), kPop, address, py::none()).is_none()) --left;
    Obj original = call(sock, kGettimeout);
    TimeoutWindow window(sock, original);
    bool dropped = left < owed.count;
    try {
        for (;;) {
            double rest = owed.deadline - wire::monotonic();
            double wait = left > 0 ? rest : std::min(rest, kOwedQuiet);
            if (wait <= 0 || (left <= 0 && !dropped)) break;
            window.narrow(wait);
            wire::Receive r;
            r.start(wait);
            py::tuple got;
            try {
                got = call(sock, kRecvfrom, kRecvSize);
            } catch (py::error_already_set &e) {
                if (r.ownTimeout(e)) break;
                failIfClosed(self, sock, e);
                throw;
            }
            if (sortStale(self, got[0], py::tuple(got[1])[0], address)) {
                --left;
                dropped = true;
            }
        }
    } catch (py::error_already_set &) {
        if (left > 0) wire::noteOwed(self, address, owed.deadline, left);
        throw;
    }
}

}  // namespace

void refuseShortDatagram(const std::string &raw) {
    try {
        tmgudp::refuseShort(span(raw));
    } catch (const tmgudp::TelegramError &e) {
        driverError(e.what());
    }
}

py::tuple processTMGmsg(Obj ret, Obj confCode, Obj retPort) {
    std::string raw = bytesOf(ret);
    tmgudp::ReplySplit split;
    try {
        split = tmgudp::checkReply(span(raw), kx::toInt<int>(kx::pyInt(confCode)), kx::truthy(retPort));
    } catch (const tmgudp::TelegramError &e) {
        driverError(e.what());
    }
    if (!split.matched) return py::make_tuple(py::none(), ret[py::slice(3, raw.size(), 1)], py::none());
    Obj payload = ret[py::slice(static_cast<py::ssize_t>(split.payloadStart), static_cast<py::ssize_t>(raw.size()), 1)];
    Obj port = split.port < 0 ? Obj(py::none()) : Obj(py::int_(split.port));
    return py::make_tuple(payload, py::int_(split.code), port);
}

Obj processTMG(Obj self, Obj address, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr,
               Obj iodd, Obj /*retPort*/, Obj noLock) {
    // The engine's own telegrams always come back with the port split off.
    return exchangeTMG(self, address, data, stat, confCode, wait, raiseErr, errStr, iodd, true, noLock);
}

Obj exchangeTMG(Obj self, Obj address, Obj data, Obj stat, Obj confCode, Obj wait, Obj raiseErr, Obj errStr,
                Obj iodd, bool splitPort, Obj noLock) {
    Obj request = toBytes(data);
    int conf = expectedCode(request, confCode);
    Obj reply = call(self, kx::truthy(noLock) ? kSendTMGnoLock : kSendTMG, address, request, stat, wait);
    py::tuple result = processTMGmsg(reply, py::int_(conf), py::bool_(splitPort));
    if (!kx::truthy(raiseErr) || !result[0].is_none()) return std::move(result);

    std::string rest = bytesOf(result[1]);
    std::string req = request.cast<std::string>();
    if (kx::truthy(errStr)) driverError(kx::toStr(errStr));
    if (rest.size() == 3 && (rest[0] & 0xFF) == 0x02 && req.size() > 4 && rest[1] == req[4])
        driverError("Unexpected master error code " + kx::toStr(address) + ": " + std::to_string(rest[2] & 0xFF));
    if (rest.size() < 4) driverError("Unexpected response " + kx::toStr(address) + ": " + dottedHex(result[1]));
    kx::raiseTarvosk("IOLinkException", py::make_tuple(rest[2] & 0xFF, rest[3] & 0xFF), iodd);
}

Obj sendTMG(Obj self, Obj address, Obj bytesdata, Obj stat, Obj wait) {
    if (kx::callGate().forked) kx::refuseParentsConnection(getAttr(self, kUdp), address);
    kx::HeldLock held(getAttr(self, kThreadLock));
    return call(self, kSendTMGnoLock, address, bytesdata, stat, wait);
}

Obj sendTMGnoLock(Obj self, Obj address, Obj bytesdata, Obj stat, Obj wait) {
    Obj request = toBytes(bytesdata);
    Obj sock = getAttr(self, kUdp);
    if (sock.is_none()) driverError("TMG-IP: base driver closed");
    // The drain, the sends and the wait for the reply: the base driver's close from a signal
    // handler of this thread ends the socket and marks the exchange cut.
    kx::ExchangeMark mark(self, sock);
    try {
        // A reply that an earlier exchange with this master left owing comes out of the way.
        settleOwed(self, sock, address);
        // A late reply to an earlier request must not answer this one.
        call(getAttr(self, kReadBuffer), kPop, address, py::none());
        drainStale(self, sock, address);
    } catch (py::error_already_set &e) {
        mark.failIfCutAs(e, kClosedDuringExchange);
        throw;
    }

    int tries = kx::toInt<int>(getAttr(self, kSendRetries));
    if (tries < 1) driverError("TMG-IP: no send tries configured (" + std::to_string(tries) + ")");
    double t0 = now();
    Obj reply;
    // Once a send has timed out, its reply stays owed on the wire (the receive noted it) for as
    // long as the exchange runs on: the next send asks the same, and whichever reply comes
    // first answers it, but what ends the call then (Ctrl-C, a handler's exception in the
    // logger or the statistics) leaves every send that is still unanswered owed, so that no
    // late reply answers a later read.
    auto reowe = [&](double deadline) {
        wire::Owed owed = wire::takeOwed(self, address);
        if (owed.any()) wire::noteOwed(self, address, deadline, owed.count);
    };
    for (int n = 0; n < tries; ++n) {
        try {
            // The receive waits for the reply datagram itself (within its time-outs), so the
            // send makes no wait of its own here: a reply that is already there is taken at once.
            (void)wait;
            resentRequest = n > 0 ? request.ptr() : nullptr;
            call(self, kSendTMGdata, address, request, 0);
            resentRequest = nullptr;
            py::tuple got = call(self, kRecvTMG, address, stat);
            reply = got[0];
            if (kx::truthy(stat)) {
                call(getAttr(stat, kSendReceiveDuration), kAdd, now() - t0);
                call(getAttr(stat, kSendRepeats), kAdd, n);
            }
            // The request went out n times more than it was answered: the master may still
            // answer those sends, for one more time-out.
            if (n > 0) reowe(wire::monotonic() + wire::timeoutOf(sock));
            break;
        } catch (py::error_already_set &e) {
            resentRequest = nullptr;
            // The base driver closed under the exchange (a signal handler on this thread).
            mark.failIfCutAs(e, kClosedDuringExchange);
            failIfClosed(self, sock, e);
            if (e.matches(PyExc_OSError) && !isTimeout(e) && getAttr(self, kUdp).is_none())
                wire::raiseGone(e, kClosedDuringExchange);
            // Only the receive's own time-out sends the request again: a TimeoutError that a
            // signal handler raised leaves the call as it is.
            if (!wire::ownTimeout(e)) throw;
            if (n < tries - 1) {
                // The sends so far stay owed while the next one waits for its reply: until the
                // end of its receive (at most `_recvRetries` time-outs) and one time-out more.
                double timeout = wire::timeoutOf(sock);
                reowe(wire::monotonic() + (kx::toInt<int>(getAttr(self, kRecvRetries)) + 1) * timeout);
                continue;
            }
            // Every send went unanswered: each reply may still come for one more time-out.
            reowe(wire::monotonic() + wire::timeoutOf(sock));
            log("debug", "TMG-IP: send timeout (%s): %s", address, lowerHex(request));
            throw;
        }
    }
    call(self, kCheckAndStopStreaming, stat);
    return reply;
}

void sendTMGdata(Obj self, Obj address, Obj data, Obj wait) {
    // An exchange's repeat of its request: the replies its earlier sends owe are its own.
    bool repeat = resentRequest != nullptr && resentRequest == data.ptr();
    resentRequest = nullptr;
    log(kDebugSendRecv, kSendLine, address, data);
    Obj bytes = toBytes(data);
    Obj sock = getAttr(self, kUdp);
    if (sock.is_none()) driverError("TMG-IP: base driver closed");
    try {
        // A request of an operation that holds the wire (a data-storage upload): what an
        // earlier exchange with the master left owing comes out of the way first.
        if (!repeat && kx::heldHere(getAttr(self, kThreadLock))) settleOwed(self, sock, address);
        call(sock, kSendto, bytes, py::make_tuple(address, getAttr(self, kUdpport)));
    } catch (py::error_already_set &e) {
        failIfClosed(self, sock, e);
        throw;
    }
    if (!wait.is_none() && kx::toFloat(wait) > 0) {
        kx::pause(kx::toFloat(wait), moduleAttr("time"));
    }
}

void fileEvent(Obj self, Obj telegram, Obj sender, Obj awaited) {
    if (!knownSender(self, sender, awaited)) {
        log("debug", "TMG-IP: event of unknown sender %s dropped: 0x%s", sender, lowerHex(telegram));
        return;
    }
    try {
        self.attr("_processEventTmg")(telegram, sender);
    } catch (py::error_already_set &e) {
        // One undecodable event must not fail the exchange that happened to meet it.
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
        log("warning", "TMG-IP: malformed event telegram of %s dropped (%s): 0x%s", sender, e.value(),
            lowerHex(telegram));
    }
}

void deliverStream(Obj self, Obj telegram, Obj sender, Obj awaited) {
    if (!knownSender(self, sender, awaited)) {
        log("debug", "TMG-IP: stream telegram of unknown sender %s dropped: 0x%s", sender, lowerHex(telegram));
        return;
    }
    Obj queue = self.attr("_pdStreamBuffer").attr("get")(sender);
    if (!queue.is_none()) {
        queue.attr("put")(telegram);
        return;
    }
    std::string raw = telegram.cast<std::string>();
    if (raw.size() < 5) {
        log("debug", "TMG-IP: stream telegram without port from %s dropped: 0x%s", sender, lowerHex(telegram));
        return;
    }
    self.attr("_pdUnknownStreams")[sender] = py::int_(raw[4] & 0xFF);
}

bool handToPendingStop(Obj self, Obj telegram, Obj sender) {
    static constinit Name stopReplyWaits{"TMG-IP %s: stream stop reply handed to the stop: 0x%s"};
    std::string copy = PyBytes_Check(telegram.ptr()) ? std::string() : bytesOf(telegram);
    std::string_view raw = PyBytes_Check(telegram.ptr())
                               ? std::string_view(PyBytes_AS_STRING(telegram.ptr()), PyBytes_GET_SIZE(telegram.ptr()))
                               : std::string_view(copy);
    if (!stopReplyShape(raw)) return false;  // the usual case
    Obj queue = self.attr("_pdStreamBuffer").attr("get")(sender);
    Obj reg = registry();
    if (queue.is_none() || !kx::truthy(reg.attr("checkMasterDriver")(sender))) return false;
    Obj master = reg.attr("getMasterDriver")(sender);
    if (!py::getattr(master, "baseDrv", py::none()).is(self) || !tmg::isPendingStopReply(master, raw)) return false;
    log(kDebugSendRecv, stopReplyWaits, sender, lowerHex(telegram));
    queue.attr("put")(telegram);
    return true;
}

void parkReply(Obj self, Obj telegram, Obj sender) {
    Obj parked = self.attr("_readBuffer");
    if (parked.contains(sender))
        log("warning", "TMG-IP: second data from %s replaces its parked reply 0x%s", sender,
            lowerHex(parked[sender]));
    parked[sender] = telegram;
}

py::tuple recvTMG(Obj self, Obj address, Obj stat, Obj readStream) {
    double start = now();
    tmg::setAttr(self, kLastEventCheckTime, py::float_(start));
    Obj sock = getAttr(self, kUdp);
    if (sock.is_none()) driverError("TMG-IP: base driver closed");
    bool awaited = kx::truthy(address);
    if (awaited) {
        Obj parked = call(getAttr(self, kReadBuffer), kPop, address, py::none());
        if (!parked.is_none()) return py::make_tuple(parked, address);
    }
    int retries = kx::toInt<int>(getAttr(self, kRecvRetries));
    Obj original = call(sock, kGettimeout);
    double timeout = original.is_none() ? 0.0 : kx::toFloat(original);
    // However much else arrives, the wait ends after `_recvRetries` time-outs.
    double deadline = timeout > 0 ? start + retries * timeout : 0.0;
    double monoDeadline = wire::monotonic() + (timeout > 0 ? retries * timeout : 0.0);
    TimeoutWindow window(sock, original);
    Obj connErr = getAttr(self, kHasConnErr);
    // The wait (a request's, a stream stop's finishing read): marked as in sendTMGnoLock; it
    // sends nothing itself.
    kx::ExchangeMark mark(self, sock, kx::ExchangeMark::Waits);
    // A request's reply that this wait ends without leaves it owed on the socket: after the
    // wait's own time-out for one more time-out, else until the wait's own deadline.
    bool owes = awaited && !kx::truthy(readStream);
    auto leaveOwed = [&](bool own) {
        if (!owes) return;
        double span = timeout > 0 ? timeout : kOwedWithoutTimeout;
        wire::noteOwed(self, address, own || timeout <= 0 ? wire::monotonic() + span : monoDeadline);
    };
    int attempt = 0;
    bool startOfWait = true;  // the clock was read just now, at the start
    try {
        while (true) {
            double wait = timeout;
            if (deadline > 0) {
                double left = deadline - (startOfWait ? start : now());
                startOfWait = false;
                if (left <= 0) {
                    if (awaited) connErr[address] = true;
                    leaveOwed(true);
                    owes = false;
                    wire::raiseOwnTimeout();
                }
                if (left < timeout) {
                    window.narrow(left);
                    wait = left;
                }
            }
            py::tuple got;
            wire::Receive r;
            r.start(wait);
            try {
                got = call(sock, kRecvfrom, kRecvSize);
            } catch (py::error_already_set &e) {
                mark.failIfCutAs(e, kClosedDuringExchange);
                failIfClosed(self, sock, e);
                // The socket's own time-out is told by its deadline: a TimeoutError that a
                // signal handler raised during the wait leaves the call as it is.
                if (!r.ownTimeout(e)) throw;
                if (attempt >= retries - 1 || (deadline > 0 && now() >= deadline)) {
                    if (awaited) connErr[address] = true;
                    wire::markOwnTimeout(e);
                    leaveOwed(true);
                    owes = false;
                    throw;
                }
                ++attempt;
                continue;
            }
            Obj data = got[0];
            Obj sender = py::tuple(got[1])[0];
            std::string raw = data.cast<std::string>();
            tmgudp::Kind kind = tmgudp::classify(span(raw));
            // The awaited master's answer is in hand from here on, before any Python code runs
            // (the statistics, the logger, a handler above them): what interrupts the call now
            // leaves nothing owed. A stream stop's reply may be a pending stop's; it is the
            // call's own only once no stop took it.
            if (owes && sender.equal(address) && (kind == tmgudp::Kind::Short || (kind == tmgudp::Kind::Reply &&
                                                                                    !stopReplyShape(raw))))
                owes = false;
            if (kx::truthy(stat)) {
                call(getAttr(stat, kReceiveDuration), kAdd, now() - start);
                call(getAttr(stat, kReceiveRepeats), kAdd, attempt);
            }
            log(kDebugSendRecv, kRecvLine, address, data);
            bool known = knownSender(self, sender, address);
            if (awaited && known) connErr[address] = false;
            if (kind == tmgudp::Kind::Event) {
                fileEvent(self, data, sender, address);
            } else if (kind == tmgudp::Kind::Stream) {
                if (kx::truthy(readStream) && known) return py::make_tuple(data, sender);
                deliverStream(self, data, sender, address);
            } else if (!known) {
                log("debug", "TMG-IP: datagram of unknown sender %s dropped: 0x%s", sender, lowerHex(data));
            } else if (kind == tmgudp::Kind::Short) {
                refuseShortDatagram(raw);  // (from the awaited master: its answer, with too little)
            } else if (!(kx::truthy(readStream) && awaited && sender.equal(address)) &&
                       handToPendingStop(self, data, sender)) {
                // The stop's reply: a stream read of its own master takes it (a tick hands it on,
                // the finishing read is the stop), any other receive skips it.
            } else if (awaited && !sender.equal(address)) {
                parkReply(self, data, sender);
            } else {
                return py::make_tuple(data, sender);
            }
            attempt = 0;  // a new receive cycle
        }
    } catch (py::error_already_set &e) {
        // Ended without its reply (a signal handler's exception, Ctrl-C, the socket closed):
        // the reply is owed on the socket.
        if (owes && !wire::closedSocket(sock)) leaveOwed(false);
        throw;
    }
}

}  // namespace corvane::tmgip
