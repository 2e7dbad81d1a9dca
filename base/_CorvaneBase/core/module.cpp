// Module body of kestrix.base._CorvaneBase.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_CorvaneBase, m) {
    m.doc() = "Driver framework: base, master and device drivers, common master, transports.";
    m.attr("__version__") = "0.1.0";
    m.attr("Tarvosk") = py::module_::import("kestrix.base.Tarvosk");
}
