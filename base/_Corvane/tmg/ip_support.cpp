// TMG over IP: helpers shared by the files of the family (time, errors, hex, senders).
#include "_Corvane/tmg/ip.hpp"

namespace corvane::tmgip {

double now() { return moduleAttr("time").attr("time")().cast<double>(); }

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

Obj registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

Obj toBytes(Obj data) {
    if (py::isinstance<py::str>(data)) return py::module_::import("builtins").attr("bytes").attr("fromhex")(data);
    if (py::isinstance<py::bytes>(data)) return data;
    return py::module_::import("builtins").attr("bytes")(data);
}

std::string dottedHex(Obj data) { return kx::toStr(kx::tarvosk().attr("toHexDelim")(toBytes(data), ".")); }

std::string lowerHex(Obj data) { return kx::toStr(toBytes(data).attr("hex")()); }

bool isTimeout(py::error_already_set &e) { return e.matches(PyExc_TimeoutError); }

void raiseTimeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

bool knownSender(Obj self, Obj sender, Obj awaited) {
    if (kx::truthy(awaited) && sender.equal(awaited)) return true;
    if (self.attr("lastConnTime").contains(sender)) return true;
    Obj ips = moduleAttr("IoddBaseDriver").attr("_masterIps").attr("get")(self.attr("driverName")());
    return !ips.is_none() && ips.contains(sender);
}

}  // namespace corvane::tmgip
