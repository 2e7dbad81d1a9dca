#pragma once
// Builds ordinary Python classes from C++, the way a class statement does:
// bases, the metaclass's namespace, attributes and operations, the metaclass
// call, then the binding in the module or in the outer class. Every operation placed
// through the builder is a kx operation (common/operation.hpp).
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kx {
namespace py = pybind11;

// Wraps a callable so that it binds as an instance method (like a plain def). The
// builder's own operations use ClassStatement::operation(), which also names them.
py::object instanceMethod(py::handle func);

// A small class of the package's own made as `type(name, bases, ns)` makes it, with
// `__module__` set to `module`: a subclass of a dependency's class that overrides a few of
// its methods (not bound in a module).
py::object plainSubclass(const char *name, py::tuple bases, py::dict ns, const char *module);

class ClassStatement {
public:
    // A top-level class bound in `module`.
    ClassStatement(py::module_ module, std::string name, py::tuple bases = py::tuple(),
                   std::string doc = "");
    // A class nested in `outer` (qualified name "Outer.Name"), bound in outer's namespace.
    ClassStatement(ClassStatement &outer, std::string name, py::tuple bases = py::tuple(),
                   std::string doc = "");

    ClassStatement(const ClassStatement &) = delete;
    ClassStatement &operator=(const ClassStatement &) = delete;

    const std::string &name() const { return name_; }
    const std::string &qualname() const { return qualname_; }
    py::object ns() const { return ns_; }

    // A class attribute, a table or an enum member (set in this order).
    ClassStatement &attr(const char *name, py::handle value);

    // Instance operation. `self` is named automatically; name every other parameter
    // with py::arg when there is more than one (pybind11 wants all or none).
    template <typename Func, typename... Extra>
    ClassStatement &method(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
        return place(name, operation(fn, name));
    }

    // Instance operation tied to its defining class: `f` takes that class as its first
    // parameter (before `self`), so that it can pass a call on to the next class in the
    // resolution order (`super(definingClass, self)`) whatever the object's class is.
    // The class is bound to the operation once create() has made it.
    template <typename Func, typename... Extra>
    ClassStatement &tiedMethod(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("__class__"), py::arg("self"), extra...);
        tied_.emplace_back(name);
        return place(name, fn);
    }

    // The constructor, placed under __init__ (pybind11 must not see that name).
    template <typename Func, typename... Extra>
    ClassStatement &init(Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name("__kx_init__"), py::arg("self"), extra...);
        return place("__init__", operation(fn, "__init__"));
    }

    template <typename Func, typename... Extra>
    ClassStatement &staticmethod(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
        return place(name, wrapStatic(operation(fn, name)));
    }

    // Class operation: the first parameter receives the class.
    template <typename Func, typename... Extra>
    ClassStatement &classmethod(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("cls"), extra...);
        return place(name, wrapClass(operation(fn, name)));
    }

    template <typename Getter>
    ClassStatement &property(const char *name, Getter &&get) {
        py::cpp_function g(std::forward<Getter>(get), py::name(name), py::arg("self"));
        return place(name, makeProperty(operation(g, name), py::none()));
    }
    template <typename Getter, typename Setter>
    ClassStatement &property(const char *name, Getter &&get, Setter &&set) {
        py::cpp_function g(std::forward<Getter>(get), py::name(name), py::arg("self"));
        py::cpp_function s(std::forward<Setter>(set), py::name(name), py::arg("self"), py::arg("value"));
        return place(name, makeProperty(operation(g, name), operation(s, name)));
    }

    // Abstract operations: accept exactly the parameters in `params` (Python
    // parameter-list syntax, e.g. "self, port, timeout=None") and raise
    // Tarvosk.NotImplementedAbstract. `names` are visible to the default values
    // (e.g. an enum member: "self, dsCfg=DataStorageCfg.DISABLED"); `doc` is the
    // documentation text.
    ClassStatement &abstract(const char *name, const char *params, py::dict names = py::dict(),
                             const char *doc = nullptr);
    ClassStatement &abstractStatic(const char *name, const char *params = "", py::dict names = py::dict(),
                                   const char *doc = nullptr);

    // Places any ready-made object (descriptor, nested class, ...).
    ClassStatement &place(const char *name, py::handle value);

    // `func` as an operation of this class named `name` (kx::makeOperation): qualified
    // name "Class.name", the class's module, documentation text and signature of `func`.
    py::object operation(py::handle func, const char *name, py::object doc = py::none(),
                         py::object signature = py::none()) const;

    // The order of definition of the class body, applied when create() runs: the named
    // entries first, in this order, then all others as placed. Names not (yet) placed are
    // skipped; what the header puts first (__module__, __qualname__, __doc__, ...) stays
    // first, and the members of an enum keep their places.
    ClassStatement &orderAs(std::initializer_list<const char *> names);

    // Calls the metaclass, binds the class and returns it.
    py::object create();

private:
    static py::object wrapStatic(py::handle f);
    static py::object wrapClass(py::handle f);
    static py::object makeProperty(py::handle get, py::handle set);
    void prepare();
    void applyOrder();

    py::object scope_;   // module object, or nullptr for nested
    ClassStatement *outer_ = nullptr;
    std::string name_;
    std::string qualname_;
    std::string moduleName_;
    py::tuple bases_;
    std::string doc_;
    py::object meta_;
    py::object ns_;
    size_t headerEntries_ = 0;        // entries that the header placed (never moved)
    std::vector<std::string> order_;  // see orderAs()
    std::vector<std::string> tied_;   // see tiedMethod()
    bool created_ = false;
};

}  // namespace kx
