// TMG over IP: helpers shared by the files of the family (time, errors, hex, senders).
#include "_Corvane/tmg/ip.hpp"

#include "common/bytes_like.hpp"

namespace corvane::tmgip {

namespace {

// Supplies the clock, error raising, hex conversion and sender check that the rest of the TMG over
// IP code builds on. Failures leave as host exceptions, either the framework's DriverException or
// a plain TimeoutError that isTimeout recognises. The sender check reads `lastConnTime`, which the
// master sessions fill, and the addresses stored per driver name.
constinit Name kTime{"time"};
constinit Name kFromhex{"fromhex"};
constinit Name kCommonDriverManager{"CommonDriverManager"};
constinit Name kIodd{"iodd"};
constinit Name kLogger{"_logger"};
constinit Name kLastConnTime{"lastConnTime"};
constinit Name kMasterIps{"_masterIps"};
constinit Name kDriverName{"driverName"};
constinit Name kGet{"get"};

// The time module, kept once found; its `time` is looked up at every call.
PyObject *timeModule() {
    // The reference is released on purpose and never dropped, so no destructor touches the
    // interpreter at process exit.
    static PyObject *module = kx::hostModule("time").release().ptr();
    return module;
}

// obj.<name>, or null (no error set) when obj has no such attribute.
py::object optionalAttr(py::handle obj, const Name &name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value) {
        // Only a missing attribute becomes null; an error raised inside a property still reaches
        // the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

double now() {
    py::object clock = tmg::getAttr(timeModule(), kTime);
    py::object t = tmg::steal(PyObject_CallNoArgs(clock.ptr()));
    double secs = PyFloat_AsDouble(t.ptr());
    // -1.0 can also be a real value, so the error indicator decides.
    if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return secs;
}

Obj apiLogger() {
    py::object manager = optionalAttr(kx::tarvosk(), kCommonDriverManager);
    // Without a driver manager or an active iodd object, the result is None and not an error.
    if (!manager) return py::none();
    py::object iodd = tmg::getAttr(manager, kIodd);
    if (iodd.is_none()) return py::none();
    py::object logger = optionalAttr(iodd, kLogger);
    return logger ? logger : py::none();
}

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

Obj registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

Obj toBytes(Obj data) {
    PyObject *bytesType = reinterpret_cast<PyObject *>(&PyBytes_Type);
    // Text is parsed as hex digits, so "0500" gives two bytes; malformed text raises ValueError.
    if (PyUnicode_Check(data.ptr())) return tmg::steal(PyObject_CallMethodOneArg(bytesType, kFromhex.ptr(), data.ptr()));
    return kx::bytesLike(data);
}

std::string dottedHex(Obj data) { return kx::toStr(kx::tarvosk().attr("toHexDelim")(toBytes(data), ".")); }

std::string lowerHex(Obj data) { return kx::toStr(toBytes(data).attr("hex")()); }

bool isTimeout(py::error_already_set &e) { return e.matches(PyExc_TimeoutError); }

void raiseTimeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

bool knownSender(Obj self, Obj sender, Obj awaited) {
    // The cheapest test comes first. An awaited address is accepted even if no session or
    // discovery has recorded it.
    if (kx::truthy(awaited) && sender.equal(awaited)) return true;
    if (tmg::getAttr(self, kLastConnTime).contains(sender)) return true;
    Obj ips = tmg::call(tmg::getAttr(moduleAttr("IoddBaseDriver"), kMasterIps), kGet, tmg::call(self, kDriverName));
    return !ips.is_none() && ips.contains(sender);
}

}  // namespace corvane::tmgip
