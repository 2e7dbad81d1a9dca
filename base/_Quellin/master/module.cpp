// Module body of kestrix.base._Quellin.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_Quellin, m) {
    m.doc() = "Simulated masters and devices.";
    m.attr("__version__") = "0.1.0";
    py::module_ base = py::module_::import("kestrix.base._CorvaneBase");
    m.attr("Tarvosk") = base.attr("Tarvosk");
}
