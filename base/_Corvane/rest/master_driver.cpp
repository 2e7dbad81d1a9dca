// RestMasterDriver: the object's REST fields, the request wrappers that bind the master's
// transport to the request step, and its JSON self-description.
#include "_Corvane/rest/rest.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// The class is looked up again for each request and not cached here, so a replacement set on the
// module takes effect at the next call.
py::object restComm() { return module().attr(KX_NAME("RestCommDriver")); }

// The REST fields are set before the base __init__ runs. Anything the base calls on self that ends
// in one of the request wrappers reads _commAddr and _auth, and would raise AttributeError if they
// did not exist yet. Setting them afterwards would also overwrite values stored during that call.
void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
                py::object numPorts) {
    self.attr(KX_NAME("_commAddr")) = py::none();
    self.attr(KX_NAME("_auth")) = py::none();
    self.attr(KX_NAME("_tree")) = py::none();
    self.attr(KX_NAME("_pdOutValid")) = true;
    self.attr(KX_NAME("_cqIqInStates")) = py::none();
    self.attr(KX_NAME("_cqIqOutStates")) = py::none();
    // Called through the class with self passed explicitly, as Python code does for a base
    // initializer.
    module().attr(KX_NAME("CommonMasterDriver")).attr(KX_NAME("__init__"))(self, baseDrv, address, options, connect, numPorts);
}

// Supplies the address, the transport function and the credentials from the object, so callers
// give only the path, status and options. The arguments go by position, with _auth between data
// and iodd; a change of order in RestCommDriver has to be followed here. Only req goes by name.
py::object wrapGetTlg(py::object self, py::object adr, py::object stat, py::object data, py::object iodd,
                      py::object noLock, py::object timeout, py::object req) {
    return restComm().attr(KX_NAME("_getTlg"))(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, data,
                                      self.attr(KX_NAME("_auth")), iodd, noLock, timeout, "req"_a = req);
}

// noneCode sits between stat and data, unlike in wrapGetTlg, and there is no req argument to pass
// on.
py::object wrapGetTlgWithNoneCode(py::object self, py::object adr, py::object stat, py::object noneCode,
                                  py::object data, py::object iodd, py::object noLock, py::object timeout) {
    return restComm().attr(KX_NAME("_getTlgWithNoneCode"))(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat,
                                                  noneCode, data, self.attr(KX_NAME("_auth")), iodd, noLock, timeout);
}

py::object wrapSetTlgValue(py::object self, py::object adr, py::object stat, py::object value, py::object iodd,
                           py::object noLock) {
    return restComm().attr(KX_NAME("_setTlgValue"))(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, value,
                                           self.attr(KX_NAME("_auth")), iodd, noLock);
}

// Takes the same arguments as wrapSetTlgValue and differs only in the RestCommDriver function it
// calls.
py::object wrapSetTlgValueStr(py::object self, py::object adr, py::object stat, py::object value, py::object iodd,
                              py::object noLock) {
    return restComm().attr(KX_NAME("_setTlgValueStr"))(self.attr(KX_NAME("_commAddr")), self.attr(KX_NAME("_sendRcv")), adr, stat, value,
                                              self.attr(KX_NAME("_auth")), iodd, noLock);
}

// Builds a dictionary with the single key IoddMasterDriver and dumps it. An invalid master gives
// the text "invalid" under that key, and its info, ports and connection are not queried.
py::object masterRepr(py::object self) {
    py::object desc;
    if (!kx::truthy(self.attr(KX_NAME("isValid"))())) {
        desc = py::dict("IoddMasterDriver"_a = "invalid");
    } else {
        // The return value is dropped, since the field itself is read again below. If it is still
        // None then, undefIfNone handles it.
        if (!kx::truthy(self.attr(KX_NAME("_masterInfo")))) self.attr(KX_NAME("getMasterInfo"))();
        py::object modes = self.attr(KX_NAME("_portModes"));
        // The port modes are replaced by their texts because json.dumps raises TypeError for
        // objects it cannot encode. The texts go into a new list, so _portModes keeps its original
        // members. None or an empty list passes through as it is.
        if (py::isinstance<py::list>(modes) && kx::truthy(modes)) {
            py::list texts;
            for (auto m : modes) texts.append(py::str(m));
            modes = texts;
        }
        py::object undef = module().attr(KX_NAME("Tarvosk")).attr(KX_NAME("undefIfNone"));
        py::dict inner;
        inner["address"] = self.attr(KX_NAME("address"));
        inner["driverInfo"] = undef(self.attr(KX_NAME("getDriverInfo"))());
        inner["masterInfo"] = undef(self.attr(KX_NAME("_masterInfo")));
        inner["portInfo"] = undef(modes);
        inner["connected"] = self.attr(KX_NAME("connected"))();
        desc = py::dict("IoddMasterDriver"_a = inner);
    }
    // With ensure_ascii off, characters such as umlauts stay readable instead of becoming escape
    // sequences.
    return module().attr(KX_NAME("json")).attr(KX_NAME("dumps"))(desc, "indent"_a = 4, "ensure_ascii"_a = false);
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
    // The defaults let the ISDU read pass only path, status and iodd, while the multi data calls
    // pass their request body as the third argument.
    cls.method("_getTlg", &wrapGetTlg, "Request data and return result", "adr"_a, "stat"_a, "data"_a = none,
               "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0, "req"_a = none);
    cls.method("_getTlgWithNoneCode", &wrapGetTlgWithNoneCode, "Return data or None if code is noneCode", "adr"_a,
               "stat"_a, "noneCode"_a, "data"_a = none, "iodd"_a = none, "noLock"_a = false, "timeout"_a = 0);
    cls.method("__repr__", &masterRepr, "Returns the object data in JSON format");
}

}  // namespace corvane::rest
