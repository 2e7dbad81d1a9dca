// TMG process-data streaming: the limits by transport and host, the start telegram
// (0x1E) with the fallback to timed sampling, the decoding of stream telegrams, and the
// stop's reply when a tick of the stream timer reads it.
#include "_Corvane/tmg/tmg.hpp"
#include "common/base_close.hpp"
#include "common/number.hpp"

#include <chrono>

namespace corvane::tmg {
using namespace pybind11::literals;

namespace {

// The code of the master's reply to the stop telegram: over UDP the stop is the start's
// code in its 5-byte form, over USB it has a code of its own.
std::uint8_t stopReplyCode(bool ip) { return ip ? 0x1E : 0x1F; }

bool stopPending(py::handle self) { return kx::truthy(py::getattr(self, "_pdStopPending", py::bool_(false))); }

// A stream that still comes one time-out after its stop telegram was sent lost that telegram
// (or its master missed it): the stop telegram goes out again, at most this many times, and
// then the driver ends the stream on its side. Within a close, and in a stop that a close of
// the base driver cut into (another thread's close began during it), it goes out once only:
// a master that does not answer costs a close one time-out, and the close waits for the
// stop no longer than for that one exchange.
constexpr long kStopResends = 2;

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The time-out of one exchange with the master: the shared socket's over UDP, the line's over USB.
double stopTimeout(py::handle self, bool ip) {
    py::object t = ip ? py::getattr(py::getattr(self, "baseDrv", py::none()), "_udpTimeout", py::none())
                      : py::getattr(self, "_timeout", py::none());
    return t.is_none() ? 0.0 : kx::toFloat(t);
}

// A telegram with the stop reply's code (whatever it carries after it).
bool isStopReply(std::string_view t, bool ip) {
    return t.size() >= 4 && static_cast<std::uint8_t>(t[2]) == 0x02 &&
           static_cast<std::uint8_t>(t[3]) == stopReplyCode(ip);
}

// Runs one step of a stream stop on the master's line (see sendStreamStop). Over USB every
// failure of the line counts: pySerial's errors and the system's own (`in_waiting` raises
// the host's OSError as it is).
template <typename Step>
auto stopStep(py::handle self, Step &&step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set &e) {
        py::object lineError = isIpMaster(self) ? kx::hostModule("serial").attr("SerialException")
                                                : py::reinterpret_borrow<py::object>(PyExc_OSError);
        if (!e.matches(lineError)) throw;
        py::object cause = e.value();
        std::string text = std::string(isIpMaster(self) ? "TMG-IP " : "TMG-USB ") + kx::toStr(self.attr("address")) +
                           ": stream stop failed: " + kx::toStr(cause);
        py::object failure = kx::tarvosk().attr("DriverException")(text);
        failure.attr("__cause__") = cause;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr())), failure.ptr());
        throw py::error_already_set();
    }
}

// The finishing read of a stop met a sample: when the stream still comes one time-out after
// the last stop telegram, that telegram is sent again (kStopResends at most), then the stop
// gives up with DriverException and the driver ends the stream on its side. Stream telegrams
// that come after that are queued, never taken as replies.
void stopAgainOrEnd(py::handle self, bool ip) {
    const double sentAt = kx::toFloat(py::getattr(self, "_pdStopSentAt", py::float_(steadyNow())));
    if (steadyNow() - sentAt < stopTimeout(self, ip)) return;
    const long sends = kx::toInt<long>(py::getattr(self, "_pdStopSends", py::int_(1)));
    const std::string who = std::string(ip ? "TMG-IP " : "TMG-USB ") + kx::toStr(self.attr("address"));
    if (!kx::closingHere() && !kx::closedMeanwhile(self) && sends <= kStopResends) {
        logApi("warning", "%s: stream goes on after its stop, stop sent again", py::str(who));
        self.attr("streamProcessDataStopCmd")();
        return;
    }
    driverError(who + ": stream stop failed: the master goes on streaming");
}

}  // namespace

void sendStreamStop(py::handle self, const std::function<void()> &send) {
    self.attr("_pdStopPending") = true;
    self.attr("_pdStopSentAt") = steadyNow();
    self.attr("_pdStopSends") = kx::toInt<long>(py::getattr(self, "_pdStopSends", py::int_(0))) + 1;
    stopStep(self, send);
}

py::object finishingStep(py::handle self, const std::function<py::object()> &step) {
    if (!stopPending(self)) return step();
    py::object current = kx::hostModule("threading").attr("current_thread")();
    if (current.is(py::getattr(self, "_pdTimer", py::none()))) return step();
    return stopStep(self, step);
}

bool isPendingStopReply(py::handle master, std::string_view telegram) {
    return isStopReply(telegram, isIpMaster(master)) && stopPending(master);
}

