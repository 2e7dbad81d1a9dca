// ISDU read and write on the one port of an IQ2 master: the request command, a busy
// wait on the port's `od` flag, then the result command. A whole transfer holds the
// master driver's lock, so the transfers of two threads never interleave.
#include "_Corvane/iq2/iq2.hpp"
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

constexpr int kWriteRequest = 0x24, kWriteResult = 0x25, kReadRequest = 0x26, kReadResult = 0x27;
constexpr double kBusyPoll = 0.001;
constexpr double kBusyLimit = 5.0;

py::bytes requestData(py::object index, py::object subIdx) {
    return intBytes(index, 2) + intBytes(subIdx, 1);
}

// Request, busy wait and result; the caller holds the lock.
Bytes transfer(py::object self, int requestCmd, int resultCmd, py::bytes data, py::object stat) {
    py::bool_ held(true);
    // The whole transfer is one exchange with the master, its busy waits included: a
    // clean-up that a signal handler of this thread runs meanwhile ends it.
    kx::ExchangeMark mark(self, py::none());
    try {
        callIolCmd(self, py::int_(requestCmd), data, stat, held);
        double deadline = now() + kBusyLimit;
        while (callStatusOd(self, stat, held)) {
            if (now() > deadline)
                driverError("ISDU transfer of " + kx::toStr(self.attr("address")) + " timed out: master still busy");
            sleep(kBusyPoll);
            mark.raiseIfCut("IQ2 " + kx::toStr(self.attr("address")));
        }
        return bytesOf(callIolCmd(self, py::int_(resultCmd), py::bytes(""), stat, held));
    } catch (py::error_already_set &e) {
        mark.failIfCut(e, "IQ2 " + kx::toStr(self.attr("address")));
        throw;
    }
}

// The result's ISDU error as an IOLinkException, when byte 0 is not 0.
void checkResult(const Bytes &r, py::object iodd) {
    if (r.empty()) driverError("Invalid ISDU result: no data");
    if (r[0] == 0) return;
    int code = r.size() > 1 ? (r[0] << 8) | r[1] : r[0];
    kx::raiseTarvosk("IOLinkException", code, iodd);
}

Bytes lockedTransfer(py::object self, bool noLock, int requestCmd, int resultCmd, py::bytes data, py::object stat) {
    if (noLock) return transfer(self, requestCmd, resultCmd, data, stat);
    kx::HeldLock held(self.attr(name<"_threadLock">()));
    return transfer(self, requestCmd, resultCmd, data, stat);
}

py::bytes read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
               py::object iodd, py::object noLock) {
    if (stat.is_none()) stat = self.attr(name<"_getStat">())(port);
    py::bytes data = requestData(index, subIdx);
    Bytes r = lockedTransfer(self, truthy(noLock), kReadRequest, kReadResult, data, stat);
    checkResult(r, iodd);
    return toPy(Bytes(r.begin() + 1, r.end()));
}

int write(py::object self, py::object port, py::object index, py::object subIdx, py::object data, py::object stat,
          py::object iodd) {
    if (stat.is_none()) stat = self.attr("_getStat")(port);
    py::bytes body = requestData(index, subIdx) + toPy(bytesOf(data));
    Bytes r = lockedTransfer(self, false, kWriteRequest, kWriteResult, body, stat);
    checkResult(r, iodd);
    return 0;
}

}  // namespace

void addIsduOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("read", &read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = none, "iodd"_a = none,
               "noLock"_a = false);
    cls.method("write", &write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = none);
}

}  // namespace corvane::iq2
