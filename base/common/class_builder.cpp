/*
 * Builds Python classes from C++ by replaying the steps of a class statement. The constructors
 * choose the metaclass and get its namespace through prepare(), the placing calls fill that
 * namespace, and create() puts the entries in order, calls the metaclass, finishes the tied
 * operations and binds the class. A nested statement writes its class into the outer statement's
 * namespace, so it must be created before the outer one.
 */
#include "common/class_builder.hpp"

#include "common/interop.hpp"
#include "common/operation.hpp"

#include <pybind11/eval.h>

namespace kx {
using namespace pybind11::literals;

// A built-in function stored in a class does not bind `self`; this wrapper does. The call returns
// a new reference, hence the steal.
py::object instanceMethod(py::handle func) {
    PyObject *m = PyInstanceMethod_New(func.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// Writes `__module__` into the caller's own dict, not into a copy.
py::object plainSubclass(const char *name, py::tuple bases, py::dict ns, const char *module) {
    ns["__module__"] = py::str(module);
    return py::module_::import("builtins").attr("type")(name, bases, ns);
}

ClassStatement::ClassStatement(py::module_ module, std::string name, py::tuple bases, std::string doc)
    : scope_(module), name_(std::move(name)), qualname_(name_), bases_(std::move(bases)), doc_(std::move(doc)) {
    moduleName_ = py::str(module.attr("__name__"));
    prepare();
}

// Keeps a pointer to `outer`, which must therefore outlive this statement; `scope_` stays empty.
ClassStatement::ClassStatement(ClassStatement &outer, std::string name, py::tuple bases, std::string doc)
    : outer_(&outer), name_(std::move(name)), qualname_(outer.qualname_ + "." + name_),
      moduleName_(outer.moduleName_), bases_(std::move(bases)), doc_(std::move(doc)) {
    prepare();
}

void ClassStatement::prepare() {
    // The most derived metaclass of the bases, as the class statement finds it.
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    for (auto b : bases_) {
        py::object bt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(b.ptr())));
        // With bases whose metaclasses are type and ABCMeta, `meta` moves from type to ABCMeta. Of
        // two unrelated metaclasses the first one stays, and calling it in create() raises the
        // usual TypeError.
        if (PyObject_IsSubclass(bt.ptr(), meta.ptr()) == 1) meta = bt;
    }
    meta_ = meta;
    // A metaclass may return its own mapping here, as Enum's does to record members, so `ns_` is a
    // general object and not a dict.
    ns_ = meta_.attr("__prepare__")(name_, bases_);
    ns_[py::str("__module__")] = py::str(moduleName_);
    ns_[py::str("__qualname__")] = py::str(qualname_);
    if (!doc_.empty()) ns_[py::str("__doc__")] = py::str(doc_);
    // Counts whatever `__prepare__` supplied as well; with an empty start it is 3 with a doc and 2
    // without.
    headerEntries_ = py::len(ns_);
}

ClassStatement &ClassStatement::attr(const char *name, py::handle value) { return place(name, value); }

ClassStatement &ClassStatement::place(const char *name, py::handle value) {
    ns_[py::str(name)] = value;
    return *this;
}

py::object ClassStatement::operation(py::handle func, const char *name, py::object doc,
                                     py::object signature) const {
    return makeOperation(func, name, qualname_ + "." + name, moduleName_, std::move(doc), std::move(signature));
}

py::object ClassStatement::wrapStatic(py::handle f) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(f);
}

py::object ClassStatement::wrapClass(py::handle f) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyClassMethod_Type))(f);
}

// A `set` of None makes the property read-only.
py::object ClassStatement::makeProperty(py::handle get, py::handle set) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(get, set);
}

