// Small helpers of the IQ2 family: time, bytes, log lines, framework look-ups.
#include "_Corvane/iq2/iq2.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"

#include "common/bytes_like.hpp"

namespace corvane::iq2 {

namespace {
// The time module, imported once; its functions are looked up on every call, so that a
// replaced time.time or time.sleep is the one that runs.
py::handle timeModule() {
    static py::handle module = py::module_::import("time").release();
    return module;
}
}  // namespace

double now() { return kx::toFloat(timeModule().attr(name<"time">())()); }

void sleep(double seconds) { kx::pause(seconds, timeModule()); }

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

Bytes bytesOf(py::handle value) {
    auto span = [](const char *buf, Py_ssize_t n) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(buf);
        return Bytes(p, p + n);
    };
    if (PyByteArray_Check(value.ptr()))
        return span(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr()));
    py::bytes b = kx::bytesLike(value);
    return span(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

py::bytes toPy(const Bytes &data) {
    return py::bytes(reinterpret_cast<const char *>(data.data()), data.size());
}

int smallByte(py::handle value) {
    py::int_ i = kx::pyInt(value);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && v >= 0 && v <= 0xFF ? static_cast<int>(v) : -1;
}

py::bytes intBytes(py::handle value, int width) {
    py::int_ i = kx::pyInt(value);
    if (width <= 4) {
        // What to_bytes gives, made here when the value fits; the rest goes to to_bytes
        // for its own errors.
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= 0 && v < (1L << (8 * width))) {
            char out[4];
            for (int k = width - 1; k >= 0; --k, v >>= 8) out[k] = static_cast<char>(v & 0xFF);
            return py::bytes(out, static_cast<std::size_t>(width));
        }
    }
    return i.attr("to_bytes")(width, "big");
}

py::object masterClass() { return moduleAttr("Iq2MasterDriver"); }
py::object ipMasterClass() { return moduleAttr("Iq2IpMasterDriver"); }

py::object masterAttr(const char *name) { return moduleAttr("IoddMasterDriver").attr(name); }

py::object modeOf(const char *name) { return masterAttr("Mode").attr(name); }

py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

py::object option(py::handle options, const char *key, py::object def) {
    if (options.is_none() || !truthy(options)) return def;
    py::object opts = py::reinterpret_borrow<py::object>(options);
    if (!opts.contains(key)) return def;
    return opts[key];
}

py::object jsonText(py::handle obj) {
    using namespace pybind11::literals;
    return py::module_::import("json").attr("dumps")(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

}  // namespace corvane::iq2
