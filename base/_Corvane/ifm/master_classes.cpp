// ifm: the class statement of the protocol master IfmMasterDriver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineIfmMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "IfmMasterDriver", basesOf({"CommonMasterDriver"}));
    {
        ClassStatement nested(cls, "IfmMasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    cls.create();
}

}  // namespace corvane
