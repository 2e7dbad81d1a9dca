// Balluff web-server master: the class statement of BalluffMasterDriver.
#include "_Corvane/balluff/balluff.hpp"

using namespace pybind11::literals;

namespace corvane {
namespace {

// Assembles the Python class BalluffMasterDriver on top of TmgIpMasterDriver, with two nested
// command-set classes inside it. The bound functions are implemented in the other Balluff sources;
// here they get their Python names, defaults and documentation. The nested classes are created
// before the outer one, and V2 derives from V1, so it offers the V1 commands plus the clock. The
// constructor bound here later picks one of the two sets.
py::str balluffDriverName() { return py::str("Balluff"); }

}  // namespace

void defineBalluffMasterDriver(py::module_ &m) {
    using namespace balluff;
    py::object none = py::none();
    ClassStatement cls(m, "BalluffMasterDriver", basesOf({"TmgIpMasterDriver"}), "Balluff webserver master.");
    {
        // The outer class body holds no TmgIpMasterDriver, so nestedBase falls back to the
        // module-level class and takes its TmgIpMasterCommands attribute as the base.
        ClassStatement nested(cls, "BalluffMasterCommandsV1",
                              py::make_tuple(nestedBase(cls, "TmgIpMasterDriver", "TmgIpMasterCommands")),
                              "Balluff V1 master commands additionally to\n"
                              "        :class:`kestrix.Corvane.TmgIpMasterDriver.TmgIpMasterCommands`.\n"
                              "        ");
        nested.method("configNames", &configNames, "Configure master description.", "name"_a = none,
                      "location"_a = none, "contact"_a = none);
        nested.method("login", &login, "Login user.", "password"_a);
        nested.method("logout", &logout, "Logout user.");
        nested.method("reboot", &reboot, "Reboot master.", "user"_a, "password"_a);
        nested.method("getLog", &getLog, "Get log.");
        nested.method("clearLog", &clearLog, "Clear log.");
        nested.method("getStatus", &getStatus, "Get master LEDs status", "decode"_a = true);
        nested.create();
    }
    {
        // This base exists only in the outer class body, so V1 must have been created before this
        // statement looks it up.
        ClassStatement nested(cls, "BalluffMasterCommandsV2", py::make_tuple(nestedBase(cls, "BalluffMasterCommandsV1")),
                              "Balluff V2 master commands additionally to V1.");
        // An empty format or None makes getRTC return the datetime object instead of text.
        nested.method("getRTC", &getRTC, "Get real time clock.", "format"_a = "%Y-%m-%d %H:%M:%S");
        nested.create();
    }
    cls.init(&init, "baseDrv"_a, "address"_a = none, "options"_a = none, "connect"_a = false);
    cls.method("getDriverInfo", &getDriverInfo, "Retrieve Balluff driver information.");
    cls.method("getMasterWebServerInfo", &getMasterWebServerInfo, "Retrieve Balluff master web server information.");
    cls.method("getMasterInfo", &getMasterInfo);
    cls.method("_getHtml", &getHtml, "addr"_a, "encoding"_a = "UTF-8", "errors"_a = "strict");
    cls.method("_postHtmlRaw", &postHtmlRaw, "addr"_a, "data"_a, "auth"_a = none);
    cls.method("_postHtml", &postHtml, "addr"_a, "data"_a, "auth"_a = none);
    cls.method("_getJson", &getJson, "addr"_a);
    // Although static, it is called through the driver instance, so a subclass can replace it for
    // the commands as well.
    cls.staticmethod("_findLineData", &findLineData, "lines"_a, "name"_a, "addLines"_a, "prefix"_a, "suffix"_a,
                     "maxLines"_a = 3);
    cls.staticmethod("driverName", &balluffDriverName, "Returns driver name");
    cls.create();
}

}  // namespace corvane
