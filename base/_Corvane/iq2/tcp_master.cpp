// Iq2IpMasterDriver: one IQ2 master over TCP port 10001. The framework's TCP master owns
// the socket; this adds the IQI exchange on it (length byte, then the rest of the
// telegram), the connection-error flag of the master's address, the event hand-over to
// the base driver's store and the stream buffer of the address.
#include "_Corvane/iq2/iq2.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

constexpr int kIqiPort = 10001;
constexpr double kPollPause = 0.01;

py::object socketTimeout() { return py::module_::import("socket").attr("timeout"); }

[[noreturn]] void timedOut() { kx::raiseClass(socketTimeout(), "timed out"); }

void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    py::object opts = options.is_none() ? py::object(py::dict()) : options;
    moduleAttr("Iq2MasterDriver").attr("__init__")(self, baseDrv, address, opts, connect, 0);
    moduleAttr("TcpMasterDriver").attr("__init__")(self, baseDrv, address, kIqiPort, options, connect);
    self.attr("commands") = moduleAttr("Iq2MasterDriver").attr("Iq2MasterCommands")(self);
    connectOnConstruction(self, options, truthy(connect));
}

// The connection-error flag of this master's address in the base driver.
bool connErr(py::object self) { return truthy(self.attr("baseDrv").attr("_hasConnErr").attr("get")(self.attr("address"))); }

void setConnErr(py::object self) {
    if (!connErr(self)) log("debug", "IQ2-IP %s: connection error", self.attr("address"));
    self.attr("baseDrv").attr("_hasConnErr")[self.attr("address")] = true;
}

void clearConnErr(py::object self) {
    if (connErr(self)) log("debug", "IQ2-IP %s: connection back again", self.attr("address"));
    self.attr("baseDrv").attr("_hasConnErr")[self.attr("address")] = false;
}

// The rest of a telegram: reads until its n bytes are in, within tcpTimeout. Empty when
// the peer has closed the connection before sending any of it.
Bytes readRest(py::object self, int n) {
    Bytes rest;
    double deadline = now() + self.attr("tcpTimeout").cast<double>();
    while (static_cast<int>(rest.size()) < n) {
        if (!rest.empty() && now() > deadline) timedOut();
        Bytes chunk = bytesOf(self.attr("_tcpReadNoLock")(n - static_cast<int>(rest.size())));
        if (chunk.empty()) break;  // closed: what arrived is judged by the telegram checks
        rest.insert(rest.end(), chunk.begin(), chunk.end());
    }
    return rest;
}

py::bytes sendRcvNoLock(py::object self, py::object data, py::object stat) {
    double t0 = now();
    self.attr("_tcpWriteNoLock")(data);
    int retries = self.attr("_recvRetries").cast<int>();
    int n = 2;
    bool sawLength = false, good = false;
    int repeats = 0;
    Bytes rest;
    try {
        for (int attempt = 0; attempt < retries; ++attempt) {
            sleep(kPollPause);
            Bytes len = bytesOf(self.attr("_tcpReadNoLock")(1));
            if (len.empty()) continue;
            sawLength = true;
            n = len[0];
            if (n == 0) continue;
            rest = readRest(self, n);
            if (!rest.empty()) {
                good = true;
                repeats = attempt;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TimeoutError)) setConnErr(self);
        throw;
    }
    if (!good && !(sawLength && n < 2)) {
        // Every receive came back empty: the peer has closed the connection.
        setConnErr(self);
        timedOut();
    }
    clearConnErr(self);
    if (n < 2) driverError("Invalid message size");
    Bytes reply;
    reply.push_back(static_cast<std::uint8_t>(n));
    reply.insert(reply.end(), rest.begin(), rest.end());
    py::bytes out = toPy(reply);
    log("debugSendRecv", "IQ2-IP %s: recv %s", self.attr("address"), out);
    if (!stat.is_none()) {
        stat.attr("receiveDuration").attr("add")(now() - t0);
        stat.attr("receiveRepeats").attr("add")(repeats);
    }
    return out;
}

py::object processEvent(py::object self, py::object port, py::object ret, py::object address, py::object parseRawEvent,
                        py::object store) {
    py::object base = self.attr("baseDrv");
    return base.attr("_processEvent")(port, ret, address, parseRawEvent, base.attr("_processIpMasterStdEventsState"),
                                      store);
}

py::object getStreamBuffer(py::object self) {
    return self.attr("baseDrv").attr("_pdStreamBuffer")[self.attr("address")];
}

void clearStreamBuffer(py::object self) {
    self.attr("baseDrv").attr("_pdStreamBuffer")[self.attr("address")] = py::module_::import("queue").attr("Queue")();
}

py::tuple hasData(py::object self) {
    py::object q = self.attr("getStreamBuffer")();
    if (truthy(q.attr("empty")())) return py::make_tuple(0, py::bytes(""));
    py::object item = q.attr("get_nowait")();
    return py::make_tuple(py::len(item), item);
}

void noOp(py::object) {}

double minEventCheckPeriod() { return 1.0; }

}  // namespace

void connectOnConstruction(py::object self, py::object options, bool connect) {
    try {
        self.attr("connect")(options, !connect);
    } catch (py::error_already_set &) {
        if (!connect && truthy(self.attr("_connected"))) {
            try {
                self.attr("disconnect")(options, "check"_a = true);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    if (!connect && truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    registry().attr("addMasterDriver")(self.attr("address"), self);
}

void addIpMasterOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&init, "baseDrv"_a, "address"_a, "options"_a = none, "connect"_a = false);
    cls.method("disableEventChecking", &noOp);
    cls.method("enableEventChecking", &noOp);
    cls.method("_hasData", &hasData);
    cls.method("clearStreamBuffer", &clearStreamBuffer);
    cls.method("getStreamBuffer", &getStreamBuffer);
    cls.method("_iq2sendRcvNoLock", &sendRcvNoLock, "data"_a, "stat"_a);
    cls.method("_iq2processEvent", &processEvent, "port"_a, "ret"_a, "address"_a, "parseRawEvent"_a,
               "store"_a = true);
    cls.staticmethod("getMinEventCheckPeriod", &minEventCheckPeriod);
}

}  // namespace corvane::iq2
