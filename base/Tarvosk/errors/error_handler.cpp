// ErrorHandler: raise an error, or keep it as the last error and on a bounded stack.
#include "Tarvosk/errors/errors.hpp"
#include "common/number.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

constexpr int kModeKeep = 0;   // keep, log and stack
constexpr int kModeRaise = 1;  // raise
constexpr int kModeLast = 2;   // keep as last error only
constexpr std::size_t kMaxErrors = 100;

// Keeps all state as Python attributes on self, which the other functions read back by name, so a
// renamed attribute must change in each of them.
void handlerInit(py::object self, py::object logger, int mode) {
    self.attr("_logger") = logger;
    self.attr("mode") = mode;
    self.attr("lastErrorCode") = 0;
    self.attr("lastErrorText") = "";
    self.attr("errors") = py::list();
}

// "%04X" as the interpreter formats it: any size of int, a negative code keeps its sign.
py::str getErrorMsg(py::int_ code) { return py::str("IO-Link error code 0x%04X").attr("__mod__")(code); }

void keepLast(py::object self, py::object error) {
    // An error without a code attribute, such as a plain text, is recorded with code -1.
    self.attr("lastErrorCode") = py::getattr(error, "code", py::int_(-1));
    self.attr("lastErrorText") = py::str(error);
}

// A mode of None falls back to the instance's own mode. Raising happens before anything is stored,
// so a raised error changes neither the last error nor the stack. A value other than 1 or 2 takes
// the keep path.
py::object handleError(py::object self, py::object error, py::object mode) {
    int m = mode.is_none() ? kx::toInt<int>(self.attr("mode")) : kx::toInt<int>(mode);
    if (m == kModeRaise) {
        // An exception instance is raised as itself and keeps its type; another value, such as a
        // text, is handed on to be raised under the VelmiraException name.
        if (PyExceptionInstance_Check(error.ptr())) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        kx::raiseTarvosk("VelmiraException", error);
    }
    keepLast(self, error);
    if (m == kModeLast) return py::none();
    py::object logger = self.attr("_logger");
    if (logger.is_none()) logger = kx::apiLogger();
    // The error text goes in as an argument, not as the format, so a percent sign in it is not
    // read as a placeholder.
    if (!logger.is_none()) logger.attr("error")("%s", py::str(error));
    py::list errors = self.attr("errors");
    // The oldest entries leave from the front: the 101st append brings the length to 101, and one
    // pop(0) makes it 100 again.
    errors.append(error);
    while (py::len(errors) > kMaxErrors) errors.attr("pop")(0);
    return py::none();
}

py::tuple getLastError(py::object self) {
    return py::make_tuple(self.attr("lastErrorCode"), self.attr("lastErrorText"));
}

py::list getErrors(py::object self) { return kx::listCopy(self.attr("errors")); }

void clearErrors(py::object self) {
    // Empties the existing list in place; the mode and the logger stay as they are.
    self.attr("errors").attr("clear")();
    self.attr("lastErrorCode") = 0;
    self.attr("lastErrorText") = "";
}

}  // namespace

void defineErrorHandler(py::module_ &m) {
    ClassStatement c(m, "ErrorHandler", py::tuple(),
                     "Raises errors, or keeps the last error and at most 100 errors.");
    c.attr("MODE_KEEP", py::int_(kModeKeep));
    c.attr("MODE_RAISE", py::int_(kModeRaise));
    c.attr("MODE_LAST", py::int_(kModeLast));
    c.attr("MAX_ERRORS", py::int_(kMaxErrors));
    c.init(&handlerInit, "logger"_a = py::none(), "mode"_a = kModeRaise);
    c.method("handleError", &handleError, "error"_a, "mode"_a = py::none());
    c.method("getLastError", &getLastError);
    c.method("getErrors", &getErrors);
    c.method("clearErrors", &clearErrors);
    // Static because it needs no handler: ioLinkInit calls it on the class itself. Code 17 gives
    // "IO-Link error code 0x0011".
    c.staticmethod("getErrorMsg", &getErrorMsg, "errCode"_a);
    c.create();
}

void defineErrors(py::module_ &m) {
    defineExceptions(m);
    defineLogger(m);
    defineErrorHandler(m);
}

}  // namespace tarvosk