py::tuple getStreamingSpec(py::object self) {
    const bool isWin = eq(moduleAttr("platform").attr("system")(), py::str("Windows"));
    const bool ip = isIpMaster(self);
    const long long scale = ip ? 10 : 1;
    const long long shortestMs = ip ? 50 : 10;
    const double minDtTimedMs = isWin ? 50.0 : (ip ? 10.0 : 0.5);
    return py::make_tuple(shortestMs / scale, scale, 255, minDtTimedMs);
}

py::tuple streamProcessDataStartCmd(py::object self, py::object port, py::object sampleTimeMs,
                                    py::object timedSampling) {
    py::tuple spec = self.attr("getStreamingSpec")();
    py::object minDt = spec[0], scale = spec[1], maxDt = spec[2], minDtTimedMs = spec[3];
    py::tuple setup = self.attr("_checkStreamSetup")(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling);
    py::object dt = setup[0];
    scale = setup[1];
    self.attr("clearStreamBuffer")();
    self.attr("_pdStopPending") = false;
    self.attr("_pdStopSends") = 0;
    if (kx::truthy(setup[2])) return py::make_tuple(-1, dt * scale);
    // The port is written as the stop writes it ("%.2X"): a port that the stop could not
    // send (a float, a text) is refused before the master starts streaming.
    std::string portHex = py::str("%.2X").attr("__mod__")(port).cast<std::string>();
    long long p = fieldValue(port, 255, "port");
    long long interval = fieldValue(dt, 255, "stream interval");
    std::string request = "0900021e" + portHex + hexByte(interval) + "000000";
    // Over UDP the framework holds the master's own lock here, not the wire lock, so the
    // exchange takes the wire lock itself; over USB that lock is the wire lock.
    const bool noLock = !isIpMaster(self);
    py::tuple result = self.attr("_processTMG")(request, self.attr("_getStat")(port), "retPort"_a = true,
                                                "noLock"_a = noLock);
    Bytes payload = bytesOf(payloadOf(self, result, static_cast<int>(p)));
    if (payload.empty()) driverError("Invalid data length");
    if (timedSampling.is_none() && payload[0] != 0) {
        py::tuple timed = self.attr("_checkStreamSetup")(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, true);
        logApi("info", "%s: PD streaming failed, switch to timed sampling", self.attr("address"));
        return py::make_tuple(-1, timed[0] * timed[1]);
    }
    if (payload.size() > 1) dt = py::int_(payload[1]);
    return py::make_tuple(payload[0], dt * scale);
}

py::object parseStreamProcessDataCmd(py::object self, py::object data, py::object finish) {
    py::object telegram = data;
    if (telegram.is_none() || py::len(telegram) == 0) {
        py::object buffer = self.attr("getStreamBuffer")();
        if (kx::truthy(buffer.attr("empty")())) {
            auto receive = [&] {
                return self.attr("_recvTMG")(self.attr("_getStat")(self.attr("_pdPort")), "readStream"_a = true);
            };
            // While finishing, the read waits for the stop's reply.
            telegram = kx::truthy(finish) ? stopStep(self, receive) : receive();
        } else {
            telegram = buffer.attr("get_nowait")();
        }
    }
    Bytes t = bytesOf(telegram);
    const bool ip = isIpMaster(self);
    if (kx::truthy(finish) && !t.empty()) {
        if (t.size() < 4) {
            driverError("Invalid stream telegram: " +
                        py::str(kx::tarvosk().attr("toHexDelim")(toPy(t), " ")).cast<std::string>());
        }
        if (t[2] == 0x02 && t[3] != 0x20) {
            self.attr("_processTMGmsg")(toPy(t), ip ? 0x1E : 0x1F, "retPort"_a = true);
            return py::none();
        }
        if (stopPending(self)) stopAgainOrEnd(self, ip);
    }
    if (!kx::truthy(finish) && isStopReply(std::string_view(reinterpret_cast<const char *>(t.data()), t.size()), ip) &&
        stopPending(self)) {
        // The reply to the stop sent while this tick was reading: the stop's finishing read
        // takes it from the stream queue, after the samples that came before it.
        self.attr("getStreamBuffer")().attr("put")(toPy(t));
        return py::none();
    }
    py::tuple split = self.attr("_processTMGmsg")(toPy(t), 0x20, "retPort"_a = true);
    if (split[0].is_none() || split[2].is_none()) {
        driverError("Failed reading stream data: " +
                    py::str(kx::tarvosk().attr("toHexDelim")(toPy(t), " ")).cast<std::string>());
    }
    Bytes payload = bytesOf(split[0]);
    Bytes sample;
    if (ip) {
        sample = payload;
    } else {
        if (payload.size() < 2 || payload.size() < 2u + payload[1]) driverError("Invalid data length");
        sample.assign(payload.begin() + 2, payload.begin() + 2 + payload[1]);
    }
    return self.attr("_processPdIn")(toPy(sample), split[2], "0A");
}

}  // namespace corvane::tmg
