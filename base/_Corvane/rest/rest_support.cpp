// Small helpers of the REST family.
#include "_Corvane/rest/rest.hpp"

#include <chrono>

namespace corvane::rest {

// Gives the REST sources short forms for type tests, logging, class lookup, the clock and the
// strict conversion of a JSON list to bytes.
std::string str(py::handle value) { return kx::toStr(value); }

bool isText(py::handle value) { return py::isinstance<py::str>(value); }

bool isMapping(py::handle value) { return py::isinstance<py::dict>(value); }

void logLine(const char *method, const std::string &text) {
    py::object logger = kx::apiLogger();
    if (logger.is_none()) return;
    logger.attr(method)(text);
}

py::object newLock() { return moduleAttr("threading").attr("Lock")(); }

py::object restMaster() { return moduleAttr("RestMasterDriver"); }

py::object restCommands() { return restMaster().attr("RestMasterCommands"); }

py::object replyBytes(py::handle value, bool mutableArray) {
    if (PyList_Check(value.ptr())) {
        PyObject *b = mutableArray ? PyByteArray_FromObject(value.ptr()) : PyBytes_FromObject(value.ptr());
        if (b) return py::reinterpret_steal<py::object>(b);
        // Only bad entries are turned into the common ValueError below; other failures, such as
        // lack of memory, go on as they are.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    // bytes(3) would be three zero bytes: only a list of byte values is data.
    throw py::value_error(mutableArray ? "byte must be in range(0, 256)" : "bytes must be in range(0, 256)");
}

// Seconds since the epoch. This clock follows changes of the system time, which shifts the ages
// that the process data cache computes from it.
double wallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::rest
