// TMG over IP: the class statements of the communication mixin, base, master and device driver.
#include "_Corvane/assembly/vendor.hpp"

namespace corvane {
namespace {

// The TMG pin-mode tables: a pin mode (or None) to its raw code, (code, detail) or
// (code, detail, "def") for the default entry of its code. Read by TmgMasterDriver
// for every TMG transport.
py::dict pinModeMap(const char *enumName, std::initializer_list<std::pair<const char *, py::object>> entries) {
    py::object modes = moduleAttr("IoddMasterDriver").attr(enumName);
    py::dict map;
    map[py::none()] = py::int_(15);
    for (const auto &[member, raw] : entries) map[modes.attr(member)] = raw;
    return map;
}

void addPinModeMaps(ClassStatement &cls) {
    py::str def("def");
    cls.attr("_modeCQmap", pinModeMap("Mode", {{"INACTIVE", py::int_(0)},
                                               {"PREOPERATE", py::int_(1)},
                                               {"SIO_INPUT", py::make_tuple(3, 0, def)},
                                               {"SIO_DIAGNOSTIC_INPUT", py::make_tuple(3, 1)},
                                               {"SIO_INVERTED_INPUT", py::make_tuple(3, 2)},
                                               {"SIO_OUTPUT", py::int_(4)},
                                               {"PREOPERATE_FALLBACK", py::int_(10)},
                                               {"OPERATE_FALLBACK", py::int_(11)},
                                               {"OPERATE", py::int_(12)},
                                               {"FALLBACK", py::int_(13)}}));
    cls.attr("_modeDIOmap", pinModeMap("DioMode", {{"DISABLED", py::int_(0)},
                                                   {"INPUT", py::make_tuple(3, 0, def)},
                                                   {"DIAGNOSTIC_INPUT", py::make_tuple(3, 1)},
                                                   {"INVERTED_INPUT", py::make_tuple(3, 2)},
                                                   {"OUTPUT", py::int_(4)}}));
}

}  // namespace

void defineTmgIpCommDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpCommDriver", basesOf({"TmgCommDriver", "IpCommDriver"}));
    cls.create();
}

void defineTmgIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpBaseDriver", basesOf({"HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"}));
    addPinModeMaps(cls);
    staticDriverName(cls, "TMG-IP");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    cls.create();
}

void defineTmgIpMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "TmgIpMasterDriver", basesOf({"IpMasterDriver", "TmgMasterDriver"}));
    {
        ClassStatement nested(cls, "TmgIpMasterCommands", py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")));
        nested.create();
    }
    staticDriverNameOf(cls, "TmgIpBaseDriver");
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getDriverType", "TmgIp");
    cls.create();
}

void defineTmgIp(py::module_ &m) {
    ClassStatement cls(m, "TmgIp", basesOf({"CommonDrv"}));
    staticClassRef(cls, "getBaseDriverType", "TmgIpBaseDriver");
    staticClassRef(cls, "getMasterDriverType", "TmgIpMasterDriver");
    cls.create();
}

}  // namespace corvane
