#include "common/operation.hpp"

#include "common/exit_stop.hpp"

#include <cstddef>

namespace kx {
namespace {

// The C entry of a METH_FASTCALL | METH_KEYWORDS function (named by the C API only from 3.13).
using FastCall = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

struct Operation {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;       // the wrapped callable
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;  // nullptr until first asked for
    PyObject *dict;
    PyObject *weakrefs;
    // A pybind11 function is called straight through its C entry, the step that its own
    // vectorcall would take next (the recursion guard it skips is kept by every Python
    // frame the call may lead to).
    FastCall fast;
    PyObject *fastSelf;   // borrowed from func
    // Calls are counted by the call gate (common/exit_stop.hpp), which refuses new ones
    // of other threads once the interpreter exits. Off for a thread's own body that
    // enters the gate itself (RepeatTimer.run).
    bool gated;
};

Operation *asOp(PyObject *self) { return reinterpret_cast<Operation *>(self); }

// A thread ended by the host at interpreter exit unwinds through these frames without a
// thread state; nothing is counted off then (the process is ending).
PyObject *opVectorcallFast(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Operation *op = asOp(self);
    if (!op->gated) return op->fast(op->fastSelf, args, PyVectorcall_NARGS(nargsf), kwnames);
    kx::CallRecord record;
    if (kx::enterCall(record) < 0) return nullptr;
    PyObject *result = op->fast(op->fastSelf, args, PyVectorcall_NARGS(nargsf), kwnames);
    kx::leaveCall(record);
    if (record.disconnects != nullptr) result = kx::closeOwedBy(record, result);
    return result;
}

PyObject *opVectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Operation *op = asOp(self);
    PyObject *func = op->func;
    if (!func) {  // cleared by the garbage collector
        PyErr_SetString(PyExc_RuntimeError, "operation without a function");
        return nullptr;
    }
    if (!op->gated) return PyObject_Vectorcall(func, args, nargsf, kwnames);
    kx::CallRecord record;
    if (kx::enterCall(record) < 0) return nullptr;
    Py_INCREF(func);  // the call may replace the operation's function
    PyObject *result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    Py_DECREF(func);
    kx::leaveCall(record);
    if (record.disconnects != nullptr) result = kx::closeOwedBy(record, result);
    return result;
}

// Binds like a plain function: through an instance a bound method, through the class
// the operation itself.
PyObject *opGet(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int opTraverse(PyObject *self, visitproc visit, void *arg) {
    Operation *op = asOp(self);
    Py_VISIT(op->func);
    Py_VISIT(op->name);
    Py_VISIT(op->qualname);
    Py_VISIT(op->module);
    Py_VISIT(op->doc);
    Py_VISIT(op->signature);
    Py_VISIT(op->dict);
    return 0;
}

int opClear(PyObject *self) {
    Operation *op = asOp(self);
    op->vectorcall = opVectorcall;  // the fast entry borrows from func
    op->fast = nullptr;
    op->fastSelf = nullptr;
    Py_CLEAR(op->func);
    Py_CLEAR(op->name);
    Py_CLEAR(op->qualname);
    Py_CLEAR(op->module);
    Py_CLEAR(op->doc);
    Py_CLEAR(op->signature);
    Py_CLEAR(op->dict);
    return 0;
}

void opDealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    if (asOp(self)->weakrefs) PyObject_ClearWeakRefs(self);
    opClear(self);
    PyObject_GC_Del(self);
}

PyObject *opRepr(PyObject *self) {
    Operation *op = asOp(self);
    return PyUnicode_FromFormat("<operation %S>", op->qualname ? op->qualname : Py_None);
}

PyObject *getField(PyObject *field) { return Py_NewRef(field ? field : Py_None); }

int setText(PyObject **field, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject *getName(PyObject *self, void *) { return getField(asOp(self)->name); }
int setName(PyObject *self, PyObject *value, void *) { return setText(&asOp(self)->name, value, "__name__"); }
PyObject *getQualname(PyObject *self, void *) { return getField(asOp(self)->qualname); }
int setQualname(PyObject *self, PyObject *value, void *) {
    return setText(&asOp(self)->qualname, value, "__qualname__");
}

PyObject *getModule(PyObject *self, void *) { return getField(asOp(self)->module); }
int setModule(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(asOp(self)->module, Py_XNewRef(value));
    return 0;
}

PyObject *getDoc(PyObject *self, void *) { return getField(asOp(self)->doc); }
int setDoc(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(asOp(self)->doc, Py_XNewRef(value));
    return 0;
}

PyObject *getFunc(PyObject *self, void *) { return getField(asOp(self)->func); }

// The parameters of the wrapped pybind11 function as the binding declared them: names
// (self first for an instance operation, then the py::arg names), default values,
// positional-only and keyword-only parts, *args and **kwargs.
py::object signatureFromRecord(const py::detail::function_record &rec) {
    using namespace pybind11::literals;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list params;
    auto add = [&](const std::string &name, const char *kind, py::handle dflt) {
        params.append(parameter(name, parameter.attr(kind), "default"_a = dflt));
    };
    const size_t named = rec.nargs - (rec.has_args ? 1 : 0) - (rec.has_kwargs ? 1 : 0);
    for (size_t i = 0; i < named; ++i) {
        if (rec.has_args && i == rec.nargs_pos) add("args", "VAR_POSITIONAL", empty);
        std::string name;
        py::handle dflt = empty;
        if (i < rec.args.size() && rec.args[i].name && rec.args[i].name[0]) {
            name = rec.args[i].name;
            if (rec.args[i].value) dflt = rec.args[i].value;
        } else if (i == 0 && rec.is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
        }
        const char *kind = i < rec.nargs_pos_only ? "POSITIONAL_ONLY"
                           : i < rec.nargs_pos    ? "POSITIONAL_OR_KEYWORD"
                                                  : "KEYWORD_ONLY";
        add(name, kind, dflt);
    }
    if (rec.has_args && rec.nargs_pos >= named) add("args", "VAR_POSITIONAL", empty);
    if (rec.has_kwargs) add("kwargs", "VAR_KEYWORD", empty);
    py::object signature = inspect.attr("Signature");
    try {
        return signature(params);
    } catch (py::error_already_set &e) {
        // A parameter without a default after one with a default: shown as declared.
        if (!e.matches(PyExc_ValueError)) throw;
        return signature(params, "__validate_parameters__"_a = false);
    }
}

const py::detail::function_record *recordOf(PyObject *func) {
    if (!PyCFunction_Check(func)) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(func);
    return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

PyObject *getSignature(PyObject *self, void *) {
    Operation *op = asOp(self);
    if (op->signature) return Py_NewRef(op->signature);
    try {
        py::object sig;
        if (const py::detail::function_record *rec = recordOf(op->func)) {
            sig = signatureFromRecord(*rec);
        } else {
            sig = py::module_::import("inspect").attr("signature")(py::handle(op->func));
        }
        op->signature = sig.release().ptr();
        return Py_NewRef(op->signature);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

// Setting replaces the signature; deleting goes back to the one built from the function.
int setSignature(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(asOp(self)->signature, Py_XNewRef(value));
    return 0;
}

// Copied and pickled as a reference by qualified name, as functions are.
PyObject *opReduce(PyObject *self, PyObject *) { return getField(asOp(self)->qualname); }

PyMethodDef opMethods[] = {
    {"__reduce__", opReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef opGetSet[] = {
    {"__name__", getName, setName, nullptr, nullptr},
    {"__qualname__", getQualname, setQualname, nullptr, nullptr},
    {"__module__", getModule, setModule, nullptr, nullptr},
    {"__doc__", getDoc, setDoc, nullptr, nullptr},
    {"__signature__", getSignature, setSignature, nullptr, nullptr},
    {"__kx_function__", getFunc, nullptr, "the wrapped function", nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *createType() {
    // Created once, never destroyed: the operations of every module refer to it until the
    // process ends.
    auto *type = new PyTypeObject();  // all fields zero
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(type), 1);
    Py_SET_TYPE(reinterpret_cast<PyObject *>(type), &PyType_Type);
    type->tp_name = "kestrix.base.operation";
    type->tp_doc = "Operation of a class built from C++: binds and calls like a function.";
    type->tp_basicsize = sizeof(Operation);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
    type->tp_vectorcall_offset = offsetof(Operation, vectorcall);
    type->tp_call = PyVectorcall_Call;
    type->tp_descr_get = opGet;
    type->tp_dealloc = opDealloc;
    type->tp_traverse = opTraverse;
    type->tp_clear = opClear;
    type->tp_repr = opRepr;
    type->tp_getset = opGetSet;
    type->tp_methods = opMethods;
    type->tp_dictoffset = offsetof(Operation, dict);
    type->tp_weaklistoffset = offsetof(Operation, weakrefs);
    if (PyType_Ready(type) < 0) throw py::error_already_set();
    return type;
}

}  // namespace

PyTypeObject *operationType() {
    // One type for the process: the four modules (each with its own copy of this code)
    // find it in pybind11's shared data.
    static PyTypeObject *type = nullptr;
    if (!type) {
        const char *key = "kestrix.base.operation/1";
        type = static_cast<PyTypeObject *>(py::get_shared_data(key));
        if (!type) type = static_cast<PyTypeObject *>(py::set_shared_data(key, createType()));
    }
    return type;
}

py::object makeOperation(py::handle func, const std::string &name, const std::string &qualname,
                         const std::string &module, py::object doc, py::object signature) {
    const py::detail::function_record *rec = recordOf(func.ptr());
    if (doc.is_none() && rec && rec->doc && rec->doc[0]) doc = py::str(rec->doc);
    py::str nameObj(name), qualnameObj(qualname), moduleObj(module);

    Operation *op = PyObject_GC_New(Operation, operationType());
    if (!op) throw py::error_already_set();
    op->vectorcall = opVectorcall;
    op->func = Py_NewRef(func.ptr());
    op->name = nameObj.release().ptr();
    op->qualname = qualnameObj.release().ptr();
    op->module = moduleObj.release().ptr();
    op->doc = doc.release().ptr();
    op->signature = signature.is_none() ? nullptr : signature.release().ptr();
    op->dict = nullptr;
    op->weakrefs = nullptr;
    op->fast = nullptr;
    op->fastSelf = nullptr;
    op->gated = true;
    if (PyCFunction_Check(func.ptr()) &&
        (PyCFunction_GET_FLAGS(func.ptr()) & ~METH_COEXIST) == (METH_FASTCALL | METH_KEYWORDS)) {
        op->fast = reinterpret_cast<FastCall>(
            reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(func.ptr())));
        op->fastSelf = PyCFunction_GET_SELF(func.ptr());
        op->vectorcall = opVectorcallFast;
    }
    PyObject_GC_Track(reinterpret_cast<PyObject *>(op));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(op));
}

py::object ungated(py::object operation) {
    if (Py_TYPE(operation.ptr()) != operationType()) throw py::type_error("an operation is expected");
    asOp(operation.ptr())->gated = false;
    return operation;
}

}  // namespace kx
