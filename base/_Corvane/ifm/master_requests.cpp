// IfmMasterDriver: construction, the request wrappers that add the master's address,
// transport and request id, the data addresses of ports, devices, timers and the IoT
// setup, and the value requests that take one reply code as "not there".
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "common/bytes_like.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

O masterClass() { return module().attr(KX_NAME("IfmMasterDriver")); }
O coreMode(const char *member) { return module().attr(KX_NAME("IoddMasterDriver")).attr(KX_NAME("Mode")).attr(member); }
O logger() { return kx::apiLogger(); }

void logDebug(const std::string &msg) {
    O log = logger();
    if (!log.is_none()) log.attr(KX_NAME("debug"))(msg);
}

// Lets callers absorb one particular reply code. Another exception type, another code or an error
// without a code gives False, and the caller rethrows.
bool isRequestError(py::error_already_set &e, long long code) {
    if (!e.matches(kx::tarvosk().attr(KX_NAME("RequestException")))) return false;
    return py::getattr(e.value(), KX_NAME("code"), py::none()).equal(py::int_(code));
}

// A value without the method, such as a raw mode number or a None placeholder, counts as not
// activated.
bool modeActivated(py::handle mode) {
    if (!py::hasattr(mode, "activated")) return false;
    return kx::truthy(mode.attr(KX_NAME("activated"))());
}

// Not the opposite of modeActivated: for a raw number or None both return False, so neither can
// stand in for the other.
bool modeInactive(py::handle mode) {
    if (!py::hasattr(mode, "inactive")) return false;
    return kx::truthy(mode.attr(KX_NAME("inactive"))());
}

// When isSinglePortRet is true the list must hold at least one entry, because the first is
// returned unwrapped.
O singleOrList(O self, py::list entries, O ports) {
    if (kx::truthy(self.attr(KX_NAME("isSinglePortRet"))(entries, ports))) return entries[0];
    return entries;
}

std::string hexText(O data) { return kx::bytesLike(data).attr(KX_NAME("hex"))().cast<std::string>(); }

// Calls the Python type's own fromhex, so "0A1F" gives the bytes 10 and 31 and text that is not
// hexadecimal raises ValueError. The flag chooses between bytearray and bytes.
O fromHex(O text, bool mutableArray) {
    PyObject *type = mutableArray ? (PyObject *)&PyByteArray_Type : (PyObject *)&PyBytes_Type;
    return py::reinterpret_borrow<py::object>(type).attr(KX_NAME("fromhex"))(text);
}

// ---- construction and wrappers -------------------------------------------------------

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    // These attributes are set before the base constructor runs. It receives the connect argument,
    // so methods it may reach must already find the event state and its lock.
    self.attr(KX_NAME("_commAddr")) = py::none();
    self.attr(KX_NAME("_timerWithIntervals")) = py::list();
    self.attr(KX_NAME("_lastEvent")) = py::dict();
    self.attr(KX_NAME("_statusEvents")) = py::dict();
    // Guards _lastEvent and _statusEvents: the event-check timer and API threads both
    // test and change them; held only around a test-and-take or test-and-record.
    self.attr(KX_NAME("_eventStateLock")) = loadedModule(KX_NAME("threading")).attr(KX_NAME("Lock"))();
    // The base __init__ is called on the class with self passed explicitly, as Python does for a
    // base constructor call.
    module().attr(KX_NAME("CommonMasterDriver")).attr(KX_NAME("__init__"))(self, baseDrv, address, options, connect, numPorts);
}

namespace {
O comm(py::handle op) { return commDriver().attr(op); }
// Read from the base driver at each request, so a changed id takes effect at once.
O requestId(O self) { return self.attr(KX_NAME("baseDrv")).attr(KX_NAME("_cid")); }
}  // namespace

