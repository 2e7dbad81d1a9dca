// TMG protocol core: the class statements of TmgMasterDriver and TmgCommDriver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineTmgMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgMasterDriver", basesOf({"CommonMasterDriver"}));
    {
        ClassStatement nested(cls, "PortCommand", py::make_tuple(moduleAttr("IntEnum")));
        nested.create();
    }
    cls.create();
}

void defineTmgCommDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgCommDriver", basesOf({}));
    cls.create();
}

}  // namespace corvane
