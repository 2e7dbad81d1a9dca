// TMG over USB serial: the request engine (one request written, one reply read and
// checked) and the reception that cuts the serial byte stream into telegrams, filing
// event telegrams and queueing stream telegrams on the way.
#include "_Corvane/tmg/usb.hpp"
#include "common/exit_stop.hpp"
#include "_Corvane/tmg/tmg.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/usb_framing.hh"
#include "_CorvaneBase/transport/serial_line.hpp"
#include "common/bytes_like.hpp"
#include "common/exchange_mark.hpp"
#include "common/held_lock.hpp"
#include "common/hex.hh"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

using namespace pybind11::literals;

namespace corvane::tmgusb {

namespace pure = kx::pure::tmgusb;
namespace serial_line = corvanebase::serial_line;

double hostTime() { return kx::toFloat(kx::hostModule("time").attr("time")()); }

void hostSleep(double seconds) { kx::pause(seconds); }

py::bytes toTelegram(py::handle data) {
    if (py::isinstance<py::str>(data)) return py::bytes(py::module_::import("builtins").attr("bytes").attr("fromhex")(data));
    return kx::bytesLike(data);
}

void logWire(py::handle self, const char *what, py::handle data) {
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    std::string fmt = std::string("TMG-USB %s: ") + what + " %s";
    logger.attr("debugSendRecv")(fmt, self.attr("address"), data);
}

namespace {

std::span<const std::uint8_t> view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

py::bytes bytesOf(std::string_view s) { return py::bytes(s.data(), s.size()); }

[[noreturn]] void raiseTimedOut() { kx::raiseClass(serial_line::serialClass("SerialTimeoutException"), "timed out"); }

[[noreturn]] void driverError(const std::string &text) { kx::raiseTarvosk("DriverException", text); }

std::string addressOf(py::handle self) { return kx::toStr(self.attr("address")); }

// The reply code that marks success: the request's own code (byte 3), the first byte
// of a hex text, or the integer given.
py::object expectedCode(py::handle confCode, const std::string &request) {
    if (confCode.is_none()) {
        if (request.size() < 4) throw py::index_error("index out of range");
        return py::int_(static_cast<std::uint8_t>(request[3]));
    }
    if (py::isinstance<py::str>(confCode)) {
        std::string code = toTelegram(confCode);
        if (code.empty()) throw py::index_error("index out of range");
        return py::int_(static_cast<std::uint8_t>(code[0]));
    }
    return py::reinterpret_borrow<py::object>(confCode);
}

// The exception for a reply of another code; `tail` is the reply from its code on.
[[noreturn]] void raiseFailedReply(py::handle self, const std::string &request, const std::string &tail,
                                   py::handle errStr, py::handle iodd) {
    if (kx::truthy(errStr)) driverError(kx::toStr(errStr));
    bool masterError = tail.size() == 3 && static_cast<std::uint8_t>(tail[0]) == 2 && request.size() > 4 &&
                       tail[1] == request[4];
    if (masterError)
        driverError("Unexpected master error code " + addressOf(self) + ": " +
                    std::to_string(static_cast<std::uint8_t>(tail[2])));
    if (tail.size() <= 3)
        driverError("Unexpected response " + addressOf(self) + ": " + kx::pure::toHexDelim(view(tail), "."));
    py::tuple pair = py::make_tuple(static_cast<std::uint8_t>(tail[2]), static_cast<std::uint8_t>(tail[3]));
    kx::raiseTarvosk("IOLinkException", pair, iodd);
}

}  // namespace

// ---- request engine --------------------------------------------------------------------

py::object processTMG(py::object self, py::object data, py::object stat, py::object confCode, py::object wait,
                      py::object raiseErr, py::object errStr, py::object iodd, py::object retPort, py::object noLock) {
    py::bytes request = toTelegram(data);
    std::string requestBytes = request;
    py::object code = expectedCode(confCode, requestBytes);
    py::object telegram = kx::truthy(noLock) ? self.attr("_sendTMGnoLock")(request, stat, wait)
                                             : self.attr("_sendTMG")(request, stat, wait);
    py::tuple result = kx::unpack(self.attr("_processTMGmsg")(telegram, code, retPort), 3);
    if (kx::truthy(raiseErr) && result[0].is_none()) {
        std::string tail = py::bytes(py::reinterpret_borrow<py::object>(result[1]));
        raiseFailedReply(self, requestBytes, tail, errStr, iodd);
    }
    return std::move(result);
}

py::object sendTMG(py::object self, py::object bytesdata, py::object stat, py::object wait) {
    // The master's lock, then the line's: a stream read holds the line's lock alone. A
    // request of a thread that holds the line's lock already (the stream's callback runs
    // under it) is refused before it waits for the master's lock, which a request of
    // another thread may hold while it waits for the line.
    kx::refuseSelfWait(self.attr("_commThreadLock"));
    kx::HeldLock master(self.attr("_threadLock"));
    kx::HeldLock line(self.attr("_commThreadLock"));
    return self.attr("_sendTMGnoLock")(bytesdata, stat, wait);
}

namespace {

constexpr std::uint8_t kUploadCode = 0x16;
constexpr std::uint8_t kChunkCode = 0x17;
constexpr std::uint8_t kStopCode = 0x1F;
constexpr std::uint8_t kLastChunk = 0x80;

// Whether the reply `telegram` ends what its request asked for: every reply but an upload's
// chunk before its last one (the counter after the port names the last one).
bool endsReply(std::string_view telegram) {
    return !(telegram.size() > 5 && static_cast<std::uint8_t>(telegram[3]) == kUploadCode &&
             !(static_cast<std::uint8_t>(telegram[5]) & kLastChunk));
}

// Whether the master answers the request `telegram`: a download's chunk before its last one
// is not answered, and the reply to a stream's stop is the stream's to take (its pending
// stop, tmg::sendStreamStop).
bool answered(std::string_view telegram) {
    if (telegram.size() < 4) return false;
    const auto code = static_cast<std::uint8_t>(telegram[3]);
    if (code == kStopCode) return false;
    return !(code == kChunkCode && telegram.size() > 5 && !(static_cast<std::uint8_t>(telegram[5]) & kLastChunk));
}

// Whole telegrams already on the line before a request goes out: events and stream
// telegrams take their usual way; a reply can only answer an earlier request (it came
// late) and is dropped, so that it never passes for the answer to this one. The rest of
// an incomplete telegram is left for the reception. Gives how many replies that end what
// their requests asked for were dropped: as many replies that the line owed are out of the way.
long takeWaiting(py::object self) {
    std::string held = py::bytes(self.attr("nextdata"));
    py::object handle = self.attr("handle");
    serial_line::beforeWrite(self, handle, [&] {
        std::size_t waiting = kx::toInt<std::size_t>(handle.attr("in_waiting"));
        if (waiting > 0) held += std::string(py::bytes(handle.attr("read")(waiting)));
    });
    if (held.empty()) return 0;
    long dropped = 0;
    std::size_t pos = 0;
    for (;;) {
        std::string_view rest = std::string_view(held).substr(pos);
        std::optional<std::size_t> length = pure::headLength(view(rest));
        if (!length || *length < 4 || *length > rest.size()) break;
        std::string telegram(rest.substr(0, *length));
        pos += *length;
        py::bytes pyTelegram = bytesOf(telegram);
        logWire(self, "recv", pyTelegram);
        switch (pure::classify(view(telegram))) {
        case pure::TelegramKind::Event:
            self.attr("_processEventTmg")(pyTelegram);
            break;
        case pure::TelegramKind::Stream:
            if (kx::truthy(self.attr("_pdTimer"))) self.attr("_pdStreamBuffer").attr("put")(pyTelegram);
            break;
        case pure::TelegramKind::Reply:
            if (endsReply(telegram)) ++dropped;
            break;
        }
    }
    self.attr("nextdata") = bytesOf(std::string_view(held).substr(pos));
    return dropped;
}

}  // namespace

py::object sendTMGnoLock(py::object self, py::object bytesdata, py::object stat, py::object wait) {
    double start = hostTime();
    // The send and the wait for the reply, with or without the locks (a stream's start
    // sends without them): a clean-up that a signal handler of this thread runs meanwhile
    // ends the line and marks the exchange cut.
    kx::ExchangeMark mark(self, self.attr("handle"));
    py::object telegram;
    try {
        serial_line::replyTaken(self, takeWaiting(self));
        settleOwedReply(self);
        self.attr("_sendTMGdata")(bytesdata, wait);
        telegram = self.attr("_recvTMG")(stat);
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, "TMG-USB " + kx::toStr(self.attr("address")));
        throw;
    }
    double duration = hostTime() - start;
    if (kx::truthy(stat)) stat.attr("sendReceiveDuration").attr("add")(duration);
    return telegram;
}

