/*
 * Pauses, reads Python's wall clock and tests a caught Python error against an exception class
 * looked up by name.
 */
#include "_CorvaneBase/common/common_support.hpp"
#include "common/exit_stop.hpp"

#include <string>

namespace corvanebase::common {

void sleepSecs(double secs) { kx::pause(secs); }

py::object hostTime() { return py::module_::import("time").attr("time")(); }


bool isTarvoskError(const py::error_already_set &exc, const char *className) {
    return exc.matches(kx::tarvosk().attr(className));
}

}  // namespace corvanebase::common
