/*
 * Finds the Python modules and loggers that the C++ code uses, and unpacks Python values for it.
 * sendRecvLogger filters what apiLogger finds, which in turn starts from tarvosk. Neither logger
 * is cached, so a replaced logger or changed level counts from the next call.
 */
#include "common/interop.hpp"

#include "common/interned.hpp"

namespace kx {

// The loaded module is taken from sys.modules (a dictionary look-up); only a module that
// is not loaded yet goes through the import machinery, which costs a microsecond a call.
py::module_ tarvosk() {
    static PyObject *name = PyUnicode_InternFromString("kestrix.base.Tarvosk");  // kept for the process
    PyObject *loaded = PyImport_GetModule(name);
    if (loaded) return py::reinterpret_steal<py::module_>(loaded);
    // Null without an error set only means "not loaded"; a real error must not reach the import
    // below.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("kestrix.base.Tarvosk");
}

py::module_ hostModule(const char *name) { return py::module_::import(name); }


py::object apiLogger() {
    py::module_ t = tarvosk();
    // A module still running its body is already in sys.modules, perhaps without this class.
    if (!py::hasattr(t, name<"CommonDriverManager">())) return py::none();
    py::object iodd = t.attr(name<"CommonDriverManager">()).attr(name<"iodd">());
    if (iodd.is_none()) return py::none();
    return py::getattr(iodd, name<"_logger">(), py::none());
}

py::object sendRecvLogger() {
    py::object log = apiLogger();
    if (log.is_none()) return log;
    py::object level = py::getattr(log, name<"_logLevel">(), py::none());
    // Level 10 gives None; 11 or None keeps the logger.
    if (!level.is_none() && level < py::int_(11)) return py::none();
    return log;
}

py::tuple unpack(py::handle value, std::size_t n) {
    if (!py::isinstance<py::iterable>(value)) {
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::list items;
    for (auto item : value) {
        // Checked before appending, so with n = 2 the third item raises and even an endless
        // iterator stops.
        if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items.append(item);
    }
    if (items.size() < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    }
    return py::tuple(items);
}

std::string toStr(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace kx
