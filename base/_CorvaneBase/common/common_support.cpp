#include "_CorvaneBase/common/common_support.hpp"

#include <string>

namespace corvanebase::common {

void sleepSecs(double secs) { py::module_::import("time").attr("sleep")(secs); }

py::object hostTime() { return py::module_::import("time").attr("time")(); }

py::tuple unpack(py::handle seq, size_t n) {
    if (Py_TYPE(seq.ptr())->tp_iter == nullptr && !PySequence_Check(seq.ptr())) {
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(seq.ptr())->tp_name + " object");
    }
    py::list items;
    for (py::handle item : py::iter(seq)) {
        if (items.size() == n) {
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.append(item);
    }
    if (items.size() < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    }
    return py::tuple(items);
}

bool isTarvoskError(const py::error_already_set &exc, const char *className) {
    return exc.matches(kx::tarvosk().attr(className));
}

}  // namespace corvanebase::common
