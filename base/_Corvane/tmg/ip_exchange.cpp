// TMG over IP: the exchange engine (one request and its reply on the shared socket, with
// repeats after time-outs), the receiver that sorts every datagram, and the reply check
// that both TMG transports share.
#include "_Corvane/tmg/ip.hpp"
#include "_Corvane/tmg/ip_codec.hh"

#include <string>

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

constexpr int kRecvSize = 1024;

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
    return kx::pyInt(confCode).cast<int>();
}

// Socket time-out set for a bounded wait and put back when the scope ends.
class TimeoutWindow {
public:
    TimeoutWindow(Obj sock, Obj original) : sock_(std::move(sock)), original_(std::move(original)) {}
    void narrow(double secs) {
        sock_.attr("settimeout")(secs);
        changed_ = true;
    }
    ~TimeoutWindow() {
        if (!changed_) return;
        PyObject *r = PyObject_CallMethod(sock_.ptr(), "settimeout", "O", original_.ptr());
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

// Reads what already waits on the socket without waiting: events and streams are filed,
// replies of other known masters parked, a stale reply of `address` dropped.
void drainStale(Obj self, Obj address) {
    Obj sock = self.attr("_udp");
    Obj original = sock.attr("gettimeout")();
    TimeoutWindow window(sock, original);
    window.narrow(0.0);
    for (int i = 0; i < 1024; ++i) {
        py::tuple got;
        try {
            got = sock.attr("recvfrom")(kRecvSize);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError) || e.matches(PyExc_TimeoutError)) return;
            throw;
        }
        Obj data = got[0];
        Obj sender = py::tuple(got[1])[0];
        log("debugSendRecv", "TMG-IP %s: recv %s", address, data);
        std::string raw = data.cast<std::string>();
        switch (tmgudp::classify(span(raw))) {
        case tmgudp::Kind::Event: fileEvent(self, data, sender, address); break;
        case tmgudp::Kind::Stream: deliverStream(self, data, sender, address); break;
        default:
            if (sender.equal(address)) {
                log("debug", "TMG-IP %s: stale reply dropped: 0x%s", address, lowerHex(data));
            } else if (knownSender(self, sender, py::none())) {
                parkReply(self, data, sender);
            } else {
                log("debug", "TMG-IP: datagram of unknown sender %s dropped: 0x%s", sender, lowerHex(data));
            }
        }
    }
}

}  // namespace

