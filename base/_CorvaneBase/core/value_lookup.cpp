// Settable values by description: a user's text picks one of the allowed values of
// a parameter by matching its description without regard to case.
#include "_CorvaneBase/core/base_driver.hpp"

#include "common/interop.hpp"

namespace corvanebase::base_driver {
namespace {

py::str helpText(py::object values) {
    py::list lines;
    for (auto item : values.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object descr = item[py::int_(1)];
        lines.append(py::str(key) + py::str(": ") + py::str(descr));
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace

py::object getSetValue(py::object values, py::object value, py::object getStr) {
    if (value.equal(py::str("?"))) {
        py::str text = helpText(values);
        if (kx::truthy(getStr)) return text;
        py::print(text);
        return py::none();
    }
    bool found = false;
    py::object result = py::none();
    if (py::isinstance<py::str>(value)) {
        py::object wanted = value.attr("lower")();
        for (auto item : values.attr("items")()) {
            py::object descr = py::object(item[py::int_(1)]).attr("lower")();
            if (descr.equal(wanted)) return item[py::int_(0)];
            if (descr.contains(wanted)) {
                if (found) kx::raiseTarvosk("DriverException", "Value not unique: '" + kx::toStr(value) + "'");
                result = item[py::int_(0)];
                found = true;
            }
        }
    } else {
        // Compared by equality with each key, so an unhashable value is simply not found.
        for (auto key : values.attr("keys")()) {
            if (value.equal(key)) {
                result = value;
                found = true;
                break;
            }
        }
    }
    if (!found) throw py::value_error("Value not found: '" + kx::toStr(value) + "'");
    return result;
}

}  // namespace corvanebase::base_driver
