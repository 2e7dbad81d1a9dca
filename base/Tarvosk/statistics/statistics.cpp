// Class statements of the moving statistics, the statistics views and the tree.
#include "Tarvosk/module_parts.hpp"
#include "Tarvosk/statistics/statistics.hpp"

namespace tarvosk {

void defineStatistics(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    statistics::defineMovingStats(m);
    statistics::defineStatisticsViews(m);
    statistics::defineStatisticsTree(m);
}

}  // namespace tarvosk
