#include "common/interop.hpp"

namespace kx {

py::module_ tarvosk() { return py::module_::import("kestrix.base.Tarvosk"); }

py::module_ hostModule(const char *name) { return py::module_::import(name); }

bool isTarvoskInstance(py::handle obj, const char *className) {
    return py::isinstance(obj, tarvosk().attr(className));
}

py::object apiLogger() {
    py::module_ t = tarvosk();
    if (!py::hasattr(t, "CommonDriverManager")) return py::none();
    py::object iodd = t.attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return py::none();
    return py::getattr(iodd, "_logger", py::none());
}

std::string toStr(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace kx
