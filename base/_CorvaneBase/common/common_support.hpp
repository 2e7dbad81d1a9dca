#pragma once
// Small helpers shared by the common master and the event stores; the lock guard,
// the logging helper and the class lookups are those of the master driver core.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

#include <utility>

namespace corvanebase::common {
namespace py = pybind11;
using master_core::HeldLock;
using master_core::logTo;

// The host's time module functions, looked up on every call.
void sleepSecs(double secs);
py::object hostTime();  // time.time()

// IoddMasterDriver.<name> and Corvane.<name> (the nested enums among others).
inline py::object masterAttr(const char *name) { return master_core::masterEnum(name); }
inline py::object deviceAttr(const char *name) { return master_core::eventEnum(name); }

// Writes one line through the shared logger of the API object as it is at the moment
// of the call (nothing before the API is set).
template <typename... Args>
void logApi(const char *method, const char *fmt, Args &&...args) {
    logTo(kx::apiLogger(), method, fmt, std::forward<Args>(args)...);
}

// `seq` unpacked into exactly `n` items, with the interpreter's unpacking errors.
using kx::unpack;

// True when `exc` (a caught Python error) is an instance of Tarvosk.<className>.
bool isTarvoskError(const py::error_already_set &exc, const char *className);

}  // namespace corvanebase::common
