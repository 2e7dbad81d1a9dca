// BaseMaster: the placeholder master driver without base driver, address or
// connection. It refuses every connection and event request.
#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

using Obj = py::object;

// Runs the constructor of IoddMasterDriver directly on self, with None in place of the first three
// arguments, and only then sets commands, so that the empty command set is what remains.
void init(Obj self) {
    py::object master = moduleAttr("IoddMasterDriver");
    master.attr("__init__")(self, py::none(), py::none(), py::none(), false);
    self.attr("commands") = master.attr("_emptyCommands");
}

// Accepts its arguments and refuses: Tarvosk.NotSupportedError("Not supported by this master").
template <typename... Args>
py::object refuse(Obj, Args...) {
    // Raising is the only outcome, so no value is returned and the arguments are never looked at.
    kx::raiseTarvosk("NotSupportedError");
}

// An empty tuple, so code that checks for a capability finds none and gets no exception.
py::tuple noCapabilities() { return py::tuple(); }

py::str driverName() { return py::str("Base"); }

py::object getIoddMasterBridge(Obj) {
    // Eleven None values, one for each field that the bridge lists between its constructor and
    // __repr__.
    py::object none = py::none();
    return moduleAttr("IoddMasterBridge")(none, none, none, none, none, none, none, none, none, none, none);
}

py::str repr(Obj) {
    // Uses fixed text and reads nothing from the object, so printing works in any state of it.
    py::dict out;
    out["BaseMasterDriver"] = py::str("base master without function");
    return jsonText(out);
}

}  // namespace

void defineBaseMaster(py::module_ &m) {
    // Deriving from IoddMasterDriver means that operations not replaced below keep their inherited
    // behaviour; only the replaced ones refuse.
    ClassStatement c(m, "BaseMaster", basesOf(m, {"IoddMasterDriver"}), "Base master driver.");
    py::object none = py::none();
    c.init(&init);
    // The template arguments count the Python parameters after self: three here for options, check
    // and activatePorts. A changed signature needs a matching count.
    c.method("connect", &refuse<Obj, Obj, Obj>, "options"_a = none, "check"_a = false, "activatePorts"_a = true);
    c.method("disconnect", &refuse<Obj, Obj, Obj, Obj>, "options"_a = none, "force"_a = false,
             "removeDriverOrigin"_a = false, "check"_a = false);
    c.method("getEventCallback", &refuse<Obj>, "port"_a = none);
    c.method("setEventCallback", &refuse<Obj, Obj, Obj>, "port"_a = none, "callback"_a = none, "iodd"_a = none);
    c.method("getEventCollectionSize", &refuse<Obj>, "port"_a = none);
    c.method("setEventCollectionSize", &refuse<Obj, Obj>, "port"_a, "size"_a);
    c.method("getEventCollection", &refuse<Obj>, "port"_a = none);
    c.method("clearEventCollection", &refuse<Obj>, "port"_a = none);
    c.method("registerWaitEvent", &refuse<Obj, Obj, Obj, Obj, Obj, Obj, Obj>, "port"_a, "eventcode"_a = none,
             "drvmode"_a = none, "drvsource"_a = none, "command"_a = none, "args"_a = none, "iodd"_a = none);
    c.method("getWaitEvent", &refuse<Obj>, "ports"_a);
    c.method("popWaitEvent", &refuse<Obj>, "ports"_a);
    c.method("getWaitEventRet", &refuse<Obj>, "ports"_a);
    c.method("execWaitEventCommand", &refuse<Obj>, "ports"_a);
    // The getter takes self alone and the setter one value more, so reading the period raises just
    // as assigning it does.
    c.property("eventCheckPeriod", &refuse<>, &refuse<Obj>);
    c.staticmethod("multiDataCapabilities", &noCapabilities);
    c.staticmethod("driverName", &driverName);
    c.method("getIoddMasterBridge", &getIoddMasterBridge);
    c.method("__repr__", &repr);
    // The names registered above must agree with the BaseMaster list in orderAsDefined, which also
    // has to know the class.
    orderAsDefined(c);
    c.create();
}

}  // namespace corvanebase
