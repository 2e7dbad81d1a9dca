// Module body of kestrix.base.Tarvosk: errors and logging, helpers and timers,
// records, driver registry and options, statistics.
#include "Tarvosk/module_parts.hpp"
#include "common/failure.hpp"

PYBIND11_MODULE(Tarvosk, m) {
    kx::translateCastErrors();
    m.doc() = "Utility module: errors, logger, helpers, records, registry and statistics.";
    m.attr("__version__") = "0.1.0";
    tarvosk::defineErrors(m);
    tarvosk::defineHelpers(m);
    tarvosk::defineRecords(m);
    tarvosk::defineRegistry(m);
    tarvosk::defineStatistics(m);
}
