// Turck over IP: small helpers shared by the operation files of the family.
#include "_Corvane/turck/turck.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"

#include "common/bytes_like.hpp"

#include <climits>

namespace corvane::turck {

std::string bytesOf(py::handle data) { return kx::bytesLikeString(data); }

py::bytes toBytes(const f::Bytes &data) {
    return py::bytes(reinterpret_cast<const char *>(data.data()), data.size());
}

py::bytes toBytes(f::View data) { return py::bytes(reinterpret_cast<const char *>(data.data()), data.size()); }

std::string reprOf(py::handle obj) { return py::repr(obj).cast<std::string>(); }

py::str decodeUtf8(f::View data) { return toBytes(data).attr("decode")("utf-8"); }

namespace {
// The time module, looked up once; its functions are looked up on every call, so that a
// replaced time.time or time.sleep is the one that runs.
py::handle timeModule() {
    static py::handle module = moduleAttr("time").release();
    return module;
}
}  // namespace

double now() { return kx::toFloat(timeModule().attr(name<"time">())()); }

void sleepFor(double seconds) { kx::pause(seconds, timeModule()); }

py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

long toLong(py::handle value) {
    py::int_ i = kx::pyInt(value);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        throw py::error_already_set();
    }
    return v;
}

py::object baseClass() { return moduleAttr("TurckIpBaseDriver"); }
py::object masterClass() { return moduleAttr("TurckIpMasterDriver"); }
py::object masterEnum(const char *name) { return moduleAttr("IoddMasterDriver").attr(name); }

}  // namespace corvane::turck
