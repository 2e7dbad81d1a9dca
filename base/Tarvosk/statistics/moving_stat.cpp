// Moving statistics: count, sum, min, max and a bounded history of the values
// added, reported scaled and formatted. StatMerge combines the figures of several
// Stat objects (histories are not merged).
#include "common/interned.hpp"
#include "Tarvosk/statistics/statistics.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk::statistics {
using kx::ClassStatement;
using namespace pybind11::literals;

// The lookup happens on each call, so the class must exist when the caller runs, not when the
// calling method is defined.
py::object tarvoskClass(const char *name) { return kx::tarvosk().attr(name); }

py::str toJson(py::handle obj) {
    return kx::hostModule("json").attr("dumps")(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

// A bare text would be iterated character by character, hence the list around it. An empty text is
// false, so it fails the first test and is caught by the second, together with None and an empty
// list.
py::object statNamesOr(py::handle self, py::object values) {
    if (PyUnicode_Check(values.ptr()) && py::bool_(values)) {
        py::list one;
        one.append(values);
        return one;
    }
    if (!py::bool_(values)) return self.attr("_statNames");
    return values;
}

namespace {

// Start values of min and max: any value added below (above) them wins.
constexpr double kMinStart = 1000000.0;
constexpr double kMaxStart = -1000000.0;

// Takes over the new reference returned by a C API call; a null result means that a Python error
// is set, which is rethrown here. Do not use it on borrowed references, as their count would drop
// too far.
py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// format % (value * scale)
py::object formatted(py::handle format, py::handle value, py::handle scale) {
    // Example: format "%.3f ms", value 0.0123 and scale 1000 give "12.300 ms". The product is a
    // temporary that lives until the end of the full expression, so it outlasts the formatting
    // call.
    return checked(PyNumber_Remainder(format.ptr(), checked(PyNumber_Multiply(value.ptr(), scale.ptr())).ptr()));
}

// Leaves the history alone; the callers set it up or empty it. The sum starts as an integer so
// that adding integers keeps it an integer.
void resetFigures(py::handle self) {
    self.attr("count") = py::int_(0);
    self.attr("min") = py::float_(kMinStart);
    self.attr("max") = py::float_(kMaxStart);
    self.attr("_sum") = py::int_(0);
}

void statInit(py::object self, py::object scale, py::object strformat, py::object histSize) {
    resetFigures(self);
    self.attr("scale") = scale;
    self.attr("format") = strformat;
    // A histSize of 0 or None means no history at all. Otherwise the deque drops its oldest value
    // once histSize values are held.
    self.attr("hist") = py::bool_(histSize) ? kx::hostModule("collections").attr("deque")("maxlen"_a = histSize)
                                            : py::none();
}


py::object attrOf(py::handle obj, PyObject *name) { return checked(PyObject_GetAttr(obj.ptr(), name)); }

void setAttrOf(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Every exchange of every driver adds to several of these: the names are interned ones,
// which hit the interpreter's type-attribute cache.
void statAdd(py::object self, py::object value) {
    PyObject *count = kx::name<"count">().ptr(), *sum = kx::name<"_sum">().ptr();
    PyObject *min = kx::name<"min">().ptr(), *max = kx::name<"max">().ptr();
    setAttrOf(self, count, checked(PyNumber_Add(attrOf(self, count).ptr(), py::int_(1).ptr())));
    setAttrOf(self, sum, checked(PyNumber_Add(attrOf(self, sum).ptr(), value.ptr())));
    // Two separate tests, not an else-if, because the first value after a reset has to replace
    // both start values: adding 5 sets min and max to 5.
    if (compare(value, attrOf(self, min), Py_LT)) setAttrOf(self, min, value);
    if (compare(value, attrOf(self, max), Py_GT)) setAttrOf(self, max, value);
    py::object hist = attrOf(self, kx::name<"hist">().ptr());
    if (!hist.is_none()) checked(PyObject_CallMethodOneArg(hist.ptr(), kx::name<"append">().ptr(), value.ptr()));
}

py::object statGetStat(py::object self) {
    py::object count = self.attr("count");
    // Returning early keeps the start values of min and max out of the report and avoids a
    // division by zero in mean.
    if (count.equal(py::int_(0))) return py::none();
    py::object format = self.attr("format");
    py::object scale = self.attr("scale");
    py::object min = self.attr("min");
    py::object max = self.attr("max");
    py::dict report;
    report["count"] = count;
    report["min"] = formatted(format, min, scale);
    report["max"] = formatted(format, max, scale);
    // When min equals max the mean would only repeat them, so it is left out. The values 2 and 4
    // do get a mean of 3, formatted like the rest.
    if (min.not_equal(max)) report["mean"] = formatted(format, self.attr("mean"), scale);
    py::object hist = self.attr("hist");
    if (!hist.is_none() && py::len(hist) > 0) {
        py::list values;
        for (auto v : hist) values.append(formatted(format, v, scale));
        report["hist"] = values;
    }
    return report;
}

// Scale, format and the deque itself survive; only its contents go, so the history keeps its size
// limit.
void statClear(py::object self) {
    resetFigures(self);
    py::object hist = self.attr("hist");
    if (!hist.is_none() && py::len(hist) > 0) hist.attr("clear")();
}

// The result is unscaled, and true division gives 1.5 for a sum of 3 over 2 values. With a count
// of 0 it raises ZeroDivisionError, so check the count before reading it.
py::object statMean(py::object self) {
    return checked(PyNumber_TrueDivide(self.attr("_sum").ptr(), self.attr("count").ptr()));
}

// For a Stat without values getStat gives None, and the text is "null".
py::str statRepr(py::object self) { return toJson(self.attr("getStat")()); }

// Runs the base constructor on an object of a subclass, as an explicit Stat.__init__ call would in
// Python.
void callStatInit(py::handle self, py::object scale, const char *format, py::object histSize) {
    tarvoskClass("Stat").attr("__init__")(self, scale, format, histSize);
}

// Values are added in seconds and multiplied only for the report: 0.25 is shown as "250.000 ms".
void statMsInit(py::object self, py::object histSize) { callStatInit(self, py::int_(1000), "%.3f ms", histSize); }

void statSecInit(py::object self, py::object histSize) { callStatInit(self, py::int_(1), "%.3f s", histSize); }

void mergeAddStat(py::object self, py::object stat) {
    // The first Stat supplies scale and format for the whole merge. Sums, minima and maxima are
    // combined unscaled, so the Stat objects merged together need to share one unit.
    if (!py::bool_(self.attr("_inited"))) {
        self.attr("scale") = stat.attr("scale");
        self.attr("format") = stat.attr("format");
        self.attr("_inited") = true;
    }
    self.attr("count") = checked(PyNumber_Add(self.attr("count").ptr(), stat.attr("count").ptr()));
    self.attr("_sum") = checked(PyNumber_Add(self.attr("_sum").ptr(), stat.attr("_sum").ptr()));
    py::object min = stat.attr("min");
    py::object max = stat.attr("max");
    // A Stat without values still holds the start values, which are not below or above those
    // already here, so it changes neither min nor max.
    if (compare(min, self.attr("min"), Py_LT)) self.attr("min") = min;
    if (compare(max, self.attr("max"), Py_GT)) self.attr("max") = max;
}

// Elements are Stat objects or dicts of Stat objects (one level unpacked).
void mergeInit(py::object self, py::object stats) {
    // The history size of 0 leaves hist as None, so merged reports have no "hist" entry. Scale and
    // format are replaced by those of the first Stat added.
    callStatInit(self, py::int_(1), "", py::int_(0));
    self.attr("_inited") = false;
    py::object addStat = self.attr("_addStat");
    for (auto item : stats) {
        if (PyDict_Check(item.ptr())) {
            for (auto stat : item.attr("values")()) addStat(stat);
        } else {
            addStat(item);
        }
    }
}

}  // namespace

void defineMovingStats(py::module_ &m) {
    // Kept beyond the first block because the three other classes need the finished Stat class as
    // their base.
    py::object stat;
    {
        ClassStatement c(m, "Stat", py::tuple(), "Moving statistics");
        c.init(&statInit, "scale"_a = 1, "strformat"_a = "%s", "histSize"_a = 10);
        c.method("add", &statAdd, "Add new value for statistics", "value"_a);
        c.method("getStat", &statGetStat, "Get statistics (dict)");
        c.method("clear", &statClear, "Clear");
        py::cpp_function mean(&statMean, py::name("mean"), py::arg("self"), "Get mean value");
        // Calls Python's property type with a getter only, so mean is read without parentheses and
        // cannot be assigned.
        c.place("mean", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
                            c.operation(mean, "mean"), py::none(), py::none(), "Get mean value"));
        c.method("__repr__", &statRepr, "Returns the object data in JSON format");
        stat = c.create();
    }
    {
        ClassStatement c(m, "StatMs", py::make_tuple(stat), "Moving statistics for milliseconds");
        c.init(&statMsInit, "histSize"_a = 10);
        c.create();
    }
    {
        ClassStatement c(m, "StatSec", py::make_tuple(stat), "Moving statistics for seconds");
        c.init(&statSecInit, "histSize"_a = 10);
        c.create();
    }
    {
        ClassStatement c(m, "StatMerge", py::make_tuple(stat), "Merged statistics");
        c.init(&mergeInit, "stats"_a);
        c.method("_addStat", &mergeAddStat, "Add statistics to merge", "stat"_a);
        c.create();
    }
}

}  // namespace tarvosk::statistics
