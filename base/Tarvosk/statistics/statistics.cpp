#include "Tarvosk/module_parts.hpp"

namespace tarvosk {
void defineStatistics(py::module_ &) {}
}  // namespace tarvosk
