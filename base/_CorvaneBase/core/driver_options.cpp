// Driver options of a family: the merge of the "general" section and the family's
// own sections over one or several option sets, the copy with additions and the
// in-place update of one family's section.
#include "_CorvaneBase/core/base_driver.hpp"

#include "_CorvaneBase/core/core.hpp"

namespace corvanebase::base_driver {
namespace {

py::list asList(py::object obj) {
    if (py::isinstance<py::list>(obj)) return py::reinterpret_borrow<py::list>(obj);
    py::list one;
    one.append(obj);
    return one;
}

// A driver designation: a family name given as text, or anything with driverName().
py::object designationName(py::handle drv) {
    if (py::isinstance<py::str>(drv)) return py::reinterpret_borrow<py::object>(drv);
    return drv.attr("driverName")();
}

}  // namespace

py::object getOptions(py::object self, py::object optionslist, py::object /*drvs*/) {
    py::list drvs;
    drvs.append(self.attr("driverName")());
    return moduleAttr("IoddBaseDriver").attr("getDriverOptions")(optionslist, drvs);
}

py::object getDriverOptions(py::object optionslist, py::object drvs) {
    py::list sets = asList(optionslist);
    py::list names = asList(drvs);
    py::dict result;
    py::object update = result.attr("update");
    for (auto options : sets) {
        if (!truthy(options)) continue;
        py::object get = options.attr("get");
        for (auto drv : names) {
            py::object name = designationName(drv);
            py::object alt = name.attr("lower")();
            update(get("general", py::dict()));
            update(get(name, py::dict()));
            update(get(alt, py::dict()));
        }
    }
    return result;
}

py::object optionsCopy(py::object options, py::kwargs kwargs) {
    if (options.is_none()) return py::dict(kwargs);
    py::object copy = options.attr("copy")();
    copy.attr("update")(kwargs);
    return copy;
}

void updateDriverOptions(py::object options, py::object drv, py::object newoptions) {
    py::object name = designationName(drv);
    py::object alt = name.attr("lower")();
    py::object section;
    if (options.contains(name)) {
        section = options[name];
    } else if (options.contains(alt)) {
        section = options[alt];
    } else {
        options[name] = py::dict();
        section = options[name];
    }
    section.attr("update")(newoptions);
}

}  // namespace corvanebase::base_driver
