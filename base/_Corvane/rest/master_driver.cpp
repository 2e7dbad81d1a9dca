// RestMasterDriver: the object's REST fields, the request wrappers that bind the master's
// transport to the request step, and its JSON self-description.
#include "_Corvane/rest/rest.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

py::object restComm() { return moduleAttr("RestCommDriver"); }

void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
                py::object numPorts) {
    self.attr("_commAddr") = py::none();
    self.attr("_auth") = py::none();
    self.attr("_tree") = py::none();
    self.attr("_pdOutValid") = true;
    self.attr("_cqIqInStates") = py::none();
    self.attr("_cqIqOutStates") = py::none();
    moduleAttr("CommonMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, numPorts);
}

py::object wrapGetTlg(py::object self, py::object adr, py::object stat, py::object data, py::object iodd,
                      py::object noLock, py::object timeout, py::object req) {
    return restComm().attr("_getTlg")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat, data,
                                      self.attr("_auth"), iodd, noLock, timeout, "req"_a = req);
}

py::object wrapGetTlgWithNoneCode(py::object self, py::object adr, py::object stat, py::object noneCode,
                                  py::object data, py::object iodd, py::object noLock, py::object timeout) {
    return restComm().attr("_getTlgWithNoneCode")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat,
                                                  noneCode, data, self.attr("_auth"), iodd, noLock, timeout);
}

py::object wrapSetTlgValue(py::object self, py::object adr, py::object stat, py::object value, py::object iodd,
                           py::object noLock) {
    return restComm().attr("_setTlgValue")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat, value,
                                           self.attr("_auth"), iodd, noLock);
}

py::object wrapSetTlgValueStr(py::object self, py::object adr, py::object stat, py::object value, py::object iodd,
                              py::object noLock) {
    return restComm().attr("_setTlgValueStr")(self.attr("_commAddr"), self.attr("_sendRcv"), adr, stat, value,
                                              self.attr("_auth"), iodd, noLock);
}

py::object masterRepr(py::object self) {
    py::object desc;
    if (!kx::truthy(self.attr("isValid")())) {
        desc = py::dict("IoddMasterDriver"_a = "invalid");
    } else {
        if (!kx::truthy(self.attr("_masterInfo"))) self.attr("getMasterInfo")();
        py::object modes = self.attr("_portModes");
        if (py::isinstance<py::list>(modes) && kx::truthy(modes)) {
            py::list texts;
            for (auto m : modes) texts.append(py::str(m));
            modes = texts;
        }
        py::object undef = moduleAttr("Tarvosk").attr("undefIfNone");
        py::dict inner;
        inner["address"] = self.attr("address");
        inner["driverInfo"] = undef(self.attr("getDriverInfo")());
        inner["masterInfo"] = undef(self.attr("_masterInfo"));
        inner["portInfo"] = undef(modes);
        inner["connected"] = self.attr("connected")();
        desc = py::dict("IoddMasterDriver"_a = inner);
    }
    return moduleAttr("json").attr("dumps")(desc, "indent"_a = 4, "ensure_ascii"_a = false);
}

}  // namespace

void addMasterCoreOps(kx::ClassStatement &cls) {
    cls.init(&masterInit, "baseDrv"_a, "address"_a, "options"_a, "connect"_a, "numPorts"_a);
}

void addMasterWrapperOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("_setTlgValueStr", &wrapSetTlgValueStr, "Set new value", "adr"_a, "stat"_a, "value"_a,
               "iodd"_a = none, "noLock"_a = false);
    cls.method("_setTlgValue", &wrapSetTlgValue, "Set new value", "adr"_a, "stat"_a, "value"_a, "iodd"_a = none,
               "noLock"_a = false);
    cls.method("_getTlg", &wrapGetTlg, "Request data and return result", "adr"_a, "stat"_a, "data"_a = none,
               "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0, "req"_a = none);
    cls.method("_getTlgWithNoneCode", &wrapGetTlgWithNoneCode, "Return data or None if code is noneCode", "adr"_a,
               "stat"_a, "noneCode"_a, "data"_a = none, "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0);
    cls.method("__repr__", &masterRepr, "Returns the object data in JSON format");
}

}  // namespace corvane::rest
