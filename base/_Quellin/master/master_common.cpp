// SimMasterCommon: what the simulated master core and the simulated master driver
// share, the ISDU error table and the static operations naming the driver triple.
#include "_Quellin/master/sim_master.hpp"

namespace quellin {

namespace {

// The classes are looked up when asked for, so they may be defined later in the module.
py::object getBaseDriverType() { return modAttr("SimBaseDriver"); }
py::object getDriverType() { return modAttr("Sim"); }
py::object driverName() { return modAttr("SimBaseDriver").attr("driverName")(); }

py::tuple multiDataCapabilities() {
    py::object caps = masterBase().attr("MultiDataCapabilities");
    return py::make_tuple(caps.attr("READ"), caps.attr("READ_PROCESSDATA"), caps.attr("READ_DIGITAL_INPUT"),
                          caps.attr("WRITE"), caps.attr("WRITE_PROCESSDATA"), caps.attr("WRITE_DIGITAL_OUTPUT"),
                          caps.attr("MULTI_PORT"));
}

}  // namespace

void defineSimMasterCommon(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    ClassStatement c(m, "SimMasterCommon", py::make_tuple(masterBase()), "Simulation master common");
    c.attr("isduErrorsDef", modAttr("CommonMasterDriver").attr("_isduErrors")["STD"]);
    c.staticmethod("getBaseDriverType", &getBaseDriverType);
    c.staticmethod("getDriverType", &getDriverType);
    c.staticmethod("driverName", &driverName);
    c.staticmethod("multiDataCapabilities", &multiDataCapabilities);
    c.create();
}

}  // namespace quellin
