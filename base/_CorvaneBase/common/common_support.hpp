#pragma once
// Small helpers shared by the common master and the event stores.
#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

#include <utility>

namespace corvanebase::common {
namespace py = pybind11;

// The host's time module functions, looked up on every call.
void sleepSecs(double secs);
py::object hostTime();  // time.time()

// IoddMasterDriver.<name> and Corvane.<name> (the nested enums among others).
py::object masterAttr(const char *name);
py::object deviceAttr(const char *name);

// Writes one line through `logger` (a Logger or None) at the level of `method`.
template <typename... Args>
void logTo(py::handle logger, const char *method, const char *fmt, Args &&...args) {
    if (logger.is_none()) return;
    logger.attr(method)(fmt, std::forward<Args>(args)...);
}

// The shared logger of the API object at the moment of the call (None before the API is set).
template <typename... Args>
void logApi(const char *method, const char *fmt, Args &&...args) {
    logTo(kx::apiLogger(), method, fmt, std::forward<Args>(args)...);
}

// `seq` unpacked into exactly `n` items, with the interpreter's unpacking errors.
py::tuple unpack(py::handle seq, size_t n);

// Holds a host lock (threading.Lock) for a scope; the wait releases the GIL.
class HeldLock {
public:
    explicit HeldLock(py::object lock);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
};

// True when `exc` (a caught Python error) is an instance of Tarvosk.<className>.
bool isTarvoskError(const py::error_already_set &exc, const char *className);

}  // namespace corvanebase::common
