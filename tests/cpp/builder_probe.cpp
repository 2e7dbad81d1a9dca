// A small module built with the class builder, used by the class-builder tests.
#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace py = pybind11;
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

void baseInit(py::object self, py::object value) { self.attr("value") = value; }
// Returns a fixed text, so a test can tell from describe() which class's hook ran.
py::object baseHook(py::object) { return py::str("base"); }
// Calls the hook through the object, so that a subclass override is seen.
std::string baseDescribe(py::object self) { return "Base1:" + kx::toStr(self.attr("hook")()); }
std::string baseKind() { return "probe"; }
// Calls the class it was reached through, so a subclass gets an instance of itself.
py::object baseMake(py::object cls, py::object v) { return cls(v); }
py::object baseDouble(py::object self) { return py::object(self.attr("value")) * py::int_(2); }
// Halves by floor division before storing: setting 7 stores 3, and the getter then gives 6. A
// value without __floordiv__ raises before anything is stored.
void baseSetDouble(py::object self, py::object v) { self.attr("value") = v.attr("__floordiv__")(2); }
std::string innerWho(py::object) { return "inner"; }
std::string mixinName(py::object) { return "mixin"; }
// Passes the call on to the class after its defining class, however far the object's class is derived.
std::string tiedHook(py::object definingClass, py::object self) {
    // super() starts from the defining class, not from type(self). For an object of a subclass,
    // type(self) would find this same hook again and recurse without end.
    py::object next = py::module_::import("builtins").attr("super")(definingClass, self);
    return "tied:" + kx::toStr(next.attr("hook")());
}

py::object colorFromStr(py::object cls, std::string text) {
    // Iterating an enum class yields its members in definition order, without aliases. The length
    // check must come first, because std::equal reads as many characters of text as name has.
    // "green" matches GREEN; "gre" matches nothing and ends in a ValueError.
    for (auto member : cls) {
        std::string name = py::str(member.attr("name"));
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
            return py::reinterpret_borrow<py::object>(member);
    }
    throw py::value_error("unknown member: " + text);
}
py::object colorStr(py::object self) { return self.attr("name"); }
// The 1 is the value given to RED in the module body below; the two must stay the same.
bool colorIsRed(py::object self) { return self.attr("value").cast<int>() == 1; }

}  // namespace

PYBIND11_MODULE(_builder_probe, m) {
    {
        ClassStatement c(m, "Base1", py::tuple(), "Probe base.");
        c.attr("TABLE", py::dict("a"_a = 1));
        {
            // The outer statement is the scope here, so Inner becomes part of Base1 and is created
            // before it.
            ClassStatement inner(c, "Inner", py::tuple(), "Nested probe.");
            inner.method("who", &innerWho);
            inner.create();
        }
        c.init(&baseInit, "value"_a = 1);
        c.method("hook", &baseHook);
        c.method("describe", &baseDescribe);
        c.staticmethod("kind", &baseKind);
        c.classmethod("make", &baseMake, "v"_a);
        c.property("double", &baseDouble, &baseSetDouble);
        c.abstract("abstractOp", "self, port, timeout=None");
        c.abstractStatic("driverName");
        c.create();
    }
    {
        ClassStatement c(m, "Mixin", py::tuple(), "Probe mixin.");
        c.method("mixinName", &mixinName);
        c.create();
    }
    {
        // Looks Base1 up on the module, so its block has to run first.
        ClassStatement c(m, "Tied", py::make_tuple(m.attr("Base1")), "Probe of an operation tied to its class.");
        // The same C++ function as in Base1. Its lookup of hook through the object now reaches
        // tiedHook, so a Tied object gives "Base1:tied:base".
        c.method("describe", &baseDescribe);
        c.tiedMethod("hook", &tiedHook);
        c.create();
    }
    {
        py::object intEnum = py::module_::import("enum").attr("IntEnum");
        ClassStatement c(m, "Color", py::make_tuple(intEnum), "Probe enum.");
        c.attr("RED", py::int_(1));
        c.attr("GREEN", py::int_(2));
        c.classmethod("fromStr", &colorFromStr, "text"_a);
        // Makes str(Color.RED) the bare member name "RED".
        c.method("__str__", &colorStr);
        c.method("isRed", &colorIsRed);
        c.create();
    }
}