void settleOwedReply(py::object self) {
    if (!serial_line::owesReply(self)) return;
    serial_line::settleOwed(self, serial_line::lineOf(self), [&](double) { return takeWaiting(self); });
}

void sendTMGdata(py::object self, py::object data, py::object wait) {
    // A send of its own (a data-storage request or chunk): nothing goes out after the base
    // driver's close cut off the call (kx::refuseIfClosedMeanwhile), nor on a line that is gone.
    kx::refuseIfClosedMeanwhile(self);
    py::object handle = serial_line::lineOf(self);
    logWire(self, "send", data);
    py::bytes telegram = toTelegram(data);
    const double pause = std::max(0.0, kx::toFloat(wait));
    if (answered(std::string(telegram))) {
        double budget = std::max(1L, kx::toInt<long>(self.attr("_recvRetries"))) * kx::toFloat(self.attr("_timeout"));
        serial_line::expectReply(self, serial_line::clock() + pause + budget);
    }
    serial_line::write(self, handle, telegram);
    if (pause > 0) hostSleep(pause);
}

py::object processTMGmsg(py::object /*self*/, py::object ret, py::object confCode, py::object retPort) {
    return moduleAttr("TmgIpBaseDriver").attr("_processTMGmsg")(ret, confCode, retPort);
}

