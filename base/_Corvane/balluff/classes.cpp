// Balluff web-server master: the class statement of BalluffMasterDriver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {

void defineBalluffMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "BalluffMasterDriver", basesOf({"TmgIpMasterDriver"}));
    {
        ClassStatement nested(cls, "BalluffMasterCommandsV1", py::make_tuple(nestedBase(cls, "TmgIpMasterDriver", "TmgIpMasterCommands")));
        nested.create();
    }
    {
        ClassStatement nested(cls, "BalluffMasterCommandsV2", py::make_tuple(nestedBase(cls, "BalluffMasterCommandsV1")));
        nested.create();
    }
    staticDriverName(cls, "Balluff");
    cls.create();
}

}  // namespace corvane
