// Module body of kestrix.base._Corvane.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_Corvane, m) {
    m.doc() = "Vendor drivers.";
    m.attr("__version__") = "0.1.0";
    py::module_ base = py::module_::import("kestrix.base._CorvaneBase");
    m.attr("Tarvosk") = base.attr("Tarvosk");
    py::module_::import("kestrix.base._Quellin");
}
