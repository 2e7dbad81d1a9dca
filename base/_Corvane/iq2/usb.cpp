// IQ2 over USB serial: the base driver (every USB serial port but those of the TMG and
// ifm USB masters), the event mixin, the master driver with the IQI exchange on the
// serial port, and the device driver.
#include "_Corvane/iq2/iq2.hpp"
#include "_CorvaneBase/transport/serial_line.hpp"
#include "common/exchange_mark.hpp"
#include "common/number.hpp"

#include <algorithm>
#include <optional>

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

namespace serial_line = corvanebase::serial_line;

// ---- Iq2UsbSerialBaseDriver -------------------------------------------------------------------

void baseInit(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    moduleAttr("SerialBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_version") = "1.7.1";
    self.attr("_build") = "0001";
    self.attr("_datum") = "2025/05/05";
    self.attr("_active") = true;
    registry().attr("addBaseDriver")(self);
}

py::object discover(py::object self, py::object address, py::object options, py::object match, py::object info,
                    py::object noLock) {
    // 0: any vendor; the negated vendor IDs of the TMG and ifm USB masters are refused.
    py::list usbvid;
    usbvid.append(0);
    usbvid.append(-0x2843);
    usbvid.append(-0x2630);
    return self.attr("_getSerialMasters")(usbvid, 0, address, options, match, info, noLock);
}

void discoveryBlink(py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }

// ---- Iq2UsbCommDriver -------------------------------------------------------------------------------

void commInit(py::object self) { moduleAttr("CommDriver").attr("__init__")(self); }

// ---- Iq2UsbSerialMasterDriver ------------------------------------------------------------------

void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    moduleAttr("Iq2UsbCommDriver").attr("__init__")(self);
    py::object opts = options.is_none() ? py::object(py::dict()) : options;
    moduleAttr("Iq2MasterDriver").attr("__init__")(self, baseDrv, address, opts, connect, 0);
    moduleAttr("UsbSerialMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("commands") = moduleAttr("Iq2MasterDriver").attr("Iq2MasterCommands")(self);
    connectOnConstruction(self, options, truthy(connect));
}

py::object serialError(const char *name) { return py::module_::import("serial").attr(name); }

// Bytes still waiting belong to an earlier request (a late or repeated reply, junk). When
// some were waiting, more may still be on their way: the line is drained until it stays
// quiet for a moment, for 50 ms at most, so that none of them is taken as the reply.
void discardWaiting(py::object handle) {
    bool waiting = kx::toInt<long>(handle.attr("in_waiting")) > 0;
    handle.attr("reset_input_buffer")();
    const double end = now() + 0.05;
    while (waiting && now() < end) {
        sleep(0.002);
        waiting = kx::toInt<long>(handle.attr("in_waiting")) > 0;
        if (waiting) handle.attr("reset_input_buffer")();
    }
}

namespace {

py::object readLine(py::object self, py::object handle, long size) {
    return serial_line::onLine(self, handle, [&] { return py::object(handle.attr("read")(size)); });
}

// Reads and drops one reply that the line owes (serial_line::settleOwed): its length byte and
// what it announces. False while nothing has come.
bool dropOwed(py::object self, py::object handle) {
    bool waiting = serial_line::onLine(self, handle, [&] { return kx::toInt<long>(handle.attr("in_waiting")) > 0; });
    if (!waiting) return false;
    Bytes len = bytesOf(readLine(self, handle, 1));
    if (!len.empty() && len[0] > 0) readLine(self, handle, len[0]);
    logSendRecv("IQ2-USB %s: late reply dropped", self.attr("address"));
    return true;
}

// One request and its reply on the line (sendRcvNoLock); `mark` is made once the line is ours.
py::bytes exchangeOnLine(py::object self, py::object data, py::object stat, py::object wait,
                         std::optional<kx::ExchangeMark> &mark) {
    double t0 = now();
    py::object handle = serial_line::lineOf(self);
    py::object address = self.attr("address");
    int retries = kx::toInt<int>(self.attr("_recvRetries"));
    double pause = kx::toFloat(wait);
    int attempts = 0, n = 0;
    bool heard = false;  // a reply began to come for the last request
    Bytes rest;
    // The line's lock for the request and its reply (its repetitions included).
    serial_line::Exchange wire(self);
    // The sends and the waits for the reply: a clean-up that a signal handler of this thread
    // runs meanwhile ends the line and marks the exchange cut.
    mark.emplace(self, handle);
    // The replies that earlier exchanges left owing go out of the way first.
    serial_line::settleOwed(self, handle, [&](double) { return dropOwed(self, handle); });
    // Every send is owed until a reply comes for it. A repeat's reply answers as well as the
    // first send's (whichever comes first); the replies of the other sends stay owed, until the
    // last send's wait would have ended, and the next exchange drops them before it sends.
    for (;;) {
        logSendRecv("IQ2-USB %s: send %s", address, data);
        serial_line::beforeWrite(self, handle, [&] { discardWaiting(handle); });
        serial_line::expectReply(self, serial_line::replyDeadline(self, handle, 1) + std::max(0.0, pause));
        serial_line::write(self, handle, data);
        if (pause > 0) sleep(pause);
        Bytes len = bytesOf(readLine(self, handle, 1));
        rest.clear();
        heard = !len.empty();
        // Nothing came within the time-out: every send of this exchange stays owed for one more
        // time-out, noted before any Python code runs (the logger's line of the repeat's send, the
        // clearing before it), so a signal handler that ends the call there leaves them owed.
        if (!heard) serial_line::noteTimedOut(self, handle);
        if (heard) {
            n = len[0];
            rest = bytesOf(readLine(self, handle, n));
            // A reply came (a reply that began to come is taken as it is): one send fewer owed,
            // before any Python code runs (the logger's lines, the statistics).
            serial_line::replyTaken(self);
        }
        if (!rest.empty() && n > 0) break;
        if (++attempts >= retries) break;
        // Nothing came: the send goes out again, unless the base driver's close began.
        if (!heard) mark->refuseRepeatInClose("IQ2 " + kx::toStr(address));
    }
    if (n == 0) driverError("Invalid message size");
    if (rest.empty()) kx::raiseClass(serialError("SerialTimeoutException"), "timed out");
    Bytes reply;
    reply.push_back(static_cast<std::uint8_t>(n));
    reply.insert(reply.end(), rest.begin(), rest.end());
    py::bytes out = toPy(reply);
    logSendRecv("IQ2-USB %s: recv %s", address, out);
    if (!stat.is_none()) {
        stat.attr("receiveDuration").attr("add")(now() - t0);
        stat.attr("receiveRepeats").attr("add")(attempts);
    }
    return out;
}

}  // namespace

