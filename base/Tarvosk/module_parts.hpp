#pragma once
// The class statements and functions of kestrix.base.Tarvosk, one group per folder.
// module.cpp runs them in this order.
#include <pybind11/pybind11.h>

namespace tarvosk {
namespace py = pybind11;

void defineErrors(py::module_ &m);      // errors/: exceptions, Logger, ErrorHandler
void defineHelpers(py::module_ &m);     // helpers/: module functions, _http, RepeatTimer
void defineRecords(py::module_ &m);     // records/: device and event records, stream table
void defineRegistry(py::module_ &m);    // registry/: CommonDriverManager, DriverOptions
void defineStatistics(py::module_ &m);  // statistics/: moving statistics and the statistics tree

}  // namespace tarvosk
