/*
 * Sorts the exception being handled into a failure, handed back as a Python error, or a request to
 * stop, which must go on. caughtFailure does the sorting and anyFailure builds on it. CleanupSteps
 * keeps a stop in stop_ until finish() throws it, so finish() belongs after the last run().
 */
#include "common/failure.hpp"
#include "common/interop.hpp"

#include <exception>
#include <optional>

namespace kx {

std::optional<py::error_already_set> caughtFailure() {
    try {
        // Rethrows the caller's current exception to sort it by type; outside a handler this would
        // end in std::terminate.
        throw;
    } catch (py::error_already_set &e) {
        if (requestToStop(e)) return std::nullopt;
        return e;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();  // sets the Python error of the C++ one
        py::error_already_set e;
        if (requestToStop(e)) return std::nullopt;
        return e;
    }
}

py::error_already_set anyFailure() {
    if (std::optional<py::error_already_set> e = caughtFailure()) return *e;
    // caughtFailure's own handlers have ended, so this rethrows the caller's exception, the
    // request to stop.
    throw;
}

std::optional<py::error_already_set> CleanupSteps::run(const std::function<void()> &step) {
    try {
        step();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &e) {
        if (!requestToStop(e)) return std::move(e);
        stop_ = std::move(e);
    } catch (...) {
        return anyFailure();
    }
    return std::nullopt;
}

void CleanupSteps::finish() {
    if (!stop_) return;
    std::optional<py::error_already_set> stop = std::move(stop_);
    // A moved-from optional still counts as filled; without the reset a second finish() would
    // throw again.
    stop_.reset();
    throw std::move(*stop);
}

std::optional<py::error_already_set> cleanupStep(const std::function<void()> &step) {
    CleanupSteps steps;
    std::optional<py::error_already_set> failure = steps.run(step);
    steps.finish();
    return failure;
}

bool httpClientFailure(const py::error_already_set &e) {
    return e.matches(hostModule("urllib3.exceptions").attr("HTTPError"));
}

void translateCastErrors() {
    static bool installed = false;  // once per module library (the translator list is the module's own)
    if (installed) return;
    installed = true;
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            // Any other exception leaves the lambda, and pybind11 tries its next translator.
            if (failure) std::rethrow_exception(failure);
        } catch (const py::cast_error &e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
}

}  // namespace kx
