// Multi-data port helpers: which ports a request or a multi-data collection covers.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_data.hpp"

#include <algorithm>
#include <vector>

using namespace pybind11::literals;

namespace corvanebase::master_data {
namespace {

bool isList(py::handle obj) { return kx::tarvosk().attr("is_list")(obj).cast<bool>(); }

std::int64_t flags(py::handle func) { return kx::toInt<std::int64_t>(py::int_(py::reinterpret_borrow<py::object>(func))); }

py::object multiDataFunc(const char *name) { return moduleAttr("MultiDataFunc").attr(name); }

// Does the port selection cover several ports? A list naming one port twice counts as several.
bool isMultiPorts(py::object self, py::object ports) {
    if (!(py::object(self.attr("numPorts")) > py::int_(1))) return false;
    if (ports.is_none()) return true;
    if (!isList(ports)) return false;
    return py::len(ports) > 1;
}

// The ports and the device object of one multi-data entry's arguments.
py::tuple getMultiDataPort(py::object func, py::object args) {
    if (flags(func) & flags(multiDataFunc("DEVICE"))) {
        py::object device = args[py::int_(0)];
        py::list ports;
        ports.append(device.attr("port")[py::int_(1)]);
        return py::make_tuple(ports, device);
    }
    return py::make_tuple(args[py::int_(0)], py::none());
}

// Do the variable accesses of the collection concern more than one port? Every device
// entry counts as the one mark -1.
bool isMultiPortVar(py::object coll) {
    const std::int64_t device = flags(multiDataFunc("DEVICE"));
    const std::int64_t read = flags(multiDataFunc("READ"));
    const std::int64_t write = flags(multiDataFunc("WRITE"));
    const std::int64_t rwMask = flags(multiDataFunc("RW_MASK"));
    py::list marks;
    for (py::handle entry : coll) {
        py::list parts(py::reinterpret_borrow<py::object>(entry));
        if (py::len(parts) < 2) throw py::value_error("not enough values to unpack (expected at least 2)");
        const std::int64_t func = flags(parts[0]);
        if ((func & rwMask) != read && (func & rwMask) != write) continue;
        py::object mark = (func & device) ? py::object(py::int_(-1)) : py::object(parts[2]);
        if (!marks.contains(mark)) marks.append(mark);
    }
    return py::len(marks) > 1;
}

}  // namespace

void addPortHelpers(kx::ClassStatement &cls) {
    cls.method("_isMultiPorts", &isMultiPorts, "ports"_a);
    cls.staticmethod("_getMultiDataPort", &getMultiDataPort, "func"_a, "args"_a);
    cls.staticmethod("_isMultiPortVar", &isMultiPortVar, "coll"_a);
}

}  // namespace corvanebase::master_data
