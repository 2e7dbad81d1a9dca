// Helpers shared by the process-data stream operations.
#include "_CorvaneBase/core/core.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_data.hpp"

namespace corvanebase::stream {

py::object now() { return py::module_::import("datetime").attr("datetime").attr("now")(); }

double wallTime() { return kx::toFloat(py::module_::import("time").attr("time")()); }

void sleep(double secs) { kx::pause(secs); }

void closeFile(py::object self) {
    // Both fields are cleared before the close, so a close that raises, for instance while
    // flushing, leaves no reference to a half-closed file. With no file open this only resets the
    // fields, so repeated calls do no harm.
    py::object file = self.attr("_pdFile");
    self.attr("_pdFile") = py::none();
    self.attr("_pdWriter") = py::none();
    if (truthy(file)) file.attr("close")();
}

py::object pyplot() { return moduleAttr("plt"); }

std::size_t tableRows(py::handle table) { return kx::toInt<std::size_t>(table.attr("rowcount")); }

}  // namespace corvanebase::stream
