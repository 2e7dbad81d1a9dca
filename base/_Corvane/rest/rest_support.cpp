// Small helpers of the REST family.
#include "_Corvane/rest/rest.hpp"

#include <chrono>

namespace corvane::rest {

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

double wallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::rest
