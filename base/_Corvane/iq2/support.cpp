// Small helpers of the IQ2 family: time, bytes, log lines, framework look-ups.
#include "_Corvane/iq2/iq2.hpp"

namespace corvane::iq2 {

double now() { return py::module_::import("time").attr("time")().cast<double>(); }

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

Bytes bytesOf(py::handle value) {
    // bytes(5) would be five zero bytes: a number is no byte string here.
    if (PyLong_Check(value.ptr()))
        throw py::type_error("a byte string is expected, not " + std::string(Py_TYPE(value.ptr())->tp_name));
    py::bytes b = py::module_::import("builtins").attr("bytes")(value);
    char *buf = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &buf, &n) != 0) throw py::error_already_set();
    return Bytes(reinterpret_cast<const std::uint8_t *>(buf), reinterpret_cast<const std::uint8_t *>(buf) + n);
}

py::bytes toPy(const Bytes &data) {
    return py::bytes(reinterpret_cast<const char *>(data.data()), data.size());
}

py::bytes intBytes(py::handle value, int width) {
    return kx::pyInt(value).attr("to_bytes")(width, "big");
}

py::object masterAttr(const char *name) { return moduleAttr("IoddMasterDriver").attr(name); }

py::object modeOf(const char *name) { return masterAttr("Mode").attr(name); }

py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

py::object option(py::handle options, const char *key, py::object def) {
    if (options.is_none() || !truthy(options)) return def;
    py::object opts = py::reinterpret_borrow<py::object>(options);
    if (!opts.contains(key)) return def;
    return opts[key];
}

bool isCurrentThread(py::handle thread) {
    if (thread.is_none()) return false;
    return py::module_::import("threading").attr("current_thread")().is(thread);
}

py::object jsonText(py::handle obj) {
    using namespace pybind11::literals;
    return py::module_::import("json").attr("dumps")(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

}  // namespace corvane::iq2
