// Turck over IP: one object access on the master's TCP connection (GOM read and write,
// plain index request). A reply may arrive in pieces: the exchange reads on, under the
// same lock and within the TCP time-out, until the frame is complete.
#include "_Corvane/turck/turck.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/owed_reply.hpp"

#include <optional>

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

constexpr int kRecvSize = 1024;

f::View viewOf(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

struct Received {
    py::bytes frame;
    bool complete;
};

// Reads the rest of a frame whose first piece is `reply`; the caller holds the lock.
Received completeFrame(py::object self, py::bytes reply) {
    std::string data = reply;
    std::size_t need = f::expectedReplyLength(viewOf(data));
    if (need != 0 && data.size() >= need) return {reply, true};
    py::object sock = self.attr(name<"sock">());
    if (sock.is_none()) return {reply, false};
    double deadline = now() + kx::toFloat(self.attr(name<"tcpTimeout">()));
    py::object saved = sock.attr("gettimeout")();
    bool complete = false;
    corvanebase::wire::Receive r;  // the receive in progress
    try {
        while (true) {
            double left = deadline - now();
            if (left <= 0) break;
            sock.attr("settimeout")(left);
            r.start(left);
            std::string more = py::bytes(sock.attr("recv")(kRecvSize));
            if (more.empty()) break;  // the master closed the connection
            data += more;
            need = f::expectedReplyLength(viewOf(data));
            if (need != 0 && data.size() >= need) {
                complete = true;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        corvanebase::wire::putTimeoutBack(sock, saved);
        corvanebase::wire::failIfDisconnected(e, self, sock);
        // The receive's own time-out (by its deadline: a signal handler's TimeoutError is the
        // same class) or a failing connection leave an incomplete frame; anything else (a
        // handler's exception, Ctrl-C) leaves the call as it is, and the rest of the frame
        // owed on the connection.
        bool own = r.ownTimeout(e);
        if (!own && (!e.matches(PyExc_OSError) || e.matches(PyExc_TimeoutError))) {
            if (r.began > 0) corvanebase::wire::noteOwed(self, sock, r.owedUntil(false, 0.0));
            throw;
        }
        return {py::bytes(data), false};
    }
    sock.attr("settimeout")(saved);
    return {py::bytes(data), complete};
}

// self._tcpWriteRead(request, noLock=True), the keyword passed as the interpreter passes it.
py::bytes tcpWriteRead(py::handle self, py::handle request) {
    static PyObject *const keywords = PyTuple_Pack(1, name<"noLock">().ptr());
    PyObject *args[] = {self.ptr(), request.ptr(), Py_True};
    PyObject *reply = PyObject_VectorcallMethod(name<"_tcpWriteRead">().ptr(), args, 2, keywords);
    if (!reply) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(reply);
}

// One request and its whole reply frame; with `noLock` the caller holds `_threadLock`.
Received exchange(py::object self, const py::bytes &request, bool noLock) {
    std::optional<HeldLock> held;
    if (!noLock) held.emplace(self.attr(name<"_threadLock">()));
    py::bytes reply = tcpWriteRead(self, request);
    return completeFrame(self, reply);
}

// Adds the duration of an exchange that began at `t0` to the statistics object `stat`.
void addDuration(py::handle stat, double t0) {
    stat.attr(name<"sendReceiveDuration">()).attr(name<"add">())(now() - t0);
}

// Sends `request`, feeds `stat` with the duration of a complete exchange, and checks the
// reply. An incomplete frame fails the length check and feeds no statistics.
py::object access(py::object self, const py::bytes &request, bool noLock, py::object stat, int idx, bool hasGom,
                  py::object retString) {
    double t0 = now();
    self.attr(name<"lastConnTime">()) = py::float_(t0);
    Received r = exchange(self, request, noLock);
    if (r.complete && kx::truthy(stat)) addDuration(stat, t0);
    return decodeTcp(py::int_(idx), r.frame, py::bool_(hasGom), retString);
}

}  // namespace

py::object readGom(py::object self, py::object gom, py::object stat, py::object port, py::object retString,
                   py::object noLock) {
    double t0 = now();
    py::bytes request = reqTcp(py::int_(f::kReadIdx), gom, port, py::bytes());
    self.attr(name<"lastConnTime">()) = py::float_(t0);
    Received r = exchange(self, request, kx::truthy(noLock));
    if (r.complete && kx::truthy(stat)) addDuration(stat, t0);
    return decodeTcp(py::int_(f::kReadIdx), r.frame, py::bool_(true), retString);
}

py::object writeGom(py::object self, py::object gom, py::object data, py::object stat, py::object port) {
    double t0 = now();
    py::bytes request = reqTcp(py::int_(f::kWriteIdx), gom, port, data);
    self.attr(name<"lastConnTime">()) = py::float_(t0);
    Received r = exchange(self, request, false);
    if (r.complete && kx::truthy(stat)) addDuration(stat, t0);
    return decodeTcp(py::int_(f::kWriteIdx), r.frame, py::bool_(true), py::bool_(false));
}

py::object readIdx(py::object self, py::object idx, py::object stat, py::object retString) {
    py::bytes request = reqTcp(idx, py::bytes(), py::int_(0), py::bytes());
    return access(self, request, false, stat, static_cast<int>(toLong(idx)), false, retString);
}

}  // namespace corvane::turck::master