py::tuple processTMGmsg(Obj ret, Obj confCode, Obj retPort) {
    std::string raw = bytesOf(ret);
    tmgudp::ReplySplit split;
    try {
        split = tmgudp::checkReply(span(raw), kx::pyInt(confCode).cast<int>(), kx::truthy(retPort));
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
    Obj reply = kx::truthy(noLock) ? self.attr("_sendTMGnoLock")(address, request, stat, wait)
                                   : self.attr("_sendTMG")(address, request, stat, wait);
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
    kx::HeldLock held(self.attr("_threadLock"));
    return self.attr("_sendTMGnoLock")(address, bytesdata, stat, wait);
}

Obj sendTMGnoLock(Obj self, Obj address, Obj bytesdata, Obj stat, Obj wait) {
    Obj request = toBytes(bytesdata);
    if (self.attr("_udp").is_none()) driverError("TMG-IP: base driver closed");
    // A late reply to an earlier request must not answer this one.
    self.attr("_readBuffer").attr("pop")(address, py::none());
    drainStale(self, address);

    int tries = self.attr("_sendRetries").cast<int>();
    if (tries < 1) driverError("TMG-IP: no send tries configured (" + std::to_string(tries) + ")");
    double t0 = now();
    Obj reply;
    for (int n = 0; n < tries; ++n) {
        try {
            // The receive waits for the reply datagram itself (within its time-outs), so the
            // send makes no wait of its own here: a reply that is already there is taken at once.
            (void)wait;
            self.attr("_sendTMGdata")(address, request, 0);
            py::tuple got = self.attr("_recvTMG")(address, stat);
            reply = got[0];
            if (kx::truthy(stat)) {
                stat.attr("sendReceiveDuration").attr("add")(now() - t0);
                stat.attr("sendRepeats").attr("add")(n);
            }
            break;
        } catch (py::error_already_set &e) {
            if (!isTimeout(e)) throw;
            if (n < tries - 1) continue;
            log("debug", "TMG-IP: send timeout (%s): %s", address, lowerHex(request));
            throw;
        }
    }
    self.attr("_checkAndStopStreaming")(stat);
    return reply;
}

void sendTMGdata(Obj self, Obj address, Obj data, Obj wait) {
    log("debugSendRecv", "TMG-IP %s: send %s", address, data);
    Obj bytes = toBytes(data);
    self.attr("_udp").attr("sendto")(bytes, py::make_tuple(address, self.attr("_udpport")));
    if (!wait.is_none() && wait.cast<double>() > 0) moduleAttr("time").attr("sleep")(wait);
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

void parkReply(Obj self, Obj telegram, Obj sender) {
    Obj parked = self.attr("_readBuffer");
    if (parked.contains(sender))
        log("warning", "TMG-IP: second data from %s replaces its parked reply 0x%s", sender,
            lowerHex(parked[sender]));
    parked[sender] = telegram;
}

py::tuple recvTMG(Obj self, Obj address, Obj stat, Obj readStream) {
    self.attr("_lastEventCheckTime") = now();
    Obj sock = self.attr("_udp");
    bool awaited = kx::truthy(address);
    if (awaited) {
        Obj parked = self.attr("_readBuffer").attr("pop")(address, py::none());
        if (!parked.is_none()) return py::make_tuple(parked, address);
    }
    double start = now();
    int retries = self.attr("_recvRetries").cast<int>();
    Obj original = sock.attr("gettimeout")();
    double timeout = original.is_none() ? 0.0 : original.cast<double>();
    // However much else arrives, the wait ends after `_recvRetries` time-outs.
    double deadline = timeout > 0 ? start + retries * timeout : 0.0;
    TimeoutWindow window(sock, original);
    Obj connErr = self.attr("_hasConnErr");
    int attempt = 0;
    while (true) {
        if (deadline > 0) {
            double left = deadline - now();
            if (left <= 0) {
                if (awaited) connErr[address] = true;
                raiseTimeout();
            }
            if (left < timeout) window.narrow(left);
        }
        py::tuple got;
        try {
            got = sock.attr("recvfrom")(kRecvSize);
        } catch (py::error_already_set &e) {
            if (!isTimeout(e)) throw;
            if (attempt >= retries - 1 || (deadline > 0 && now() >= deadline)) {
                if (awaited) connErr[address] = true;
                throw;
            }
            ++attempt;
            continue;
        }
        Obj data = got[0];
        Obj sender = py::tuple(got[1])[0];
        if (kx::truthy(stat)) {
            stat.attr("receiveDuration").attr("add")(now() - start);
            stat.attr("receiveRepeats").attr("add")(attempt);
        }
        log("debugSendRecv", "TMG-IP %s: recv %s", address, data);
        bool known = knownSender(self, sender, address);
        if (awaited && known) connErr[address] = false;
        std::string raw = data.cast<std::string>();
        tmgudp::Kind kind = tmgudp::classify(span(raw));
        if (kind == tmgudp::Kind::Event) {
            fileEvent(self, data, sender, address);
        } else if (kind == tmgudp::Kind::Stream) {
            if (kx::truthy(readStream) && known) return py::make_tuple(data, sender);
            deliverStream(self, data, sender, address);
        } else if (!known) {
            log("debug", "TMG-IP: datagram of unknown sender %s dropped: 0x%s", sender, lowerHex(data));
        } else if (awaited && !sender.equal(address)) {
            parkReply(self, data, sender);
        } else {
            return py::make_tuple(data, sender);
        }
        attempt = 0;  // a new receive cycle
    }
}

}  // namespace corvane::tmgip
