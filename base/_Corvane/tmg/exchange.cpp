// TMG master driver frame: construction, the reply check and refusal rules shared by
// both transports, port commands, the reply-port check, ISDU read and write.
#include "_Corvane/tmg/tmg.hpp"
#include "common/number.hpp"
#include "common/bytes_like.hpp"
#include "common/interned.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

py::object masterAttr(const char *name) { return moduleAttr("IoddMasterDriver").attr(name); }

bool isIpMaster(py::handle self) {
    // PyObject_IsInstance returns -1 with a Python error set, which has to travel on as a C++
    // exception and not be taken for an answer.
    int r = PyObject_IsInstance(self.ptr(), moduleAttr("TmgIpMasterDriver").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Callers put no return or break after this call and depend on it to throw.
void driverError(const std::string &text) { kx::raiseTarvosk("DriverException", text); }

long long fieldValue(py::handle value, long long max, const char *what) {
    py::int_ v = kx::pyInt(value);
    long long n;
    try {
        n = v.cast<long long>();
    } catch (const py::cast_error &) {
        // An integer too large for long long fails the cast; -1 sends it into the range error
        // below, so the caller sees one kind of ValueError for 2**70 and for -5.
        n = -1;
    }
    // The message shows the value as the caller passed it, not the converted number.
    if (n < 0 || n > max) {
        throw py::value_error(std::string(what) + " out of range (0 to " + std::to_string(max) +
                              "): " + kx::toStr(value));
    }
    return n;
}

py::bytes toPy(const Bytes &data) {
    return py::bytes(reinterpret_cast<const char *>(data.data()), data.size());
}

py::bytearray toPyArray(const Bytes &data) {
    return py::bytearray(reinterpret_cast<const char *>(data.data()), data.size());
}

Bytes bytesOf(py::handle value) {
    // `owned` must outlive the view `s`, which points into its buffer; the returned vector is a
    // copy and independent of the Python object.
    py::bytes owned = kx::bytesLike(value);
    std::string_view s = owned;
    return Bytes(s.begin(), s.end());
}

// Splits a reply into a 3-tuple. An accepted reply gives (payload, code, port or None), a refused
// one (None, refusal bytes, None), so None in the first place is what marks a refusal for
// payloadOf. The C++ exceptions of checkTelegram are turned into Python exceptions here.
py::tuple processTMGmsg(py::handle ret, py::handle confCode, py::handle retPort) {
    Bytes t = bytesOf(ret);
    int conf = kx::toInt<int>(py::int_(kx::pyInt(confCode)));
    py::object tarvosk = kx::tarvosk();
    try {
        Split s = checkTelegram(t, conf, kx::truthy(retPort));
        if (!s.accepted) return py::make_tuple(py::none(), toPy(s.data), py::none());
        py::object port = s.port ? py::object(py::int_(*s.port)) : py::object(py::none());
        return py::make_tuple(toPy(s.data), s.code, port);
    } catch (const BadMarker &) {
        driverError("Invalid data format: " + py::str(tarvosk.attr("toHexDelim")(toPy(t), ".")).cast<std::string>());
    } catch (const ShortTelegram &e) {
        driverError("Wrong data length: " + std::to_string(e.received) + "/" + std::to_string(e.declared) + " Bytes");
    } catch (const MissingByte &) {
        throw py::index_error("index out of range");
    }
}

// Turns a refusal into a Python exception and does not return. A non-empty `errStr` replaces the
// classification altogether; otherwise the refusal bytes and the requested port decide between a
// DriverException and an IOLinkException.
void raiseRefusal(py::handle address, py::handle refusal, int requestPort, py::handle errStr, py::handle iodd) {
    if (!errStr.is_none() && kx::truthy(errStr)) kx::raiseTarvosk("DriverException", errStr);
    Bytes e = bytesOf(refusal);
    Refusal r = classifyRefusal(e, requestPort);
    switch (r.kind) {
    // This case and the next have no break because driverError throws; if it returned, control
    // would fall through to the IOLinkException.
    case Refusal::Kind::MasterError:
        driverError("Unexpected master error code " + kx::toStr(address) + ": " + std::to_string(r.masterCode));
    case Refusal::Kind::Unexpected:
        driverError("Unexpected response " + kx::toStr(address) + ": " +
                    py::str(kx::tarvosk().attr("toHexDelim")(toPy(e), ".")).cast<std::string>());
    case Refusal::Kind::IoLink:
        break;
    }
    kx::raiseTarvosk("IOLinkException", py::make_tuple(r.errorCode, r.addCode),
                     py::reinterpret_borrow<py::object>(iodd));
}

py::object payloadOf(py::handle self, py::handle result, int requestPort) {
    py::object payload = result[py::int_(0)];
    if (payload.is_none()) {
        // No error text and no `iodd` are passed on, so the refusal is classified from its bytes
        // and an IOLinkException gets None as its `iodd`.
        raiseRefusal(self.attr("address"), result[py::int_(1)], requestPort, py::none(), py::none());
    }
    return payload;
}

// ---- Construction ------------------------------------------------------------------------

void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
          py::object numPorts) {
    // The `get` call below needs a dictionary, so None is replaced first.
    if (options.is_none()) options = py::dict();
    long long retries = kx::toInt<long long>(py::int_(kx::pyInt(options.attr("get")("connectRetries", 5))));
    // At least one attempt is kept: 0 or a negative option becomes 1. The value is set before the
    // base constructor, which receives `connect`, so code running inside it already finds
    // `_retries`.
    self.attr("_retries") = py::int_(retries > 1 ? retries : 1);
    moduleAttr("CommonMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, numPorts);
    // Set after the base constructor, so it replaces whatever value that may have left.
    self.attr("_pdByteLenSupport") = py::bool_(true);
}

// ---- Port commands -----------------------------------------------------------------------

py::object setCommand(py::object self, py::object port, py::object cmd, py::object noLock) {
    long long p = fieldValue(port, 255, "port");
    long long c = fieldValue(cmd, 255, "port command");
    // The first two bytes are the telegram's total length, low byte first: 07 00 counts length 2,
    // command 2, port 1, a zero byte and the port command.
    std::string request = "07000201" + hexByte(p) + "00" + hexByte(c);
    // With `raiseErr` false a refusal is left to payloadOf below, which classifies it with the
    // port of this request.
    py::object result = self.attr("_processTMG")(request, self.attr("_getStat")(port), "raiseErr"_a = false,
                                                 "noLock"_a = noLock);
    Bytes payload = bytesOf(payloadOf(self, result, static_cast<int>(p)));
    // Guards the access to the first payload byte, which is the result.
    if (payload.empty()) driverError("Invalid data length");
    return py::int_(payload[0]);
}

py::object setWriteProcessDataValid(py::object self, py::object port, py::object pdValid) {
    py::object commands = moduleAttr("TmgMasterDriver").attr("PortCommand");
    py::object cmd = kx::truthy(pdValid) ? commands.attr("PD_OUT_VALID") : commands.attr("PD_OUT_INVALID");
    // Goes through the attribute on `self`, so an override of `_setCommand` in a subclass takes
    // part.
    return self.attr("_setCommand")(port, cmd);
}

py::object checkPortRet(py::object, py::object port, py::object rport) {
    // A mismatch raises; the None returned otherwise carries no information.
    if (!eq(port, rport)) driverError("Invalid port data. Please send report!");
    return py::none();
}

// ---- ISDU --------------------------------------------------------------------------------------

namespace {
struct DirectProcessTMG {
    PyObject *operation;  // the operation as placed in its class (kept for the process)
    ProcessTMGEntry entry;
    PyObject *defaultWait;
};
constexpr int kMaxDirect = 4;
DirectProcessTMG directEntries[kMaxDirect];
int directCount = 0;
}  // namespace

void registerProcessTMG(py::handle operation, ProcessTMGEntry entry, py::object defaultWait) {
    if (directCount == kMaxDirect) return;  // the generic call serves
    // The table owns a reference to the operation and does not give it back. The address can
    // therefore not be reused by another object, which the pointer comparison in directProcessTMG
    // depends on.
    directEntries[directCount++] = {Py_NewRef(operation.ptr()), entry, defaultWait.release().ptr()};
}

namespace {
constinit Name kGetStat{"_getStat"};
constinit Name kProcessTMG{"_processTMG"};
constinit Name kCheckPortRet{"_checkPortRet"};
constinit Name kIodd{"iodd"};
constinit Name kRetPort{"retPort"};
constinit Name kNoLock{"noLock"};
// The order must match the last arguments of the callKw calls in `exchange`: iodd, true, then
// noLock for reads.
constexpr const Name *kReadKeywords[] = {&kIodd, &kRetPort, &kNoLock};
constexpr const Name *kWriteKeywords[] = {&kIodd, &kRetPort};
constinit KwNames kReadKw{kReadKeywords};
constinit KwNames kWriteKw{kWriteKeywords};

// The registered entry that `self._processTMG` stands for, or null: the attribute must be
// a registered operation bound to `self` itself, as the class placed it.
const DirectProcessTMG *directProcessTMG(py::handle self) {
    if (directCount == 0) return nullptr;
    // Looked up anew on each call, so an attribute replaced since the last exchange is noticed and
    // served by the generic call.
    py::object bound = getAttr(self, kProcessTMG);
    PyObject *func = kx::functionBoundTo(bound, self);
    if (!func) return nullptr;
    for (int i = 0; i < directCount; ++i) {
        if (directEntries[i].operation == func) return &directEntries[i];
    }
    return nullptr;
}

// self._processTMG(request, stat, confCode, iodd=iodd, retPort=True[, noLock=noLock])
py::tuple exchange(py::handle self, const std::string &request, py::object stat, const char *confCode,
                   py::object iodd, py::object noLock) {
    // The direct entry takes its arguments by position and has no Python defaults, so the ones the
    // generic call leaves out are spelled out here: the registered wait, `raiseErr` true and
    // `errStr` None.
    if (const DirectProcessTMG *direct = directProcessTMG(self)) {
        py::object wait = py::reinterpret_borrow<py::object>(direct->defaultWait);
        return direct->entry(py::reinterpret_borrow<py::object>(self), py::str(request), stat, py::str(confCode), wait,
                             py::bool_(true), py::none(), iodd, py::bool_(true),
                             noLock ? noLock : py::object(py::bool_(false)));
    }
    // An absent `noLock` is left out of the call below, so the method's own default applies.
    if (noLock) return callKw(self, kProcessTMG, kReadKw, request, stat, confCode, iodd, true, noLock);
    return callKw(self, kProcessTMG, kWriteKw, request, stat, confCode, iodd, true);
}
}  // namespace

py::object read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
                py::object iodd, py::object noLock) {
    // The three range checks come before the first call on `self`, so a bad argument fails without
    // an exchange.
    long long p = fieldValue(port, 255, "port");
    long long i = fieldValue(index, 0xFFFF, "index");
    long long s = fieldValue(subIdx, 255, "subindex");
    if (!kx::truthy(stat)) stat = call(self, kGetStat, port);
    // The length 8 covers length 2, command 2, port 1, index 2 and subindex 1. Index 16 is sent
    // low byte first as 10 00.
    std::string request = "08000202" + hexByte(p) + hexLe16(i) + hexByte(s);
    py::tuple result = exchange(self, request, stat, "09", iodd, noLock);
    // The reply's port is compared before the payload is used, so data of another port is rejected
    // rather than returned.
    call(self, kCheckPortRet, port, py::object(result[2]));
    Bytes payload = bytesOf(payloadOf(self, result, static_cast<int>(p)));
    if (payload.empty()) driverError("Invalid data length");
    // The first payload byte counts the value bytes after it: 02 AA BB returns AA BB, while 03 AA
    // BB is an error. The empty test above must come first, since size() - 1 would wrap and
    // payload[0] would not exist.
    if (payload[0] != payload.size() - 1) driverError("Invalid data length");
    return toPy(Bytes(payload.begin() + 1, payload.end()));
}

py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd) {
    long long p = fieldValue(port, 255, "port");
    long long i = fieldValue(index, 0xFFFF, "index");
    long long s = fieldValue(subIdx, 255, "subindex");
    if (!kx::truthy(stat)) stat = call(self, kGetStat, port);
    Bytes value = bytesOf(data);
    // The value's length travels in a single byte, hence the limit of 255.
    if (value.size() > 255) driverError("Parameter length exceeded");
    // The 9 fixed bytes are length 2, command 2, port 1, index 2, subindex 1 and value length 1; a
    // 2-byte value gives 11, sent as 0B 00.
    std::string request = hexLe16(9 + value.size()) + "0203" + hexByte(p) + hexLe16(i) + hexByte(s) +
                          hexByte(value.size()) + hexBytes(value);
    // The null object means no `noLock` was given, which `exchange` tells apart from a Python
    // False.
    py::tuple result = exchange(self, request, stat, "08", iodd, py::object());
    call(self, kCheckPortRet, port, py::object(result[2]));
    // The 0 is constant and the reply's payload is not examined; failures reach the caller as
    // exceptions.
    return py::int_(0);
}

}  // namespace corvane::tmg
