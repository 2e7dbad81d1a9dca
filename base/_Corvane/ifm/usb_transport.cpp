// ifm over USB serial: the base driver (discovery by USB identifiers), the serial
// exchange of one ifm USB frame under the line's lock, the keep-alive check and the
// master-level operations of the USB master driver.
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "_Corvane/ifm/usb_frame.hh"
#include "_CorvaneBase/transport/redact.hh"
#include "_CorvaneBase/transport/serial_line.hpp"
#include "common/exchange_mark.hpp"
#include "common/held_lock.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

using namespace pybind11::literals;

namespace corvane::ifm::usb {

namespace serial_line = corvanebase::serial_line;

namespace {

constexpr int kVendorId = 0x2630;
constexpr int kProductId = 0x1060;

O serialModule() { return kx::hostModule("serial"); }
O registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

template <typename Text>
void logSendRecv(Text &&text) {
    O log = kx::sendRecvLogger();
    if (!log.is_none()) log.attr(KX_NAME("debugSendRecv"))(text());
}

// Drops whatever the master sent that nobody asked for (a late reply, the rest of a
// refused frame), so that it is never taken for the next reply.
void discardInput(O handle) { handle.attr(KX_NAME("reset_input_buffer"))(); }

}  // namespace

// ---- base driver ---------------------------------------------------------------------------

void baseInit(O self, O driverPaths, O options, O portNumbering) {
    moduleAttr("SerialBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    moduleAttr("IfmBaseDriver").attr("__init__")(self);
    self.attr("_version") = "1.6.13";
    self.attr("_build") = "0004";
    self.attr("_datum") = "2024/11/21";
    self.attr("_active") = true;
    registry().attr("addBaseDriver")(self);
}

O discover(O self, O address, O options, O match, O info, O noLock) {
    py::list vids;
    vids.append(kVendorId);
    return self.attr("_getSerialMasters")(vids, kProductId, address, options, match, info, noLock);
}

O notSupported(O, O) { kx::raiseTarvosk("NotSupportedError"); }

void commInit(O self) { moduleAttr("UsbCommDriver").attr("__init__")(self); }

// ---- master driver -------------------------------------------------------------------------

void masterInit(O self, O baseDrv, O address, O options, O connect) {
    moduleAttr("IfmUsbCommDriver").attr("__init__")(self);
    moduleAttr("IfmMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr") = self.attr("address");
    moduleAttr("UsbSerialMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("commands") = moduleAttr("IfmMasterDriver").attr("IfmMasterCommands")(self);
    bool stay = kx::truthy(connect);
    try {
        self.attr("connect")(options, !stay);
    } catch (py::error_already_set &) {
        if (!stay && kx::truthy(py::getattr(self, "_connected", py::bool_(false))))
            self.attr("disconnect")(options, "check"_a = true);
        throw;
    }
    if (!stay && kx::truthy(py::getattr(self, "_connected", py::bool_(false))))
        self.attr("disconnect")(options, "check"_a = true);
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

O getMasterInfo(O self, O noLock) {
    O stat = self.attr("_getStat")(-1);
    O tree;
    if (kx::truthy(noLock)) {
        // The caller holds _threadLock: fetch an uncached tree with the lock-free exchange.
        tree = self.attr("baseDrv").attr("_getTree")(self.attr("address"), self.attr("_sendRcv"), stat, py::none(), -1,
                                                     true);
    } else {
        tree = self.attr("_getTree")();
    }
    return commDriver().attr("_getMasterInfo")(self.attr("address"), tree, py::none(), self.attr("_sendRcv"), stat,
                                               noLock);
}

O getStatusEventAvailable(O self, O port) { return self.attr("_getStatusEventAvailableDirect")(port); }

O getLostDeviceInfo(O self, O port) {
    py::dict lost = self.attr("_lostDevice");
    if (!lost.contains(port)) return py::bool_(false);
    return lost[port];
}

O checkMasterComm(O self, O stat) {
    double now = kx::toFloat(time());
    O disabled = self.attr("_eventCheckDisabled");
    double last = kx::toFloat(self.attr("_lastEventCheckTime"));
    if (disabled.equal(py::int_(0)) && now - last >= kx::toFloat(self.attr("minEventcheckTime")))
        self.attr("_getTlg")("/deviceinfo/serialnumber/getdata", stat, "timeout"_a = 2.0);
    return py::none();
}

O sendRcv(O self, O address, O data, O stat, O, O noLock, O, O wait) {
    if (kx::truthy(noLock)) return self.attr("_sendRcvNoLock")(address, data, stat, wait);
    return self.attr("_sendRcvLock")(address, data, stat, wait);
}

O sendRcvLock(O self, O address, O data, O stat, O wait) {
    kx::HeldLock held(self.attr("_threadLock"));
    return self.attr("_sendRcvNoLock")(address, data, stat, wait);
}

// The bytes of a request text (ASCII, as the master reads it).
py::bytes asciiBytes(O data) {
    if (PyUnicode_CheckExact(data.ptr())) {
        PyObject *b = PyUnicode_AsASCIIString(data.ptr());
        if (!b) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(b);
    }
    return data.attr(KX_NAME("encode"))("ascii");
}

// The ifm USB frame of `payload`, made in one bytes object.
py::bytes usbFrame(const py::bytes &payload) {
    char *text = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(payload.ptr(), &text, &n) != 0) throw py::error_already_set();
    const std::string field = ::ifm::usbLengthField(static_cast<std::uint64_t>(n));
    PyObject *frame = PyBytes_FromStringAndSize(nullptr, 2 + static_cast<Py_ssize_t>(field.size()) + n);
    if (!frame) throw py::error_already_set();
    char *out = PyBytes_AS_STRING(frame);
    out[0] = out[1] = 0x01;
    std::memcpy(out + 2, field.data(), field.size());
    std::memcpy(out + 2 + field.size(), text, static_cast<std::size_t>(n));
    return py::reinterpret_steal<py::bytes>(frame);
}

namespace {

O readLine(O self, O handle, std::size_t size) {
    return serial_line::onLine(self, handle, [&] { return O(handle.attr(KX_NAME("read"))(size)); });
}

// ---- the rest of a reply that came in part ----
//
// A read whose reply came in part by its time-out (its header and part of its payload or none of
// it, part of its header, a header that cannot be read) takes that part as its reply and waits for
// nothing more; the rest may still come. The line then notes an upper bound of that rest's bytes
// (`_kxReplyRest`: the line and the bound). The next header read on that line that finds at the
// head of what came bytes that cannot start a frame drops them, up to that bound, until a frame's
// start (a payload is JSON text, which holds no byte 0x01): the rest never passes for the next
// reply's header, nor that reply for a later read's. Nothing waits for a rest that never comes.

void noteRest(O self, O handle, std::uint64_t bound) {
    self.attr(KX_NAME("_kxReplyRest")) = py::make_tuple(handle, bound);
}

// The bound of the rest that the line `handle` owes (0: none); the note is taken.
std::uint64_t takeRest(O self, O handle) {
    O note = py::getattr(self, KX_NAME("_kxReplyRest"), py::none());
    if (note.is_none()) return 0;
    self.attr(KX_NAME("_kxReplyRest")) = py::none();
    py::tuple t(note);
    return t[0].ptr() == handle.ptr() ? t[1].cast<std::uint64_t>() : 0;
}

bool frameStart(const std::string &got) { return got.size() >= 2 && got[0] == 0x01 && got[1] == 0x01; }

// The header of a reply (kUsbHeaderSize bytes, fewer when the read timed out), the owed rest of an
// earlier reply dropped from its head.
std::string readHeader(O self, O handle) {
    std::string got = py::bytes(readLine(self, handle, ::ifm::kUsbHeaderSize));
    if (got.empty()) return got;  // nothing came: the rest is still owed to the next read
    std::uint64_t rest = takeRest(self, handle);
    while (rest > 0 && !frameStart(got)) {
        std::size_t drop = got.find("\x01\x01");
        if (drop == std::string::npos) drop = got.back() == 0x01 ? got.size() - 1 : got.size();
        drop = static_cast<std::size_t>(std::min<std::uint64_t>(drop, rest));
        if (drop == 0) break;
        got.erase(0, drop);
        rest -= drop;
        std::string more = py::bytes(readLine(self, handle, ::ifm::kUsbHeaderSize - got.size()));
        if (more.empty()) break;
        got += more;
    }
    return got;
}

// The payload of `length` bytes; a payload cut short leaves its rest noted.
O readPayload(O self, O handle, std::uint64_t length) {
    O payload = readLine(self, handle, static_cast<std::size_t>(length));
    const auto got = static_cast<std::uint64_t>(PyBytes_Size(payload.ptr()));
    if (got < length) noteRest(self, handle, length - got);
    return payload;
}

// Reads and drops the reply that the line owes (serial_line::settleOwed): its header and its
// payload. False while nothing has come.
bool dropOwed(O self, O handle) {
    bool waiting = serial_line::onLine(self, handle, [&] { return kx::toInt<long>(handle.attr(KX_NAME("in_waiting"))) > 0; });
    if (!waiting) return false;
    std::string head = readHeader(self, handle);
    try {
        std::uint64_t length = ::ifm::parseUsbHeader({reinterpret_cast<const std::uint8_t *>(head.data()), head.size()});
        readPayload(self, handle, length);
    } catch (const ::ifm::UsbHeaderError &) {
        serial_line::onLine(self, handle, [&] { discardInput(handle); });
    }
    logSendRecv([&] { return "ifm-USB " + kx::toStr(self.attr(KX_NAME("address"))) + ": late reply dropped"; });
    return true;
}

// One request and its reply on the line (sendRcvNoLock); `mark` is made once the line is ours.
O exchangeOnLine(O self, O data, O stat, O wait, std::optional<kx::ExchangeMark> &mark) {
    self.attr(KX_NAME("_lastEventCheckTime")) = time();
    auto who = [&] { return kx::toStr(self.attr(KX_NAME("address"))); };
    logSendRecv([&] { return "ifm-USB " + who() + ": send " + transport::redactSecrets(kx::toStr(data)); });
    py::bytes frame = usbFrame(asciiBytes(data));
    // The line's lock from the clearing until the reply is read: a stream sample (under the
    // stream's lock) and a request (under the master's) never take each other's reply.
    serial_line::Exchange wire(self);
    O handle = self.attr(KX_NAME("handle"));
    // The send and the wait for the reply: a clean-up that a signal handler of this thread
    // runs meanwhile ends the line and marks the exchange cut.
    mark.emplace(self, handle);
    // A reply that an earlier exchange left owing goes out of the way first.
    serial_line::settleOwed(self, handle, [&](double) { return dropOwed(self, handle); });
    serial_line::beforeWrite(self, handle, [&] { discardInput(handle); });
    long long maxRetries = kx::toInt<long long>(self.attr(KX_NAME("_recvRetries")));
    const double pause = std::max(0.0, kx::toFloat(wait));
    serial_line::expectReply(self, serial_line::replyDeadline(self, handle, static_cast<double>(maxRetries)) + pause);
    serial_line::write(self, handle, frame);
    if (pause > 0) kx::pause(pause);
    const bool timed = !stat.is_none() && kx::truthy(stat);
    O t0 = timed ? time() : O(py::none());
    long long retries = 0;
    O reply = py::none();
    while (true) {
        const std::string header = readHeader(self, handle);
        const char *head = header.data();
        const auto headSize = static_cast<Py_ssize_t>(header.size());
        if (headSize == 0) {
            ++retries;
            if (retries >= maxRetries) break;
            continue;
        }
        std::uint64_t length;
        try {
            length = ::ifm::parseUsbHeader(
                {reinterpret_cast<const std::uint8_t *>(head), static_cast<std::size_t>(headSize)});
        } catch (const ::ifm::UsbHeaderError &err) {
            using Kind = ::ifm::UsbHeaderError::Kind;
            serial_line::replyTaken(self);  // what came is dropped as the reply
            if (err.kind != Kind::BadStart) {
                serial_line::onLine(self, handle, [&] { discardInput(handle); });
                noteRest(self, handle, ::ifm::kUsbHeaderSize + ::ifm::kUsbMaxPayload);  // its rest may come late
            }
            kx::raiseTarvosk("DriverException", std::string(err.what()));
        }
        reply = readPayload(self, handle, length);
        // The reply is in hand from here on (a header whose payload did not come is taken as it
        // is: a read that got part of a reply owes nothing for it but the rest noted, which the
        // next read drops if it comes), before the statistics (Python code) run: what interrupts
        // the call now leaves nothing owed.
        serial_line::replyTaken(self);
        if (timed) {
            stat.attr(KX_NAME("receiveDuration")).attr(KX_NAME("add"))(time() - t0);
            stat.attr(KX_NAME("receiveRepeats")).attr(KX_NAME("add"))(retries);
        }
        break;
    }
    if (reply.is_none() || !kx::truthy(reply)) {
        serial_line::noteTimedOut(self, handle);  // no header came (a header alone owes nothing)
        kx::raiseClass(serialModule().attr("SerialTimeoutException"), "timed out");
    }
    logSendRecv([&] { return "ifm-USB " + who() + ": recv " + py::repr(reply).cast<std::string>(); });
    return reply;
}

}  // namespace

O sendRcvNoLock(O self, O address, O data, O stat, O wait) {
    std::optional<kx::ExchangeMark> mark;
    try {
        return exchangeOnLine(self, data, stat, wait, mark);
    } catch (py::error_already_set &e) {
        if (mark) mark->failIfCut(e, "ifm USB " + kx::toStr(address));
        throw;
    }
}

}  // namespace corvane::ifm::usb
