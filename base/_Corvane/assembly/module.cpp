// Module body of kestrix.base._Corvane: the imports, getModuleVersions, the class
// statements of every vendor family in load order, then the device-driver list, the
// process-wide statistics and the merge of the TMG master events into the Turck table.
#include "common/module_init.hpp"
#include "common/failure.hpp"
#include "_Corvane/assembly/vendor.hpp"

#include <string>

namespace corvane {
namespace {

// Fills the module's namespace in a fixed sequence that moduleBody drives. The module handle is
// stored first, because moduleAttr reads names through it. Imported names follow, then
// getModuleVersions, then the class statements, which find their bases among the names bound so
// far. The final statements need the finished classes: they build the driver list, create the
// statistics from it and extend the Turck event table. A name that is not yet bound raises
// NameError in moduleAttr, so a step moved too early ends the import.
void bindFrom(py::module_ &m, const char *module, const char *name) {
    m.attr(name) = py::module_::import(module).attr(name);
}

void importModules(py::module_ &m) {
    bindFrom(m, "urllib.parse", "urlencode");
    bindFrom(m, "collections", "OrderedDict");
    bindFrom(m, "enum", "IntEnum");
    for (const char *name : {"case_insensitive_dict", "yaml", "urllib3", "serial", "textwrap", "struct", "re",
                             "inspect", "types", "socket", "json", "time", "datetime", "threading", "os", "io",
                             "platform", "base64", "queue"})
        m.attr(name) = py::module_::import(name);
    // Importing a package does not load its submodules, so packaging.version is imported
    // explicitly; afterwards it can be reached as an attribute of the packaging module bound on
    // the next line.
    py::module_::import("packaging.version");
    m.attr("packaging") = py::module_::import("packaging");
    m.attr("pprint") = py::module_::import("pprint");
    m.attr("functools") = py::module_::import("functools");

    // The sibling modules are found relative to this module's own name: "kestrix.base._Corvane" is
    // cut at its last dot to "kestrix.base", which gives "kestrix.base._CorvaneBase". A name
    // without a dot would stay whole, since rfind then returns npos.
    std::string package = py::str(m.attr("__name__"));
    package = package.substr(0, package.rfind('.'));
    py::module_ base = py::module_::import((package + "._CorvaneBase").c_str());
    for (const char *name : {"Tarvosk", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
                             "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver",
                             "CommDriver", "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "IoddMasterDriver",
                             "IpMasterDriver", "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial",
                             "Corvane", "IoddMasterBridge"})
        m.attr(name) = base.attr(name);
    m.attr("Sim") = py::module_::import((package + "._Quellin").c_str()).attr("Sim");
}

py::object getModuleVersions() {
    // Both modules are looked up at call time, so a name rebound in this module after the import
    // is the one reported.
    py::object pair = py::make_tuple(moduleAttr("yaml"), moduleAttr("case_insensitive_dict"));
    return moduleAttr("Tarvosk").attr("getModuleVersions")(pair);
}

void defineGetModuleVersions(py::module_ &m) {
    py::cpp_function fn(&getModuleVersions, py::name("getModuleVersions"));
    // pybind11 derives __module__ from a scope, and this function is created without one, so it is
    // set by hand.
    fn.attr("__module__") = m.attr("__name__");
    m.attr("getModuleVersions") = fn;
}

// The order is a dependency order. BalluffMasterDriver, for example, names TmgIpMasterDriver as
// its base and takes a nested class from it, so its statement has to run after that one.
void runClassStatements(py::module_ &m) {
    defineTmgMasterDriver(m);
    defineTmgCommDriver(m);
    defineTmgIpCommDriver(m);
    defineTmgIpBaseDriver(m);
    defineTmgIpMasterDriver(m);
    defineBalluffMasterDriver(m);
    defineTmgIp(m);
    defineRestCommDriver(m);
    defineRestBaseDriver(m);
    defineRestIpCommDriver(m);
    defineRestIpBaseDriver(m);
    defineRestMasterDriver(m);
    defineRestIpMasterDriver(m);
    defineRestIp(m);
    defineIfmCommDriver(m);
    defineIfmBaseDriver(m);
    defineIfmIpCommDriver(m);
    defineIfmIpBaseDriver(m);
    defineIfmMasterDriver(m);
    defineIfmIpMasterDriver(m);
    defineIfmIp(m);
    defineTmgUsbSerialBaseDriver(m);
    defineTmgUsbCommDriver(m);
    defineTmgUsbSerialMasterDriver(m);
    defineTmgUsbSerial(m);
    defineIfmUsbSerialBaseDriver(m);
    defineIfmUsbCommDriver(m);
    defineIfmUsbSerialMasterDriver(m);
    defineIfmUsbSerial(m);
    defineTurckIpBaseDriver(m);
    defineTurckIpMasterDriver(m);
    defineTurckIp(m);
    defineIq2CommDriver(m);
    defineIq2BaseDriver(m);
    defineIq2IpCommDriver(m);
    defineIq2IpBaseDriver(m);
    defineIq2MasterDriver(m);
    defineIq2IpMasterDriver(m);
    defineIq2Ip(m);
    defineIq2UsbSerialBaseDriver(m);
    defineIq2UsbCommDriver(m);
    defineIq2UsbSerialMasterDriver(m);
    defineIq2UsbSerial(m);
}

void finalStatements(py::module_ &m) {
    py::list drivers;
    for (const char *name : {"Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp", "TurckIp",
                             "RestIp", "Iq2Ip"})
        drivers.append(moduleAttr(name));
    m.attr("driverlist") = drivers;

    // Statistics receives the same list object that was just bound as driverlist, so the binding
    // must come first.
    py::object stat = moduleAttr("Tarvosk").attr("Statistics")(moduleAttr("driverlist"));
    // Stored on the class, the statistics object is shared through attribute look-up by classes
    // that inherit from IoddBaseDriver and do not define their own globalStat.
    moduleAttr("IoddBaseDriver").attr("globalStat") = stat;

    // The TMG table is looked up now, so a table changed before the import is the one merged.
    py::object tmg = moduleAttr("CommonMasterDriver").attr("_masterEvents")[py::str("TMG")];
    moduleAttr("TurckIpMasterDriver").attr("_masterEventsOwn")[py::int_(0)].attr("update")(tmg);
}

}  // namespace

void moduleBody(py::module_ &m) {
    kx::translateCastErrors();
    // The options object restores the previous pybind11 settings when it is destroyed, so it is
    // created before the first binding and lives until the body ends.
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    m.doc() = "Vendor drivers: TMG, Balluff, REST, ifm, Turck and IQ2 masters.";
    setModule(m);
    importModules(m);
    defineGetModuleVersions(m);
    runClassStatements(m);
    finalStatements(m);
}

}  // namespace corvane

// The init function. A failing step of the body ends the import with its own exception;
// the module is then not published and a later import runs the body again.
KX_MODULE_WITH_OWN_ERRORS(_Corvane, corvane::moduleBody)
