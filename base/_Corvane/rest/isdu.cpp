// RestMasterDriver: ISDU read and write through the device's parameter resource, and the
// wrong-device test.
#include "_Corvane/rest/master_ops.hpp"
#include "common/bytes_like.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// Joins the device part and the parameter part of the address, both built by functions looked up
// on the RestMasterDriver class rather than on an instance. The result has no FORMAT suffix: read
// appends it, while write hands the bare path on.
py::str paramPath(py::object port, py::object index, py::object subIdx) {
    py::object m = module().attr(KX_NAME("RestMasterDriver"));
    return py::str(str(m.attr(KX_NAME("_getDevAdr"))(port)) + str(m.attr(KX_NAME("_getParamAdr"))(index, subIdx)));
}

// A falsy first check is returned unchanged, so the result may be another falsy value than False.
// Only a truthy one leads to _checkLostDev, whose answer is negated: a lost device does not count
// as a wrong one.
py::object isWrongDevice(py::object, py::object iodd) {
    py::object first = iodd.attr(KX_NAME("_checkInspectionLevelWrongDev"))();
    if (!kx::truthy(first)) return first;
    return py::bool_(!kx::truthy(iodd.attr(KX_NAME("_checkLostDev"))()));
}

py::bytes read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
               py::object iodd, py::object /*noLock*/) {
    if (!kx::truthy(stat)) stat = self.attr(KX_NAME("_getStat"))(port);
    py::str adr(str(paramPath(port, index, subIdx)) + str(module().attr(KX_NAME("RestCommDriver")).attr(KX_NAME("FORMAT"))));
    py::object reply = valueReply(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_getTlg"))(adr, stat, "iodd"_a = iodd));
    return replyBytes(reply[KX_NAME("value")]);
}

py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd) {
    if (!kx::truthy(stat)) stat = self.attr(KX_NAME("_getStat"))(port);
    // Converted ahead of the try block, so that a value which cannot become bytes raises to the
    // caller and is not turned into a return code.
    py::bytes value = kx::bytesLike(data);
    try {
        self.attr(KX_NAME("_setTlgValue"))(paramPath(port, index, subIdx), stat, value, "iodd"_a = iodd);
    } catch (py::error_already_set &e) {
        // Only a RequestException becomes a return value; other Python errors pass through. The
        // caller thus gets 0 for success and the exception's code, or -1, for a refused request.
        if (!e.matches(kx::tarvosk().attr(KX_NAME("RequestException")))) throw;
        py::object code = e.value().attr(KX_NAME("code"));
        // A failed request never reads as success: without a code (no JSON reply) it is -1.
        if (!kx::truthy(code)) return py::int_(-1);
        return code;
    }
    return py::int_(0);
}

}  // namespace

void addIsWrongDeviceOp(kx::ClassStatement &cls) { cls.method("isWrongDevice", &isWrongDevice, "iodd"_a); }

void addReadOp(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("read", &read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = none, "iodd"_a = none,
               "noLock"_a = false);
}

void addWriteOp(kx::ClassStatement &cls) {
    cls.method("write", &write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = py::none());
}

}  // namespace corvane::rest
