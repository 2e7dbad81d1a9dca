// Class statements of the driver registry and the driver option store.
#include "Tarvosk/module_parts.hpp"
#include "Tarvosk/registry/registry.hpp"

namespace tarvosk {
using kx::ClassStatement;

void defineRegistry(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    {
        ClassStatement c(m, "CommonDriverManager", py::tuple(), "Manager for commonly used drivers.");
        c.attr("iodd", py::none());
        registry::addDriverOps(c);
        registry::addRenameOps(c);
        registry::addActiveOps(c);
        registry::addRemovalOps(c);
        c.create();
    }
    {
        py::object dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
        ClassStatement c(m, "DriverOptions", py::make_tuple(dict), "Driver options per driver name.");
        registry::addDriverOptionsOps(c);
        c.create();
    }
}

}  // namespace tarvosk