namespace {
// Lets Python parse the parameter list: "self, port=None" becomes "lambda self, port=None: None".
// Defaults are evaluated once, here, and annotations are impossible because a lambda takes none.
py::object signatureOf(const char *params, py::dict names) {
    // Works on a copy so that `__builtins__` does not end up in the caller's dict.
    py::dict globals = names.attr("copy")();
    globals["__builtins__"] = py::module_::import("builtins");
    std::string src = std::string("lambda ") + params + ": None";
    py::object fn = py::eval(src, globals);
    return py::module_::import("inspect").attr("signature")(fn);
}

py::cpp_function abstractFunction(const char *name, py::object sig, const char *doc) {
    return py::cpp_function(
        [sig](py::args args, py::kwargs kwargs) -> py::object {
            sig.attr("bind")(*args, **kwargs);  // TypeError for a wrong argument list
            raiseTarvosk("NotImplementedAbstract");
        },
        py::name(name), py::doc(doc));
}
}  // namespace

ClassStatement &ClassStatement::abstract(const char *name, const char *params, py::dict names, const char *doc) {
    py::object sig = signatureOf(params, names);
    // The same signature object checks the calls and is the one shown to callers.
    return place(name, operation(abstractFunction(name, sig, doc), name, py::none(), sig));
}

ClassStatement &ClassStatement::abstractStatic(const char *name, const char *params, py::dict names,
                                               const char *doc) {
    py::object sig = signatureOf(params, names);
    // The static wrapper goes outermost, so that no instance is bound as the first argument.
    return place(name, wrapStatic(operation(abstractFunction(name, sig, doc), name, py::none(), sig)));
}

ClassStatement &ClassStatement::orderAs(std::initializer_list<const char *> names) {
    order_.assign(names.begin(), names.end());
    return *this;
}

// With header entries m and q, placed entries a, b, c and the order (c, x, a), `moved` becomes c,
// a, b; x is skipped because it was never placed. The namespace then reads m, q, c, a, b.
void ClassStatement::applyOrder() {
    if (order_.empty()) return;
    // An enum's namespace keeps its members apart; they are never taken out and set again.
    py::object members = py::hasattr(ns_, "_member_names") ? ns_.attr("_member_names") : py::object(py::dict());
    py::list keys(ns_.attr("keys")());
    py::set done;  // the header's entries and those already in `moved`
    for (size_t i = 0; i < headerEntries_ && i < keys.size(); ++i) done.add(keys[i]);
    py::list moved;
    auto take = [&](py::handle key) {
        // Setting an enum member a second time would raise TypeError, hence the check against
        // `members`.
        if (ns_.contains(key) && !members.contains(key) && !done.contains(key)) {
            done.add(key);
            moved.append(key);
        }
    };
    for (const std::string &name : order_) take(py::str(name));
    for (auto key : keys) take(key);
    // Taken out and set again in order, each entry goes to the end of the namespace.
    for (auto key : moved) {
        py::object value = ns_.attr("pop")(key);
        ns_[key] = value;
    }
}

py::object ClassStatement::create() {
    if (created_) throw std::logic_error("class statement created twice: " + qualname_);
    // Set before the work starts, so a create() that failed cannot be repeated either.
    created_ = true;
    applyOrder();
    // The class gets a copy of the namespace: later changes to `ns_` do not reach it, which is why
    // tied operations are replaced on `cls` itself.
    py::object cls = meta_(name_, bases_, ns_);
    if (!tied_.empty()) {
        py::object partial = py::module_::import("functools").attr("partial");
        py::object signatureOf = py::module_::import("inspect").attr("signature");
        for (const std::string &name : tied_) {
            // The operation binds the class as its first argument; it shows the parameters
            // from `self` on. Replacing an entry of the class keeps its place in the
            // definition order.
            py::object raw = ns_[py::str(name)];
            // Built only to read the documentation and the full signature from; the operation that
            // is placed wraps the partial.
            py::object full = operation(raw, name.c_str());
            py::object sig = signatureOf(full);
            py::list params(sig.attr("parameters").attr("values")());
            // Drops the leading class parameter: (__class__, self, port) becomes (self, port).
            sig = sig.attr("replace")("parameters"_a = params[py::slice(1, py::ssize_t(py::len(params)), 1)]);
            cls.attr(name.c_str()) = operation(partial(raw, cls), name.c_str(), full.attr("__doc__"), sig);
        }
    }
    if (outer_) {
        outer_->ns_[py::str(name_)] = cls;
    } else {
        scope_.attr(name_.c_str()) = cls;
    }
    return cls;
}

}  // namespace kx
