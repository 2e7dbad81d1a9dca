// Module body of kestrix.base._CorvaneBase: imports, the class statements of the
// framework in load order, and the merge of the master-event tables.
#include "common/module_init.hpp"
#include "common/failure.hpp"
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {
namespace {

// `import a.b.c` binds `a`; this returns the top-level package after importing the whole path.
py::module_ importTop(const char *path) {
    py::module_::import(path);
    std::string top(path);
    return py::module_::import(top.substr(0, top.find('.')).c_str());
}

bool isImportError(py::error_already_set &e) { return e.matches(PyExc_ImportError); }

void importModules(py::module_ &m) {
    m.attr("IntEnum") = py::module_::import("enum").attr("IntEnum");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("deque") = py::module_::import("collections").attr("deque");
    m.attr("ElementTree") = py::module_::import("xml.etree.ElementTree");
    for (const char *name : {"inspect", "types", "socket", "os", "json", "time", "datetime", "threading", "ipaddress",
                             "shutil", "tempfile", "csv", "traceback", "warnings", "platform", "struct", "isodate",
                             "psutil", "bitstring", "urllib3", "getmac"})
        m.attr(name) = py::module_::import(name);
    m.attr("icmplib") = importTop("icmplib.ping");

    // Optional: plotting of process-data streams.
    try {
        m.attr("plt") = py::module_::import("matplotlib.pyplot");
    } catch (py::error_already_set &e) {
        if (!isImportError(e)) throw;
        m.attr("plt") = py::none();
    }
    // Optional: USB serial masters. Without pySerial the name `serial` stays unbound.
    try {
        py::module_ serial = importTop("serial.tools.list_ports");
        m.attr("serial") = serial;
    } catch (py::error_already_set &e) {
        if (!isImportError(e)) throw;
    }

    std::string package = py::str(m.attr("__name__"));
    package = package.substr(0, package.rfind('.'));
    m.attr("Tarvosk") = py::module_::import((package + ".Tarvosk").c_str());
    m.attr("IS_DARWIN") = py::bool_(m.attr("platform").attr("system")().equal(py::str("Darwin")));
}

}  // namespace
}  // namespace corvanebase

namespace corvanebase {

void moduleBody(py::module_ &m) {
    kx::translateCastErrors();
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    m.doc() = "Driver framework: base, master and device drivers, common master, transports.";
    m.attr("__version__") = "0.1.0";
    setModule(m);
    importModules(m);

    defineSubAccMode(m);
    defineMultiDataFunc(m);
    defineDrvEnum(m);
    defineDrvStrEnum(m);
    defineIoddBaseDriver(m);
    defineIoddMasterBridge(m);
    defineIoddMasterDriver(m);
    defineCorvane(m);
    defineBaseMaster(m);
    defineCommonMasterDriver(m);
    defineCommonDrv(m);
    defineTcpListenerBaseDriver(m);
    defineEthBaseDriver(m);
    defineHttpBaseDriver(m);
    defineUdpBaseDriver(m);
    defineCommDriver(m);
    defineUsbCommDriver(m);
    defineIpCommDriver(m);
    defineIpMasterDriver(m);
    defineTcpMasterDriver(m);
    defineSerialBaseDriver(m);
    defineUsbSerialMasterDriver(m);
    defineUsbSerial(m);

    mergeTmgIntoIfmEvents();
    m.attr("__test__") = py::dict();
}

}  // namespace corvanebase

// The init function. A step of the body that fails ends the load with its own
// exception (not wrapped in an ImportError), as a failing statement of a module does.
KX_MODULE_WITH_OWN_ERRORS(_CorvaneBase, corvanebase::moduleBody)