// ---- reception ---------------------------------------------------------------------------

namespace {

// The bytes of one telegram read from the port into `held` (which may already hold its
// beginning): reads until the length field is known and that many bytes are held, or
// until `_recvRetries` reads brought nothing, or until `budget` seconds have passed
// (a length field that is no telegram's, on a line that never falls silent, would
// otherwise keep the reads going for up to 64 KiB). For the replies the line owes: a read
// that timed out while the reads had brought nothing keeps them owed for one more
// time-out; once bytes came, they are the reply, and a reception that gives up on its
// rest (a reply cut short, a stray byte at its head: "not enough data received") owes
// nothing more for it than its send did: the reads have passed that deadline by then,
// so the next exchange does not wait.
struct ReadOutcome {
    int emptyReads = 0;
    double duration = 0;
};

ReadOutcome readTelegram(py::object self, std::string &held, double budget) {
    py::object handle = serial_line::lineOf(self);
    auto waitingNow = [&] {
        return serial_line::onLine(self, handle, [&] { return kx::toInt<std::size_t>(handle.attr("in_waiting")); });
    };
    auto read = [&](std::size_t want) {
        return serial_line::onLine(self, handle, [&] { return std::string(py::bytes(handle.attr("read")(want))); });
    };
    long retries = kx::toInt<long>(self.attr("_recvRetries"));
    ReadOutcome out;
    bool heard = false;  // a read of this reception brought bytes
    double t0 = hostTime();
    for (;;) {
        std::optional<std::size_t> length = pure::headLength(view(held));
        std::size_t want;
        if (!length) {
            want = std::max<std::size_t>({waitingNow(), 2 - held.size(), 1});
        } else {
            want = *length - held.size();
        }
        std::string data = read(want);
        if (data.empty()) {
            // A time-out while nothing has come: the reply owed may come for one more time-out,
            // noted before any Python code runs (the next read, the statistics of the call),
            // whatever ends the call there. A read that got part of a reply owes nothing for it.
            if (!heard) serial_line::noteTimedOut(self, handle);
            // A close of the base driver in progress, or begun during the call: one attempt.
            if (++out.emptyReads >= retries || kx::closedMeanwhile(self)) break;
        } else {
            heard = true;
            held += data;
        }
        length = pure::headLength(view(held));
        if (length && *length <= held.size()) break;
        if (!data.empty() && hostTime() - t0 >= budget) break;
    }
    out.duration = hostTime() - t0;
    return out;
}

}  // namespace

