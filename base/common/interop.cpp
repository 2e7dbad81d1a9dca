#include "common/interop.hpp"

namespace kx {

py::module_ tarvosk() { return py::module_::import("kestrix.base.Tarvosk"); }

py::module_ hostModule(const char *name) { return py::module_::import(name); }


py::object apiLogger() {
    py::module_ t = tarvosk();
    if (!py::hasattr(t, "CommonDriverManager")) return py::none();
    py::object iodd = t.attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return py::none();
    return py::getattr(iodd, "_logger", py::none());
}

py::tuple unpack(py::handle value, std::size_t n) {
    if (!py::isinstance<py::iterable>(value)) {
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::list items;
    for (auto item : value) {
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
