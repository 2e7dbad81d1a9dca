// Module body of kestrix.base._Quellin: the simulator. It binds the host names and
// the framework names it works with, then defines its classes in their order.
#include "_Quellin/device/sim_device.hpp"
#include "_Quellin/master/sim_master.hpp"
#include "common/failure.hpp"

namespace py = pybind11;

namespace {

// Binds these modules as attributes of the extension module, where modAttr can find them by name
// at run time.
void bindHostNames(py::module_ &m) {
    m.attr("IntEnum") = py::module_::import("enum").attr("IntEnum");
    m.attr("deque") = py::module_::import("collections").attr("deque");
    for (const char *name : {"re", "zlib", "queue", "time", "json", "threading", "struct"}) {
        m.attr(name) = py::module_::import(name);
    }
    // Importing a dotted name this way returns the submodule, so os itself is imported and bound
    // separately.
    py::module_::import("os.path");
    m.attr("os") = py::module_::import("os");
    m.attr("bitstring") = py::module_::import("bitstring");
}

// A name missing from the framework module raises here and makes the import of the simulator fail.
void bindFrameworkNames(py::module_ &m) {
    py::module_ base = py::module_::import("kestrix.base._CorvaneBase");
    for (const char *name : {"Tarvosk", "MultiDataFunc", "SubAccMode", "IoddBaseDriver", "CommonMasterDriver",
                             "IoddMasterDriver", "Corvane"}) {
        m.attr(name) = base.attr(name);
    }
}

}  // namespace

PYBIND11_MODULE(_Quellin, m) {
    kx::translateCastErrors();
    m.doc() = "Simulated masters and devices.";
    // Must precede the class definitions: modAttr dereferences the handle stored here, and it is
    // null until then.
    quellin::keepModule(m);
    bindHostNames(m);
    // SimMasterCommon takes IoddMasterDriver as its base and reads CommonMasterDriver while being
    // defined, so these names come first.
    bindFrameworkNames(m);
    quellin::defineSimBaseDriver(m);
    quellin::defineSimMasterCommon(m);
    quellin::defineSimMasterCore(m);
    quellin::defineSimMasterDriver(m);
    quellin::defineSimDevice(m);
    m.attr("__test__") = py::dict();
}
