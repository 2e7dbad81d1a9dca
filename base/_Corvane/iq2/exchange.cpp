// The IQI exchange of an IQ2 master driver (one request telegram out, one reply in,
// checked) and the command layer on top of it: IO-Link commands, service-mode commands
// and master parameters. The bytes move through the transport hook _iq2sendRcvNoLock.
#include "_Corvane/iq2/iq2.hpp"

using namespace pybind11::literals;
namespace pure = kx::pure::iq2;

namespace corvane::iq2 {
namespace {

// Sent on the service channel, where the real command number is the first data byte; the two
// parameter commands below go out on the IO-Link channel.
constexpr int kServiceModeCommand = 0x7F;
constexpr int kReadParam = 0x12;
constexpr int kWriteParam = 0x11;

void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
                py::object numPorts) {
    moduleAttr("CommonMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, numPorts);
}

// A command, channel or parameter number as one byte (OverflowError outside 0-255).
std::uint8_t oneByte(py::handle value) {
    // smallByte answers -1 for whatever is outside 0-255, so the usual case needs no Python bytes
    // object. For 256 the call falls through to intBytes, which is there to raise the
    // OverflowError.
    int b = smallByte(value);
    if (b >= 0) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(bytesOf(intBytes(value, 1))[0]);
}

py::object sendRcvLock(py::object self, py::object data, py::object stat) {
    // The lock is held across both sending and receiving, so that two threads cannot mix their
    // telegrams and take each other's reply. It is released when the function returns or throws.
    kx::HeldLock held(self.attr(name<"_threadLock">()));
    return callSendRcvNoLock(self, data, stat);
}

py::object sendRcv(py::object self, py::object data, py::object stat, py::object noLock) {
    // With noLock the exchange runs without taking _threadLock, so the caller must already hold it
    // or otherwise keep other exchanges out.
    if (truthy(noLock)) return callSendRcvNoLock(self, data, stat);
    return kx::callOp<"_iq2sendRcvLock", masterClass>(self, sendRcvLock, data, stat);
}

py::object callSendRcv(py::object self, py::object data, py::object stat, py::object noLock) {
    return kx::callOp<"_iq2sendRcv", masterClass>(self, sendRcv, data, stat, noLock);
}

// One complete exchange: check the size, frame the request, send it through the _iq2sendRcv hook,
// then check the reply. Failures of framing or of the reply surface as driver errors, so a caller
// that gets bytes back has the data of an accepted reply.
py::bytes iq2comm(py::object self, py::object ch, py::object cmd, py::object val, py::object stat, py::object noLock) {
    Bytes data = bytesOf(val);
    if (data.size() > pure::kMaxRequestData) driverError(pure::RequestTooBig(data.size()).what());
    std::uint8_t channel = oneByte(ch);
    std::uint8_t command = oneByte(cmd);
    Bytes request;
    try {
        request = pure::buildRequest(channel, command, data);
    } catch (const pure::RequestNotFramable &e) {
        driverError(e.what());
    }
    py::object reply = callSendRcv(self, toPy(request), stat, noLock);
    // The channel and command just sent are passed along, so the reply is judged against this very
    // request.
    pure::ReplyCheck check = pure::checkReply(bytesOf(reply), channel, command);
    if (check.status != pure::ReplyStatus::Ok) driverError(pure::replyErrorText(check));
    return toPy(check.data);
}

int calc6bitChecksum(py::object data) {
    Bytes telegram = bytesOf(data);
    // Shorter input is refused with ValueError before checksum6 sees it.
    if (telegram.size() < 2) throw py::value_error("IQI telegram shorter than 2 bytes");
    return pure::checksum6(telegram);
}

py::object iolCmd(py::object self, py::object cmd, py::object data, py::object stat, py::object noLock) {
    py::int_ channel(pure::kChannelIoLink);
    return kx::callOp<"_iq2comm", masterClass>(self, iq2comm, channel, cmd, data, stat, noLock);
}

py::object serviceModeCmd(py::object self, py::object cmd, py::object data) {
    // The service command number is part of the data: cmd 5 with data 01 02 becomes the body 05 01
    // 02 under command 0x7F. The exchange is booked on the statistics of the master itself and
    // takes the lock.
    py::bytes body = intBytes(cmd, 1) + toPy(bytesOf(data));
    return self.attr("_iq2comm")(pure::kChannelService, kServiceModeCommand, body, self.attr("_getStat")(-1), false);
}

py::object readParam(py::object self, py::object par, py::object stat, py::object noLock) {
    // The parameter number is the whole request body; parameter 5 is read with command 0x12 and
    // data 05.
    return self.attr("_iolCmd")(kReadParam, intBytes(par, 1), stat, noLock);
}

py::object writeParam(py::object self, py::object par, py::object val, py::object stat) {
    // The number byte in front counts towards kMaxRequestData, so the longest value that can be
    // written is one byte shorter than that limit.
    py::bytes body = intBytes(par, 1) + toPy(bytesOf(val));
    return self.attr("_iolCmd")(kWriteParam, body, stat);
}

}  // namespace

// The entry for the other source files: it runs iolCmd directly unless the hook has been replaced
// on the instance or in a subclass.
py::object callIolCmd(py::object self, py::object cmd, py::object data, py::object stat, py::object noLock) {
    return kx::callOp<"_iolCmd", masterClass>(self, iolCmd, cmd, data, stat, noLock);
}

void addMasterInit(kx::ClassStatement &cls) {
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a, "connect"_a, "numPorts"_a);
}

void addExchangeOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    py::bytes empty("");
    cls.method("_readParam", &readParam, "par"_a, "stat"_a, "noLock"_a = false);
    cls.method("_writeParam", &writeParam, "par"_a, "val"_a, "stat"_a);
    cls.method("_iolCmd", &iolCmd, "cmd"_a, "data"_a = empty, "stat"_a = none, "noLock"_a = false);
    cls.method("_serviceModeCmd", &serviceModeCmd, "cmd"_a, "data"_a = empty);
    cls.method("_iq2comm", &iq2comm, "ch"_a, "cmd"_a, "val"_a = empty, "stat"_a = none, "noLock"_a = false);
    cls.method("_iq2sendRcv", &sendRcv, "data"_a, "stat"_a, "noLock"_a = false);
    cls.method("_iq2sendRcvLock", &sendRcvLock, "data"_a, "stat"_a);
    cls.staticmethod("_calc6bitChecksum", &calc6bitChecksum, "data"_a);
}

}  // namespace corvane::iq2
