#pragma once
// Moving statistics (Stat and its subclasses), the statistics views and the
// statistics tree. The figures are the host's own numbers, so that repeat counts
// report as integers and durations as floats, formatted by the Stat's format.
#include <pybind11/pybind11.h>

namespace tarvosk::statistics {
namespace py = pybind11;

// Class `name` of the Tarvosk module.
py::object tarvoskClass(const char *name);

// The JSON text of `obj`: indentation 4, non-ASCII characters kept.
py::str toJson(py::handle obj);

// Statistic names to work on: a non-empty text as a one-element list, all of
// `self._statNames` for a false value, otherwise `values` itself.
py::object statNamesOr(py::handle self, py::object values);

void defineMovingStats(py::module_ &m);       // Stat, StatMs, StatSec, StatMerge
void defineStatisticsViews(py::module_ &m);   // BaseStatistics and the master, device, connection views
void defineStatisticsTree(py::module_ &m);    // Statistics

}  // namespace tarvosk::statistics
