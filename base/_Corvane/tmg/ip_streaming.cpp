// TMG over IP: stream telegrams outside an exchange (delivery, the stop of streams that
// nobody asked for) and the stream queue of each master driver.
#include "_Corvane/tmg/ip.hpp"
#include "_Corvane/tmg/tmg.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/ip_codec.hh"

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

constexpr int kRecvSize = 1024;

bool isStream(Obj data) {
    std::string raw = data.cast<std::string>();
    return raw.size() >= 4 && (raw[2] & 0xFF) == 0x02 && (raw[3] & 0xFF) == 0x20;
}

bool isStreamReply(Obj data) {
    std::string raw = data.cast<std::string>();
    return raw.size() >= 4 && (raw[2] & 0xFF) == 0x02 && (raw[3] & 0xFF) == 0x1E;
}

// Sets the shared socket's time-out back to `_udpTimeout` when the scope ends.
class RestoreTimeout {
public:
    explicit RestoreTimeout(Obj base) : base_(std::move(base)) {}
    ~RestoreTimeout() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (!kx::hasThreadState()) return;
        PyObject *sock = PyObject_GetAttrString(base_.ptr(), "_udp");
        PyObject *t = sock ? PyObject_GetAttrString(base_.ptr(), "_udpTimeout") : nullptr;
        PyObject *r = (sock && t && sock != Py_None) ? PyObject_CallMethod(sock, "settimeout", "O", t) : nullptr;
        if (!r && PyErr_Occurred()) PyErr_WriteUnraisable(base_.ptr());
        Py_XDECREF(r);
        Py_XDECREF(t);
        Py_XDECREF(sock);
    }
    RestoreTimeout(const RestoreTimeout &) = delete;
    RestoreTimeout &operator=(const RestoreTimeout &) = delete;

private:
    Obj base_;
};

}  // namespace

py::tuple processStream(Obj self, Obj addr, Obj data) {
    Obj sock = self.attr("_udp");
    if (sock.is_none()) driverError("TMG-IP: base driver closed");
    RestoreTimeout restore(self);
    sock.attr("settimeout")(0.0);
    bool stream = true;
    while (true) {
        if (stream) deliverStream(self, data, addr, py::none());
        py::tuple got;
        try {
            got = sock.attr("recvfrom")(kRecvSize);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_BlockingIOError) && !e.matches(PyExc_TimeoutError)) throw;
            return py::make_tuple(py::none(), addr);
        }
        data = got[0];
        addr = py::tuple(got[1])[0];
        log(kDebugSendRecv, kRecvLine, addr, data);
        refuseShortDatagram(data.cast<std::string>());  // no reply either
        stream = isStream(data);
        // The reply to a pending stream stop goes to that stop, not to this caller.
        if (!stream && !handToPendingStop(self, data, addr)) return py::make_tuple(data, addr);
    }
}

void checkAndStopStreaming(Obj self, Obj stat) {
    static constinit Name unknownStreams{"_pdUnknownStreams"};
    Obj unknown = tmg::getAttr(self, unknownStreams);
    if (PyDict_CheckExact(unknown.ptr()) && PyDict_GET_SIZE(unknown.ptr()) == 0) return;  // the usual case
    py::list pending = kx::listCopy(unknown);
    for (py::handle a : pending) {
        Obj address = py::reinterpret_borrow<Obj>(a);
        Obj streams = self.attr("_pdUnknownStreams");
        Obj port = streams.attr("get")(address);
        if (port.is_none()) continue;
        log("info", "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.", address, port);
        try {
            self.attr("_streamProcessDataStopCmd")(address, port);
            Obj sock = self.attr("_udp");
            if (sock.is_none()) driverError("TMG-IP: base driver closed");
            Obj t = sock.attr("gettimeout")();
            double timeout = t.is_none() ? 0.0 : kx::toFloat(t);
            // The wait for the stop reply is bounded like one receive.
            double deadline = now() + kx::toInt<int>(self.attr("_recvRetries")) * timeout;
            while (true) {
                py::tuple got = self.attr("_recvTMG")(address, stat);
                if (isStreamReply(got[0])) break;
                if (now() >= deadline) raiseTimeout();
            }
            streams.attr("pop")(address, py::none());
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            py::error_already_set e = kx::anyFailure();
            // The exchange that found the stream keeps its result; the stop is tried again later.
            log("warning", "TMG-IP: failed to stop streaming at %s port %s: %s", address, port, e.value());
            return;
        }
    }
}

// The port goes into the text in two upper-case hex digits as the host formats it: a port
// outside 0-255 gives a text that is no hex telegram ("100", "-01"), so the conversion of
// `_sendTMGdata` refuses it (ValueError) before anything is sent.
void streamStopCmd(Obj self, Obj addr, Obj port) {
    Obj text = py::str("0500021e") + py::str("%.2X").attr("__mod__")(port);
    self.attr("_sendTMGdata")(addr, text);
}

void masterStreamStopCmd(Obj self) {
    Obj port = self.attr("_pdPort");
    if (port.is_none()) driverError("TMG-IP " + kx::toStr(self.attr("address")) + ": no stream was started");
    Obj base = self.attr("baseDrv"), address = self.attr("address");
    tmg::sendStreamStop(self, [&] { base.attr("_streamProcessDataStopCmd")(address, port); });
}

void clearStreamBuffer(Obj self) {
    self.attr("baseDrv").attr("_pdStreamBuffer")[self.attr("address")] = moduleAttr("queue").attr("Queue")();
}

Obj getStreamBuffer(Obj self) {
    Obj queue = self.attr("baseDrv").attr("_pdStreamBuffer").attr("get")(self.attr("address"));
    if (queue.is_none()) driverError("TMG-IP " + kx::toStr(self.attr("address")) + ": no stream buffer");
    return queue;
}

py::tuple hasData(Obj self) {
    Obj queue = self.attr("getStreamBuffer")();
    Obj data;
    if (!kx::truthy(queue.attr("empty")())) {
        data = queue.attr("get_nowait")();
    } else {
        Obj base = self.attr("baseDrv");
        Obj sock = base.attr("_udp");
        if (sock.is_none()) driverError("TMG-IP: base driver closed");
        RestoreTimeout restore(base);
        sock.attr("settimeout")(0.0);
        try {
            data = self.attr("_recvTMG")(self.attr("_getStat")(self.attr("_pdPort")), "readStream"_a = true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            data = py::bytes();
        }
    }
    return py::make_tuple(py::len(data), data);
}

}  // namespace corvane::tmgip
