// REST: the class statement of the protocol master RestMasterDriver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineRestMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "RestMasterDriver", basesOf({"CommonMasterDriver"}));
    {
        ClassStatement nested(cls, "RestMasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    {
        ClassStatement nested(cls, "BalluffRestMasterCommands", py::make_tuple(nestedBase(cls, "RestMasterCommands")));
        nested.create();
    }
    {
        ClassStatement nested(cls, "SickRestMasterCommands", py::make_tuple(nestedBase(cls, "RestMasterCommands")));
        nested.create();
    }
    cls.create();
}

}  // namespace corvane
