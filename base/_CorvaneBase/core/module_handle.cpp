// The module handle and small helpers shared by the class statements of core/.
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {
namespace {
// Set while the module loads and never destroyed: the interpreter may be gone at exit.
py::module_ *theModule = nullptr;
}  // namespace

void setModule(py::module_ m) {
    if (!theModule) theModule = new py::module_();
    *theModule = m;
}

py::module_ module() { return *theModule; }

py::object moduleAttr(const char *name) { return theModule->attr(name); }

void addAbstracts(ClassStatement &cls, std::initializer_list<Abstract> ops, py::dict names) {
    for (const auto &op : ops) {
        if (op.isStatic) {
            cls.abstractStatic(op.name, op.params, names, op.doc);
        } else {
            cls.abstract(op.name, op.params, names, op.doc);
        }
    }
}

py::tuple basesOf(py::module_ &m, std::initializer_list<const char *> names) {
    py::tuple bases(names.size());
    size_t i = 0;
    for (const char *name : names) bases[i++] = m.attr(name);
    return bases;
}

void classWithOps(py::module_ &m, const char *name, std::initializer_list<const char *> bases, const char *doc,
                  void (*addOps)(ClassStatement &)) {
    ClassStatement c(m, name, basesOf(m, bases), doc);
    addOps(c);
    orderAsDefined(c);
    c.create();
}

py::str jsonText(py::handle obj) {
    return py::module_::import("json").attr("dumps")(obj, pybind11::arg("indent") = 4,
                                                     pybind11::arg("ensure_ascii") = false);
}

}  // namespace corvanebase
