// DriverOptions: a dict from driver name ("general" or the driverName() of a driver
// class) to that driver's options dict. Only item access and item assignment
// normalise the name (case-insensitive, "_" for "-"); the other dict operations
// see the canonical names as stored.
#include "Tarvosk/registry/registry.hpp"

namespace tarvosk::registry {
using namespace pybind11::literals;

namespace {

py::object deepcopy(py::handle obj) { return kx::hostModule("copy").attr("deepcopy")(obj); }

// The dict's own item operations, bypassing the normalising overrides.
bool storedHas(py::handle self, py::handle key) {
    // PyDict_Contains returns -1 with a Python error set, for instance for an unhashable key, so
    // that case must not be read as "absent".
    int r = PyDict_Contains(self.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Builds two parallel tuples: position i of `_lowerNames` is the lowercase form of position i of
// `_driverNames`. getName depends on that pairing.
void optionsInit(py::object self, py::object driverList, py::args args) {
    py::list names;
    names.append(py::str("general"));
    for (auto drv : driverList) names.append(drv.attr("driverName")());
    py::list lower;
    for (auto name : names) lower.append(name.attr("lower")());
    self.attr("_driverNames") = py::tuple(names);
    self.attr("_lowerNames") = py::tuple(lower);
    if (py::len(args) > 0) self.attr("_setOptions")(*args);
    // Taken after the optional initial options are applied, so reset() returns to the state at
    // construction and not to an empty store.
    self.attr("_default") = self.attr("copy")();
}

py::object optionsCopy(py::object self) { return deepcopy(self); }

// The default is copied again on each reset, because setOptions stores the section dicts it is
// given. Without the copy, later edits of a section would change the default.
void optionsReset(py::object self) { self.attr("_setOptions")(deepcopy(self.attr("_default"))); }

py::object getValidNames(py::object self) { return self.attr("_driverNames"); }

// Dict subclasses pass, which reset() needs, as it hands over a DriverOptions copy. The contents
// are not looked at.
void checkOptions(py::object options) {
    if (!PyDict_Check(options.ptr())) throw py::type_error("Invalid type. Driver options have to be dictionaries");
}

// Validates everything before the store changes.
void setOptions(py::object self, py::object value) {
    py::object check = self.attr("_checkOptions");
    check(value);
    py::list names;
    for (auto key : value) names.append(self.attr("_getName")(key));
    py::list options(value.attr("values")());
    for (auto o : options) check(o);
    // Names and sections were collected beforehand, so even passing the store itself as the value
    // works. If two keys resolve to one name, such as "general" and "GENERAL", the later one wins.
    PyDict_Clear(self.ptr());
    for (size_t i = 0; i < names.size(); ++i) self[names[i]] = options[i];
}

// With the names ("general", "Foo-Bar"), "FOO_BAR" becomes "foo_bar", is not found, is retried as
// "foo-bar", and position 1 yields "Foo-Bar". Trying the unreplaced form first keeps driver names
// that contain an underscore reachable.
py::object getName(py::object self, py::object name) {
    py::object lower = self.attr("_lowerNames");
    py::object lname = name.attr("lower")();
    if (!lower.contains(lname)) {
        py::object mname = lname.attr("replace")("_", "-");
        if (!lower.contains(mname)) {
            throw py::value_error("Invalid driver options name: '" + kx::toStr(name) +
                                  "'. Valid names are: " + kx::toStr(self.attr("_driverNames")));
        }
        lname = mname;
    }
    return self.attr("_driverNames")[lower.attr("index")(lname)];
}

py::object canonicalKey(py::object self, py::object key) {
    // An exact name skips the lowercase search, which would return the first of two names
    // differing only in case.
    if (self.attr("_driverNames").contains(key)) return key;
    return self.attr("_getName")(key);
}

void setItem(py::object self, py::object key, py::object value) {
    key = canonicalKey(self, key);
    self.attr("_checkOptions")(value);
    // Writes through the C API, since a normal item assignment would call this override again
    // without end.
    if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Reading an absent valid name adds an empty section.
py::object getItem(py::object self, py::object key) {
    key = canonicalKey(self, key);
    if (!storedHas(self, key)) self[key] = py::dict();
    // Returns a borrowed reference, or null without an error set when the key is absent, hence the
    // KeyError raised by hand. The caller gets the stored section itself, so changes to it stay in
    // the store.
    PyObject *value = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

void addDriverOptionsOps(kx::ClassStatement &c) {
    c.init(&optionsInit, "driverList"_a);
    c.method("copy", &optionsCopy, "Copy driver options\n\n:return: copy of driver options as dict of dicts");
    c.method("reset", &optionsReset,
             "Reset driver options\n\nExecute `updateDriverOptions` to update the options in the active drivers.");
    c.method("getValidNames", &getValidNames, "Get valid names for driver options");
    c.staticmethod("_checkOptions", &checkOptions, "options"_a);
    c.method("_setOptions", &setOptions, "value"_a);
    c.method("_getName", &getName, "name"_a);
    c.method("__getitem__", &getItem, "key"_a);
    c.method("__setitem__", &setItem, "key"_a, "value"_a);
}

}  // namespace tarvosk::registry
