#pragma once
// Failures of a step that the caller handles whatever their kind, and C++ errors seen
// from Python.
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <functional>
#include <optional>

namespace kx {
namespace py = pybind11;

// For a `catch (...)` block around a step whose every failure the caller handles (logs,
// replaces by a default, counts): the failure being handled, as the Python error it
// stands for. A Python error passes as it is; a C++ exception (pybind11's cast error, the
// type error of a pybind11 object check, any std::exception) becomes the Python exception
// that it raises at the interpreter. What is no failure but a request to stop
// (KeyboardInterrupt, SystemExit: anything that is no Exception) is thrown on.
//
// Every `catch (...)` first lets a thread's forced unwind pass untouched: at interpreter
// exit the host ends a thread that wakes after finalisation began with pthread_exit, which
// unwinds its C++ frames without a thread state, so a handler must not touch Python then.
// These two rethrow it as well.
//
//     try {
//         step();
//     } catch (abi::__forced_unwind &) {
//         throw;
//     } catch (...) {
//         py::error_already_set e = kx::anyFailure();
//         log(e.value());
//     }
py::error_already_set anyFailure();

// The same for a handler that must tidy up before a request to stop goes on: the failure,
// or nothing for a request to stop (the handler then ends with `throw;`).
std::optional<py::error_already_set> caughtFailure();

// The clean-up of a call that fails, run inside the call's `catch` (which then goes on with
// `throw;`): each step is taken although one before it failed. A failure of a step is
// dropped (given back, for a log line), so that the call's own exception goes on, never a
// step's; a request to stop raised in a step (a signal handler's KeyboardInterrupt or
// SystemExit) goes on in its place once the steps are done (`finish()`): a later request to
// stop is never dropped for an earlier one or for the call's own failure.
//
//     } catch (...) {
//         kx::CleanupSteps cleanup;
//         cleanup.run([&] { registry.attr("removePort")(address, port, py::none()); });
//         cleanup.finish();
//         throw;
//     }
class CleanupSteps {
public:
    std::optional<py::error_already_set> run(const std::function<void()> &step);
    // Throws the last request to stop that a step met, if any.
    void finish();

private:
    std::optional<py::error_already_set> stop_;
};

// One such step, finished at once.
std::optional<py::error_already_set> cleanupStep(const std::function<void()> &step);

// Whether a caught Python error is a request to stop (KeyboardInterrupt, SystemExit:
// anything that is no Exception), which a clean-up passes on instead of reporting it.
inline bool requestToStop(const py::error_already_set &e) { return !e.matches(PyExc_Exception); }

// Whether a caught Python error is the HTTP client's own failure (urllib3's errors: a
// connection that cannot be made, a reply that does not come in time, retries used up),
// which the exchange passes on as it is. A signal handler's exception inside a request is
// none of them.
bool httpClientFailure(const py::error_already_set &e);

// Makes pybind11's cast error that reaches Python from the calling module a TypeError
// with its text (pybind11 itself reports it as a RuntimeError). Called once by each
// module's body; the conversions that the code makes on purpose use toInt and toFloat
// (common/number.hpp), which raise the host's own errors.
void translateCastErrors();

}  // namespace kx