py::bytes sendRcvNoLock(py::object self, py::object data, py::object stat, py::object wait) {
    std::optional<kx::ExchangeMark> mark;
    try {
        return exchangeOnLine(self, data, stat, wait, mark);
    } catch (py::error_already_set &e) {
        if (mark) mark->failIfCut(e, "IQ2 " + kx::toStr(self.attr("address")));
        throw;
    }
}

py::object processEvent(py::object self, py::object port, py::object ret, py::object address, py::object parseRawEvent,
                        py::object store) {
    return self.attr("_processEvent")(port, ret, address, parseRawEvent, self.attr("_processUsbMasterStdEventsState"),
                                      store);
}

py::object lostDeviceInfo(py::object self, py::object port) { return self.attr("_lostDevice").attr("get")(port); }

double minPeriod() { return 0.15; }
double defaultPeriod() { return 0.25; }

py::dict errorTable() {
    static const std::pair<int, const char *> entries[] = {
        {0x1201, "RS232 interbyte timeout"},
        {0x1202, "SSP interbyte timeout"},
        {0x1203, "checksum error"},
        {0x1204, "unknown command"},
        {0x1205, "illegal command data"},
        {0x1301, "bootloader error (no details)"},
        {0x1401, "fast download answer interbyte timeout (1 msec)"},
        {0x1402, "fast download answer in process"},
        {0x1501, "iq parameter does not exist"},
        {0x1502, "iq parameter access denied"},
        {0x1503, "iq parameter value out of range"},
        {0x1601, "master appl state conflict"},
        {0x1602, "wrong data length"},
        {0x1603, "no such master iq command"},
        {0x1701, "device appl state conflict"},
        {0x1702, "wrong data length"},
        {0x1703, "no such device iq command"},
        {0x1704, "ISDU internal error"},
        {0x1705, "ISDU does not exist"},
        {0x1706, "ISDU is locked"},
        {0x1707, "ISDU access denied"},
        {0x1708, "ISDU subindex is not available"},
        {0x1709, "ISDU value out of range"},
        {0x170A, "ISDU length underrun"},
        {0x170B, "ISDU length overrun"},
        {0x170C, "ISDU value underrun"},
        {0x170D, "ISDU value overrun"},
        {0x170E, "ISDU is unavaliable"},
        {0x170F, "ISDU is temporary unavaliable"},
        {0x1710, "ISDU inconsistent set"},
        {0x1801, "service mode common test error"},
        {0x1802, "no such service mode command"},
        {0x1803, "wrong RAM/ROM address"},
        {0x1804, "ZMD access error"},
    };
    py::dict table;
    for (const auto &[code, text] : entries) table[py::int_(code)] = py::str(text);
    return table;
}

// ---- Iq2UsbSerial -----------------------------------------------------------------------------------

void setWriteProcessDataValid(py::object, py::object) { kx::raiseTarvosk("NotSupportedError"); }

}  // namespace

void addUsbBaseDriverOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("discover", &discover, "address"_a = none, "options"_a = none, "match"_a = none, "info"_a = none,
               "noLock"_a = false);
    cls.method("discoveryBlink", &discoveryBlink, "target"_a);
}

void addUsbCommDriverOps(kx::ClassStatement &cls) { cls.init(&commInit); }

void addUsbMasterOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.attr("_errors", errorTable());
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("getLostDeviceInfo", &lostDeviceInfo, "port"_a);
    cls.method("_iq2processEvent", &processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "store"_a = true);
    cls.method("_iq2sendRcvNoLock", &sendRcvNoLock, "data"_a, "stat"_a, "wait"_a = 0.0001);
    cls.staticmethod("getDefaultEventCheckPeriod", &defaultPeriod);
    cls.staticmethod("getMinEventCheckPeriod", &minPeriod);
}

void addUsbDeviceOps(kx::ClassStatement &cls) {
    cls.method("setWriteProcessDataValid", &setWriteProcessDataValid, "pdValid"_a);
}

}  // namespace corvane::iq2
