// The module handle and the helpers shared by the class statements of every family.
#include "_Corvane/assembly/vendor.hpp"

#include <string>

namespace corvane {
namespace {
// Set while the module loads and never destroyed: the interpreter may be gone at exit.
py::module_ *theModule = nullptr;

py::object lookupClass(const std::string &name) { return moduleAttr(name.c_str()); }
// Asked for the statistics selector of every request: the operation's name is made once
// (interned), so its look-up on the class hits the interpreter's type-attribute cache.
py::object driverNameOf(const std::string &name) {
    static PyObject *driverName = PyUnicode_InternFromString("driverName");  // kept for the process
    PyObject *r = PyObject_CallMethodNoArgs(moduleAttr(name.c_str()).ptr(), driverName);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

void setModule(py::module_ m) {
    if (!theModule) theModule = new py::module_();
    *theModule = m;
}

py::module_ module() { return *theModule; }

py::object moduleAttr(const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(theModule->ptr()), name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::tuple basesOf(std::initializer_list<const char *> names) {
    py::tuple bases(names.size());
    size_t i = 0;
    for (const char *name : names) bases[i++] = moduleAttr(name);
    return bases;
}

py::object nestedBase(ClassStatement &outer, const char *outerName, const char *attr) {
    py::object found;
    py::object ns = outer.ns();
    if (ns.contains(outerName)) {
        found = ns[outerName];
    } else {
        found = moduleAttr(outerName);
    }
    return attr ? found.attr(attr) : found;
}

void staticClassRef(ClassStatement &cls, const char *op, const char *className) {
    std::string name(className);
    cls.staticmethod(op, [name]() { return lookupClass(name); });
}

void staticDriverName(ClassStatement &cls, const char *text) {
    py::str value(text);
    cls.staticmethod("driverName", [value]() { return value; }, "Returns driver name");
}

void staticDriverNameOf(ClassStatement &cls, const char *baseDriverClass) {
    std::string name(baseDriverClass);
    cls.staticmethod("driverName", [name]() { return driverNameOf(name); });
}

}  // namespace corvane