O getTlg(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock, O timeout) {
    O f = comm(KX_NAME("_getTlg"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, requestId(self), iodd, noLock,
             timeout);
}

O getTlgData(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock) {
    O f = comm(KX_NAME("_getTlgData"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, requestId(self), iodd, noLock);
}

// The unnamed argument is the position in which getTlgValueWithNoneCode passes its cid. The value
// is ignored and the base driver's id is sent instead, as in the neighbouring wrappers.
O getTlgValue(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock, O timeout) {
    O f = comm(KX_NAME("_getTlgValue"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, data, auth, requestId(self), iodd, noLock,
             timeout);
}

O setTlgValue(O self, O adr, O stat, O value, O auth, O, O duration, O iodd, O noLock) {
    O f = comm(KX_NAME("_setTlgValue"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, value, auth, requestId(self), duration, iodd,
             noLock);
}

O setTlgValueStr(O self, O adr, O stat, O value, O auth, O, O duration, O iodd, O noLock) {
    O f = comm(KX_NAME("_setTlgValueStr"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, value, auth, requestId(self), duration, iodd,
             noLock);
}

// Takes a set of addresses instead of one and hands base and strip through unchanged.
O getTlgMulti(O self, O adrs, O stat, O auth, O, O base, O strip, O iodd, O noLock) {
    O f = comm(KX_NAME("_getTlgMulti"));
    return f(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adrs, stat, auth, requestId(self), base, strip, iodd,
             noLock);
}

// ---- tolerant requests ---------------------------------------------------------------

O getTlgValueWithNoneCode(O self, O adr, O stat, O noneCode, O data, O auth, O cid, O iodd, O noLock, O timeout) {
    try {
        // The request goes through the Python attribute, so a subclass's _getTlgValue is used.
        // Only the reply code given as noneCode becomes None; timeouts and other errors continue
        // to the caller.
        return self.attr(KX_NAME("_getTlgValue"))(adr, stat, data, auth, cid, iodd, noLock, timeout);
    } catch (py::error_already_set &e) {
        if (isRequestError(e, kx::toInt<long long>(noneCode))) return py::none();
        throw;
    }
}

// For data points that some masters lack, such as pin2mode: 404 gives None. No timeout is passed
// on, so the default of the called method applies.
O getTlgValueNotExist(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock) {
    return self.attr(KX_NAME("_getTlgValueWithNoneCode"))(adr, stat, 404, data, auth, cid, iodd, noLock);
}

// For values that are absent for the moment, such as the device id of an unconnected port: 503
// gives None.
O getTlgValueNotAvail(O self, O adr, O stat, O data, O auth, O cid, O iodd, O noLock, O timeout) {
    return self.attr(KX_NAME("_getTlgValueWithNoneCode"))(adr, stat, 503, data, auth, cid, iodd, noLock, timeout);
}

O setTlgValueWithNoneCode(O self, O adr, O stat, O value, O noneCode, O auth, O cid, O duration, O iodd, O noLock) {
    try {
        // The return value of the write is dropped. True means that no error was raised, False
        // that the master answered with noneCode.
        self.attr(KX_NAME("_setTlgValue"))(adr, stat, value, auth, cid, duration, iodd, noLock);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (isRequestError(e, kx::toInt<long long>(noneCode))) return py::bool_(false);
        throw;
    }
}

// setPortConfig relies on the False for 404 to tell a missing pin 2 setting from a failed write.
O setTlgValueNotExist(O self, O adr, O stat, O value, O auth, O cid, O duration, O iodd, O noLock) {
    return self.attr(KX_NAME("_setTlgValueWithNoneCode"))(adr, stat, value, 404, auth, cid, duration, iodd, noLock);
}

// ---- data addresses --------------------------------------------------------------------

namespace {
std::string table(const char *name) { return kx::toStr(masterClass().attr(name)); }
std::string number(O value) { return kx::toStr(kx::pyInt(value)); }
// Ports count from 0 in the driver but from 1 in the address, so port 0 becomes "port[1]/".
// Addresses built on this function must not add 1 again.
std::string portAdr(O port) {
    return table("STR_IOLINK_MASTER") + "port[" + kx::toStr(kx::pyInt(port) + py::int_(1)) + "]/";
}
std::string devAdr(O port) { return portAdr(port) + table("STR_IOLINK_DEVICE"); }
// Unlike the port address, the timer index is used as given: 1 becomes "/timer[1]/".
std::string timerAdr(O idx) { return "/timer[" + number(idx) + "]/"; }
std::string iotSetupAdr() { return "/" + table("STR_IOT_SETUP") + "/"; }
}  // namespace

O getPortAdr(O port) { return py::str(portAdr(port)); }
O getDevAdr(O port) { return py::str(devAdr(port)); }
O getDsAdr(O port) { return py::str(portAdr(port) + "datastorage/"); }
O getPortEventAdr(O port) { return py::str(portAdr(port) + "portevent"); }
// Without "/getdata" at the end, because the subscription calls need the bare event address.
// readEvent appends that suffix itself.
O getIolEventAdr(O port) { return py::str(devAdr(port) + table("STR_IOLINK_EVENT")); }
O getTimerAdr(O idx) { return py::str(timerAdr(idx)); }
O getTimerIntervalAdr(O idx) { return py::str(timerAdr(idx) + "interval"); }
O getTimerCounterAdr(O idx) { return py::str(timerAdr(idx) + table("STR_COUNTER")); }
O getIotSetupAdr() { return py::str(iotSetupAdr()); }
O getSmobAdr() { return py::str(iotSetupAdr() + "smob"); }

// Keeps the order of the given ports, so results can be matched by position. No ports give an
// empty tuple.
O getPdInAdrs(O ports) {
    py::list out;
    for (py::handle p : ports) out.append(py::str(devAdr(py::reinterpret_borrow<O>(p)) + "pdin"));
    return py::tuple(out);
}

// Undoes portAdr: prefixlen must cover everything before the number. For "port[3]/pdin" and 5, the
// rest is "3]/pdin", cut to "3", and the result is port 2.
O parseAdrPort(O key, O prefixlen) {
    // The host's slice from `prefixlen` on: counted in characters, a start beyond the end
    // gives the empty text whatever its size, a value that is no index is a type error.
    O from = py::reinterpret_steal<O>(PySlice_New(prefixlen.ptr(), nullptr, nullptr));
    // A null slice means that Python has already set an error, which is passed on as an exception.
    if (!from) throw py::error_already_set();
    std::string rest = kx::toStr(py::str(key).attr("__getitem__")(from));
    std::size_t end = rest.find(']');
    // Without a closing bracket the whole rest is used as the number.
    if (end != std::string::npos) rest.resize(end);
    // Python's int does the conversion, so an empty or non-numeric rest raises ValueError instead
    // of yielding a wrong port.
    O value = py::reinterpret_borrow<O>((PyObject *)&PyLong_Type)(py::str(rest));
    return value - py::int_(1);
}

}  // namespace corvane::ifm::master
