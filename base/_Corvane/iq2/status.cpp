// The IQ2 port status byte (byte 0 of the reply data of command 0x22, followed by the
// process data in): the raw byte, its decoded fields and the single flags.
#include "_Corvane/iq2/iq2.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;
namespace pure = kx::pure::iq2;

namespace corvane::iq2 {
namespace {

constexpr int kStatusPdIn = 0x22;

py::object statusPdIn(py::object self, py::object stat, py::object noLock) {
    return callIolCmd(self, py::int_(kStatusPdIn), py::bytes(""), stat, noLock);
}

int statusEx(py::object self, py::object stat, py::object noLock) {
    Bytes data = bytesOf(kx::callOp<"_getStatusPdIn", masterClass>(self, statusPdIn, stat, noLock));
    if (data.empty()) driverError("IQ2 port status missing: empty reply to the status request");
    return data[0];
}

std::uint8_t statusByte(py::object self, py::object stat, py::object noLock) {
    return static_cast<std::uint8_t>(kx::callOp<"_getStatusEx", masterClass>(self, statusEx, stat, noLock));
}

py::dict status(py::object self, py::object stat, py::object noLock) {
    pure::PortStatus s = pure::decodeStatus(statusByte(self, stat, noLock));
    py::dict out;
    out["state"] = py::int_(s.state);
    out["pdOutInvalid"] = py::bool_(s.pdOutInvalid);
    out["pdInInvalid"] = py::bool_(s.pdInInvalid);
    out["event"] = py::bool_(s.event);
    out["od"] = py::bool_(s.od);
    out["pdOutSet"] = py::bool_(s.pdOutSet);
    return out;
}

bool statusOd(py::object self, py::object stat, py::object noLock) {
    return pure::decodeStatus(statusByte(self, stat, noLock)).od;
}

bool statusPdOutSet(py::object self, py::object stat, py::object noLock) {
    return pure::decodeStatus(statusByte(self, stat, noLock)).pdOutSet;
}

// The flag of port 0 in the form the port argument asks for: a list of one flag for no
// port or a list of ports, the flag itself otherwise.
py::object portFlag(py::object self, py::object port, std::uint8_t mask) {
    std::uint8_t s = statusByte(self, self.attr("_getStat")(0), py::bool_(false));
    py::bool_ flag((s & mask) != 0);
    if (port.is_none() || py::isinstance<py::list>(port)) {
        py::list out;
        out.append(flag);
        return out;
    }
    return flag;
}

py::object eventAvailable(py::object self, py::object port) { return portFlag(self, port, 0x20); }
py::object pdInvalid(py::object self, py::object port) { return portFlag(self, port, 0x10); }

}  // namespace

bool callStatusOd(py::object self, py::object stat, py::object noLock) {
    return kx::callOp<"_getStatusOd", masterClass>(self, statusOd, stat, noLock);
}

void addStatusOps(kx::ClassStatement &cls) {
    cls.method("getStatusEventAvailable", &eventAvailable, "port"_a = py::none());
    cls.method("getStatusPdInvalid", &pdInvalid, "port"_a);
    cls.method("_getStatusOd", &statusOd, "stat"_a, "noLock"_a = false);
    cls.method("_getStatusPdOutSet", &statusPdOutSet, "stat"_a, "noLock"_a = false);
    cls.method("_getStatus", &status, "stat"_a, "noLock"_a = false);
    cls.method("_getStatusEx", &statusEx, "stat"_a, "noLock"_a = false);
    cls.method("_getStatusPdIn", &statusPdIn, "stat"_a, "noLock"_a = false);
}

}  // namespace corvane::iq2
