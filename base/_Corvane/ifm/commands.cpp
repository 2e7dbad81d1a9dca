// IfmMasterDriver.IfmMasterCommands: the user commands of an ifm master (status, setups,
// access rights, port power, timer subscriptions, reset, reboot, data-tree browsing).
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

void commandsInit(O self, O master) {
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, master);
    self.attr("_master") = master;
    self.attr("_stat") = master.attr("_getStat")(-1);
}

constexpr const char *kCommandsDoc = "ifm master commands.\n\n        .. versionadded:: 1.6.6\n        ";

}  // namespace

void defineCommands(kx::ClassStatement &outer) {
    kx::ClassStatement nested(outer, "IfmMasterCommands", py::make_tuple(nestedBase(outer, "IoddMasterDriver", "IpMasterCommands")),
                              kCommandsDoc);
    nested.init(&commandsInit, "master"_a);
    nested.create();
}

}  // namespace corvane::ifm::master