py::object recvTMG(py::object self, py::object stat, py::object readStream) {
    double callStart = hostTime();
    self.attr("_lastEventCheckTime") = callStart;
    // However many event or stream telegrams arrive, a call ends within this budget.
    double budget = std::max(1L, kx::toInt<long>(self.attr("_recvRetries"))) * kx::toFloat(self.attr("_timeout"));
    bool wantStream = kx::truthy(readStream);
    int passed = 0;  // event and stream telegrams taken in this call

    for (;; ++passed) {
        std::string held = py::bytes(self.attr("nextdata"));
        self.attr("nextdata") = py::bytes("");
        std::optional<std::size_t> length = pure::headLength(view(held));
        if (!length || *length > held.size()) {
            if (passed > 0 && hostTime() - callStart >= budget) {
                self.attr("nextdata") = bytesOf(held);
                serial_line::noteTimedOut(self, self.attr("handle"));
                raiseTimedOut();
            }
            ReadOutcome read = readTelegram(self, held, budget);
            if (kx::truthy(stat)) {
                // What was read stays with the master while the statistics (Python code) run:
                // a call that ends there leaves its reply where the next exchange drops it at once.
                self.attr("nextdata") = bytesOf(held);
                stat.attr("receiveDuration").attr("add")(read.duration);
                stat.attr("receiveRepeats").attr("add")(read.emptyReads);
                self.attr("nextdata") = py::bytes("");
            }
            length = pure::headLength(view(held));
        }
        if (held.empty()) raiseTimedOut();  // its reads timed out (noted as they did)
        if (!length || *length > held.size()) {
            std::size_t expected = length ? *length : static_cast<std::uint8_t>(held[0]);
            driverError("TMG-USB " + addressOf(self) + ": not enough data received (" + std::to_string(held.size()) +
                        "/" + std::to_string(expected) + ")");
        }
        if (*length == 0) {
            // No telegram starts here: the held bytes are dropped, so that the next call
            // starts with the next bytes that arrive.
            logWire(self, "recv", py::bytes(""));
            driverError("Received data too short: ");
        }
        std::string telegram = held.substr(0, *length);
        self.attr("nextdata") = bytesOf(std::string_view(held).substr(*length));
        const pure::TelegramKind kind = pure::classify(view(telegram));
        // A reply that ends its request is in hand from here on, before the logger (Python
        // code) runs: what interrupts the call now leaves nothing owed.
        if (telegram.size() >= 4 && kind == pure::TelegramKind::Reply && endsReply(telegram))
            serial_line::replyTaken(self);
        py::bytes pyTelegram = bytesOf(telegram);
        logWire(self, "recv", pyTelegram);
        if (telegram.size() < 4)
            driverError("Received data too short: " + kx::pure::toHexLowerDelim(view(telegram), "."));

        switch (kind) {
        case pure::TelegramKind::Event:
            self.attr("_processEventTmg")(pyTelegram);
            continue;
        case pure::TelegramKind::Stream:
            if (wantStream) return std::move(pyTelegram);
            if (kx::truthy(self.attr("_pdTimer"))) self.attr("_pdStreamBuffer").attr("put")(pyTelegram);
            continue;
        case pure::TelegramKind::Reply:
            break;
        }
        py::object next = self.attr("nextdata");
        std::string nextBytes = py::bytes(next);
        if (pure::startsWithInfoReply(view(nextBytes)))
            driverError("Receive failed: next = " + kx::toStr(py::repr(next)));
        return std::move(pyTelegram);
    }
}

py::tuple hasData(py::object self) {
    py::object buf = self.attr("getStreamBuffer")();
    bool queued = py::isinstance<py::list>(buf) ? py::len(buf) > 0 : !kx::truthy(buf.attr("empty")());
    if (queued) {
        py::object data = buf.attr("get_nowait")();
        return py::make_tuple(py::len(data), data);
    }
    py::ssize_t held = py::len(self.attr("nextdata"));
    py::object handle = serial_line::lineOf(self);
    py::object waiting = tmg::finishingStep(
        self, [&] { return serial_line::onLine(self, handle, [&] { return py::object(handle.attr("in_waiting")); }); });
    return py::make_tuple(py::int_(held) + waiting, py::none());
}

}  // namespace corvane::tmgusb
